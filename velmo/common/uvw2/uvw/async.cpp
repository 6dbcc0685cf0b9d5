/*
 * Once uv_async_init succeeds the wrapper keeps itself alive, so send_callback can recover it from
 * the raw handle and publish async_event.
 */
#include "common/uvw2/uvw/async.h"

namespace uvw {

int async_handle::init()
{
    return init_handle([this] { return uv_async_init(parent().raw(), raw(), &async_handle::send_callback); });
}

int async_handle::send() noexcept { return uv_async_send(raw()); }

void async_handle::send_callback(uv_async_t* h) { from_raw(h).publish(async_event{}); }

}  // namespace uvw
