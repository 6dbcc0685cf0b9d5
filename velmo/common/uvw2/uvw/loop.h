#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <uv.h>

#include "common/uvw2/uvw/emitter.h"

namespace uvw {

class base_handle;

enum class run_mode : std::underlying_type_t<uv_run_mode> {
    DEFAULT = UV_RUN_DEFAULT,
    ONCE = UV_RUN_ONCE,
    NOWAIT = UV_RUN_NOWAIT
};

// A libuv loop of its own (never the process's default loop). Besides uvw's operations it keeps a
// registry of the live handles made through resource(): the loop may be shared with code that
// makes libuv handles directly (as a foreign loop), and walk() must only ever hand out ours.
class loop final : public emitter<loop>, public std::enable_shared_from_this<loop> {
public:
    using time = std::chrono::duration<uint64_t, std::milli>;
    using registry = std::unordered_map<const uv_handle_t*, std::weak_ptr<void>>;

    // Null when libuv cannot set up a loop.
    static std::shared_ptr<loop> create();

    explicit loop(std::unique_ptr<uv_loop_t> raw) noexcept;
    ~loop() override;
    loop(const loop&) = delete;
    loop& operator=(const loop&) = delete;

    // A new resource on this loop, or null when its libuv initialisation fails or the loop is
    // shutting down or closed. A handle is tracked from here until its close starts; requests are
    // never tracked.
    template <typename R, typename... Args>
    std::shared_ptr<R> resource(Args&&... args)
    {
        if (closed_ || shutting_down_.load(std::memory_order_acquire)) {
            return nullptr;
        }
        auto ptr = uninitialized_resource<R>(std::forward<Args>(args)...);
        if (ptr->init() != 0) {
            return nullptr;
        }
        track_handle(ptr);
        return ptr;
    }

    template <typename R, typename... Args>
    std::shared_ptr<R> uninitialized_resource(Args&&... args)
    {
        return std::make_shared<R>(shared_from_this(), std::forward<Args>(args)...);
    }

    // 0 or a libuv error (UV_EBUSY while handles or requests are still open). Closing twice is a
    // no-op that returns 0.
    int close();
    int run(run_mode mode = run_mode::DEFAULT) noexcept;
    bool alive() const noexcept;
    bool closed() const noexcept { return closed_; }

    // From here on the loop makes no new resources: whatever would be opened now could never be
    // served, and would only be found and closed again as a leak when the loop is destroyed.
    void shut_down() noexcept { shutting_down_.store(true, std::memory_order_release); }
    bool shutting_down() const noexcept { return shutting_down_.load(std::memory_order_acquire); }

    // A close that finishes on a later iteration (a socket that lets its last datagrams leave
    // first) holds the returned token until it is done. The loop's owner lets such closes finish
    // before it treats the handles still open as leaked. Any thread.
    std::shared_ptr<void> defer_close();
    size_t deferred_closes() const noexcept { return deferred_closes_->load(std::memory_order_acquire); }
    void stop() noexcept;
    time now() const noexcept;
    void update() const noexcept;

    // Visits the live tracked handles that libuv still lists, in libuv's order, each kept alive
    // during its callback. The callback may close handles (that erases entries; the walk works on
    // a snapshot). Handles made directly with libuv on this loop are never visited.
    void walk(const std::function<void(base_handle&)>& callback);

    template <typename R>
    void track_handle(const std::shared_ptr<R>& resource)
    {
        if constexpr (std::is_base_of_v<base_handle, R>) {
            if (const uv_handle_t* raw = to_uv_handle(resource)) {
                // Stored as the base_handle sub-object, which is what walk() hands out.
                track_handle(raw, std::weak_ptr<void>(std::shared_ptr<base_handle>(resource)));
            }
        }
    }
    // owner must refer to a base_handle (as the template above stores it) or be expired.
    void track_handle(const uv_handle_t* raw, std::weak_ptr<void> owner);
    void untrack_handle(const uv_handle_t* raw);
    registry tracked_handles_snapshot() const;

    template <typename R>
    static const uv_handle_t* to_uv_handle(const std::shared_ptr<R>& resource) noexcept
    {
        if constexpr (std::is_base_of_v<base_handle, R>) {
            return resource ? reinterpret_cast<const uv_handle_t*>(resource->raw()) : nullptr;
        } else {
            return nullptr;
        }
    }

    uv_loop_t* raw() noexcept { return raw_.get(); }
    const uv_loop_t* raw() const noexcept { return raw_.get(); }

private:
    std::unique_ptr<uv_loop_t> raw_;
    bool closed_ = false;
    std::atomic<bool> shutting_down_{false};
    // Shared with the tokens, which may outlive the loop.
    std::shared_ptr<std::atomic<size_t>> deferred_closes_ = std::make_shared<std::atomic<size_t>>(0);
    mutable std::mutex registry_mutex_;
    registry registry_;
};

}  // namespace uvw
