#pragma once

// The WebSocket link's reading rules, kept free of libwebsockets so that they can be driven by
// any byte source (tests, fuzzing): message reassembly from the library's chunks, the pairing of
// a media head notification with the raw frame that follows it, and the smoothed round-trip time.

#include <cstddef>
#include <cstdint>
#include <string>

namespace orrin::core {

// Joins the chunks the library hands over (fragments of a message, or pieces of one large
// frame) into whole messages.
class WsReassembler {
public:
    // A message above this, whole or in fragments, ends the link: no device message comes near
    // it, and waiting for the rest would let a peer grow the buffer without bound.
    static constexpr size_t kMaxMessage = 16u << 20;

    enum class Result {
        kPartial,   // more to come
        kWhole,     // the chunk alone is the message: use it as it is
        kComplete,  // the buffered message is complete: take it with Take()
        kTooLarge,  // the message exceeds kMaxMessage; the buffer is emptied
    };

    // first / final: the library's flags for the chunk; remaining: bytes of the current frame
    // still to come after this chunk (as far as the library knows).
    Result Add(const char* data, size_t length, bool first, bool final, size_t remaining);
    std::string Take();
    void Reset();

private:
    std::string buffer_;
};

// A raw media frame travels as the binary message right after its head notification.
class MediaPairing {
public:
    static constexpr uint64_t kVideoHead = 20002;
    static constexpr uint64_t kAudioHead = 20003;

    enum class Route { kMessage, kVideo, kAudio };

    // Each notification that the link reads; only media heads arm the pairing.
    void OnNotify(uint64_t sub_type);
    // Where the next whole message goes; a frame disarms the pairing.
    Route Next();
    void Reset() { pending_ = 0; }

private:
    uint64_t pending_ = 0;
};

// Round-trip time from echoed stream-report timestamps: the first sample as it is, then
// 0.8 * old + 0.2 * new, truncated to whole milliseconds.
class RttSmoother {
public:
    // False (and no change) for an echo that lies in the future: a clock mismatch or a forged
    // report, never a sample (as unsigned it would read as days).
    bool Add(int64_t now_ms, int64_t stamp_ms);
    uint32_t value() const { return rtt_ms_; }

private:
    uint32_t rtt_ms_ = 0;
};

}  // namespace orrin::core
