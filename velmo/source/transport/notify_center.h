#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "common/sdk/protocol/pb_lite/qor_media.pb.h"

namespace qor_protobuf {
class CommonMessage;
}

namespace orrin::core {

// Where a device's notifications and raw media frames leave the link layer. Raw frames carry no
// header of their own: the device sends a head notification in front of them, and the centre
// hands the last head of each kind out with every frame.
//
// Handlers and receivers run under their lock on the link's loop thread. The locks are recursive,
// so a handler may register or remove handlers itself; a registration from another thread waits
// until a running handler has returned, so after a setter returns the old function is not running.
class NotifyCenter : public std::enable_shared_from_this<NotifyCenter> {
public:
    using NotifyHandler = std::function<void(const char* data, size_t length)>;
    using VideoReceiver = std::function<void(const qor_protobuf::StreamVideoHead&, const uint8_t*, size_t)>;
    using AudioReceiver = std::function<void(const qor_protobuf::StreamAudioHead&, const uint8_t*, size_t)>;

    static constexpr uint64_t kVideoHead = 20002;
    static constexpr uint64_t kAudioHead = 20003;

    // Replaces an earlier handler of the sub_type.
    void AddNotify(uint64_t sub_type, NotifyHandler handler);
    void RemoveNotify(uint16_t sub_type);
    // An empty function clears the receiver: frames of that kind are dropped.
    void SetVideoStreamNotify(VideoReceiver receiver);
    void SetAudioStreamNotify(AudioReceiver receiver);

    // Head notifications (20002, 20003) only update the stored head and never reach a handler.
    void HandleNotify(const qor_protobuf::CommonMessage& message);
    void HandleStream(bool is_video, const uint8_t* data, size_t length);

private:
    std::recursive_mutex handler_mutex_;
    std::map<uint64_t, NotifyHandler> handlers_;

    // Receivers are shared, never copied per frame: a copy of a function that holds a weak
    // reference is an allocation on every frame.
    std::recursive_mutex audio_mutex_;
    qor_protobuf::StreamAudioHead audio_head_;
    std::shared_ptr<const AudioReceiver> audio_receiver_;

    std::recursive_mutex video_mutex_;
    qor_protobuf::StreamVideoHead video_head_;
    std::shared_ptr<const VideoReceiver> video_receiver_;
};

}  // namespace orrin::core
