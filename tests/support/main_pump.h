#pragma once

// Pumping the Qt main thread (and so the main queue) from a test running on it.

#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>
#include <functional>
#include <thread>

#include "MainExecutor.h"

// Runs the event loop until done() holds; false when `limit` passes first.
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Runs the event loop until the main queue is empty (including what its tasks queue).
inline bool PumpMainQueue()
{
    bool drained = PumpUntil([] { return platform::MainExecutor::Pending() == 0; });
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return drained;
}
