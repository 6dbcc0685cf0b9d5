#pragma once

#include <memory>

struct lws;
struct lws_client_connect_info;
struct lws_context;
struct lws_protocols;
struct uv_loop_s;

namespace orrin::net {

class TlsClientContext;

// One client-only libwebsockets context running on a libuv loop that belongs to someone else
// (a "foreign loop"): IPv6 off, TLS with the given settings or none at all.
//
// Tearing such a context down takes two calls of lws_context_destroy: the first closes every
// connection and starts closing the library's handles; the second, once libuv has finished those
// closes, frees the context. Calling the second too early frees memory that pending close
// callbacks still use, so the destructor only makes the first call and leaves a small reaper on
// the loop that makes the second when the library's handles are gone, then removes itself.
// The loop must therefore keep running (or be run until it closes) after the destructor.
//
// The TLS settings are handed in rather than left to the library: libwebsockets 4.1 keeps the
// lookup key of its own client TLS context in a process-wide variable that every new context
// overwrites, and then never frees the TLS context of an older one.
//
// Everything here runs on the loop's thread, and the destructor never inside a callback of the
// context itself (the library is still using the context there).
class LwsLoopContext {
public:
    struct Settings {
        // Null: the context makes plain connections only.
        std::shared_ptr<TlsClientContext> tls;
        // The library's own limit on a connection's connect and handshake; 0: its default.
        unsigned int connect_timeout_secs = 0;
        // Descriptors the context may use (0: the process limit). A context that serves one
        // connection needs two: the connection and the library's wake-up descriptor.
        unsigned int fd_limit = 0;
    };

    // Null when libwebsockets refuses to create the context.
    static std::unique_ptr<LwsLoopContext> Create(uv_loop_s* loop, const lws_protocols* protocols, void* user,
                                                  std::shared_ptr<TlsClientContext> tls);
    static std::unique_ptr<LwsLoopContext> Create(uv_loop_s* loop, const lws_protocols* protocols, void* user,
                                                  Settings settings);

    ~LwsLoopContext();
    LwsLoopContext(const LwsLoopContext&) = delete;
    LwsLoopContext& operator=(const LwsLoopContext&) = delete;

    lws_context* get() const;

    // lws_client_connect_via_info on this context (info->context is set here). Connections are
    // made through here so that the poll handles they make are known: the library leaves some of
    // them on the loop when a connect fails (see the .cpp), and those are closed as their
    // connection is destroyed.
    lws* Connect(lws_client_connect_info* info);

    // The user given to Create, or null once the context is being torn down: callbacks that the
    // library still makes while it closes connections must not reach their former owner.
    static void* UserOf(lws_context* context);

    // Cuts the context's callbacks off from the user now, while its teardown waits for later
    // (the user may be gone before then).
    void DetachUser();

    // For a loop that no longer runs: the context can be neither used nor freed any more, so it
    // is left behind (its memory leaks) and its callbacks are cut off from the user.
    void Abandon();

    // The context's state (private to the .cpp).
    struct Block;

private:
    explicit LwsLoopContext(Block* block);

    Block* block_;
};

}  // namespace orrin::net
