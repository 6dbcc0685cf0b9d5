#include "common/net/lws_loop_context.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <libwebsockets.h>
#include <uv.h>

#include "common/net/tls_client_context.h"
#include "common/uvw2/logger.h"

namespace orrin::net {
// A poll handle the library made for a connection, and that connection.
struct Made {
    uv_handle_t* handle;
    lws* wsi;
};

// Outlives the LwsLoopContext when a teardown is in progress: the reaper owns it then.
// lws_context_user() points at it.
struct LwsLoopContext::Block {
    void* user = nullptr;
    lws_context* context = nullptr;  // written null by the library when it has freed the context
    uv_loop_t* loop = nullptr;
    std::shared_ptr<TlsClientContext> tls;  // released only once the library is done with it
    uv_idle_t reaper{};
    uint64_t reaper_rounds = 0;
    std::vector<std::pair<uv_handle_t*, int>> pipes;  // the wake-up fd's poll handle
    // The protocols as handed to the library: the first one's callback is ConnectionCallback,
    // which passes everything on to first_callback.
    std::vector<lws_protocols> protocols;
    lws_callback_function* first_callback = nullptr;
    // The poll handles that connecting made, each while its connection lives.
    std::vector<Made> connections;
    // While Connect is in the library: the poll handles on the loop before.
    const std::vector<uv_handle_t*>* connect_before = nullptr;

