/*
 * Applies the pacing rule with two values, the time of the last shown frame and the burst's count;
 * admit() changes them only for a frame it lets through.
 */
#include "QorVideoPacer.h"

bool QorVideoPacer::admit(double now)
{
    const double interval = lastEnqueueTime_ > 0 ? now - lastEnqueueTime_ : 0;
    if (interval > 0.02) {
        enqueueCount_ = 0;
    }
    if (enqueueCount_ >= 5) {
        if (lastEnqueueTime_ > 0 && interval < kMinInterval) {
            return false;
        }
        // This frame makes the count 3, so two more pass freely before the interval is tested
        // again.
        enqueueCount_ = 2;
    }
    lastEnqueueTime_ = now;
    ++enqueueCount_;
    return true;
}

void QorVideoPacer::reset()
{
    lastEnqueueTime_ = 0;
    enqueueCount_ = 0;
}

double QorVideoPacer::retryAfter(double now) const
{
    const double wait = lastEnqueueTime_ + kMinInterval - now;
    return wait > 0 ? wait : 0;
}
