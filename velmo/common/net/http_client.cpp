#include "common/net/http_client.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <strings.h>
#include <vector>

#include <libwebsockets.h>
#include <openssl/x509.h>

#include "common/net/host_lookup.h"
#include "common/net/http_response_parser.h"
#include "common/net/lws_loop_context.h"
#include "common/net/tls_client_context.h"
#include "common/uvw2/clock.h"
#include "common/uvw2/logger.h"
#include "common/uvw2/uvcontext.h"
#include "common/uvw2/uvthread.h"

namespace orrin::net {

namespace {

constexpr int kErrorCode = -1;
constexpr const char* kNotReady = "tcp thread not ready";
constexpr const char* kEngineShutdown = "http client engine shutdown";
constexpr const char* kUserCancel = "user cancel";
constexpr const char* kContextFail = "lws context create fail";
constexpr const char* kInvalidUrl = "invalid http url";
constexpr const char* kInvalidHeader = "invalid http header";
constexpr const char* kConnectFail = "lws connect via info fail";
constexpr const char* kTimeout = "http request timeout";
constexpr const char* kInternalError = "http client internal error";
constexpr const char* kDowngrade = "redirect from https to http refused";
constexpr const char* kTooManyRedirects = "too many redirects";
// A failed host lookup ends a request with the library's own text, from when it looked up.
constexpr const char* kLookupFailed = "getaddrinfo failed";
// The limit of a host lookup for a request without a time limit: the library's connect limit.
constexpr uint32_t kLookupLimitMs = 20000;
constexpr size_t kReadChunk = 1024;
constexpr int kMaxRedirects = 10;

// Depth of libwebsockets callbacks on this thread: a context must not be destroyed from inside
// one of its own callbacks, so teardown is posted instead while this is not zero.
thread_local int t_callback_depth = 0;

// A C library's callback: nothing may be thrown through it. CallbackHttp fails the request that
// an exception came from; this only catches what that failing could throw in turn.
int ProtocolCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len)
{
    ++t_callback_depth;
    int result = -1;
    try {
        result = HttpClient::CallbackHttp(wsi, static_cast<int>(reason), user, in, len);
    } catch (...) {
        result = -1;
    }
    --t_callback_depth;
    return result;
}

const lws_protocols kProtocols[] = {
    {"H1", ProtocolCallback, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// No reconnection; a connection silent for 10 s (no validity after 3 s) is hung up.
const lws_retry_bo_t kRetryPolicy = {nullptr, 0, 0, 3, 10, 0};

bool EqualsNoCase(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

bool HasControlOrBlank(const std::string& text, bool blank_allowed)
{
    return std::any_of(text.begin(), text.end(), [blank_allowed](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && !(blank_allowed && u == '\t')) || u == 0x7F || (!blank_allowed && u == ' ');
    });
}

// A header whose name or value carries a line break would smuggle headers of its own.
bool ValidHeader(const std::string& name, const std::string& value)
{
    std::string bare = name;
    if (!bare.empty() && bare.back() == ':') {
        bare.pop_back();
    }
    return !bare.empty() && bare.find(':') == std::string::npos && !HasControlOrBlank(bare, false) &&
           !HasControlOrBlank(value, true);
}

std::string EncodeParams(const std::multimap<std::string, std::string>& params, bool form)
{
    std::string out;
    for (const auto& [key, value] : params) {
        if (!out.empty()) {
            out.push_back('&');
        }
        out += form ? FormEncode(key) : UrlEncode(key);
        out.push_back('=');
        out += form ? FormEncode(value) : UrlEncode(value);
    }
    return out;
}

// What proves who the caller is to the server asked first: never sent on to another origin.
void DropCredentials(HttpRequest::Headers* headers)
{
    for (auto it = headers->begin(); it != headers->end();) {
        std::string name = it->first;
        if (!name.empty() && name.back() == ':') {
            name.pop_back();
        }
        const bool credential = EqualsNoCase(name, "Authorization") || EqualsNoCase(name, "Proxy-Authorization") ||
                                EqualsNoCase(name, "Cookie");
        it = credential ? headers->erase(it) : std::next(it);
    }
}

std::mutex g_ca_mutex;
std::string g_ca_file;

std::shared_mutex g_http_client_mutex;
std::shared_ptr<HttpClient> g_http_client;

}  // namespace

HttpClient::HttpClient(std::shared_ptr<uvw2::UVContext> worker, const std::string& ca_file)
    : uv_context_(std::move(worker)),
      shutting_down_(uv_context_ == nullptr),
      ca_file_(ca_file.empty() ? DefaultCaFile() : ca_file)
{
}

HttpClient::~HttpClient()
{
    shutting_down_.store(true, std::memory_order_release);
    if (!uv_context_) {
        ClearRequestsOnShutdown();
        return;
    }
    if (uv_context_->IsOwn()) {
        DoShutdownOnWorkerThread();
    } else if (!uv_context_->AddTask(UV_FROM_HERE, [this] { DoShutdownOnWorkerThread(); }, true)) {
        // The loop no longer runs: nobody else touches the queue, and the context is beyond reach.
        ClearRequestsOnShutdown();
        if (context_) {
            context_->Abandon();
            context_.reset();
        }
    }
}

void HttpClient::SetDefaultCaFile(const std::string& path)
{
    std::lock_guard<std::mutex> guard(g_ca_mutex);
    g_ca_file = path;
}

std::string HttpClient::DefaultCaFile()
{
    {
        std::lock_guard<std::mutex> guard(g_ca_mutex);
        if (!g_ca_file.empty()) {
            return g_ca_file;
        }
    }
    const char* env = std::getenv(X509_get_default_cert_file_env());
    if (env != nullptr && *env != '\0') {
        return env;
    }
    return X509_get_default_cert_file();
}

std::shared_ptr<HttpRequest> HttpClient::Submit(const std::string& url, const HttpRequest::Req& req)
{
    auto request = std::make_shared<HttpRequest>(url, req);
    Submit(request);
    return request;
}

void HttpClient::Submit(const std::shared_ptr<HttpRequest>& request)
{
    if (!request || !uv_context_) {
        FailImmediately(request, kNotReady);
        return;
    }
    if (shutting_down_.load(std::memory_order_acquire)) {
        FailImmediately(request, kEngineShutdown);
        return;
    }
    const bool posted = Post(UV_FROM_HERE, [request](HttpClient& self) {
        if (self.shutting_down_.load(std::memory_order_acquire)) {
            self.FailImmediately(request, kEngineShutdown);
            return;
        }
        self.pending_.push_back(request);
        self.ScheduleDrain();
    });
    if (!posted) {
        FailImmediately(request, kNotReady);
    }
}

void HttpClient::Cancel(const std::shared_ptr<HttpRequest>& request)
{
    if (!request) {
        return;
    }
    request->cancel_.store(true, std::memory_order_release);
    if (!uv_context_) {
        FailImmediately(request, kUserCancel);
        return;
    }
    const bool posted = Post(UV_FROM_HERE, [request](HttpClient& self) {
        if (auto pending = self.TakePendingRequest(request.get())) {
            self.FinishPendingRequest(pending, kErrorCode, kUserCancel);
            return;
        }
        auto active = self.FindActiveRequest(request.get());
        if (!active) {
            return;
        }
        // Answer now: depending on the connection's state the library reports the close that
        // follows as an error of its own or not at all.
        active->DispatchError(kErrorCode, kUserCancel);
        if (active->connection_ != nullptr) {
            self.CloseConnection(active->connection_);
        } else {
            self.FinalizeRequest(active);
        }
    });
    if (!posted) {
        FailImmediately(request, kUserCancel);
    }
}

void HttpClient::Shutdown()
{
    shutting_down_.store(true, std::memory_order_release);
    if (!uv_context_) {
        return;
    }
    if (!Post(UV_FROM_HERE, [](HttpClient& self) { self.DoShutdownOnWorkerThread(); })) {
        ClearRequestsOnShutdown();
    }
}

bool HttpClient::Post(const std::shared_ptr<const uvw2::SourceLocation>& location,
                      std::function<void(HttpClient&)> task)
{
    auto self = shared_from_this();
    return uv_context_->AddTask(location, [self, task = std::move(task)] { task(*self); }, false);
}

void HttpClient::SetDnsResolver(DnsResolverFactory make)
{
    if (uv_context_) {
        Post(UV_FROM_HERE, [make = std::move(make)](HttpClient& self) { self.make_resolver_ = make; });
    }
}

bool HttpClient::IsWorkerThread() const { return uv_context_ != nullptr && uv_context_->IsOwn(); }

size_t HttpClient::PendingCount() const { return pending_.size(); }

size_t HttpClient::ActiveCount() const { return active_.size(); }

bool HttpClient::HasContext() const { return context_ != nullptr; }

void HttpClient::FailImmediately(const RequestPtr& request, const std::string& text)
{
    FinishPendingRequest(request, kErrorCode, text);
}

void HttpClient::FinishPendingRequest(const RequestPtr& request, int code, const std::string& text)
{
    if (!request) {
        return;
    }
    request->DispatchError(code, text);
    request->MarkFinished();
}

void HttpClient::ScheduleDrain()
{
    CHECK(uv_context_ != nullptr);
    CHECK(uv_context_->IsOwn());
    if (drain_scheduled_) {
        return;
    }
    drain_scheduled_ = true;
    Post(UV_FROM_HERE, [](HttpClient& self) {
        self.drain_scheduled_ = false;
        if (!self.shutting_down_.load(std::memory_order_acquire)) {
            self.DrainPendingRequests();
        }
    });
}

void HttpClient::DrainPendingRequests()
{
    CHECK(uv_context_ != nullptr);
    CHECK(uv_context_->IsOwn());
    size_t budget = max_started_per_drain_;
    while (budget > 0 && !pending_.empty() && active_.size() < max_active_) {
        RequestPtr request = pending_.front();
        pending_.pop_front();
        if (!request) {
            continue;
        }
        active_[request.get()] = request;
        StartRequest(request);
        --budget;
    }
    // The rest start in later tasks, so that other work of this loop runs in between; at the
    // active limit they wait for FinalizeRequest instead.
    if (!pending_.empty() && active_.size() < max_active_) {
        ScheduleDrain();
    }
}

HttpClient::RequestPtr HttpClient::TakePendingRequest(const HttpRequest* identity)
{
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [identity](const RequestPtr& r) { return r.get() == identity; });
    if (it == pending_.end()) {
        return nullptr;
    }
    RequestPtr request = *it;
    pending_.erase(it);
    return request;
}

HttpClient::RequestPtr HttpClient::FindActiveRequest(const HttpRequest* identity) const
{
    auto it = active_.find(identity);
    return it != active_.end() ? it->second : nullptr;
}

bool HttpClient::PrepareRequest(const RequestPtr& request, std::string* error)
{
    HttpRequest::Req& req = request->data_.req;
    http_url_s parsed;
    if (http_parse_url(&parsed, request->url_.c_str()) != 0 || parsed.host.empty() ||
        HasControlOrBlank(req.path, false)) {
        *error = kInvalidUrl;
        return false;
    }
    for (const auto& [name, value] : req.headers) {
        if (!ValidHeader(name, value)) {
            *error = kInvalidHeader;
            return false;
        }
    }

    request->data_.resp = HttpRequest::Resp{};
    std::string path = req.path.empty() ? parsed.path : req.path;
    if (path.empty()) {
        path = "/";
    }
    if (!req.params.empty()) {
        if (req.method == "GET") {
            path += path.find('?') == std::string::npos ? "?" : "&";
            path += EncodeParams(req.params, false);
        } else if (req.method == "POST") {
            const bool has_type = std::any_of(req.headers.begin(), req.headers.end(), [](const auto& header) {
                return EqualsNoCase(header.first, "Content-Type") || EqualsNoCase(header.first, "Content-Type:");
            });
            if (!has_type) {
                req.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
            }
            // A new string: the caller may still hold the body it handed in.
            std::string body = req.body ? *req.body : std::string();
            if (!body.empty() && body.back() != '&') {
                body.push_back('&');
            }
            body += EncodeParams(req.params, true);
            req.body = std::make_shared<std::string>(std::move(body));
        }
    }
    // Applied once: the URL of a redirect is used as the server gave it.
    req.path.clear();
    req.params.clear();
    parsed.path = path;
    request->request_path_ = path;
    request->host_header_ = HostHeader(parsed);
    request->parsed_url_ = parsed;
    return true;
}

void HttpClient::StartRequest(const RequestPtr& request)
{
    if (!request) {
        return;
    }
    CHECK(uv_context_ == nullptr || uv_context_->IsOwn());
    auto fail = [this, &request](const std::string& text) {
        request->DispatchError(kErrorCode, text);
        FinalizeRequest(request);
    };
    if (request->cancelled()) {
        fail(kUserCancel);
        return;
    }
    const uint32_t timeout = request->data_.req.timeout;
    if (timeout > 0 && request->deadline_ms_ == 0) {
        // Set at the first start only, before the context that the first request makes (reading
        // the CA bundle can take a while): the caller's limit covers all of it, and the hops of
        // a redirect share it.
        request->deadline_ms_ = uvw2::Time::Now(false) + timeout;
    }
    if (!EnsureContext()) {
        fail(kContextFail);
        return;
    }
    std::string error;
    if (!PrepareRequest(request, &error)) {
        fail(error);
        return;
    }
    const http_url_s& url = request->parsed_url_;
    if (HostLookup::IsLiteral(url.host)) {
        ConnectRequest(request, url.host);
        return;
    }
    // Looked up off this loop: the other requests, and whatever else the loop serves, go on
    // meanwhile. The request's own time limit covers the lookup.
    uint32_t limit_ms = kLookupLimitMs;
    if (request->deadline_ms_ != 0) {
        const uint64_t now = uvw2::Time::Now(false);
        limit_ms = request->deadline_ms_ > now ? static_cast<uint32_t>(request->deadline_ms_ - now) : 1;
    }
    LOG_DEBUG << "http host lookup limit:" << limit_ms << " ms, url:" << request->url_;
    std::weak_ptr<HttpClient> weak = weak_from_this();
    lookups_[request.get()] = HostLookup::Start(
        uv_context_, url.host, limit_ms, make_resolver_ ? make_resolver_() : nullptr,
        [weak, request](HostLookup::Outcome outcome, const std::string& address) {
            if (auto self = weak.lock()) {
                self->OnLookup(request, outcome, address);
            }
        });
}

void HttpClient::OnLookup(const RequestPtr& request, HostLookup::Outcome outcome, const std::string& address)
{
    lookups_.erase(request.get());
    if (FindActiveRequest(request.get()) != request || shutting_down_.load(std::memory_order_acquire)) {
        return;  // answered already
    }
    if (request->cancelled()) {
        request->DispatchError(kErrorCode, kUserCancel);
        FinalizeRequest(request);
        return;
    }
    if (outcome != HostLookup::Outcome::kAddress) {
        // Out of time: the lookup's limit was what was left of the request's.
        const bool late = outcome == HostLookup::Outcome::kTimeout && request->deadline_ms_ != 0;
        LOG_ERROR << "http host lookup failed, url:" << request->url_;
        request->DispatchError(kErrorCode, late ? kTimeout : kLookupFailed);
        FinalizeRequest(request);
        return;
    }
    ConnectRequest(request, address);
}

void HttpClient::CancelLookup(const HttpRequest* identity)
{
    auto it = lookups_.find(identity);
    if (it == lookups_.end()) {
        return;
    }
    auto lookup = std::move(it->second);
    lookups_.erase(it);
    lookup->Cancel();
}

void HttpClient::ConnectRequest(const RequestPtr& request, const std::string& address)
{
    const HttpRequest::Req& req = request->data_.req;
    const http_url_s& url = request->parsed_url_;

    lws_client_connect_info info;
    std::memset(&info, 0, sizeof info);
    info.address = address.c_str();
    info.port = url.port;
    info.path = request->request_path_.c_str();
    // The library also takes the TLS server name and the name the certificate must carry from
    // this value, cut at its first ':', which leaves the bare host of a name or an IPv4 address.
    // An IPv6 literal is cut to "[", which no certificate matches: such a server is refused,
    // never accepted unchecked. The address connected to plays no part in either.
    info.host = request->host_header_.c_str();
    info.origin = url.host.c_str();
    info.protocol = kProtocols[0].name;
    info.method = req.method.c_str();
    info.alpn = "http/1.1";
    info.opaque_user_data = request.get();
    info.retry_and_idle_policy = &kRetryPolicy;
    // Certificate chain and host name are always verified: no LCCSCF_ALLOW_* flag, ever.
    info.ssl_connection = url.https ? LCCSCF_USE_SSL : 0;

    lws* wsi = context_ ? context_->Connect(&info) : nullptr;
    if (wsi == nullptr) {
        request->DispatchError(kErrorCode, kConnectFail);
        FinalizeRequest(request);
        return;
    }
    // The library may have failed and destroyed the connection before returning it.
    if (FindActiveRequest(request.get()) != request) {
        return;
    }
    request->connection_ = wsi;
    ArmTimer(request, wsi);
}

void HttpClient::ArmTimer(const RequestPtr& request, lws* wsi)
{
    if (request->deadline_ms_ == 0) {
        return;
    }
    const uint64_t now = uvw2::Time::Now(false);
    const uint64_t left_ms = request->deadline_ms_ > now ? request->deadline_ms_ - now : 0;
    // The limit a connection is given, apart from when a busy machine gets round to firing it; the
    // hops of a redirect share the deadline.
    LOG_DEBUG << "http timer armed, left:" << left_ms << " ms, deadline:" << request->deadline_ms_
              << ", url:" << request->url_;
    // A timer of the connection itself: it covers connecting, sending, the answer's headers and
    // its whole body, and dies with the connection.
    lws_set_timer_usecs(wsi, left_ms > 0 ? static_cast<lws_usec_t>(left_ms) * 1000 : 1);
}

void HttpClient::CloseConnection(lws* wsi)
{
    // Inside a callback the library closes the connection after the callback returns. From a
    // task of ours nothing would make it look at the connection again (a close scheduled from
    // outside its processing does not wake the loop), so it is closed right here.
    lws_set_timeout(wsi, PENDING_TIMEOUT_CLOSE_SEND, t_callback_depth > 0 ? LWS_TO_KILL_ASYNC : LWS_TO_KILL_SYNC);
}

void HttpClient::FinalizeRequest(const RequestPtr& request)
{
    if (!request->redirect_url_.empty()) {
        if (!request->cancelled() && !request->answered()) {
            FollowRedirect(request);  // keeps its slot in the active map
            return;
        }
        request->redirect_url_.clear();
    }
    active_.erase(request.get());
    CancelLookup(request.get());
    request->connection_ = nullptr;
    // A connection can end on a path the library reports with no event of ours: the request
    // still gets its one answer.
    request->DispatchError(kErrorCode, kConnectionClosed);
    request->MarkFinished();
    if (!pending_.empty()) {
        ScheduleDrain();
    }
}

bool HttpClient::EnsureContext()
{
    CHECK(uv_context_ != nullptr);
    CHECK(uv_context_->IsOwn());
    if (context_) {
        return true;
    }
    auto loop = uv_context_->GetUvLoop();
    if (!loop) {
        return false;
    }
    if (!tls_) {
        // Read once per client.
        tls_ = TlsClientContext::Create(ca_file_);
        if (!tls_) {
            return false;
        }
    }
    foreign_loop_ = loop->raw();
    context_ = LwsLoopContext::Create(foreign_loop_, kProtocols, this, tls_);
    if (!context_) {
        foreign_loop_ = nullptr;
        return false;
    }
    return true;
}

void HttpClient::ReleaseContext()
{
    if (!context_) {
        return;
    }
    foreign_loop_ = nullptr;
    if (t_callback_depth == 0) {
        context_.reset();
        return;
    }
    // The library goes on calling back for the connection it is in, and closes the others when
    // the context is destroyed: none of those calls may reach this client, which may be gone by
    // then (its owner can drop it from inside a request's callback).
    context_->DetachUser();
    std::shared_ptr<LwsLoopContext> context(std::move(context_));
    uv_context_->AddTask(UV_FROM_HERE, [context] {}, false);
}

void HttpClient::DoShutdownOnWorkerThread()
{
    ClearRequestsOnShutdown();
    ReleaseContext();
}

void HttpClient::ClearRequestsOnShutdown()
{
    std::vector<RequestPtr> requests(pending_.begin(), pending_.end());
    for (auto& [identity, request] : active_) {
        requests.push_back(request);
    }
    pending_.clear();
    active_.clear();
    for (auto& [identity, lookup] : lookups_) {
        lookup->Cancel();
    }
    lookups_.clear();
    drain_scheduled_ = false;
    for (const auto& request : requests) {
        FinishPendingRequest(request, kErrorCode, kEngineShutdown);
    }
}

int HttpClient::CallbackHttp(lws* wsi, int reason, void* user, void* in, size_t len)
{
    auto fallback = [&] {
        return lws_callback_http_dummy(wsi, static_cast<lws_callback_reasons>(reason), user, in, len);
    };
    if (wsi == nullptr) {
        return fallback();
    }
    // Null while the context is being torn down: its former owner may be gone already.
    auto* client = static_cast<HttpClient*>(LwsLoopContext::UserOf(lws_get_context(wsi)));
    auto* identity = static_cast<const HttpRequest*>(lws_get_opaque_user_data(wsi));
    if (client == nullptr || identity == nullptr) {
        return fallback();
    }
    // Held for the whole event: a request's callback may drop the owner's last reference, and
    // the client then goes only once the event is done with it.
    const std::shared_ptr<HttpClient> keep = client->weak_from_this().lock();
    if (!keep) {
        return fallback();
    }
    // Only a request found in the active map is ever dereferenced.
    RequestPtr request = client->FindActiveRequest(identity);
    try {
        const int result = client->OnEvent(wsi, reason, request, in, len);
        return result == 1 ? fallback() : result;
    } catch (const std::exception& e) {
        LOG_ERROR << "http callback " << reason << " failed:" << e.what();
    } catch (...) {
        LOG_ERROR << "http callback " << reason << " failed";
    }
    if (request) {
        request->DispatchError(kErrorCode, kInternalError);
    }
    return -1;
}

// Returns 1 for "let the library's default handler have it".
int HttpClient::OnEvent(lws* wsi, int reason, const RequestPtr& request, void* in, size_t len)
{
    switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        if (request) {
            OnConnectionError(request, static_cast<const char*>(in), len);
        }
        return 0;
    case LWS_CALLBACK_CLIENT_FILTER_PRE_ESTABLISH:
        if (request) {
            OnHeaders(request, wsi);
        }
        return 1;
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
        return OnAppendHeaders(request, wsi, in, len);
    case LWS_CALLBACK_WSI_DESTROY:
        if (request) {
            OnDestroyed(request);
        }
        return 0;
    case LWS_CALLBACK_ESTABLISHED_CLIENT_HTTP:
        return request ? OnStatus(request, wsi) : 1;
    case LWS_CALLBACK_CLOSED_CLIENT_HTTP:
        if (request) {
            OnClosed(request);
        }
        return 0;
    case LWS_CALLBACK_RECEIVE_CLIENT_HTTP: {
        char buffer[LWS_PRE + kReadChunk];
        char* start = buffer + LWS_PRE;
        int room = static_cast<int>(kReadChunk);
        const int r = lws_http_client_read(wsi, &start, &room);
        if (r < 0) {
            LOG_ERROR << "read http fail,r_len:" << r;
            return -1;
        }
        return 0;
    }
    case LWS_CALLBACK_COMPLETED_CLIENT_HTTP:
        if (request) {
            OnCompleted(request);
        }
        return 0;
    case LWS_CALLBACK_RECEIVE_CLIENT_HTTP_READ:
        return request ? OnBodyRead(request, static_cast<const char*>(in), len) : -1;
    case LWS_CALLBACK_CLIENT_HTTP_WRITEABLE:
        return OnWritable(request, wsi);
    case LWS_CALLBACK_TIMER:
        return request ? OnTimer(request) : -1;
    case LWS_CALLBACK_CLIENT_HTTP_REDIRECT:
        return request ? OnRedirect(request, static_cast<const char*>(in), static_cast<int>(len)) : -1;
    default:
        return 1;
    }
}

