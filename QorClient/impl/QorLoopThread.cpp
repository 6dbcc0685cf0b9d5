#include "QorLoopThread.h"

#include "QorLoopWaker.h"

#include <QMetaObject>

#include <future>

QorLoopThread::QorLoopThread(const std::string& name, QThread::Priority priority)
{
    _thread = new QThread();
    _thread->setObjectName(QString::fromStdString(name));
    _context = new QorLoopWaker(this);
    _context->moveToThread(_thread);
    _thread->start(priority);
}

QorLoopThread::~QorLoopThread()
{
    run([this] {
        delete _context;
        _context = nullptr;
    });
    _thread->quit();
    _thread->wait();
    // After the last task the thread still takes the queue's lock once to find it empty, and
    // QThread::wait() orders that only through Qt's own (uninstrumented) lock. Taking the queue's
    // lock here makes the thread's last look at the queue come before the queue is freed, in a way
    // ThreadSanitizer sees too.
    std::lock_guard guard(_mutex);
    delete _thread;
}

void QorLoopThread::post(std::function<void()> task)
{
    // The wake-up is sent under the queue's lock, so that the thread's taking of the queue orders
    // everything the poster did to the context object before what the task does to it.
    std::lock_guard guard(_mutex);
    _tasks.push_back(std::move(task));
    QMetaObject::invokeMethod(_context, "drain", Qt::QueuedConnection);
}

void QorLoopThread::run(const std::function<void()>& task)
{
    if (isCurrent()) {
        task();
        return;
    }
    std::promise<void> done;
    post([&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

bool QorLoopThread::isCurrent() const
{
    return QThread::currentThread() == _thread;
}

void QorLoopThread::drain()
{
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard guard(_mutex);
            if (_tasks.empty()) {
                return;
            }
            task = std::move(_tasks.front());
            _tasks.pop_front();
        }
        task();
    }
}
