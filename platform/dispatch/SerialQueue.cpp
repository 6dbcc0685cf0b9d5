#include "SerialQueue.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace platform {

// Shared with the thread, so that a queue destroyed by one of its own tasks leaves the thread
// valid state to finish with.
struct SerialQueue::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> tasks;
    bool stopping = false;
    std::atomic<std::thread::id> thread_id{};
    std::thread thread;
};

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)), state_(std::make_shared<State>())
{
    std::shared_ptr<State> state = state_;
    std::string thread_name = name_.substr(0, 15);  // the kernel keeps 15 characters
    state_->thread = std::thread([state, thread_name] {
        pthread_setname_np(pthread_self(), thread_name.c_str());
        state->thread_id.store(std::this_thread::get_id());
        std::unique_lock lock(state->mutex);
        for (;;) {
            state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
            if (state->tasks.empty()) {
                // Stopping, and everything posted before has run. The id goes first: a later
                // thread may be given the same one and must not be taken for this queue's.
                state->thread_id.store(std::thread::id{});
                return;
            }
            Task task = std::move(state->tasks.front());
            state->tasks.pop_front();
            lock.unlock();
            if (task) {
                task();
            }
            task = nullptr;  // captures go before the lock is taken again
            lock.lock();
        }
    });
}

SerialQueue::~SerialQueue()
{
    Shutdown();
    if (state_->thread.joinable()) {
        state_->thread.detach();  // destroyed by its own task: the thread ends on its own
    }
}

bool SerialQueue::Post(Task task)
{
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) {
            return false;
        }
        state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_one();
    return true;
}

bool SerialQueue::PostAndWait(const Task& task)
{
    if (IsCurrent()) {
        if (task) {
            task();
        }
        return true;
    }
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool posted = Post([&] {
        if (task) {
            task();
        }
        std::lock_guard lock(done_mutex);
        done = true;
        done_cv.notify_one();
    });
    if (!posted) {
        return false;
    }
    std::unique_lock lock(done_mutex);
    done_cv.wait(lock, [&] { return done; });
    return true;
}

bool SerialQueue::IsCurrent() const
{
    return state_->thread_id.load() == std::this_thread::get_id();
}

void SerialQueue::Shutdown()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_one();
    if (!IsCurrent() && state_->thread.joinable()) {
        state_->thread.join();
    }
}

}  // namespace platform
