#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "QorDeviceParamsObc.h"
#include "QorStreamVideoInfoObc.h"
#include "qor_sdk_types.h"

class QorDeviceRealPlayDelegate;
class QorClientParamsObc;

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

    // The device's own lock, taken after the registry lock: the stream callbacks hold it while they
    // work on velmo's media thread, start, stop and close hold it on the main thread.
    std::recursive_mutex& lock() const { return _lock; }
    const QorDeviceParamsObc& config() const { return _config; }
    void setConfig(QorDeviceParamsObc config) { _config = std::move(config); }
    // Under the device lock.
    bool isStop() const { return _isStop; }
    void setStop(bool stop) { _isStop = stop; }
    std::shared_ptr<QorDeviceRealPlayDelegate> playDelegate() const;
    void setPlayDelegate(std::weak_ptr<QorDeviceRealPlayDelegate> delegate);
    // The configuration of the client that made the device; null for a device without a client.
    std::shared_ptr<const QorClientParamsObc> clientConfig() const;
    void setClientConfig(std::shared_ptr<const QorClientParamsObc> config);

    // Drops its pending requests and its registration (no callback block of it starts after
    // this returns), then deletes the velmo device session.
    void close();

    // ---- video stream description
    // The first description after each play start is only remembered; a later one that differs
    // from the one before is announced to the play delegate on the main queue.
    static QorStreamVideoInfoObc copyVideoStreamInfo(const QorStreamInfo* info);
    static bool isVideoStreamInfo(const QorStreamVideoInfoObc* a, const QorStreamVideoInfoObc* b);
    static std::string videoStreamInfoDescription(const QorStreamVideoInfoObc* info);
    // velmo's media thread, under the device lock.
    void notifyVideoStreamInfoIfChanged(const QorStreamInfo* info);
    void resetCachedVideoStreamInfo();
    // Under the device lock (start, stop, close): an announcement posted before is dropped.
    void invalidateCachedVideoStreamInfo();
    uint64_t videoStreamInfoGeneration() const { return _video_stream_info_generation; }

private:
    std::string logDeviceId() const;

    const uint64_t _notify_ctx;
    void* _device = nullptr;
    mutable std::recursive_mutex _lock;
    QorDeviceParamsObc _config;
    bool _isStop = false;
    mutable std::mutex _delegate_mutex;
    std::weak_ptr<QorDeviceRealPlayDelegate> _playDelegate;
    std::shared_ptr<const QorClientParamsObc> _clientConfig;

    bool _has_last_video_stream_info = false;
    std::shared_ptr<QorStreamVideoInfoObc> _last_video_stream_info;
    uint64_t _video_stream_info_generation = 0;
};