void HttpClient::OnConnectionError(const RequestPtr& request, const char* reason, size_t len)
{
    if (!request->redirect_url_.empty()) {
        return;  // the redirect refused on purpose: the request goes on elsewhere
    }
    std::string message;
    if (reason != nullptr) {
        message = len > 0 ? std::string(reason, strnlen(reason, len)) : std::string(reason);
    }
    if (message.empty()) {
        message = "(no reason)";
    }
    LOG_ERROR << "http error,reason:" << message;
    request->DispatchError(kErrorCode, request->cancelled() ? std::string(kUserCancel) : message);
}

void HttpClient::OnHeaders(const RequestPtr& request, lws* wsi)
{
    // The library keeps the headers it knows by token (libwebsockets 4.1 cannot enumerate the
    // others): collect every token that reads as a header name.
    for (int token = 0; token < WSI_TOKEN_COUNT; ++token) {
        const auto* name = reinterpret_cast<const char*>(lws_token_to_string(static_cast<lws_token_indexes>(token)));
        if (name == nullptr) {
            continue;
        }
        const size_t name_len = std::strlen(name);
        if (name_len < 2 || name[0] == ':' || name[name_len - 1] != ':') {
            continue;
        }
        const int value_len = lws_hdr_total_length(wsi, static_cast<lws_token_indexes>(token));
        if (value_len <= 0) {
            continue;
        }
        std::string value(static_cast<size_t>(value_len) + 1, '\0');
        const int copied = lws_hdr_copy(wsi, value.data(), value_len + 1, static_cast<lws_token_indexes>(token));
        if (copied < 0) {
            continue;
        }
        value.resize(static_cast<size_t>(copied));
        request->data_.resp.headers.emplace(std::string(name, name_len - 1), std::move(value));
    }
}