    void ConnectionGone(lws* wsi);
};

namespace {

// True while a handle that the library made for this context is still on the loop (open or
// closing). The library tags its own per-loop handles with the context.
bool LibraryHandlesLeft(uv_loop_t* loop, lws_context* context)
{
    struct Search {
        lws_context* context;
        bool found;
    } search{context, false};
    uv_walk(
        loop,
        [](uv_handle_t* handle, void* arg) {
            auto* s = static_cast<Search*>(arg);
            if (handle->data == s->context) {
                s->found = true;
            }
        },
        &search);
    return search.found;
}

bool IsEventFd(int fd)
{
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 && std::strncmp(target, "anon_inode:[eventfd]", 20) == 0;
}

std::vector<uv_handle_t*> PollHandles(uv_loop_t* loop)
{
    std::vector<uv_handle_t*> found;
    uv_walk(
        loop,
        [](uv_handle_t* handle, void* arg) {
            if (handle->type == UV_POLL && !uv_is_closing(handle)) {
                static_cast<std::vector<uv_handle_t*>*>(arg)->push_back(handle);
            }
        },
        &found);
    return found;
}

// The poll handles on an event fd that appeared on the loop since before: what a new context
// made for its wake-up fd.
std::vector<std::pair<uv_handle_t*, int>> NewEventFdPolls(uv_loop_t* loop, const std::vector<uv_handle_t*>& before)
{
    std::vector<std::pair<uv_handle_t*, int>> pipes;
    for (uv_handle_t* handle : PollHandles(loop)) {
        uv_os_fd_t fd = -1;
        if (std::find(before.begin(), before.end(), handle) == before.end() && uv_fileno(handle, &fd) == 0 &&
            IsEventFd(fd)) {
            pipes.emplace_back(handle, fd);
        }
    }
    return pipes;
}

// Those of pipes that are still open on the loop with the same fd.
std::vector<std::pair<uv_handle_t*, int>> StillOpen(uv_loop_t* loop, const std::vector<std::pair<uv_handle_t*, int>>& pipes)
{
    const std::vector<uv_handle_t*> open = PollHandles(loop);
    std::vector<std::pair<uv_handle_t*, int>> result;
    for (const auto& [handle, fd] : pipes) {
        uv_os_fd_t now = -1;
        if (std::find(open.begin(), open.end(), handle) != open.end() && uv_fileno(handle, &now) == 0 && now == fd) {
            result.emplace_back(handle, fd);
        }
    }
    return result;
}

// Where a connection keeps its descriptor, as an offset into the library's connection object;
// -1 while unknown, -2 once looked for in vain.
std::atomic<long> g_sockfd_offset{-1};

// Finds that offset on a live connection whose descriptor is fd: every int-sized slot of the
// object holding fd is given a marker in turn, and the slot whose marker the library then reports
// as the descriptor is the one. Each slot is put back before the library is called again; all of
// it runs on the connection's loop thread, as the library itself does.
long FindSockfdOffset(lws* wsi, int fd)
{
    const long known = g_sockfd_offset.load(std::memory_order_relaxed);
    if (known != -1) {
        return known;
    }
    auto* bytes = reinterpret_cast<unsigned char*>(wsi);
    const size_t size = ::malloc_usable_size(wsi);
    constexpr int kMarker = -0x1dc0de;
    long found = -2;
    for (size_t at = 0; at + sizeof(int) <= size && found < 0; at += alignof(int)) {
        int value = 0;
        std::memcpy(&value, bytes + at, sizeof value);
        if (value != fd) {
            continue;
        }
        std::memcpy(bytes + at, &kMarker, sizeof kMarker);
        if (lws_get_socket_fd(wsi) == kMarker) {
            found = static_cast<long>(at);
        }
        std::memcpy(bytes + at, &value, sizeof value);
    }
    if (found < 0) {
        LOG_WARN << "libwebsockets: descriptor slot of a connection not found";
    }
    g_sockfd_offset.store(found, std::memory_order_relaxed);
    return found;
}

// A wake-up fd's connection object, with where its descriptor lies in it.
struct PipeWsi {
    uv_handle_t* handle;
    lws* wsi;
    int fd;
};

// libwebsockets 4.1 closes the wake-up event fd of a context on a libuv loop twice when the
// context is destroyed: once at once (the first lws_context_destroy), and again from the close
// callback of its poll handle, at the end of the loop iteration, from the descriptor its
// connection object still holds. In between, any thread of the process may be given the same
// number for a file of its own, and the second close would take it away. So once the first close
// has happened (the handle is closing), the object's descriptor is marked invalid, which the
// library's close callback honours: no second close.
void ForgetClosedPipes(const std::vector<PipeWsi>& pipes)
{
    const long offset = g_sockfd_offset.load(std::memory_order_relaxed);
    if (offset < 0) {
        return;
    }
    for (const PipeWsi& pipe : pipes) {
        if (!uv_is_closing(pipe.handle)) {
            continue;  // not closed by the library: its own close callback will do it once
        }
        auto* slot = reinterpret_cast<unsigned char*>(pipe.wsi) + offset;
        int value = 0;
        std::memcpy(&value, slot, sizeof value);
        if (value == pipe.fd) {
            const int invalid = -1;
            std::memcpy(slot, &invalid, sizeof invalid);
        }
    }
}

// When the descriptor slot is unknown: the number is taken back at once with a guard file, which
// the second close then closes. Another thread can still be given the number before the guard
// takes it; the slot above leaves no such gap. when a context on a libuv loop is
// destroyed: once at once, and again when libuv has closed its poll handle, at the end of the
// loop iteration. In between, any thread of the process may be given the same fd number for a
// file of its own, and the second close would take it away. So the number is taken back at once
// with a guard file, which the second close then closes.
void GuardClosedFds(const std::vector<std::pair<uv_handle_t*, int>>& pipes)
{
    if (pipes.empty()) {
        return;
    }
    const int guard = ::memfd_create("lws-fd-guard", MFD_CLOEXEC);
    if (guard < 0) {
        return;
    }
    bool guard_used = false;
    for (const auto& pipe : pipes) {
        const int fd = pipe.second;
        if (fd == guard) {
            guard_used = true;  // the guard itself was given the freed number
            continue;
        }
        if (::fcntl(fd, F_GETFD) != -1) {
            continue;  // still open: not closed by the library, nothing to hold
        }
        const int taken = ::fcntl(guard, F_DUPFD_CLOEXEC, fd);
        if (taken != fd) {
            if (taken >= 0) {
                ::close(taken);
            }
            LOG_ERROR << "fd " << fd << " reused before libwebsockets closed it a second time";
        }
    }
    if (!guard_used) {
        ::close(guard);
    }
}

bool IsOpenPollHandle(uv_loop_t* loop, uv_handle_t* handle)
{
    const std::vector<uv_handle_t*> open = PollHandles(loop);
    return std::find(open.begin(), open.end(), handle) != open.end();
}

// When libwebsockets 4.1 gives up on a connect attempt itself (a connect call that fails at once,
// or a failure or timeout its own check finds), it closes the socket and frees the connection but
// not the poll handle it made for it: the handle stays on the loop for good, never freed, and a
// loop that is being closed waits for it in vain. Such a handle is closed here, while its
// connection is being destroyed.
void CloseLeftBehind(uv_handle_t* handle)
{
    auto* poll = reinterpret_cast<uv_poll_t*>(handle);
    // A stopped handle is off the loop's watch list, but closing it still takes its socket number
    // off the kernel's: that number is closed already and may be some other handle's socket by
    // now, so it is pointed at a number of our own for that (fresh, so watched by nobody). A handle
    // still being watched holds its number on the loop, which no other handle can then watch: it
    // keeps its own.
    int stand_in = -1;
    if (!uv_is_active(handle)) {
        stand_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (stand_in < 0) {
            LOG_WARN << "libwebsockets: a connection's poll handle left open (" << std::strerror(errno) << ")";
            return;  // lost memory, but no other handle loses its watch
        }
        poll->io_watcher.fd = stand_in;
    }
    // The library allocated it with malloc (its default allocator, which the context uses).
    uv_close(handle, [](uv_handle_t* closed) { std::free(closed); });
    if (stand_in >= 0) {
        ::close(stand_in);
    }
}

}  // namespace

// A connection is destroyed: the handle that connecting made for it is either being closed by the
// library (which then frees it) or has been left behind. The connection is still alive here, so
// its handle cannot have been freed and handed to another connection yet; once the connection is
// gone, a handle at the same address with the same socket number may well be someone else's.
void LwsLoopContext::Block::ConnectionGone(lws* wsi)
{
    if (connect_before != nullptr) {
        // Failed while it is being made: its handle is not noted yet, but it is a new one.
        for (uv_handle_t* handle : PollHandles(loop)) {
            if (handle->data == wsi &&
                std::find(connect_before->begin(), connect_before->end(), handle) == connect_before->end()) {
                CloseLeftBehind(handle);
            }
        }
    }
    for (auto it = connections.begin(); it != connections.end();) {
        if (it->wsi != wsi) {
            ++it;
            continue;
        }
        uv_handle_t* handle = it->handle;
        it = connections.erase(it);
        if (IsOpenPollHandle(loop, handle) && handle->data == wsi) {
            CloseLeftBehind(handle);
        }
    }
}

namespace {

int ConnectionCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len)
{
    auto* block = static_cast<LwsLoopContext::Block*>(lws_context_user(lws_get_context(wsi)));
    if (reason == LWS_CALLBACK_WSI_DESTROY) {
        block->ConnectionGone(wsi);
    }
    return block->first_callback(wsi, reason, user, in, len);
}

}  // namespace

