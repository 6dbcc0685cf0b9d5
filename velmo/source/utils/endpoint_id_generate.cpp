/*
 * Creates the endpoint id on the first request and returns the same text afterwards; the lock
 * makes concurrent first callers agree.
 */
#include "source/utils/endpoint_id_generate.h"

namespace orrin::core {

std::string EndpointIdGenerate::GetEndpointId()
{
    std::lock_guard lock(mutex_);
    if (endpoint_id_.empty()) {
        endpoint_id_ = uuid_().str(false, true);
    }
    return endpoint_id_;
}

std::shared_ptr<EndpointIdGenerate> GetEndpointIdGenerate() { return EndpointIdGenerate::GetInstance(); }

}  // namespace orrin::core
