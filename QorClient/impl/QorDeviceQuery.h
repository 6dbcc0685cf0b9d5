#pragma once

#include <any>
#include <cstdint>

// One pending device request: the device that sent it and its completion (a std::function of
// the request's own signature, or empty).
class QorDeviceQuery {
public:
    QorDeviceQuery(uint64_t deviceContext, std::any completion)
        : _device_context(deviceContext), _completion(std::move(completion))
    {
    }
    uint64_t getCtx() const { return _device_context; }
    const std::any& completion() const { return _completion; }

private:
    uint64_t _device_context;
    std::any _completion;
};
