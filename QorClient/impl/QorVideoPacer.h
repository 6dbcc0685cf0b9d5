#pragma once

#include <cstdint>

// The display's pacing rule on the main thread. Frames more than 20 ms apart are always shown;
// in a burst the first five are shown, then a frame less than 1/60 s after the one before is held
// back and a later one is shown and restarts the burst's count at 2. A held frame is not lost: the
// caller shows it when its interval is over unless a newer frame came meanwhile, so the last frame
// before the device goes quiet always reaches the screen. Times are seconds of the steady clock.
class QorVideoPacer {
public:
    static constexpr double kMinInterval = 1.0 / 60;

    // Whether the frame arriving at `now` is shown (and then counted).
    bool admit(double now);
    // Seconds from `now` until a frame admit() held back may be shown.
    double retryAfter(double now) const;
    void reset();
    int64_t enqueueCount() const { return enqueueCount_; }

private:
    double lastEnqueueTime_ = 0;
    int64_t enqueueCount_ = 0;
};
