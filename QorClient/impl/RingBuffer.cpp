/*
 * Keeps fixed-size sound frames in a circular store, with a writer adding at one index and readers
 * taking the oldest at the other, while an atomic count tells full from empty. Init must succeed
 * before frames can pass; until then, and after Dealloc, writes and reads return 0. Discarding
 * saves the first frame it drops in a side slot, and the next joined read hands that frame over
 * with its own so the caller can smooth the gap.
 */
#include "RingBuffer.h"

#include <cstring>
#include <new>
#include <utility>

namespace {

// The frame the reader takes next. Callers hold the lock and have checked that one is there.
const uint8_t* oldestFrame(const RingBuffer& ring)
{
    // The index is widened before multiplying, so the offset is computed in size_t: slot 2 with
    // 1920-byte frames starts at byte 3840.
    return ring.buffer.get() + static_cast<size_t>(ring.readIndex) * ring.frameSize;
}

// Copies the oldest frame out and drops it from the ring. The lock is held by the caller.
int32_t takeOldest(RingBuffer& ring, uint8_t* destination, int32_t length)
{
    // A length below frameSize copies only the front of the slot, yet the whole slot is given up.
    std::memcpy(destination, oldestFrame(ring), length);
    ring.readIndex = (ring.readIndex + 1) % ring.capacity;
    ring.count.fetch_sub(1);
    return length;
}

}  // namespace

bool RingBuffer_Init(RingBuffer& ring, int32_t frameSize)
{
    if (frameSize <= 0) {
        return false;
    }
    // With the default frame size this is 60 × 1920 = 115200 bytes.
    const size_t bytes = static_cast<size_t>(RingBuffer::kCapacity) * static_cast<size_t>(frameSize);
    std::unique_ptr<uint8_t[]> storage(new (std::nothrow) uint8_t[bytes]());
    std::unique_ptr<uint8_t[]> cut(new (std::nothrow) uint8_t[static_cast<size_t>(frameSize)]());
    // Both blocks are allocated before the ring is touched, so a failure leaves its former storage
    // and frames as they were.
    if (!storage || !cut) {
        return false;
    }
    std::lock_guard guard(ring.lock);
    ring.buffer = std::move(storage);
    ring.cut = std::move(cut);
    ring.cutKept = false;
    ring.frameSize = frameSize;
    ring.capacity = RingBuffer::kCapacity;
    ring.writeIndex = 0;
    ring.readIndex = 0;
    ring.count = 0;
    return true;
}

int RingBuffer_Write(RingBuffer& ring, const uint8_t* bytes, int32_t length)
{
    // Slots sit at a fixed stride of frameSize, so a shorter frame never shifts a neighbour and a
    // longer one is refused instead of running past the storage.
    if (!ring.buffer || length <= 0 || length > ring.frameSize || ring.count.load() >= ring.capacity) {
        return 0;
    }
    std::memcpy(ring.buffer.get() + static_cast<size_t>(ring.writeIndex) * ring.frameSize, bytes, length);
    ring.writeIndex = (ring.writeIndex + 1) % ring.capacity;
    // The count goes up only after the bytes are in place, so a reader that sees the new count
    // also sees a complete frame.
    ring.count.fetch_add(1);
    return 1;
}

int32_t RingBuffer_Read(RingBuffer& ring, uint8_t* destination, int32_t length)
{
    std::lock_guard guard(ring.lock);
    if (!ring.buffer || length <= 0 || length > ring.frameSize || ring.count.load() <= 0) {
        return 0;
    }
    return takeOldest(ring, destination, length);
}

int32_t RingBuffer_ReadJoined(RingBuffer& ring, uint8_t* destination, int32_t length, uint8_t* cut, bool& wasCut)
{
    std::lock_guard guard(ring.lock);
    wasCut = false;
    if (!ring.buffer || length <= 0 || length > ring.frameSize) {
        return 0;
    }
    // Taken even when nothing follows it: a frame read later no longer continues the reader's last.
    wasCut = std::exchange(ring.cutKept, false) && ring.count.load() > 0;
    // The kept frame is handed over only when a frame follows it; on an empty ring the flag is
    // cleared and the call returns 0.
    if (wasCut) {
        std::memcpy(cut, ring.cut.get(), length);
    }
    if (ring.count.load() <= 0) {
        return 0;
    }
    return takeOldest(ring, destination, length);
}

int32_t RingBuffer_Peek(RingBuffer& ring, uint8_t* destination, int32_t length)
{
    std::lock_guard guard(ring.lock);
    if (!ring.buffer || length <= 0 || length > ring.frameSize || ring.count.load() <= 0) {
        return 0;
    }
    std::memcpy(destination, oldestFrame(ring), length);
    return length;
}

int32_t RingBuffer_PeekFollowing(RingBuffer& ring, uint8_t* destination, int32_t length)
{
    std::lock_guard guard(ring.lock);
    if (!ring.buffer || length <= 0 || length > ring.frameSize) {
        return 0;
    }
    // The flag stays set, so peeking again gives the same frame and a later joined read can still
    // receive it.
    if (ring.cutKept) {
        std::memcpy(destination, ring.cut.get(), length);
        return length;
    }
    if (ring.count.load() <= 0) {
        return 0;
    }
    std::memcpy(destination, oldestFrame(ring), length);
    return length;
}

void RingBuffer_ReadSilence(RingBuffer& /*ring*/, uint8_t* destination, int32_t length)
{
    if (length > 0) {
        std::memset(destination, 0, static_cast<size_t>(length));
    }
}

int32_t RingBuffer_Discard(RingBuffer& ring, int32_t max)
{
    std::lock_guard guard(ring.lock);
    int32_t dropped = 0;
    // With A, B, C, D stored, discarding 3 keeps A, and the next joined read returns D with A as
    // the cut. A second discard before that read leaves A in place, since A is what followed the
    // last frame read.
    if (max > 0 && ring.count.load() > 0 && !ring.cutKept && ring.cut) {
        // The full slot is copied because the length the reader will ask for is not known yet.
        std::memcpy(ring.cut.get(), oldestFrame(ring), ring.frameSize);
        ring.cutKept = true;
    }
    while (dropped < max && ring.count.load() > 0) {
        ring.readIndex = (ring.readIndex + 1) % ring.capacity;
        ring.count.fetch_sub(1);
        ++dropped;
    }
    return dropped;
}

void RingBuffer_Clear(RingBuffer& ring)
{
    // The storage stays allocated, so writing can go on at slot 0 without another Init.
    std::lock_guard guard(ring.lock);
    ring.count = 0;
    ring.readIndex = 0;
    ring.writeIndex = 0;
    ring.cutKept = false;
}

void RingBuffer_Dealloc(RingBuffer& ring)
{
    std::lock_guard guard(ring.lock);
    ring.buffer.reset();
    ring.cut.reset();
    ring.cutKept = false;
    ring.count = 0;
    ring.capacity = 0;
}
