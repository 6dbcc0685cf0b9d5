#include "source/transport/ws_message.h"

#include <limits>
#include <utility>

namespace orrin::core {

WsReassembler::Result WsReassembler::Add(const char* data, size_t length, bool first, bool final, size_t remaining)
{
    if (first) {
        buffer_.clear();
    }
    // The frame's announced rest counts at once: a single 1 GiB frame is refused at its first
    // chunk instead of after 16 MiB of it have been buffered.
    if (length > kMaxMessage || remaining > kMaxMessage - length || buffer_.size() > kMaxMessage - length - remaining) {
        Reset();
        return Result::kTooLarge;
    }
    if (first && final) {
        return Result::kWhole;
    }
    if (length != 0) {
        buffer_.append(data, length);
    }
    return final ? Result::kComplete : Result::kPartial;
}

std::string WsReassembler::Take()
{
    std::string message = std::move(buffer_);
    buffer_.clear();
    return message;
}

void WsReassembler::Reset()
{
    buffer_.clear();
    buffer_.shrink_to_fit();
}

void MediaPairing::OnNotify(uint64_t sub_type)
{
    if (sub_type == kVideoHead || sub_type == kAudioHead) {
        pending_ = sub_type;
    }
}

MediaPairing::Route MediaPairing::Next()
{
    const uint64_t pending = std::exchange(pending_, 0);
    if (pending == kVideoHead) {
        return Route::kVideo;
    }
    if (pending == kAudioHead) {
        return Route::kAudio;
    }
    return Route::kMessage;
}

bool RttSmoother::Add(int64_t now_ms, int64_t stamp_ms)
{
    if (stamp_ms > now_ms) {
        return false;
    }
    // Differences of any two int64 values do not fit an int64; an absurdly old stamp saturates.
    const uint64_t span = static_cast<uint64_t>(now_ms) - static_cast<uint64_t>(stamp_ms);
    const uint32_t sample =
        span > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(span);
    if (rtt_ms_ == 0) {
        rtt_ms_ = sample;
    } else {
        rtt_ms_ = static_cast<uint32_t>(rtt_ms_ * 0.8 + sample * 0.2);
    }
    return true;
}

}  // namespace orrin::core
