/*
 * Owns a libuv loop and runs, closes and walks it. Handles enter the registry through track_handle
 * and leave it when their close starts; walk matches that registry against libuv's own list to
 * find the wrappers to visit. The registry has its own mutex, while closed_ is a plain flag
 * without one.
 */
#include "common/uvw2/uvw/loop.h"

#include <vector>

#include "common/uvw2/uvw/handle.h"

namespace uvw {

std::shared_ptr<loop> loop::create()
{
    auto raw = std::make_unique<uv_loop_t>();
    if (uv_loop_init(raw.get()) != 0) {
        return nullptr;
    }
    return std::make_shared<loop>(std::move(raw));
}

loop::loop(std::unique_ptr<uv_loop_t> raw) noexcept : raw_(std::move(raw)) {}

loop::~loop()
{
    if (!closed_ && close() != 0) {
        // libuv still points into a busy loop (a request on its thread pool, a handle nobody
        // closed): freeing the memory would turn a leak into a use after free.
        (void)raw_.release();
    }
}

int loop::close()
{
    if (closed_) {
        return 0;
    }
    // While handles or requests are open this gives UV_EBUSY and closed_ stays false, so the call
    // can be repeated after the loop has run their callbacks.
    const int err = uv_loop_close(raw_.get());
    closed_ = (err == 0);
    return err;
}

int loop::run(run_mode mode) noexcept { return uv_run(raw_.get(), static_cast<uv_run_mode>(mode)); }

bool loop::alive() const noexcept { return uv_loop_alive(raw_.get()) != 0; }

void loop::stop() noexcept { uv_stop(raw_.get()); }

loop::time loop::now() const noexcept { return time{uv_now(raw_.get())}; }

void loop::update() const noexcept { uv_update_time(const_cast<uv_loop_t*>(raw_.get())); }

std::shared_ptr<void> loop::defer_close()
{
    auto count = deferred_closes_;
    count->fetch_add(1, std::memory_order_acq_rel);
    // The deleter holds its own reference to the counter, so a token dropped after the loop is
    // gone still has something to decrement. Two tokens make the count 2; dropping the last copy
    // of one makes it 1.
    return std::shared_ptr<void>(count.get(), [count](void*) { count->fetch_sub(1, std::memory_order_acq_rel); });
}

void loop::walk(const std::function<void(base_handle&)>& callback)
{
    // A copy, so registry_mutex_ is free while callbacks run: close() on a handle calls
    // untrack_handle, which takes the same mutex and would deadlock if it were held here.
    const registry snapshot = tracked_handles_snapshot();
    std::vector<std::shared_ptr<base_handle>> live;
    struct context {
        const registry* snapshot;
        std::vector<std::shared_ptr<base_handle>>* live;
    } ctx{&snapshot, &live};
    // Collect first, call afterwards: a callback that closes a handle must not change the list
    // libuv is walking.
    uv_walk(
        raw_.get(),
        [](uv_handle_t* h, void* arg) {
            auto* c = static_cast<context*>(arg);
            auto it = c->snapshot->find(h);
            // Handles made directly with libuv, such as the check handle inside udp_handle, have
            // no entry and are passed over.
            if (it == c->snapshot->end()) {
                return;
            }
            // The registry holds weak references only; locking one keeps the wrapper alive until
            // every callback has returned.
            auto owner = it->second.lock();
            if (!owner) {
                return;
            }
            switch (h->type) {
            case UV_ASYNC:
            case UV_CHECK:
            case UV_FS_EVENT:
            case UV_FS_POLL:
            case UV_IDLE:
            case UV_NAMED_PIPE:
            case UV_POLL:
            case UV_PREPARE:
            case UV_PROCESS:
            case UV_TCP:
            case UV_TIMER:
            case UV_TTY:
            case UV_UDP:
            case UV_SIGNAL:
                // Entries made by track_handle(resource) hold the wrapper as its base_handle.
                c->live->push_back(std::static_pointer_cast<base_handle>(owner));
                break;
            default:
                break;
            }
        },
        &ctx);
    for (auto& handle : live) {
        callback(*handle);
    }
}

void loop::track_handle(const uv_handle_t* raw, std::weak_ptr<void> owner)
{
    std::lock_guard<std::mutex> lock(registry_mutex_);
    // Assignment replaces an entry already stored under this address.
    registry_[raw] = std::move(owner);
}

void loop::untrack_handle(const uv_handle_t* raw)
{
    std::lock_guard<std::mutex> lock(registry_mutex_);
    registry_.erase(raw);
}

loop::registry loop::tracked_handles_snapshot() const
{
    std::lock_guard<std::mutex> lock(registry_mutex_);
    return registry_;
}

}  // namespace uvw
