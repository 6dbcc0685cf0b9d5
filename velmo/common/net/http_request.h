#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/net/http_url.h"

struct lws;

namespace orrin::net {

class HttpClient;
class HttpResponseParser;

// One HTTP request and, as it arrives, its answer. Made by HttpClient::Submit; the caller keeps
// it only to cancel it. Exactly one of the two callbacks is called, once.
class HttpRequest {
public:
    using Headers = std::multimap<std::string, std::string>;
    using ResponseCallback = std::function<void(int status, const std::string& body, const Headers& headers)>;
    using ErrorCallback = std::function<void(int code, const std::string& message)>;

    struct Req {
        std::string method;  // "GET" or "POST", sent as given
        std::string path;    // when not empty, replaces the URL's path and query
        // Query parameters of a "GET", form fields of a "POST" (both percent-encoded on the wire).
        std::multimap<std::string, std::string> params;
        Headers headers;
        std::shared_ptr<std::string> body;  // sent for "POST" only
        ResponseCallback response_callback;
        uint32_t timeout = 0;  // milliseconds for the whole request, 0 for none
        ErrorCallback error_callback;
    };

    struct Resp {
        int status = 0;
        Headers headers;  // names in lower case
        std::shared_ptr<std::string> body;
    };

    struct HttpData {
        Req req;
        Resp resp;
    };

    HttpRequest(const std::string& url, const Req& req);
    ~HttpRequest();
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    // Deliver the single answer: the first call takes both callbacks, later ones do nothing.
    // The callback runs without the lock, so it may submit new requests. What it throws is
    // logged and goes no further: the client's own work around the answer still runs.
    void DispatchResponse();
    void DispatchError(int code, const std::string& message);

    const std::string& url() const { return url_; }
    bool cancelled() const { return cancel_.load(std::memory_order_acquire); }
    bool finished() const;
    // True once one of the callbacks has been taken.
    bool answered() const;

private:
    friend class HttpClient;

    void MarkFinished();
    // Both callbacks under the lock, leaving none behind; false when they were taken before.
    bool TakeCallbacks(ResponseCallback* response, ErrorCallback* error);

    mutable std::mutex lock_;  // the two callbacks and finished_
    HttpData data_;
    http_url_s parsed_url_;
    std::string url_;
    std::string request_path_;
    std::string host_header_;
    lws* connection_ = nullptr;
    uint64_t deadline_ms_ = 0;  // steady clock; 0 without a time limit
    int redirects_ = 0;
    std::string redirect_url_;  // where the request goes next, set while its connection closes
    bool redirect_to_get_ = false;
    std::unique_ptr<HttpResponseParser> final_answer_;  // after an interim (1xx) answer
    bool finished_ = false;
    std::atomic<bool> cancel_{false};
};

}  // namespace orrin::net
