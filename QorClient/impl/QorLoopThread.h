#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include <QThread>

class QObject;

// A named thread running a Qt event loop, for the Qt objects that need one (sinks, sources,
// cameras). Tasks travel through a std::mutex queue and Qt only carries an empty wake-up event, so
// the hand-over is visible to ThreadSanitizer, which cannot see Qt's own locking.
class QorLoopThread {
public:
    explicit QorLoopThread(const std::string& name, QThread::Priority priority = QThread::InheritPriority);
    // Runs what is queued, then ends and joins the thread (not from the thread itself).
    ~QorLoopThread();
    QorLoopThread(const QorLoopThread&) = delete;
    QorLoopThread& operator=(const QorLoopThread&) = delete;

    void post(std::function<void()> task);
    // Runs `task` on the thread and returns when it has run; inline when already there.
    void run(const std::function<void()>& task);
    bool isCurrent() const;
    // An object living on the thread, for connecting signals to it.
    QObject* context() const { return _context; }

private:
    friend class QorLoopWaker;
    void drain();

    std::mutex _mutex;
    std::deque<std::function<void()>> _tasks;
    QThread* _thread = nullptr;
    QObject* _context = nullptr;
};
