#include "common/net/lws_loop_context.h"

#include <cstring>

#include <libwebsockets.h>
#include <uv.h>

#include "common/net/tls_client_context.h"
#include "common/uvw2/logger.h"

namespace orrin::net {

// Outlives the LwsLoopContext when a teardown is in progress: the reaper owns it then.
struct LwsLoopContext::Block {
    void* user = nullptr;           // what lws_context_user() points at: must stay the first member
    lws_context* context = nullptr;  // written null by the library when it has freed the context
    uv_loop_t* loop = nullptr;
    std::shared_ptr<TlsClientContext> tls;  // released only once the library is done with it
    uv_idle_t reaper{};
    uint64_t reaper_rounds = 0;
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

}  // namespace

std::unique_ptr<LwsLoopContext> LwsLoopContext::Create(uv_loop_s* loop, const lws_protocols* protocols, void* user,
                                                       std::shared_ptr<TlsClientContext> tls)
{
    if (loop == nullptr || protocols == nullptr || !tls) {
        return nullptr;
    }
    auto* block = new Block;
    block->user = user;
    block->loop = loop;
    block->tls = std::move(tls);

    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_LIBUV | LWS_SERVER_OPTION_DISABLE_IPV6;
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = protocols;
    info.user = &block->user;
    info.count_threads = 1;
    void* loops[1] = {loop};
    info.foreign_loops = loops;
    info.provided_client_ssl_ctx = block->tls->get();
    info.pcontext = &block->context;

    lws_context* context = lws_create_context(&info);
    if (context == nullptr) {
        delete block;
        return nullptr;
    }
    block->context = context;
    return std::unique_ptr<LwsLoopContext>(new LwsLoopContext(block));
}

LwsLoopContext::LwsLoopContext(Block* block) : block_(block) {}

LwsLoopContext::~LwsLoopContext()
{
    if (block_ == nullptr) {
        return;
    }
    Block* block = block_;
    block->user = nullptr;
    lws_context_destroy(block->context);  // first step: connections close, handles start closing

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
    auto* slot = static_cast<void**>(lws_context_user(context));
    return slot != nullptr ? *slot : nullptr;
}

void LwsLoopContext::Abandon()
{
    if (block_ != nullptr) {
        block_->user = nullptr;
        block_ = nullptr;
    }
}

}  // namespace orrin::net
