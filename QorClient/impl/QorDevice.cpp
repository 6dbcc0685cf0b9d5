#include "QorDevice.h"

#include "QorCallbackRegistry.h"
#include "QorUserKey.h"
#include "qor_sdk.h"

QorDevice::QorDevice() : _notify_ctx(QorUserKey::Next()) {}

QorDevice::~QorDevice() = default;

void QorDevice::close()
{
    QorCallbackRegistry::closeDevice(_notify_ctx);
    void* handle = _device;
    _device = nullptr;
    if (handle != nullptr) {
        QOR_SDK_Device_Delete(handle);
    }
}
