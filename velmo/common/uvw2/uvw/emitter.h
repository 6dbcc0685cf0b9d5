#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <uv.h>

namespace uvw {

// A libuv error code as an event. code() is the negative libuv code, 0 means no error.
class error_event {
public:
    explicit error_event(int code) noexcept : code_(code) {}
    template <typename T>
    explicit error_event(T code) noexcept : code_(static_cast<int>(code))
    {
    }

    int code() const noexcept { return code_; }
    const char* what() const noexcept { return uv_strerror(code_); }
    const char* name() const noexcept { return uv_err_name(code_); }
    explicit operator bool() const noexcept { return code_ < 0; }

private:
    int code_;
};

// Published once, after a handle's libuv close callback.
struct close_event {};

// One listener per event type, as uvw has it: on<E>() replaces the previous one. Listeners run
// on the loop thread; a listener may reset() or replace itself while it runs.
template <typename T>
class emitter {
public:
    template <typename E>
    using listener = std::function<void(E&, T&)>;

    virtual ~emitter() = default;

    template <typename E>
    void on(listener<E> f)
    {
        auto holder = f ? std::make_shared<listener<E>>(std::move(f)) : nullptr;
        for (auto& slot : slots_) {
            if (slot.key == key<E>()) {
                slot.fn = std::move(holder);
                return;
            }
        }
        if (holder) {
            slots_.push_back({key<E>(), std::move(holder)});
        }
    }

    template <typename E>
    void reset() noexcept
    {
        for (auto& slot : slots_) {
            if (slot.key == key<E>()) {
                slot.fn.reset();
            }
        }
    }

    // Drops every listener, and with them whatever they captured.
    void reset() noexcept { slots_.clear(); }

    template <typename E>
    bool has() const noexcept
    {
        for (const auto& slot : slots_) {
            if (slot.key == key<E>() && slot.fn) {
                return true;
            }
        }
        return false;
    }

protected:
    template <typename E>
    void publish(E event)
    {
        std::shared_ptr<void> fn;
        for (const auto& slot : slots_) {
            if (slot.key == key<E>()) {
                fn = slot.fn;  // a copy: the listener may drop itself while it runs
                break;
            }
        }
        if (fn) {
            (*std::static_pointer_cast<listener<E>>(fn))(event, *static_cast<T*>(this));
        }
    }

private:
    template <typename E>
    static const void* key() noexcept
    {
        static const char tag = 0;
        return &tag;
    }

    struct slot {
        const void* key;
        std::shared_ptr<void> fn;
    };
    std::vector<slot> slots_;
};

}  // namespace uvw
