/*
 * Forwards the queued wake-up to the owning thread object's task queue.
 */
#include "QorLoopWaker.h"

#include "QorLoopThread.h"

void QorLoopWaker::drain()
{
    _owner->drain();
}
