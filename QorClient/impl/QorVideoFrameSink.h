#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

struct AVFrame;

// The decoder's far side: a one-picture mailbox between the decoding queue and the main thread.
// A decoded picture is kept as a reference to the decoder's own buffers (no copy, no conversion);
// a newer one replaces it, so a picture the main thread never took costs nothing more. Filling an
// empty mailbox asks for one paint; decoding never waits for the main thread.
class QorVideoFrameSink {
public:
    // What the main thread learns of the picture it took.
    struct Frame {
        int64_t ptsMs = 0;
        std::chrono::steady_clock::time_point decoded;
    };

    // requestPaint runs on the decoding queue; it must only post work to the main thread.
    explicit QorVideoFrameSink(std::function<void()> requestPaint);
    ~QorVideoFrameSink();
    QorVideoFrameSink(const QorVideoFrameSink&) = delete;
    QorVideoFrameSink& operator=(const QorVideoFrameSink&) = delete;

    // Decoding queue: false when the picture cannot be shown (no size, a pixel layout that cannot
    // be converted, no memory for the reference); nothing is posted then.
    bool push(const AVFrame* picture);
    // Main thread: moves the newest picture into `into` (left empty when none waits).
    std::optional<Frame> take(AVFrame* into);
    // Pictures replaced in the mailbox before the main thread took them.
    uint64_t replaced() const { return replaced_.load(); }

private:
    std::function<void()> requestPaint_;
    std::mutex mutex_;
    AVFrame* box_ = nullptr;  // allocated once; holds a reference while full_
    bool full_ = false;
    Frame info_;
    std::atomic<uint64_t> replaced_{0};
};
