#include "QorVideoPacer.h"

bool QorVideoPacer::admit(double now)
{
    const double interval = lastEnqueueTime_ > 0 ? now - lastEnqueueTime_ : 0;
    if (interval > 0.02) {
        enqueueCount_ = 0;
    }
    if (enqueueCount_ >= 5) {
        if (lastEnqueueTime_ > 0 && interval < 1.0 / 60) {
            return false;
        }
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
