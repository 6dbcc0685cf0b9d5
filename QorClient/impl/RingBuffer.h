#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

// Fixed store of 10 ms PCM frames between the decoder and the sound output. The writer moves
// writeIndex, the reader moves readIndex; when the ring is full the writer also discards from the
// read side, so both read-side moves happen under `lock`.
struct RingBuffer {
    static constexpr int32_t kCapacity = 60;
    static constexpr int32_t kDefaultFrameSize = 1920;  // 10 ms of 48 kHz 16-bit stereo

    std::unique_ptr<uint8_t[]> buffer;
    int32_t frameSize = 0;  // bytes per slot: the largest frame the ring can take
    int32_t capacity = 0;
    int32_t writeIndex = 0;
    int32_t readIndex = 0;
    std::atomic<int32_t> count{0};
    std::mutex lock;
    // The oldest frame a discard took since the last RingBuffer_ReadJoined: the sound the reader's
    // last frame ran on into, which the next frame it reads is joined from.
    std::unique_ptr<uint8_t[]> cut;
    bool cutKept = false;
};

// True when the storage (capacity × frameSize, zeroed) was allocated.
bool RingBuffer_Init(RingBuffer& ring, int32_t frameSize);
// 1 written; 0 when the ring is full or `length` does not fit a slot (nothing written).
int RingBuffer_Write(RingBuffer& ring, const uint8_t* bytes, int32_t length);
// `length` bytes of the oldest frame, or 0 when the ring is empty or `length` exceeds a slot.
int32_t RingBuffer_Read(RingBuffer& ring, uint8_t* destination, int32_t length);
// Like RingBuffer_Read, but the frame stays in the ring.
int32_t RingBuffer_Peek(RingBuffer& ring, uint8_t* destination, int32_t length);
// What the reader's last frame ran on into, left where it is: the frame a discard kept since the
// last joined read when there is one, else the oldest frame. `length`, or 0 when there is neither.
int32_t RingBuffer_PeekFollowing(RingBuffer& ring, uint8_t* destination, int32_t length);
void RingBuffer_ReadSilence(RingBuffer& ring, uint8_t* destination, int32_t length);
// RingBuffer_Read that also hands over, into `cut` (a slot's size), the frame a discard kept since
// the last such read: `wasCut` says whether there was one.
int32_t RingBuffer_ReadJoined(RingBuffer& ring, uint8_t* destination, int32_t length, uint8_t* cut, bool& wasCut);
// Discards up to `max` of the oldest frames, keeping the first of them for the next joined read when
// none is kept yet; returns how many went.
int32_t RingBuffer_Discard(RingBuffer& ring, int32_t max);
void RingBuffer_Clear(RingBuffer& ring);
void RingBuffer_Dealloc(RingBuffer& ring);
