#include "MainExecutor.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <deque>
#include <mutex>

namespace platform {
namespace {

struct MainQueue {
    std::mutex mutex;
    std::deque<MainExecutor::Task> tasks;
    // One drain event at a time is in flight; a Post that finds one on its way does not post
    // another. The application it was posted to is kept, because an event posted to an application
    // that has since been destroyed never arrives and the next one must wake the new application.
    bool wake_pending = false;
    QCoreApplication* woken = nullptr;
};

MainQueue& Queue()
{
    static MainQueue* queue = new MainQueue;  // never destroyed: tasks may be posted during exit
    return *queue;
}

void Drain()
{
    MainQueue& q = Queue();
    std::size_t turn = 0;
    {
        std::lock_guard lock(q.mutex);
        q.wake_pending = false;
        turn = q.tasks.size();
    }
    // Only what was queued when this turn began runs now: a task posted by one of these tasks (or
    // by another thread meanwhile) wakes a later turn. Tasks are taken one at a time, so a task
    // that runs a nested event loop (a modal dialog) lets later tasks run there in order.
    for (std::size_t i = 0; i < turn; ++i) {
        MainExecutor::Task task;
        {
            std::lock_guard lock(q.mutex);
            if (q.tasks.empty()) {
                return;
            }
            task = std::move(q.tasks.front());
            q.tasks.pop_front();
        }
        if (task) {
            task();
        }
    }
}

}  // namespace

void MainExecutor::Post(Task task)
{
    MainQueue& q = Queue();
    QCoreApplication* app = nullptr;
    {
        std::lock_guard lock(q.mutex);
        q.tasks.push_back(std::move(task));
        QCoreApplication* current = QCoreApplication::instance();
        if (current == nullptr || (q.wake_pending && q.woken == current)) {
            return;
        }
        q.wake_pending = true;
        q.woken = current;
        app = current;
    }
    QMetaObject::invokeMethod(app, &Drain, Qt::QueuedConnection);
}

bool MainExecutor::IsMainThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

std::size_t MainExecutor::Pending()
{
    MainQueue& q = Queue();
    std::lock_guard lock(q.mutex);
    return q.tasks.size();
}

void MainExecutor::Shutdown()
{
    std::deque<Task> dropped;
    {
        MainQueue& q = Queue();
        std::lock_guard lock(q.mutex);
        dropped.swap(q.tasks);
    }
    // Destroyed outside the lock: a task's captures may post again when they go.
}

}  // namespace platform
