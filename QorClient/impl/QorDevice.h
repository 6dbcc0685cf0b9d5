#pragma once

#include <cstdint>
#include <memory>

// One cloud phone. Lives in a std::shared_ptr; while it is open the callback registry holds it.
class QorDevice : public std::enable_shared_from_this<QorDevice> {
public:
    QorDevice();
    virtual ~QorDevice();
    QorDevice(const QorDevice&) = delete;
    QorDevice& operator=(const QorDevice&) = delete;

    // The device's key: the user pointer of all its velmo callbacks, the owner tag of its requests
    // and its key in the device registry. Drawn once, never reused by another device.
    uint64_t notifyCtx() const { return _notify_ctx; }
    // velmo's device handle; null until the device is created.
    void* deviceHandle() const { return _device; }
    void setDeviceHandle(void* handle) { _device = handle; }

    // Drops its pending requests and its registration (no callback block of it starts after
    // this returns), then deletes the velmo device session.
    void close();

private:
    const uint64_t _notify_ctx;
    void* _device = nullptr;
};
