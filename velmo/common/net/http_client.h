#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/net/dns_resolver.h"
#include "common/net/host_lookup.h"
#include "common/net/http_request.h"
#include "common/net/http_response_parser.h"
#include "common/net/http_url.h"

struct lws;
struct uv_loop_s;

namespace orrin::uvw2 {
class SourceLocation;
class UVContext;
class UVThread;
}  // namespace orrin::uvw2

namespace orrin::net {

class LwsLoopContext;
class TlsClientContext;

// The library's HTTP/1.1 and HTTPS client. Every request runs on one loop thread, the worker,
// through libwebsockets on that thread's libuv loop. Submit, Cancel and Shutdown may be called on
// any thread; each request gets exactly one answer, on the worker unless it fails at once.
//
// The libwebsockets context is made by the first request and kept until Shutdown (or
// destruction), never torn down between requests: tearing one down on a libuv loop costs two
// steps across loop iterations in libwebsockets 4.1, closes its wake-up fd twice, and must never
// happen inside one of its own callbacks, where the last request is finalized.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
public:
    static constexpr size_t kMaxActive = 64;
    static constexpr size_t kMaxStartedPerDrain = 16;
    static constexpr size_t kMaxResponseBody = 16 * 1024 * 1024;

    // worker may be empty: such a client fails every request with "tcp thread not ready".
    // ca_file: the CA bundle that server certificates must chain to; empty for DefaultCaFile().
    explicit HttpClient(std::shared_ptr<uvw2::UVContext> worker, const std::string& ca_file = std::string());
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    std::shared_ptr<HttpRequest> Submit(const std::string& url, const HttpRequest::Req& req);
    void Submit(const std::shared_ptr<HttpRequest>& request);
    void Cancel(const std::shared_ptr<HttpRequest>& request);
    void Shutdown();
    bool IsWorkerThread() const;
    // Test hook, set before the first request: what makes the resolver of each host lookup
    // (null: the system's).
    void SetDnsResolver(DnsResolverFactory make);

    // Worker only: the queue as it stands (for diagnostics and tests).
    size_t PendingCount() const;
    size_t ActiveCount() const;
    bool HasContext() const;

    // The process-wide CA bundle used by clients made without one: the path set last, else the
    // system's (SSL_CERT_FILE when set, else OpenSSL's default file).
    static void SetDefaultCaFile(const std::string& path);
    static std::string DefaultCaFile();

    // libwebsockets' protocol callback.
    static int CallbackHttp(lws* wsi, int reason, void* user, void* in, size_t len);

private:
    using RequestPtr = std::shared_ptr<HttpRequest>;

    // Posts task to the worker with a strong reference to this client; false when the worker's
    // loop is gone and will never run it.
    bool Post(const std::shared_ptr<const uvw2::SourceLocation>& location, std::function<void(HttpClient&)> task);
    void ScheduleDrain();
    void DrainPendingRequests();
    void StartRequest(const RequestPtr& request);
    // Connects the prepared request to address, the one its host stands for.
    void ConnectRequest(const RequestPtr& request, const std::string& address);
    void OnLookup(const RequestPtr& request, HostLookup::Outcome outcome, const std::string& address);
    void CancelLookup(const HttpRequest* identity);
    bool PrepareRequest(const RequestPtr& request, std::string* error);
    RequestPtr TakePendingRequest(const HttpRequest* identity);
    RequestPtr FindActiveRequest(const HttpRequest* identity) const;
    void FinalizeRequest(const RequestPtr& request);
    void DoShutdownOnWorkerThread();
    void ClearRequestsOnShutdown();
    bool EnsureContext();
    void ReleaseContext();
    void FailImmediately(const RequestPtr& request, const std::string& text);
    void FinishPendingRequest(const RequestPtr& request, int code, const std::string& text);
    void CloseConnection(lws* wsi);

    int OnEvent(lws* wsi, int reason, const RequestPtr& request, void* in, size_t len);
    void OnConnectionError(const RequestPtr& request, const char* reason, size_t len);
    void OnHeaders(const RequestPtr& request, lws* wsi);
    int OnAppendHeaders(const RequestPtr& request, lws* wsi, void* in, size_t len);
    int OnWritable(const RequestPtr& request, lws* wsi);
    int OnStatus(const RequestPtr& request, lws* wsi);
    int OnBodyRead(const RequestPtr& request, const char* data, size_t len);
    bool OnFinalAnswer(const RequestPtr& request, HttpResponseParser::State state);
    void OnCompleted(const RequestPtr& request);
    void OnClosed(const RequestPtr& request);
    void OnDestroyed(const RequestPtr& request);
    int OnTimer(const RequestPtr& request);
    int OnRedirect(const RequestPtr& request, const char* location, int status);
    void FollowRedirect(const RequestPtr& request);
    void ArmTimer(const RequestPtr& request, lws* wsi);

    std::shared_ptr<uvw2::UVContext> uv_context_;
    uv_loop_s* foreign_loop_ = nullptr;
    std::deque<RequestPtr> pending_;
    std::unordered_map<const HttpRequest*, RequestPtr> active_;
    // The host lookups of active requests that have no connection yet.
    std::unordered_map<const HttpRequest*, std::shared_ptr<HostLookup>> lookups_;
    DnsResolverFactory make_resolver_;
    std::unique_ptr<LwsLoopContext> context_;
    std::shared_ptr<TlsClientContext> tls_;
    bool drain_scheduled_ = false;
    std::atomic<bool> shutting_down_;
    const size_t max_active_ = kMaxActive;
    const size_t max_started_per_drain_ = kMaxStartedPerDrain;
    const std::string ca_file_;
};

// The process-wide client: the current one, or a client without worker made on first use.
std::shared_ptr<HttpClient> GetHttpClient();
// Binds a new process-wide client to thread (empty: a client without worker), shuts the previous
// one down (its requests answer "http client engine shutdown") and returns the new one.
std::shared_ptr<HttpClient> ResetHttpClient(const std::shared_ptr<uvw2::UVThread>& thread);

}  // namespace orrin::net
