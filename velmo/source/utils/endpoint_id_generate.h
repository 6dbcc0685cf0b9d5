#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/uvw2/singleton.h"
#include "common/uvw2/uuid.h"

namespace orrin::core {

// The process-wide endpoint id sent with every login: one random uuid per process.
class EndpointIdGenerate : public uvw2::SingletonBase<EndpointIdGenerate> {
public:
    std::string GetEndpointId();

protected:
    EndpointIdGenerate() = default;

private:
    std::mutex mutex_;
    uvw2::uuid uuid_;
    std::string endpoint_id_;
};

std::shared_ptr<EndpointIdGenerate> GetEndpointIdGenerate();

}  // namespace orrin::core
