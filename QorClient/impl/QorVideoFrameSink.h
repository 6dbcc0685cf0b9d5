#pragma once

#include <QImage>
#include <QSize>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

struct AVFrame;
struct SwsContext;

// The decoder's far side: converts and scales each picture on the decoding queue to the
// surface's pixel size and leaves it in a one-frame mailbox, where the newest frame wins. Filling
// an empty mailbox asks for one paint; the main thread takes the frame from there, so decoding
// never waits for the main thread.
class QorVideoFrameSink {
public:
    struct Frame {
        QImage image;
        int64_t ptsMs = 0;
        std::chrono::steady_clock::time_point decoded;
    };

    // requestPaint runs on the decoding queue; it must only post work to the main thread.
    explicit QorVideoFrameSink(std::function<void()> requestPaint);
    ~QorVideoFrameSink();
    QorVideoFrameSink(const QorVideoFrameSink&) = delete;
    QorVideoFrameSink& operator=(const QorVideoFrameSink&) = delete;

    // Pixel size the pictures are scaled to (already turned by the view's rotation); an empty
    // size keeps the picture's own size. Any thread.
    void setTargetSize(QSize size);
    QSize targetSize() const;

    // Decoding queue: false when the picture could not be converted (nothing is posted then).
    bool push(const AVFrame* picture);
    // Main thread: the newest frame, if one waits.
    std::optional<Frame> take();
    // Frames overwritten in the mailbox before the main thread took them.
    uint64_t replaced() const { return replaced_.load(); }

private:
    std::function<void()> requestPaint_;
    SwsContext* sws_ = nullptr;  // decoding queue only
    mutable std::mutex mutex_;
    QSize target_;
    std::optional<Frame> box_;
    std::atomic<uint64_t> replaced_{0};
};
