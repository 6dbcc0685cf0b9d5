#include "QorLoopThread.h"

#include <QCoreApplication>
#include <QEvent>

#include <future>

// The thread's context object: each wake-up event drains the task queue.
class QorLoopWaker : public QObject {
public:
    explicit QorLoopWaker(QorLoopThread* owner) : _owner(owner) {}
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::User) {
            _owner->drain();
            return true;
        }
        return QObject::event(e);
    }

private:
    QorLoopThread* _owner;
};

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
    delete _thread;
}

void QorLoopThread::post(std::function<void()> task)
{
    {
        std::lock_guard guard(_mutex);
        _tasks.push_back(std::move(task));
    }
    QCoreApplication::postEvent(_context, new QEvent(QEvent::User));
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
