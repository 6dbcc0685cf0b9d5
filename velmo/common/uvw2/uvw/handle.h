#pragma once

#include <memory>

#include <uv.h>

#include "common/uvw2/uvw/resource.h"

namespace uvw {

using handle_type = uv_handle_type;

// What every handle answers, whatever its kind: what loop::walk hands out.
class base_handle {
public:
    virtual ~base_handle() = default;
    virtual handle_type type() const noexcept = 0;
    virtual bool active() const noexcept = 0;
    virtual bool closing() const noexcept = 0;
    virtual void reference() noexcept = 0;
    virtual void unreference() noexcept = 0;
    virtual bool referenced() const noexcept = 0;
    // Closes once: a handle already closing is left alone. close_event follows on the loop.
    virtual void close() noexcept = 0;
};

// A libuv handle. From a successful init until its close callback the wrapper keeps itself alive,
// so dropping every outside reference to an open handle does not free memory libuv still uses.
template <typename T, typename U>
class handle : public resource<T, U>, public base_handle {
public:
    using resource<T, U>::resource;

    handle_type type() const noexcept override { return as_handle()->type; }
    bool active() const noexcept override { return uv_is_active(as_handle()) != 0; }
    bool closing() const noexcept override { return uv_is_closing(as_handle()) != 0; }
    void reference() noexcept override { uv_ref(as_handle()); }
    void unreference() noexcept override { uv_unref(as_handle()); }
    bool referenced() const noexcept override { return uv_has_ref(as_handle()) != 0; }

    // The kernel's socket buffers (SO_RCVBUF / SO_SNDBUF) of a bound socket; 0 or a libuv error.
    int socket_recv_buffer_size(int bytes) noexcept { return uv_recv_buffer_size(as_handle(), &bytes); }
    int socket_send_buffer_size(int bytes) noexcept { return uv_send_buffer_size(as_handle(), &bytes); }

    void close() noexcept override
    {
        if (!initialised_ || closing()) {
            return;
        }
        uv_close(as_handle(), &handle::close_callback);
        // A handle on its way out is no longer visited by walk().
        this->parent_->untrack_handle(as_handle());
    }

protected:
    // Wraps the libuv init call of the concrete handle; returns its result.
    template <typename F>
    int init_handle(F&& init)
    {
        this->bind_raw();
        const int err = init();
        if (err == 0) {
            initialised_ = true;
            this->self_keep();
        }
        return err;
    }

    uv_handle_t* as_handle() noexcept { return reinterpret_cast<uv_handle_t*>(this->raw()); }
    const uv_handle_t* as_handle() const noexcept { return reinterpret_cast<const uv_handle_t*>(this->raw()); }

private:
    static void close_callback(uv_handle_t* h)
    {
        T& self = handle::from_raw(h);
        // Hold the wrapper for the whole callback: releasing the self reference may drop the last one.
        std::shared_ptr<T> keep = self.shared_from_this();
        auto released = self.self_release();
        released.reset();
        keep->publish(close_event{});
    }

    bool initialised_ = false;
};

}  // namespace uvw