std::unique_ptr<LwsLoopContext> LwsLoopContext::Create(uv_loop_s* loop, const lws_protocols* protocols, void* user,
                                                       std::shared_ptr<TlsClientContext> tls)
{
    if (!tls) {
        return nullptr;
    }
    Settings settings;
    settings.tls = std::move(tls);
    return Create(loop, protocols, user, std::move(settings));
}

std::unique_ptr<LwsLoopContext> LwsLoopContext::Create(uv_loop_s* loop, const lws_protocols* protocols, void* user,
                                                       Settings settings)
{
    if (loop == nullptr || protocols == nullptr) {
        return nullptr;
    }
    auto* block = new Block;
    block->user = user;
    block->loop = loop;
    block->tls = std::move(settings.tls);

    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.options = LWS_SERVER_OPTION_LIBUV | LWS_SERVER_OPTION_DISABLE_IPV6;
    // The library's TLS set-up takes new process-wide lookup indexes each time it runs, and the
    // TLS connections of the other contexts (the HTTP client's on the same loop) then no longer
    // find their own data and fail their handshakes: a plain context leaves it alone.
    if (block->tls) {
        info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    }
    info.port = CONTEXT_PORT_NO_LISTEN;
    for (const lws_protocols* protocol = protocols; protocol->name != nullptr; ++protocol) {
        block->protocols.push_back(*protocol);
    }
    block->protocols.push_back(lws_protocols{});  // the terminator
    if (block->protocols.size() > 1) {
        block->first_callback = block->protocols.front().callback;
        block->protocols.front().callback = ConnectionCallback;
    }
    info.protocols = block->protocols.data();
    info.user = block;
    info.count_threads = 1;
    void* loops[1] = {loop};
    info.foreign_loops = loops;
    if (block->tls) {
        info.provided_client_ssl_ctx = block->tls->get();
    }
    info.connect_timeout_secs = settings.connect_timeout_secs;
    info.fd_limit_per_thread = settings.fd_limit;
    info.pcontext = &block->context;

    const std::vector<uv_handle_t*> before = PollHandles(loop);
    lws_context* context = lws_create_context(&info);
    if (context == nullptr) {
        delete block;
        return nullptr;
    }
    block->context = context;
    block->pipes = NewEventFdPolls(loop, before);
    for (const auto& [handle, fd] : block->pipes) {
        auto* wsi = static_cast<lws*>(handle->data);
        if (wsi != nullptr && lws_get_socket_fd(wsi) == fd) {
            FindSockfdOffset(wsi, fd);
        }
    }
    return std::unique_ptr<LwsLoopContext>(new LwsLoopContext(block));
}

