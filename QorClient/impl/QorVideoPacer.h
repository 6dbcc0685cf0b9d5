#pragma once

#include <cstdint>

// The display's pacing rule on the main thread. Frames more than 20 ms apart are always shown;
// in a burst the first five are shown, then a frame less than 1/60 s after the one before is
// dropped and a later one is shown and restarts the burst's count at 2. Times are seconds of the
// steady clock.
class QorVideoPacer {
public:
    // Whether the frame arriving at `now` is shown (and then counted).
    bool admit(double now);
    void reset();
    int64_t enqueueCount() const { return enqueueCount_; }

private:
    double lastEnqueueTime_ = 0;
    int64_t enqueueCount_ = 0;
};
