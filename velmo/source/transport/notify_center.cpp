#include "source/transport/notify_center.h"

#include "common/sdk/protocol/pb_lite/qor_common.pb.h"

namespace orrin::core {

void NotifyCenter::AddNotify(uint64_t sub_type, NotifyHandler handler)
{
    std::lock_guard lock(handler_mutex_);
    handlers_[sub_type] = std::move(handler);
}

void NotifyCenter::RemoveNotify(uint16_t sub_type)
{
    std::lock_guard lock(handler_mutex_);
    handlers_.erase(sub_type);
}

void NotifyCenter::SetVideoStreamNotify(VideoReceiver receiver)
{
    auto shared = receiver ? std::make_shared<const VideoReceiver>(std::move(receiver)) : nullptr;
    std::lock_guard lock(video_mutex_);
    video_receiver_ = std::move(shared);
}

void NotifyCenter::SetAudioStreamNotify(AudioReceiver receiver)
{
    auto shared = receiver ? std::make_shared<const AudioReceiver>(std::move(receiver)) : nullptr;
    std::lock_guard lock(audio_mutex_);
    audio_receiver_ = std::move(shared);
}

void NotifyCenter::HandleNotify(const qor_protobuf::CommonMessage& message)
{
    const std::string& payload = message.payload();
    switch (message.sub_type()) {
    case kVideoHead: {
        // A head that does not parse leaves a cleared head: the frames after it carry zeros
        // rather than the values of an older frame.
        std::lock_guard lock(video_mutex_);
        video_head_.ParseFromString(payload);
        return;
    }
    case kAudioHead: {
        std::lock_guard lock(audio_mutex_);
        audio_head_.ParseFromString(payload);
        return;
    }
    default:
        break;
    }
    std::lock_guard lock(handler_mutex_);
    const auto it = handlers_.find(message.sub_type());
    if (it != handlers_.end() && it->second) {
        // A copy: the handler may replace or remove itself while it runs.
        const NotifyHandler handler = it->second;
        handler(payload.data(), payload.size());
    }
}

void NotifyCenter::HandleStream(bool is_video, const uint8_t* data, size_t length)
{
    if (is_video) {
        std::lock_guard lock(video_mutex_);
        if (video_receiver_) {
            const qor_protobuf::StreamVideoHead head = video_head_;
            // Held while it runs: the receiver may replace itself.
            const auto receiver = video_receiver_;
            (*receiver)(head, data, length);
        }
        return;
    }
    std::lock_guard lock(audio_mutex_);
    if (audio_receiver_) {
        const qor_protobuf::StreamAudioHead head = audio_head_;
        const auto receiver = audio_receiver_;
        (*receiver)(head, data, length);
    }
}

}  // namespace orrin::core
