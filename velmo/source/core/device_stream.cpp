// Controls of a device's running stream: bitrate, key frame, mute, picture size.
#include "common/sdk/protocol/pb_lite/qor_media.pb.h"
#include "source/core/device.h"
#include "source/transport/transport_manager.h"

namespace orrin::core {

void Device::UpdateOpTime()
{
    std::lock_guard lock(stream_mutex_);
    // Nothing to restart until a real play with its no-operation clock runs.
}

int32_t Device::SendStreamControl(uint64_t sub_type, std::shared_ptr<const std::string> payload)
{
    std::lock_guard stream_lock(stream_mutex_);
    if (!stream_player_) {
        return QOR_SDK_ERR_NOT_CONNECTED;
    }
    const auto request = MakeRequest(sub_type, 0, std::move(payload), transport::kLinkMedia);
    std::lock_guard lock(transport_mutex_);
    if (!transport_manager_) {
        return QOR_SDK_ERR_UNSUPPORTED;
    }
    transport_manager_->SendRequest(request, nullptr);
    return 0;
}

int32_t Device::SwitchVideoQuality(int32_t bitrate)
{
    qor_protobuf::SwitchVideoQuality message;
    message.set_bitrate(bitrate);
    return SendStreamControl(qor_protobuf::MEDIA_TYPE_SWITCH_VIDEO_QUALITY, SerializeMessage(message));
}

int32_t Device::IDR() { return SendStreamControl(qor_protobuf::MEDIA_TYPE_IDR, nullptr); }

int32_t Device::Mute(bool mute)
{
    qor_protobuf::StreamMute message;
    message.set_mute(mute);
    return SendStreamControl(qor_protobuf::MEDIA_TYPE_MUTE, SerializeMessage(message));
}

int32_t Device::SwitchVideoSize(const QorSize* size)
{
    if (size == nullptr) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    qor_protobuf::ChangeVideoSize message;
    message.mutable_size()->set_width(static_cast<int32_t>(size->width));
    message.mutable_size()->set_height(static_cast<int32_t>(size->height));
    return SendStreamControl(qor_protobuf::MEDIA_TYPE_CHANGE_VIDEO_SIZE, SerializeMessage(message));
}

}  // namespace orrin::core
