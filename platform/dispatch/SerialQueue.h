#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {

// A serial queue: one named thread that runs posted tasks one after another in the order they
// were posted. Shutdown (also run by the destructor) lets the tasks posted before it finish and
// joins the thread; later posts are refused.
class SerialQueue {
public:
    using Task = std::function<void()>;

    explicit SerialQueue(std::string name);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Queues the task; false (and the task dropped) once the queue is shut down.
    bool Post(Task task);
    // Runs the task on the queue and returns when it has run. On the queue's own thread it runs
    // inline, since waiting there for a later task would never end. False when it did not run.
    bool PostAndWait(const Task& task);
    bool IsCurrent() const;
    const std::string& Name() const { return name_; }
    // Runs what is queued, then joins the thread. Called on the queue's own thread it only stops
    // the queue; the thread ends after the running task and is released by the destructor.
    void Shutdown();

private:
    struct State;
    std::string name_;
    std::shared_ptr<State> state_;
};

}  // namespace platform
