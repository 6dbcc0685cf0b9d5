#include "common/uvw2/uvw/wake.h"

#include <cerrno>
#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

namespace uvw {

wake_handle::~wake_handle()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int wake_handle::init()
{
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) {
        return uv_translate_sys_error(errno);
    }
    int err = init_handle([this] { return uv_poll_init(parent().raw(), raw(), fd_); });
    if (err == 0 && (err = uv_poll_start(raw(), UV_READABLE, &wake_handle::poll_callback)) != 0) {
        close();
    }
    return err;
}

int wake_handle::send() noexcept
{
    const uint64_t one = 1;
    while (::write(fd_, &one, sizeof one) < 0) {
        if (errno != EINTR) {
            // EAGAIN: the counter is full, so a wake-up is pending anyway.
            return errno == EAGAIN ? 0 : uv_translate_sys_error(errno);
        }
    }
    return 0;
}

void wake_handle::poll_callback(uv_poll_t* h, int /*status*/, int /*events*/)
{
    wake_handle& self = from_raw(h);
    uint64_t count;
    // Reset before the event: a wake-up sent while it is handled polls readable again.
    while (::read(self.fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    // Even on a poll error: a needless event only makes the loop look at its queue.
    self.publish(wake_event{});
}

}  // namespace uvw