int HttpClient::OnAppendHeaders(const RequestPtr& request, lws* wsi, void* in, size_t len)
{
    auto** p = static_cast<unsigned char**>(in);
    unsigned char* end = *p + len;
    auto add = [wsi, p, end](const std::string& name, const std::string& value) {
        return lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char*>(name.c_str()),
                                           reinterpret_cast<const unsigned char*>(value.data()),
                                           static_cast<int>(value.size()), p, end) == 0;
    };
    if (!add("Accept:", "*/*")) {
        LOG_ERROR << "failed to add http header `Accept`";
    }
    if (!request) {
        return -1;
    }
    // This runs again for each hop of a redirect: start the answer afresh and keep the time
    // limit of the whole request.
    request->data_.resp = HttpRequest::Resp{};
    request->final_answer_.reset();
    ArmTimer(request, wsi);

    const HttpRequest::Req& req = request->data_.req;
    const bool to_get = lws_http_is_redirected_to_get(wsi) != 0;
    // After a redirect to GET no body follows, and a length announcing one would stall the server.
    const size_t body_len = (req.body && !to_get) ? req.body->size() : 0;
    if (!add("Content-Length:", std::to_string(body_len))) {
        LOG_ERROR << "failed to add http header `Content-Length`";
    }
    for (const auto& [name, value] : req.headers) {
        const std::string wire_name = (!name.empty() && name.back() == ':') ? name : name + ":";
        if (!add(wire_name, value)) {
            LOG_ERROR << "failed to add http header `" << name << "`";
        }
    }
    if (req.method == "POST" && !to_get) {
        lws_client_http_body_pending(wsi, 1);
        lws_callback_on_writable(wsi);
    }
    return 1;
}

