#include "source/transport/ws_transport.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>

#include <libwebsockets.h>

#include "common/net/host_lookup.h"
#include "common/net/lws_loop_context.h"
#include "common/sdk/protocol/pb_lite/qor_common.pb.h"
#include "common/sdk/protocol/pb_lite/qor_media.pb.h"
#include "common/uvw2/clock.h"
#include "common/uvw2/logger.h"
#include "common/uvw2/uvthread_pool.h"
#include "common/uvw2/uvw.h"
#include "source/utils/query_http_dns.h"

namespace orrin::core {

namespace {

constexpr uint64_t kSubTypeStreamReport = 20006;
constexpr uint64_t kSubTypeKickOut = 1;
constexpr uint32_t kTypeNotification = 2;
constexpr const char* kLocalProtocol = "local_qor_ws";
// Refused connect calls are tried again after these delays (plus up to 20 % jitter); the
// library's keepalive of an open connection uses the same policy.
const uint32_t backoff_ms[] = {500, 1000, 2000};
constexpr uint16_t kConcealCount = 3;
const lws_retry_bo_t retry = {backoff_ms, 3, kConcealCount, 3, 6, 20};
constexpr unsigned int kLibraryConnectTimeoutSecs = 10;
constexpr unsigned int kFdLimit = 2;
// A lookup is ended by the attempt's connect timer; its own limit, a little later, is a backstop.
constexpr uint32_t kLookupLimitMs = WSTransport::kConnectTimeoutMs + 1000;
// The text a failed lookup ends the attempt with: the library's own, from when it looked up.
constexpr const char* kLookupFailed = "getaddrinfo failed";

const lws_protocols kProtocols[] = {
    {kLocalProtocol,
     [](lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t length) {
         return WSTransport::CallbackHttpWs(wsi, reason, user, in, length);
     },
     0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

std::shared_ptr<uvw2::UVContext> TcpLoop()
{
    auto thread = uvw2::GetUVThreadPool()->Get(WSTransport::kTcpThreadIndex);
    CHECK(thread != nullptr);
    return thread;
}

SdkErrorPtr Result(int64_t code, std::string message) { return std::make_shared<SdkError>(code, std::move(message)); }

std::string Text(const void* in, size_t length, const char* fallback)
{
    if (in == nullptr) {
        return fallback;
    }
    const auto* text = static_cast<const char*>(in);
    const size_t n = length != 0 ? strnlen(text, length) : std::strlen(text);
    return n == 0 ? std::string(fallback) : std::string(text, n);
}

}  // namespace

WSTransport::WSTransport(bool is_oversea, const std::string& device_id) : WSTransport(is_oversea, device_id, TcpLoop())
{
}

WSTransport::WSTransport(bool is_oversea, const std::string& device_id, std::shared_ptr<uvw2::UVContext> uv_context)
    : PBTransport("|" + device_id + "|ws| ", std::move(uv_context)), is_oversea_(is_oversea)
{
    type_ = 2;
}

WSTransport::~WSTransport()
{
    for (auto* timer : {&connect_timer_, &retry_timer_, &flush_timer_}) {
        if (*timer) {
            // Closed by the loop: a handle may only be touched there.
            auto handle = std::move(*timer);
            uv_context_->AddTask(UV_FROM_HERE, [handle] {
                handle->reset();
                handle->stop();
                handle->close();
            }, false);
        }
    }
    if (!context_) {
        return;
    }
    // The library's context may only be torn down on its loop, and never inside one of its
    // callbacks, which is where the last reference may have gone (a callback holds one while it
    // runs): always from a task. Until then its callbacks find the transport expired and stop.
    struct Leftover {
        std::shared_ptr<std::weak_ptr<PBTransport>> self_ref;  // outlives the context
        std::unique_ptr<net::LwsLoopContext> context;
        std::shared_ptr<uvw2::UVContext> loop;
        ~Leftover()
        {
            if (context && !loop->IsOwn()) {
                context->Abandon();  // the task never ran: the loop is gone
            }
        }
    };
    auto leftover = std::make_shared<Leftover>();
    leftover->self_ref = std::move(self_ref_);
    leftover->context = std::move(context_);
    leftover->loop = uv_context_;
    uv_context_->AddTask(UV_FROM_HERE, [leftover] { leftover->context.reset(); }, false);
}

void WSTransport::SetKeepaliveForTest(uint16_t ping_secs, uint16_t hangup_secs)
{
    keepalive_for_test_ = std::make_unique<lws_retry_bo>(retry);
    keepalive_for_test_->secs_since_valid_ping = ping_secs;
    keepalive_for_test_->secs_since_valid_hangup = hangup_secs;
}

void WSTransport::SetRefuseContext(bool refuse)
{
    std::weak_ptr<PBTransport> weak = weak_from_this();
    uv_context_->AddTask(
        UV_FROM_HERE,
        [weak, refuse] {
            if (auto self = weak.lock()) {
                static_cast<WSTransport&>(*self).refuse_context_ = refuse;
            }
        },
        false);
}

void WSTransport::SetDnsResolver(net::DnsResolverFactory make)
{
    std::weak_ptr<PBTransport> weak = weak_from_this();
    uv_context_->AddTask(
        UV_FROM_HERE,
        [weak, make = std::move(make)] {
            if (auto self = weak.lock()) {
                static_cast<WSTransport&>(*self).make_resolver_ = make;
            }
        },
        false);
}

void WSTransport::PostForContext(uint64_t generation, std::function<void(WSTransport&)> body)
{
    std::weak_ptr<PBTransport> weak = weak_from_this();
    uv_context_->AddTask(
        UV_FROM_HERE,
        [weak, generation, body = std::move(body)] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            auto& transport = static_cast<WSTransport&>(*self);
            if (transport.context_ && transport.generation_ == generation) {
                body(transport);
            }
        },
        false);
}

std::shared_ptr<uvw::timer_handle> WSTransport::StartTimer(uint64_t ms, std::function<void(WSTransport&)> body)
{
    auto timer = uv_context_->GetResource<uvw::timer_handle>();
    if (!timer) {
        return nullptr;
    }
    std::weak_ptr<PBTransport> weak = weak_from_this();
    timer->on<uvw::timer_event>([weak, body = std::move(body)](const uvw::timer_event&, uvw::timer_handle&) {
        if (auto self = weak.lock()) {
            body(static_cast<WSTransport&>(*self));
        }
    });
    timer->start(uvw::timer_handle::time{ms}, uvw::timer_handle::time{0});
    return timer;
}

void WSTransport::StopTimer(std::shared_ptr<uvw::timer_handle>& timer)
{
    if (!timer) {
        return;
    }
    auto handle = std::move(timer);
    handle->reset();
    handle->stop();
    handle->close();
}

// ---- connecting -----------------------------------------------------------------------------

void WSTransport::NetworkConnect(const std::string& host, uint16_t port, Completion completion)
{
    CHECK(uv_context_->IsOwn());
    if (!candidates_.empty()) {
        candidates_.erase(candidates_.begin());
    }
    candidates_.insert(candidates_.begin(), host);
    GetHttpDns(host);
    address_ = candidates_[connect_count_ % candidates_.size()];
    connect_port_ = port;
    ++connect_count_;
    LOG_INFO << name_ << "begin connect " << address_ << ":" << port;

    StopTimer(connect_timer_);
    connect_timer_ = StartTimer(kConnectTimeoutMs, [completion](WSTransport& self) {
        self.connect_callback_ = {};
        self.UnInitWS();
        self.StopTimer(self.connect_timer_);
        if (completion) {
            completion(Result(QOR_SDK_ERR_TIMEOUT, "connect timeout"));
        }
    });
    if (connect_timer_) {
        // Read back from the loop: when the attempt will be given up on, apart from when a busy
        // machine gets round to it.
        LOG_DEBUG << name_ << "connect timer due in " << connect_timer_->due_in().count() << " ms";
    }
    connect_callback_ = completion;
    opened_ = true;
    if (!InitWS()) {
        connect_callback_ = {};
        opened_ = false;
        StopTimer(connect_timer_);
        if (completion) {
            completion(Result(QOR_SDK_ERR_NETWORK, "lws context create fail"));
        }
    }
}

bool WSTransport::InitWS()
{
    CHECK(uv_context_->IsOwn());
    // A context still flushing a closed link, or left by an attempt that ended without a
    // disconnect, must not keep a second connection alive next to the new one.
    UnInitWS();
    auto loop = uv_context_->GetUvLoop();
    if (refuse_context_ || !loop) {
        LOG_ERROR << name_ << "lws_create_context failed";
        return false;
    }
    net::LwsLoopContext::Settings settings;
    settings.connect_timeout_secs = kLibraryConnectTimeoutSecs;
    settings.fd_limit = kFdLimit;
    if (!self_ref_) {
        self_ref_ = std::make_shared<std::weak_ptr<PBTransport>>(weak_from_this());
    }
    context_ = net::LwsLoopContext::Create(loop->raw(), kProtocols, self_ref_.get(), std::move(settings));
    if (!context_) {
        LOG_ERROR << name_ << "lws_create_context failed";
        return false;
    }
    const uint64_t generation = ++generation_;
    connect_tries_ = 0;
    // The connect step runs from the loop, outside the creation call.
    PostForContext(generation, [generation](WSTransport& self) { self.ResolveAndConnect(generation); });
    return true;
}

void WSTransport::ResolveAndConnect(uint64_t generation)
{
    if (net::HostLookup::IsLiteral(address_)) {
        connect_address_ = address_;
        ConnectClient(generation);
        return;
    }
    std::weak_ptr<PBTransport> weak = weak_from_this();
    lookup_ = net::HostLookup::Start(
        uv_context_, address_, kLookupLimitMs, make_resolver_ ? make_resolver_() : nullptr,
        [weak, generation](net::HostLookup::Outcome outcome, const std::string& address) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            auto& transport = static_cast<WSTransport&>(*self);
            if (!transport.context_ || transport.generation_ != generation) {
                return;
            }
            transport.lookup_.reset();
            if (outcome != net::HostLookup::Outcome::kAddress) {
                LOG_ERROR << transport.name_ << "dns lookup of " << transport.address_ << " failed";
                transport.OnLwsConnectFail(kLookupFailed);
                return;
            }
            transport.connect_address_ = address;
            transport.ConnectClient(generation);
        });
}

void WSTransport::ConnectClient(uint64_t generation)
{
    StopTimer(retry_timer_);
    lws_client_connect_info info;
    std::memset(&info, 0, sizeof info);
    // Connected to the address the host resolved to; the Host header names the host itself.
    const std::string host_header = address_ + ":" + std::to_string(connect_port_);
    info.address = connect_address_.c_str();
    info.port = connect_port_;
    info.ssl_connection = 0;
    // The device endpoint reads an ordinary upgrade request: the root path, the Host it was
    // reached by, and no Origin (no browser is involved).
    info.path = "/";
    info.host = host_header.c_str();
    info.origin = nullptr;
    info.protocol = kSubprotocol;
    info.local_protocol_name = kLocalProtocol;
    info.ietf_version_or_minus_one = -1;
    info.retry_and_idle_policy = keepalive_for_test_ ? keepalive_for_test_.get() : &retry;
    wsi_ = nullptr;
    lws* wsi = context_->Connect(&info);
    if (wsi != nullptr) {
        return;  // the outcome arrives through the library's callback
    }
    if (connect_tries_ >= kConcealCount) {
        OnLwsConnectFail("fist connect fail!");
        return;
    }
    static thread_local std::minstd_rand jitter(std::random_device{}());
    const uint32_t base = backoff_ms[std::min<uint16_t>(connect_tries_, 2)];
    const uint32_t delay = base + static_cast<uint32_t>(jitter() % (base * retry.jitter_percent / 100 + 1));
    ++connect_tries_;
    retry_timer_ = StartTimer(delay, [generation](WSTransport& self) {
        if (self.context_ && self.generation_ == generation) {
            self.ConnectClient(generation);
        }
    });
}

void WSTransport::GetHttpDns(const std::string& host)
{
    if (http_dns_started_) {
        return;
    }
    http_dns_started_ = true;
    std::weak_ptr<PBTransport> weak = weak_from_this();
    const std::string name = name_;
    auto context = uv_context_;
    std::make_shared<QueryHttpDns>(is_oversea_, host)
        ->Execute([weak, name, context](int32_t code, std::string message, const std::vector<std::string>& ips) {
            if (code != 0 || ips.empty()) {
                LOG_ERROR << name << "http dns fail code:" << code << ",msg:" << message;
                return;
            }
            LOG_INFO << name << "http dns resolve ok, ip:" << ips.front();
            context->AddTask(
                UV_FROM_HERE,
                [weak, ip = ips.front()] {
                    if (auto self = weak.lock()) {
                        static_cast<WSTransport&>(*self).candidates_.push_back(ip);
                    }
                },
                false);
        });
}

void WSTransport::NetworkDisconnect(Completion completion)
{
    CHECK(uv_context_->IsOwn());
    opened_ = false;
    StopTimer(connect_timer_);
    StopTimer(retry_timer_);
    if (connected_ && wsi_ != nullptr && !write_queue_.empty() && !closing_) {
        // The last messages (the quit request of a close) leave while the connection is still
        // up; the context goes once they are written, or after a short bound.
        closing_ = true;
        lws_callback_on_writable(wsi_);
        const uint64_t generation = generation_;
        flush_timer_ = StartTimer(kCloseFlushMs, [generation](WSTransport& self) {
            if (self.generation_ == generation) {
                self.UnInitWS();
            }
        });
    } else if (!closing_) {
        UnInitWS();
    }
    if (completion) {
        completion(Result(QOR_SDK_OK, SdkError::Text(QOR_SDK_OK)));
    }
}

void WSTransport::UnInitWS()
{
    CHECK(uv_context_->IsOwn());
    StopTimer(flush_timer_);
    StopTimer(retry_timer_);
    if (lookup_) {
        lookup_->Cancel();
        lookup_.reset();
    }
    closing_ = false;
    connected_ = false;
    wsi_ = nullptr;
    // What was queued for this connection never reaches a later one: requests failed with 7
    // must not arrive at the device after all, ahead of the next login.
    write_queue_.clear();
    reassembler_.Reset();
    pairing_.Reset();
    ++generation_;
    context_.reset();
}

// ---- the library's events -------------------------------------------------------------------

int WSTransport::CallbackHttpWs(lws* wsi, int reason, void* user, void* in, size_t length)
{
    auto fallback = [&] {
        return lws_callback_http_dummy(wsi, static_cast<lws_callback_reasons>(reason), user, in, length);
    };
    if (wsi == nullptr) {
        return fallback();
    }
    // Null while the context is being torn down: its former owner may be gone already.
    auto* self_ref = static_cast<std::weak_ptr<PBTransport>*>(net::LwsLoopContext::UserOf(lws_get_context(wsi)));
    // Held for the whole event: the owner may release the transport on another thread meanwhile.
    const std::shared_ptr<PBTransport> keep = self_ref != nullptr ? self_ref->lock() : nullptr;
    if (!keep) {
        return fallback();
    }
    const int result = static_cast<WSTransport&>(*keep).OnLwsEvent(wsi, reason, in, length);
    return result == 1 ? fallback() : result;
}

// Returns 1 for "the library's default handling".
int WSTransport::OnLwsEvent(lws* wsi, int reason, void* in, size_t length)
{
    switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        connected_ = false;
        wsi_ = nullptr;
        OnLwsConnectFail(Text(in, length, "Unknown error"));
        return 0;
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
        wsi_ = wsi;
        OnLwsEstablish();
        return 1;
    case LWS_CALLBACK_CLIENT_RECEIVE:
        return OnRead(wsi, static_cast<const char*>(in), length);
    case LWS_CALLBACK_CLIENT_WRITEABLE:
        return WriteToWS(wsi);
    case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE: {
        connected_ = false;
        const auto* bytes = static_cast<const uint8_t*>(in);
        int32_t code = 0;
        std::string reason_text;
        if (bytes != nullptr && length >= 2) {
            code = bytes[0] * 256 + bytes[1];
            reason_text.assign(reinterpret_cast<const char*>(bytes) + 2, length - 2);
        } else if (bytes != nullptr && length == 1) {
            reason_text.assign(reinterpret_cast<const char*>(bytes), 1);
        }
        OnWSClose(code, reason_text);
        return 0;
    }
    case LWS_CALLBACK_ESTABLISHED_CLIENT_HTTP:
        LOG_INFO << name_ << "http response code:" << lws_http_client_http_response(wsi) << ", content:";
        return 1;
    case LWS_CALLBACK_CLIENT_CLOSED:
        connected_ = false;
        wsi_ = nullptr;
        OnLwsConnectFail(Text(in, length, "ws close"));
        return 0;
    default:
        return 1;
    }
}

