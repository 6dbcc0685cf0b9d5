#pragma once

#include <memory>
#include <string>

#include "qor_sdk.h"

namespace orrin::core {
class Device;
class KCPPing;
}  // namespace orrin::core

namespace orrin::sdk {

// What a client handle points to: the endpoint set and the application key that its devices and
// address queries use.
struct SDKParamWrapper {
    SDKParamWrapper(bool oversea, const char* key) : is_oversea(oversea), app_key(key ? key : "") {}
    bool is_oversea = false;
    std::string app_key;
};

// Whether QOR_SDK_Init has run (and QOR_SDK_Cleanup has not started since).
bool IsInited();

// The handle registries. A handle is the address of the object it stands for; one that is not
// registered is treated as absent. The lock is held for the lookup only, so the caller's
// reference keeps the object alive while it works outside the lock.
void* AddDevice(void* sdk, const QorDeviceParam* param, const QorDeviceNotifies* notifies, void* user);
std::shared_ptr<core::Device> GetDevice(void* device);
std::shared_ptr<core::Device> DeleteDevice(void* device);
bool FetchApikey(void* sdk, SDKParamWrapper& out);

// True on one of the library's own loop threads, where QOR_SDK_Cleanup must not run: it would
// have to join the thread it runs on.
bool OnLibraryThread();

}  // namespace orrin::sdk