int HttpClient::OnWritable(const RequestPtr& request, lws* wsi)
{
    if (!request) {
        return -1;
    }
    if (lws_http_is_redirected_to_get(wsi)) {
        return 1;
    }
    if (request->cancelled()) {
        CloseConnection(wsi);
        return 0;
    }
    const auto& body = request->data_.req.body;
    if (!body || body->empty()) {
        lws_client_http_body_pending(wsi, 0);
        return 0;
    }
    std::vector<unsigned char> buffer(LWS_PRE + body->size());
    std::memcpy(buffer.data() + LWS_PRE, body->data(), body->size());
    const int written = lws_write(wsi, buffer.data() + LWS_PRE, body->size(), LWS_WRITE_HTTP_FINAL);
    lws_client_http_body_pending(wsi, 0);
    if (written != static_cast<int>(body->size())) {
        LOG_ERROR << "write http body fail,len:" << body->size() << ",w_len:" << written;
        return -1;
    }
    return 0;
}

int HttpClient::OnStatus(const RequestPtr& request, lws* wsi)
{
    // The library reads a status line it cannot parse as status 0.
    const unsigned int status = lws_http_client_http_response(wsi);
    if (status < 100 || status > 999) {
        LOG_ERROR << "http status line unreadable, url:" << request->url_;
        request->DispatchError(kErrorCode, kInvalidStatusLine);
        return -1;
    }
    request->data_.resp.status = static_cast<int>(status);
    if (status < 200) {
        // An interim answer, which the library takes for the final one: the real answer comes
        // to us as its body.
        request->data_.resp.headers.clear();
        request->final_answer_ = std::make_unique<HttpResponseParser>(kMaxResponseBody);
    }
    return 1;
}