void WSTransport::OnLwsEstablish()
{
    PostForContext(generation_, [](WSTransport& self) {
        if (self.wsi_ == nullptr) {
            return;  // closed again before this ran: the close event's task reports it
        }
        LOG_INFO << self.name_ << "connected!";
        self.connected_ = true;
        lws_callback_on_writable(self.wsi_);
        self.StopTimer(self.connect_timer_);
        if (auto callback = std::exchange(self.connect_callback_, {})) {
            callback(Result(QOR_SDK_OK, SdkError::Text(QOR_SDK_OK)));
        }
    });
}

void WSTransport::OnLwsConnectFail(const std::string& reason)
{
    PostForContext(generation_, [reason](WSTransport& self) {
        if (!self.opened_) {
            if (self.closing_) {
                self.UnInitWS();  // the flush of a closed link ends with its connection
            }
            return;
        }
        LOG_ERROR << self.name_ << "connect fail, reason:" << reason;
        auto callback = std::exchange(self.connect_callback_, {});
        self.NetworkDisconnect({});
        if (callback) {
            callback(Result(QOR_SDK_ERR_NETWORK, reason));
        } else {
            self.OnNetworkDisconnect();
        }
    });
}

// ---- writing --------------------------------------------------------------------------------

SdkErrorPtr WSTransport::NetworkSend(const std::string& bytes)
{
    InnerWrite(bytes);
    return Result(QOR_SDK_OK, SdkError::Text(QOR_SDK_OK));
}

