#pragma once

#include <memory>

#include <uv.h>

#include "common/uvw2/uvw/resource.h"

namespace uvw {

// A libuv request: alive while pending (self reference from a successful submit until its
// callback), never tracked by the loop's handle registry.
template <typename T, typename U>
class request : public resource<T, U> {
public:
    using resource<T, U>::resource;

    int init() { return 0; }

    // 0 when libuv cancelled it (the callback then reports UV_ECANCELED), or an error when the
    // request already runs or has finished.
    int cancel() noexcept { return uv_cancel(reinterpret_cast<uv_req_t*>(this->raw())); }

    std::size_t size() const noexcept { return uv_req_size(this->raw()->type); }

protected:
    // Call with the libuv submit; the request stays alive until reserve() in its callback.
    template <typename F>
    int submit(F&& call)
    {
        this->bind_raw();
        const int err = call();
        if (err == 0) {
            this->self_keep();
        }
        return err;
    }

    // In the callback: the reference that held the request alive while it was pending.
    static std::shared_ptr<T> reserve(U* req) noexcept { return request::from_raw(req).self_release(); }
};

}  // namespace uvw