int HttpClient::OnBodyRead(const RequestPtr& request, const char* data, size_t len)
{
    if (request->final_answer_) {
        return OnFinalAnswer(request, request->final_answer_->Feed(data, len)) ? 0 : -1;
    }
    auto& body = request->data_.resp.body;
    if (!body) {
        body = std::make_shared<std::string>();
    }
    // Never as size + len: the library can hand over a length near SIZE_MAX from a chunk size.
    if (len > kMaxResponseBody - body->size()) {
        LOG_ERROR << "http response body over " << kMaxResponseBody << " bytes, url:" << request->url_;
        request->DispatchError(kErrorCode, kBodyTooLarge);
        return -1;
    }
    body->append(data, len);
    return 0;
}

// Answers the request once the answer after an interim one is complete or broken; false when
// the connection should end.
bool HttpClient::OnFinalAnswer(const RequestPtr& request, HttpResponseParser::State state)
{
    HttpResponseParser& parser = *request->final_answer_;
    if (state == HttpResponseParser::State::kError) {
        LOG_ERROR << "http answer after an interim one unusable (" << parser.error() << "), url:" << request->url_;
        request->DispatchError(kErrorCode, parser.error());
        return false;
    }
    if (state != HttpResponseParser::State::kDone) {
        return true;
    }
    HttpRequest::Resp& resp = request->data_.resp;
    resp.status = parser.status();
    resp.headers = parser.headers();
    resp.body = std::make_shared<std::string>(std::move(parser.body()));
    request->DispatchResponse();
    return false;
}