SdkErrorPtr WSTransport::NetworkSendMedia(uint64_t, const std::string& bytes)
{
    InnerWrite(bytes);
    return Result(QOR_SDK_OK, SdkError::Text(QOR_SDK_OK));
}

void WSTransport::InnerWrite(const std::string& bytes)
{
    // Appended at once on the loop (the base sends from there), so that a close's quit request
    // is queued while its connection still exists.
    auto append = [](WSTransport& self, std::string message) {
        if (self.closing_) {
            return;
        }
        self.write_queue_.push_back(std::move(message));
        if (self.connected_ && self.wsi_ != nullptr) {
            lws_callback_on_writable(self.wsi_);
        }
    };
    if (uv_context_->IsOwn()) {
        append(*this, bytes);
        return;
    }
    std::weak_ptr<PBTransport> weak = weak_from_this();
    uv_context_->AddTask(
        UV_FROM_HERE,
        [weak, append, bytes] {
            if (auto self = weak.lock()) {
                append(static_cast<WSTransport&>(*self), bytes);
            }
        },
        false);
}

int WSTransport::WriteToWS(lws* wsi)
{
    if (write_queue_.empty()) {
        return 0;
    }
    // One write per writable event: the library keeps what the socket did not take and must
    // send it before anything else is written.
    const std::string& message = write_queue_.front();
    std::string buffer(LWS_PRE + message.size(), '\0');
    std::memcpy(buffer.data() + LWS_PRE, message.data(), message.size());
    const int written = lws_write(wsi, reinterpret_cast<unsigned char*>(buffer.data()) + LWS_PRE, message.size(),
                                  LWS_WRITE_BINARY);
    if (written < 0 || static_cast<size_t>(written) < message.size()) {
        // Skipping the message would pair the next media head with the wrong frame, and a
        // request would wait for an answer that never comes: the link is over instead.
        LOG_ERROR << name_ << "ws write error:" << written;
        return -1;
    }
    write_queue_.pop_front();
    if (!write_queue_.empty()) {
        lws_callback_on_writable(wsi);
    } else if (closing_) {
        PostForContext(generation_, [](WSTransport& self) {
            if (self.closing_) {
                self.UnInitWS();
            }
        });
    }
    return 0;
}

