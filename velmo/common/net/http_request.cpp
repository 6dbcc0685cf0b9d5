/*
 * Keeps one request's data and delivers its answer at most once. DispatchResponse and
 * DispatchError both claim the answer through TakeCallbacks, which empties both slots under the
 * lock, so the first of them wins and a later one finds nothing to call. The claimed callback then
 * runs with the lock released, inside CallGuarded, which turns an exception into a log line.
 */
#include "common/net/http_request.h"

#include <exception>
#include <utility>

#include "common/net/http_response_parser.h"
#include "common/uvw2/logger.h"

namespace orrin::net {

namespace {

template <typename Callback, typename... Args>
void CallGuarded(const std::string& url, const Callback& callback, Args&&... args)
{
    try {
        callback(std::forward<Args>(args)...);
    } catch (const std::exception& e) {
        LOG_ERROR << "http request callback threw:" << e.what() << ", url:" << url;
    } catch (...) {
        LOG_ERROR << "http request callback threw, url:" << url;
    }
}

}  // namespace

HttpRequest::HttpRequest(const std::string& url, const Req& req) : url_(url)
{
    data_.req = req;
    // A POST given no body gets an empty string, so its body pointer starts out non-null. The
    // comparison is case-sensitive.
    if (data_.req.method == "POST" && !data_.req.body) {
        data_.req.body = std::make_shared<std::string>();
    }
}

HttpRequest::~HttpRequest() = default;

bool HttpRequest::TakeCallbacks(ResponseCallback* response, ErrorCallback* error)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!data_.req.response_callback && !data_.req.error_callback) {
        return false;  // answered already
    }
    *response = std::move(data_.req.response_callback);
    *error = std::move(data_.req.error_callback);
    // A moved-from std::function may still test as non-empty, so both slots are nulled; answered()
    // and the check above depend on it.
    data_.req.response_callback = nullptr;
    data_.req.error_callback = nullptr;
    return true;
}

void HttpRequest::DispatchResponse()
{
    ResponseCallback response;
    ErrorCallback error;
    // Without a response callback the answer is still used up: a later DispatchError calls
    // nothing.
    if (TakeCallbacks(&response, &error) && response) {
        // Never destroyed: an answer may still arrive while static objects go away at exit.
        static const auto* empty = new std::string();
        CallGuarded(url_, response, data_.resp.status, data_.resp.body ? *data_.resp.body : *empty, data_.resp.headers);
    }
}

void HttpRequest::DispatchError(int code, const std::string& message)
{
    ResponseCallback response;
    ErrorCallback error;
    if (TakeCallbacks(&response, &error) && error) {
        CallGuarded(url_, error, code, message);
    }
}

bool HttpRequest::finished() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return finished_;
}

bool HttpRequest::answered() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return !data_.req.response_callback && !data_.req.error_callback;
}

void HttpRequest::MarkFinished()
{
    std::lock_guard<std::mutex> guard(lock_);
    finished_ = true;
}

}  // namespace orrin::net
