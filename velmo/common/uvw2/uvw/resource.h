#pragma once

#include <memory>
#include <utility>

#include <uv.h>

#include "common/uvw2/uvw/emitter.h"
#include "common/uvw2/uvw/loop.h"

namespace uvw {

// Common part of handles and requests: the libuv object (at a fixed address inside the wrapper),
// the loop it belongs to, user data, and the self reference that keeps the wrapper alive while
// libuv may still call back into it.
template <typename T, typename U>
class resource : public emitter<T>, public std::enable_shared_from_this<T> {
public:
    explicit resource(std::shared_ptr<loop> parent) : parent_(std::move(parent)) {}
    resource(const resource&) = delete;
    resource& operator=(const resource&) = delete;

    loop& parent() const noexcept { return *parent_; }

    template <typename R = void>
    std::shared_ptr<R> data() const
    {
        return std::static_pointer_cast<R>(user_data_);
    }
    void data(std::shared_ptr<void> user_data) { user_data_ = std::move(user_data); }

    U* raw() noexcept { return &raw_; }
    const U* raw() const noexcept { return &raw_; }

protected:
    // Called once the wrapper is fully built, before libuv may call back.
    void bind_raw() noexcept { raw_.data = static_cast<T*>(this); }
    static T& from_raw(const void* raw) noexcept
    {
        return *static_cast<T*>(static_cast<const U*>(raw)->data);
    }

    void self_keep() { self_ = this->shared_from_this(); }
    std::shared_ptr<T> self_release() noexcept { return std::move(self_); }

    std::shared_ptr<loop> parent_;

private:
    U raw_{};
    std::shared_ptr<T> self_;
    std::shared_ptr<void> user_data_;
};

}  // namespace uvw