// ---- reading --------------------------------------------------------------------------------

int WSTransport::OnRead(lws* wsi, const char* data, size_t length)
{
    const bool first = lws_is_first_fragment(wsi) != 0;
    const bool final = lws_is_final_fragment(wsi) != 0;
    const size_t remaining = lws_remaining_packet_payload(wsi);
    std::string message;
    switch (reassembler_.Add(data, length, first, final, remaining)) {
    case WsReassembler::Result::kPartial:
        return 0;
    case WsReassembler::Result::kTooLarge:
        LOG_ERROR << name_ << "ws message above " << WsReassembler::kMaxMessage << " bytes, link closed";
        return -1;
    case WsReassembler::Result::kWhole:
        message.assign(data != nullptr ? data : "", length);
        break;
    case WsReassembler::Result::kComplete:
        message = reassembler_.Take();
        break;
    }
    PostForContext(generation_, [message = std::move(message)](WSTransport& self) { self.OnMessage(message); });
    return 0;
}

void WSTransport::OnMessage(const std::string& message)
{
    if (closing_) {
        return;  // the link is closed; only its last writes are still leaving
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
    switch (pairing_.Next()) {
    case MediaPairing::Route::kVideo:
        if (stream_callback_) {
            stream_callback_(true, bytes, message.size());
        }
        break;
    case MediaPairing::Route::kAudio:
        if (stream_callback_) {
            stream_callback_(false, bytes, message.size());
        }
        break;
    case MediaPairing::Route::kMessage:
        OnPBRead(bytes, static_cast<int32_t>(message.size()));
        break;
    }
}

void WSTransport::OnPbNotify(uint64_t sub_type, const std::string& payload)
{
    pairing_.OnNotify(sub_type);
    if (sub_type == kSubTypeStreamReport) {
        CalRtt(payload);
    }
}

void WSTransport::CalRtt(const std::string& payload)
{
    qor_protobuf::StreamVideoReportNotify report;
    if (!report.ParseFromString(payload)) {
        return;
    }
    const auto now = static_cast<int64_t>(clock_ ? clock_() : uvw2::Time::Now(false));
    if (!rtt_.Add(now, report.report().timestamp())) {
        LOG_WARN << name_ << "stream report from the future, no rtt sample";
        return;
    }
    if (net_stat_callback_ && now - static_cast<int64_t>(last_net_stat_ms_) > static_cast<int64_t>(kNetStatIntervalMs)) {
        last_net_stat_ms_ = static_cast<uint64_t>(now);
        net_stat_callback_(static_cast<int32_t>(rtt_.value()), 0.0f, 0.0f);
    }
}

void WSTransport::OnWSClose(int32_t code, const std::string& reason)
{
    if (code != 1000 || reason.empty()) {
        return;
    }
    PostForContext(generation_, [reason](WSTransport& self) {
        LOG_INFO << self.name_ << "was kicked out by the server.";
        qor_protobuf::CommonMessage message;
        message.set_seq(0);
        message.set_type(kTypeNotification);
        message.set_sub_type(kSubTypeKickOut);
        message.set_payload(reason);
        const std::string bytes = message.SerializeAsString();
        self.OnPBRead(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()));
    });
}

}  // namespace orrin::core
