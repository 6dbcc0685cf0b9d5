#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "QorDeviceAudioDelegate.h"
#include "RingBuffer.h"

class QAudioSink;
class QObject;
class QorLoopThread;

// Plays a device's decoded PCM. audioSampleBuffer cuts it into 10 ms frames stored in a ring of 60;
// a pull-mode QAudioSink on the thread "qor.audio.player" takes one frame per 10 ms it plays, or
// silence when the ring is empty, so playback never stalls and latency stays bounded by the ring.
class QorDeviceAudioPlayer : public QorDeviceAudioDelegate {
public:
    static constexpr int kBufferFrames = 6;  // sink buffer: 60 ms
    static constexpr int32_t kMaxDiscard = 50;

    // Null when the ring's storage cannot be allocated ("RingBuffer_Init failed").
    static std::shared_ptr<QorDeviceAudioPlayer> create();
    ~QorDeviceAudioPlayer() override;
    QorDeviceAudioPlayer(const QorDeviceAudioPlayer&) = delete;
    QorDeviceAudioPlayer& operator=(const QorDeviceAudioPlayer&) = delete;

    // Stores the format and (re)builds the sink for it on the playback thread.
    void audioFormat(AudioFormat desc) override;
    void audioSampleBuffer(std::vector<uint8_t> pcm, int64_t presentTimeMs) override;
    // Stops playback and releases the sink; safe on any thread, the playback thread included.
    void destroyAudioQueue();

    QAudioSink* audioQueue() const;
    RingBuffer& ringBuffer() { return _ringBuffer; }
    bool isStop() const { return _isStop.load(); }
    void setIsStop(bool stop) { _isStop = stop; }
    bool gotDesc() const { return _gotDesc.load(); }
    void setGotDesc(bool got) { _gotDesc = got; }
    int32_t pcmFrameSize() const { return _pcmFrameSize.load(); }

    // One refill of `length` (= one frame) bytes: the oldest stored frame, or zeros. Returns true
    // for a stored frame. Called by the sink's device; no allocation, no wait beyond the ring lock.
    bool refillFrame(uint8_t* destination, int32_t length);

    // Counters for the benchmark: refills served with silence, frames discarded on overflow.
    uint64_t silenceRefills() const { return _silenceRefills.load(); }
    uint64_t discardedFrames() const { return _discarded.load(); }

    // Runs `task` on the playback thread (waits when `wait` and not already there).
    void runOnPlaybackThread(std::function<void()> task, bool wait = false);
    bool isPlaybackThread() const;
    // Waits until every format given so far has had its sink built (or refused).
    void waitIdle();

private:
    QorDeviceAudioPlayer();
    void createAudioQueue();
    void destroyAudioQueueOnPlaybackQueue();
    void writeFrameLocked(const uint8_t* frame);

    RingBuffer _ringBuffer;
    std::atomic<bool> _isStop{false};
    std::atomic<bool> _gotDesc{false};
    std::atomic<int32_t> _pcmFrameSize{0};
    std::atomic<uint64_t> _silenceRefills{0};
    std::atomic<uint64_t> _discarded{0};
    std::atomic<uint64_t> _generation{0};  // the sink whose device may take frames

    mutable std::mutex _lock;  // _audioDesc, _audioqueue
    AudioFormat _audioDesc;
    QAudioSink* _audioqueue = nullptr;
    QObject* _feed = nullptr;  // the sink's device, owned by the playback thread

    std::mutex _writeLock;  // writer side of the ring: frame size, remainder, writeIndex
    std::vector<uint8_t> _remainder;  // partial frame kept for the next packet
    size_t _remainderLen = 0;

    std::mutex _buildLock;
    std::condition_variable _buildDone;
    int _pendingBuilds = 0;

    std::unique_ptr<QorLoopThread> _audio_play_queue;  // "qor.audio.player"
};
