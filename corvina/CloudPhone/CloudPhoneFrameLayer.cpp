/*
 * Holds decoded frames until a settable clock reaches their timestamps, then keeps the latest due
 * one as the picture. setTimebase ties media time to the clock, and advance, called repeatedly,
 * moves frames out of the queue; before setTimebase it shows nothing.
 */
#include "CloudPhoneFrameLayer.h"

#include <chrono>

CloudPhoneFrameLayer::CloudPhoneFrameLayer(Clock clock) : clock_(std::move(clock))
{
    if (!clock_) {
        clock_ = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
    }
}

void CloudPhoneFrameLayer::setTimebase(double seconds, double rate)
{
    timebaseStarted_ = true;
    baseSeconds_ = seconds;
    baseClock_ = clock_();
    rate_ = rate;
}

double CloudPhoneFrameLayer::timebaseTime() const
{
    return timebaseStarted_ ? baseSeconds_ + (clock_() - baseClock_) * rate_ : 0;
}

void CloudPhoneFrameLayer::enqueue(std::shared_ptr<const CloudPhoneDecodedFrame> frame)
{
    status_ = Status::rendering;
    pending_.push_back(std::move(frame));
}

void CloudPhoneFrameLayer::flush()
{
    pending_.clear();
    status_ = Status::unknown;
}

void CloudPhoneFrameLayer::flushAndRemoveImage()
{
    flush();
    image_ = QImage();
}

bool CloudPhoneFrameLayer::advance()
{
    if (pending_.empty() || !timebaseStarted_) {
        return false;
    }
    const double now = timebaseTime();
    std::shared_ptr<const CloudPhoneDecodedFrame> due;
    // Late frames are skipped: with 0, 33 and 66 ms queued and `now` at 0.05, the first two leave,
    // 33 is shown and 66 waits.
    while (!pending_.empty() && pending_.front()->ptsMs / 1000.0 <= now) {
        due = std::move(pending_.front());
        pending_.pop_front();
    }
    if (!due) {
        return false;
    }
    image_ = due->image;
    return true;
}
