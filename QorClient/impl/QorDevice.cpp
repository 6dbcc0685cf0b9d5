#include "QorDevice.h"

#include <cstdio>

#include "MainExecutor.h"
#include "QorCallbackRegistry.h"
#include "QorClientParamsObc.h"
#include "QorDeviceRealPlayDelegate.h"
#include "QorLog.h"
#include "QorStreamInfoText.h"
#include "QorUserKey.h"
#include "qor_sdk.h"

namespace {

// The printf-style line with %s texts and numbers, as the log shows it.
template <class... Args>
std::string Format(const char* format, Args... args)
{
    int n = std::snprintf(nullptr, 0, format, args...);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    std::snprintf(out.data(), out.size() + 1, format, args...);
    return out;
}

}  // namespace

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

std::shared_ptr<const QorClientParamsObc> QorDevice::clientConfig() const
{
    std::lock_guard lock(_delegate_mutex);
    return _clientConfig;
}

void QorDevice::setClientConfig(std::shared_ptr<const QorClientParamsObc> config)
{
    std::lock_guard lock(_delegate_mutex);
    _clientConfig = std::move(config);
}

std::shared_ptr<QorDeviceRealPlayDelegate> QorDevice::playDelegate() const
{
    std::lock_guard lock(_delegate_mutex);
    return _playDelegate.lock();
}

void QorDevice::setPlayDelegate(std::weak_ptr<QorDeviceRealPlayDelegate> delegate)
{
    std::lock_guard lock(_delegate_mutex);
    _playDelegate = std::move(delegate);
}

std::string QorDevice::logDeviceId() const { return _config.deviceID.value_or("(null)"); }

QorStreamVideoInfoObc QorDevice::copyVideoStreamInfo(const QorStreamInfo* info)
{
    QorStreamVideoInfoObc out;
    if (info == nullptr) {
        return out;
    }
    const QorStreamVideoInfo& v = info->video;
    if (v.codec_id == 1) {
        out.videoType = 1;
    } else {
        out.videoType = 0;
        if (v.codec_id != 0) {
            QOR_LOG(3, "copyVideoStreamInfo", Format("stream-info unknown video codec:%u, treat as h264", v.codec_id));
        }
    }
    out.fps = static_cast<int32_t>(v.fps);
    out.encodeSize = QorSizeObc(v.video_size.width, v.video_size.height);
    out.displaySize = QorSizeObc(v.original_size.width, v.original_size.height);
    out.codec = QorNormalizedCodec(QorStringFromCString(v.codec));
    return out;
}

bool QorDevice::isVideoStreamInfo(const QorStreamVideoInfoObc* a, const QorStreamVideoInfoObc* b)
{
    if (a == nullptr || b == nullptr) {
        return false;
    }
    return a->videoType == b->videoType && a->fps == b->fps &&
           a->encodeSize.value_or(QorSizeObc()) == b->encodeSize.value_or(QorSizeObc()) &&
           a->displaySize.value_or(QorSizeObc()) == b->displaySize.value_or(QorSizeObc()) &&
           QorCodecEqual(a->codec, b->codec);
}

std::string QorDevice::videoStreamInfoDescription(const QorStreamVideoInfoObc* info)
{
    if (info == nullptr) {
        return "<nil>";
    }
    QorSizeObc encode = info->encodeSize.value_or(QorSizeObc());
    QorSizeObc display = info->displaySize.value_or(QorSizeObc());
    return Format("%s encode:%u*%u display:%u*%u fps:%d codec:%s", QorVideoCodecName(info->videoType).c_str(),
                  encode.width, encode.height, display.width, display.height, info->fps,
                  info->codec.value_or("").c_str());
}

void QorDevice::notifyVideoStreamInfoIfChanged(const QorStreamInfo* info)
{
    if (info == nullptr) {
        return;
    }
    auto fresh = std::make_shared<QorStreamVideoInfoObc>(copyVideoStreamInfo(info));
    const std::string id = logDeviceId();
    const std::string text = videoStreamInfoDescription(fresh.get());
    if (!_has_last_video_stream_info) {
        _last_video_stream_info = std::make_shared<QorStreamVideoInfoObc>(*fresh);
        _has_last_video_stream_info = true;
        QOR_LOG(2, "notifyVideoStreamInfoIfChanged",
                Format("stream-info initial cached device:%s %s", id.c_str(), text.c_str()));
        return;
    }
    if (isVideoStreamInfo(_last_video_stream_info.get(), fresh.get())) {
        QOR_LOG(1, "notifyVideoStreamInfoIfChanged",
                Format("stream-info unchanged device:%s %s", id.c_str(), text.c_str()));
        return;
    }
    QOR_LOG(2, "notifyVideoStreamInfoIfChanged",
            Format("stream-info changed device:%s old:%s new:%s", id.c_str(),
                   videoStreamInfoDescription(_last_video_stream_info.get()).c_str(), text.c_str()));
    _last_video_stream_info = std::make_shared<QorStreamVideoInfoObc>(*fresh);

    std::shared_ptr<QorDeviceRealPlayDelegate> delegate = playDelegate();
    if (!delegate || !delegate->implements(QorDeviceRealPlayDelegate::Method::OnRealPlayVideoStreamInfoChanged)) {
        QOR_LOG(2, "notifyVideoStreamInfoIfChanged",
                Format("stream-info delegate missing device:%s info:%s", id.c_str(), text.c_str()));
        return;
    }
    const uint64_t generation = _video_stream_info_generation;
    platform::MainExecutor::Post([device = shared_from_this(), generation, info = *fresh] {
        {
            std::lock_guard lock(device->lock());
            if (generation != device->_video_stream_info_generation || device->isStop()) {
                QOR_LOG(1, "notifyVideoStreamInfoIfChanged",
                        Format("stream-info callback dropped device:%s generation:%lu current:%lu",
                               device->logDeviceId().c_str(), static_cast<unsigned long>(generation),
                               static_cast<unsigned long>(device->_video_stream_info_generation)));
                return;
            }
        }
        std::shared_ptr<QorDeviceRealPlayDelegate> current = device->playDelegate();
        if (current && current->implements(QorDeviceRealPlayDelegate::Method::OnRealPlayVideoStreamInfoChanged)) {
            current->onRealPlayVideoStreamInfoChanged(device, info);
        }
    });
}

void QorDevice::resetCachedVideoStreamInfo()
{
    _last_video_stream_info.reset();
    _has_last_video_stream_info = false;
}

void QorDevice::invalidateCachedVideoStreamInfo()
{
    resetCachedVideoStreamInfo();
    ++_video_stream_info_generation;
}