LwsLoopContext::LwsLoopContext(Block* block) : block_(block) {}

lws* LwsLoopContext::Connect(lws_client_connect_info* info)
{
    const std::vector<uv_handle_t*> before = PollHandles(block_->loop);
    info->context = block_->context;
    block_->connect_before = &before;
    lws* wsi = lws_client_connect_via_info(info);
    block_->connect_before = nullptr;
    for (uv_handle_t* handle : PollHandles(block_->loop)) {
        if (std::find(before.begin(), before.end(), handle) == before.end()) {
            block_->connections.push_back(Made{handle, static_cast<lws*>(handle->data)});
        }
    }
    return wsi;
}

LwsLoopContext::~LwsLoopContext()
{
    if (block_ == nullptr) {
        return;
    }
    Block* block = block_;
    block->user = nullptr;
    const auto pipes = StillOpen(block->loop, block->pipes);
    std::vector<PipeWsi> pipe_wsis;
    for (const auto& [handle, fd] : pipes) {
        auto* wsi = static_cast<lws*>(handle->data);
        if (wsi != nullptr && lws_get_socket_fd(wsi) == fd) {
            pipe_wsis.push_back(PipeWsi{handle, wsi, fd});
        }
    }
    lws_context_destroy(block->context);  // first step: connections close, handles start closing
    if (g_sockfd_offset.load(std::memory_order_relaxed) >= 0 && pipe_wsis.size() == pipes.size()) {
        ForgetClosedPipes(pipe_wsis);
    } else {
        GuardClosedFds(pipes);
    }
    uv_idle_init(block->loop, &block->reaper);
    block->reaper.data = block;
    uv_idle_start(&block->reaper, [](uv_idle_t* idle) {
        auto* b = static_cast<Block*>(idle->data);
        if (b->context != nullptr) {
            if (LibraryHandlesLeft(b->loop, b->context)) {
                if (++b->reaper_rounds == 100000) {
                    LOG_WARN << "libwebsockets context still closing its handles";
                }
                return;
            }
            lws_context_destroy(b->context);  // second step: frees it and writes context null
            if (b->context != nullptr) {
                return;  // the library wants one more round
            }
        }
        uv_idle_stop(idle);
        uv_close(reinterpret_cast<uv_handle_t*>(idle),
                 [](uv_handle_t* handle) { delete static_cast<Block*>(handle->data); });
    });
}

lws_context* LwsLoopContext::get() const { return block_ != nullptr ? block_->context : nullptr; }

void* LwsLoopContext::UserOf(lws_context* context)
{
    if (context == nullptr) {
        return nullptr;
    }
    auto* block = static_cast<Block*>(lws_context_user(context));
    return block != nullptr ? block->user : nullptr;
}

void LwsLoopContext::DetachUser()
{
    if (block_ != nullptr) {
        block_->user = nullptr;
    }
}

void LwsLoopContext::Abandon()
{
    DetachUser();
    block_ = nullptr;
}

}  // namespace orrin::net