void HttpClient::OnCompleted(const RequestPtr& request)
{
    if (request->final_answer_) {
        OnFinalAnswer(request, request->final_answer_->Finish());
    } else {
        request->DispatchResponse();
    }
    if (request->connection_ != nullptr) {
        CloseConnection(request->connection_);
    }
}

void HttpClient::OnClosed(const RequestPtr& request)
{
    if (!request->redirect_url_.empty()) {
        return;
    }
    request->DispatchError(kErrorCode, request->cancelled() ? kUserCancel : kConnectionClosed);
}

void HttpClient::OnDestroyed(const RequestPtr& request) { FinalizeRequest(request); }

// libwebsockets 4.1 on a libuv loop cannot follow a redirect itself (the new socket is never
// watched, and the connection times out), so every redirect is refused here and the request
// starts again on a connection of its own once the refused one is gone (FinalizeRequest).
int HttpClient::OnRedirect(const RequestPtr& request, const char* location, int status)
{
    if (++request->redirects_ > kMaxRedirects) {
        request->DispatchError(kErrorCode, kTooManyRedirects);
        return -1;
    }
    const std::string target = ResolveUrl(request->parsed_url_, location != nullptr ? location : "");
    http_url_s next;
    if (http_parse_url(&next, target.c_str()) != 0) {
        LOG_ERROR << "redirect to an unusable url:" << target;
        request->DispatchError(kErrorCode, kInvalidUrl);
        return -1;
    }
    // What was asked for over TLS must not continue in the clear.
    if (request->parsed_url_.https && !next.https) {
        LOG_ERROR << "refused redirect from " << request->url_ << " to " << target;
        request->DispatchError(kErrorCode, kDowngrade);
        return -1;
    }
    const http_url_s& from = request->parsed_url_;
    if (next.https != from.https || next.port != from.port || strcasecmp(next.host.c_str(), from.host.c_str()) != 0) {
        DropCredentials(&request->data_.req.headers);
    }
    request->redirect_url_ = target;
    request->redirect_to_get_ = status == 303;
    return -1;
}

