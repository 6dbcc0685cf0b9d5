#pragma once

#include <functional>
#include <future>
#include <memory>

#include "common/uvw2/source_location.h"
#include "common/uvw2/uvw.h"

namespace orrin::uvw2 {

// One libuv loop and the queue through which work reaches its thread. Loop-bound objects keep a
// shared pointer to their context: a public operation runs at once when IsOwn() is true and posts
// itself with AddTask otherwise.
class UVContext {
public:
    virtual ~UVContext() = default;

    // True on the thread that owns the loop.
    virtual bool IsOwn() = 0;
    virtual void Init() = 0;
    virtual void Destroy() = 0;
    virtual void Run() = 0;
    virtual void Finish() = 0;
    // Posts a task; tasks run one at a time, in posting order, on the loop thread. With sync the
    // caller waits until it has run (never call that on the loop thread: it aborts). Returns false,
    // at once, when the context has been destroyed and will never run it; with sync also when the
    // task threw. The task is taken by value and moved into the queue: a posted lambda becomes one
    // std::function, never a second copy of it.
    virtual bool AddTask(const std::shared_ptr<const SourceLocation>& location, std::function<void()> task,
                         bool sync) = 0;

    // This thread's loop: empty except on a loop thread between Init and Destroy.
    static std::shared_ptr<uvw::loop>& GetLoop();

    // The context's loop; off the loop thread the caller waits for the loop thread to fetch it.
    // Null once the context has been destroyed.
    std::shared_ptr<uvw::loop> GetUvLoop();

    // A new resource (timer_handle, udp_handle, get_addr_info_req ...) made on the context's loop,
    // waiting for the loop thread when called off it. Null when libuv refuses it or the context
    // has been destroyed.
    template <typename R>
    std::shared_ptr<R> GetResource()
    {
        return OnLoop<std::shared_ptr<R>>(UV_FROM_HERE, [] {
            const auto& loop = GetLoop();
            return loop ? loop->template resource<R>() : nullptr;
        });
    }

private:
    // Runs make on the loop thread and returns its value; a default value when the loop is gone.
    template <typename V, typename F>
    V OnLoop(const std::shared_ptr<const SourceLocation>& location, F make)
    {
        if (IsOwn()) {
            return make();
        }
        // Only the task holds the promise, so a task dropped unrun breaks it (see AddTask).
        auto promise = std::make_shared<std::promise<V>>();
        auto future = promise->get_future();
        if (!AddTask(location, [promise = std::move(promise), make] { promise->set_value(make()); }, false)) {
            return V{};
        }
        try {
            return future.get();
        } catch (const std::future_error&) {
            return V{};  // dropped unrun by Destroy: the promise was broken
        }
    }
};

}  // namespace orrin::uvw2
