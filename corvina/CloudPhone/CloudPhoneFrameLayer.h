#pragma once

#include <QImage>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include "CloudPhoneDecodedFrame.h"

// The display queue of a render view: frames wait here until the control timebase reaches their
// time stamp; the newest frame whose time has come is the one shown. A bounded queue, so a
// stalled display refuses frames instead of piling them up. Main thread only.
class CloudPhoneFrameLayer {
public:
    using Clock = std::function<double()>;  // seconds, monotonic
    enum class Status { unknown, rendering, failed };
    static constexpr std::size_t kMaxPending = 8;

    explicit CloudPhoneFrameLayer(Clock clock = {});

    Status status() const { return status_; }
    // The picture could not be shown; the layer takes nothing until it is flushed.
    void markFailed() { status_ = Status::failed; }
    bool isReadyForMoreMediaData() const { return status_ != Status::failed && pending_.size() < kMaxPending; }

    // The timebase reads `seconds` now and runs at `rate` from here.
    void setTimebase(double seconds, double rate);
    bool timebaseStarted() const { return timebaseStarted_; }
    double timebaseTime() const;

    void enqueue(std::shared_ptr<const CloudPhoneDecodedFrame> frame);
    // Drops the waiting frames and a failure.
    void flush();
    void flushAndRemoveImage();
    // Shows the newest waiting frame whose time has come; true when the picture changed.
    bool advance();

    const QImage& image() const { return image_; }
    std::size_t pendingCount() const { return pending_.size(); }

private:
    Clock clock_;
    Status status_ = Status::unknown;
    std::deque<std::shared_ptr<const CloudPhoneDecodedFrame>> pending_;
    QImage image_;
    bool timebaseStarted_ = false;
    double baseSeconds_ = 0;
    double baseClock_ = 0;
    double rate_ = 0;
};
