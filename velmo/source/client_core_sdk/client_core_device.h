#pragma once

#include <cstdint>
#include <memory>

#include "qor_sdk_code.h"
#include "source/client_core_sdk/client_core_sdk.h"

namespace orrin::sdk {

// The guard every device function runs its operation behind: 2 once the library is not (or no
// longer) initialised, 10002 for a handle that is not registered. The reference taken keeps the
// device alive until the operation returns, whatever another thread deletes meanwhile.
template <typename Operation>
int WithDevice(void* handle, Operation&& operation)
{
    if (!IsInited()) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    const std::shared_ptr<core::Device> device = GetDevice(handle);
    if (!device) {
        return QOR_SDK_ERR_DEVICE_NOT_REGISTERED;
    }
    return operation(*device);
}

// The same with a struct or text the operation reads: a null one is refused with 2 before the
// operation could dereference it.
template <typename Operation>
int WithDevice(void* handle, const void* required, Operation&& operation)
{
    return WithDevice(handle, [&](core::Device& device) {
        return required ? operation(device) : static_cast<int>(QOR_SDK_ERR_INVALID_PARAM);
    });
}

}  // namespace orrin::sdk