void HttpClient::FollowRedirect(const RequestPtr& request)
{
    HttpRequest::Req& req = request->data_.req;
    request->url_ = std::move(request->redirect_url_);
    request->redirect_url_.clear();
    request->connection_ = nullptr;
    if (request->redirect_to_get_) {
        req.method = "GET";
        req.body.reset();
    }
    // Outside the library's callback for the connection that just ended.
    Post(UV_FROM_HERE, [request](HttpClient& self) {
        if (self.FindActiveRequest(request.get()) == request && !self.shutting_down_.load()) {
            self.StartRequest(request);
        }
    });
}

int HttpClient::OnTimer(const RequestPtr& request)
{
    LOG_ERROR << "http request timeout after " << request->data_.req.timeout << " ms, url:" << request->url_;
    request->DispatchError(kErrorCode, kTimeout);
    return -1;
}

std::shared_ptr<HttpClient> GetHttpClient()
{
    {
        std::shared_lock<std::shared_mutex> shared(g_http_client_mutex);
        if (g_http_client) {
            return g_http_client;
        }
    }
    std::unique_lock<std::shared_mutex> exclusive(g_http_client_mutex);
    if (!g_http_client) {
        g_http_client = std::make_shared<HttpClient>(nullptr);
    }
    return g_http_client;
}

std::shared_ptr<HttpClient> ResetHttpClient(const std::shared_ptr<uvw2::UVThread>& thread)
{
    auto client = std::make_shared<HttpClient>(thread);
    std::shared_ptr<HttpClient> previous;
    {
        std::unique_lock<std::shared_mutex> exclusive(g_http_client_mutex);
        previous = std::exchange(g_http_client, client);
    }
    if (previous) {
        previous->Shutdown();
    }
    return client;
}

}  // namespace orrin::net
