#include "common/net/http_client.h"

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libwebsockets.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/uvw2/source_location.h"
#include "common/uvw2/uvthread.h"
#include "log_capture.h"
#include "test_http_server.h"

namespace orrin::net {
namespace {

using namespace std::chrono_literals;
using test::RecordedRequest;
using test::OpensslServer;
using test::Reply;
using test::TestCa;
using test::TestHttpServer;

constexpr auto kWait = 10s;

// Collects the answers of one request and counts them: there must be exactly one.
class Answer {
public:
    HttpRequest::Req Bind(HttpRequest::Req req)
    {
        req.response_callback = [this](int status, const std::string& body, const HttpRequest::Headers& headers) {
            std::lock_guard<std::mutex> guard(mutex_);
            ++count_;
            response_ = true;
            status_ = status;
            body_ = body;
            headers_ = headers;
            changed_.notify_all();
        };
        req.error_callback = [this](int code, const std::string& message) {
            std::lock_guard<std::mutex> guard(mutex_);
            ++count_;
            code_ = code;
            message_ = message;
            changed_.notify_all();
        };
        return req;
    }

    bool Wait(std::chrono::milliseconds timeout = kWait)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return count_ > 0; });
    }

private:
    template <typename F>
    auto Locked(F f) const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return f();
    }

public:
    int count() const { return Locked([this] { return count_; }); }
    bool response() const { return Locked([this] { return response_; }); }
    int status() const { return Locked([this] { return status_; }); }
    std::string body() const { return Locked([this] { return body_; }); }
    HttpRequest::Headers headers() const { return Locked([this] { return headers_; }); }
    int code() const { return Locked([this] { return code_; }); }
    std::string message() const { return Locked([this] { return message_; }); }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
    bool response_ = false;
    int status_ = 0;
    std::string body_;
    HttpRequest::Headers headers_;
    int code_ = 0;
    std::string message_;
};

// An error answer with message; an empty message stands for the library's own reason, whatever
// it says.
void ExpectError(const Answer& answer, const std::string& message)
{
    EXPECT_FALSE(answer.response()) << answer.status();
    EXPECT_EQ(answer.code(), -1);
    if (message.empty()) {
        EXPECT_FALSE(answer.message().empty());
    } else {
        EXPECT_EQ(answer.message(), message);
    }
}

// A connection's time-out timer as the client armed it: what was left of the request's deadline
// then, and the deadline itself (steady ms).
struct Armed {
    uint64_t left_ms;
    uint64_t deadline_ms;
    std::string url;
};

// Grouped by request (a request has one deadline, re-armed as its connection goes on and at
// every hop), in the order the requests started.
std::vector<std::vector<Armed>> ArmedTimers(testsupport::LogCapture& log)
{
    std::vector<std::vector<Armed>> out;
    for (const auto& line : log.Matching({"http timer armed, left:"})) {
        const size_t left = line.find("left:") + 5;
        const size_t deadline = line.find("deadline:") + 9;
        const size_t url = line.find(", url:") + 6;
        const Armed armed{std::stoull(line.substr(left)), std::stoull(line.substr(deadline)), line.substr(url)};
        auto same = std::find_if(out.begin(), out.end(),
                                 [&](const auto& request) { return request[0].deadline_ms == armed.deadline_ms; });
        if (same == out.end()) {
            out.push_back({armed});
        } else {
            same->push_back(armed);
        }
    }
    return out;
}

HttpRequest::Req Get(uint32_t timeout = 5000)
{
    HttpRequest::Req req;
    req.method = "GET";
    req.timeout = timeout;
    return req;
}

Reply Hold() { return Reply{"", true, {}}; }

// Closes the connection well before the body its head announces.
Reply CutShort() { return Reply{Reply::Head(200, {{"Content-Length", "100"}}) + "only part", false, {}}; }

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        lws_set_log_level(LLL_ERR, nullptr);
        thread_ = std::make_shared<uvw2::UVThread>("tcpthread");
        thread_->Start();
        client_ = std::make_shared<HttpClient>(thread_);
    }

    void TearDown() override
    {
        if (client_) {
            client_->Shutdown();
            client_.reset();
        }
        ResetHttpClient(nullptr);
        thread_->Stop();  // must not hang on anything the client left on the loop
    }

    // The client's first request also makes its connection context, which reads the CA bundle
    // (slow under sanitizers): tests that time a request make the context first.
    void WarmUp()
    {
        TestHttpServer quick([](const RecordedRequest&) { return Reply::Respond(200, ""); });
        Answer& answer = NewAnswer();
        // Its own limit is not what a test times: a minute, which a loaded machine's first
        // reading of the bundle fits in.
        client_->Submit(quick.Url("/"), answer.Bind(Get(60000)));
        ASSERT_TRUE(answer.Wait(60s));
        ASSERT_TRUE(answer.response()) << answer.message();
    }

    // Runs f on the worker and waits for it.
    void OnWorker(const std::function<void()>& f) { ASSERT_TRUE(thread_->AddTask(UV_FROM_HERE, f, true)); }

    bool Finished(const std::shared_ptr<HttpRequest>& request)
    {
        for (int i = 0; i < 200 && !request->finished(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return request->finished();
    }

    // Answers live as long as the fixture: a request still running when a test body ends is
    // answered during TearDown, after the body's locals are gone.
    Answer& NewAnswer()
    {
        answers_.push_back(std::make_unique<Answer>());
        return *answers_.back();
    }

    std::vector<std::unique_ptr<Answer>> answers_;
    std::shared_ptr<uvw2::UVThread> thread_;
    std::shared_ptr<HttpClient> client_;
};

TEST_F(HttpClientTest, ServerSeesExactRequestAndAnswerArrivesOnTheWorker)
{
    TestHttpServer server([](const RecordedRequest&) {
        return Reply::Respond(200, "hello", {{"Content-Type", "text/plain"}, {"X-Trace", "t1"}});
    });
    struct Case {
        const char* name;
        std::string url;
        std::function<void(HttpRequest::Req&)> fill;
        std::string target;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;  // expected, besides Accept
    };
    const std::string form = "application/x-www-form-urlencoded";
    const std::vector<Case> cases = {
        {"get with query and params", server.Url("/a?x=1"),
         [](HttpRequest::Req& r) {
             r.params.emplace("b", "2");
             r.params.emplace("a", "1");
             r.headers.emplace("X-Token", "abc");
         },
         "/a?x=1&a=1&b=2", "", {{"Content-Length", "0"}, {"X-Token", "abc"}}},
        {"get params that would break the query", server.Url("/s"),
         [](HttpRequest::Req& r) {
             r.params.emplace("q", "a b&c=d+e#f");
             r.params.emplace("\xE5\x90\x8D", "\xE5\x80\xBC");
         },
         "/s?q=a%20b%26c%3Dd%2Be%23f&%E5%90%8D=%E5%80%BC", "", {{"Content-Length", "0"}}},
        {"url without path", server.Url(""), [](HttpRequest::Req&) {}, "/", "", {}},
        {"path replaces the url's", server.Url("/ignored?z=9"), [](HttpRequest::Req& r) { r.path = "/real?y=2"; },
         "/real?y=2", "", {}},
        {"post form", server.Url("/form"),
         [](HttpRequest::Req& r) {
             r.method = "POST";
             r.params.emplace("a", "1");
             r.params.emplace("b", "x y&z=1");
         },
         "/form", "a=1&b=x+y%26z%3D1", {{"Content-Type", form}, {"Content-Length", "17"}}},
        {"post form keeps the caller's content type", server.Url("/form"),
         [](HttpRequest::Req& r) {
             r.method = "POST";
             r.headers.emplace("content-type", "text/plain");
             r.params.emplace("k", "v");
         },
         "/form", "k=v", {{"Content-Type", "text/plain"}}},
        {"post form after a body", server.Url("/form"),
         [](HttpRequest::Req& r) {
             r.method = "POST";
             r.body = std::make_shared<std::string>("first=1");
             r.params.emplace("second", "2");
         },
         "/form", "first=1&second=2", {}},
        {"post json", server.Url("/json"),
         [](HttpRequest::Req& r) {
             r.method = "POST";
             r.headers.emplace("Content-Type", "application/json");
             r.body = std::make_shared<std::string>(R"({"k":"v","n":[1,2]})");
         },
         "/json", R"({"k":"v","n":[1,2]})", {{"Content-Type", "application/json"}, {"Content-Length", "19"}}},
        {"post without body", server.Url("/empty"), [](HttpRequest::Req& r) { r.method = "POST"; }, "/empty", "",
         {{"Content-Length", "0"}}},
    };

    std::thread::id worker;
    OnWorker([&] { worker = std::this_thread::get_id(); });
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        HttpRequest::Req req = Get();
        c.fill(req);
        Answer& answer = NewAnswer();
        std::thread::id answered_on;
        req = answer.Bind(req);
        auto inner = req.response_callback;
        req.response_callback = [&, inner](int s, const std::string& b, const HttpRequest::Headers& h) {
            answered_on = std::this_thread::get_id();
            inner(s, b, h);
        };
        client_->Submit(c.url, req);
        ASSERT_TRUE(answer.Wait());
        ASSERT_TRUE(answer.response()) << answer.message();
        EXPECT_EQ(answer.status(), 200);
        EXPECT_EQ(answer.body(), "hello");
        EXPECT_EQ(answered_on, worker);
        const auto headers = answer.headers();
        EXPECT_EQ(headers.count("content-type"), 1u);
        EXPECT_EQ(headers.find("content-type")->second, "text/plain");

        ASSERT_TRUE(server.WaitForRequests(i + 1, kWait));
        const RecordedRequest seen = server.requests()[i];
        EXPECT_EQ(seen.method, req.method);
        EXPECT_EQ(seen.target, c.target);
        EXPECT_EQ(seen.version, "HTTP/1.1");
        EXPECT_EQ(seen.body, c.body);
        EXPECT_EQ(seen.Header("Accept"), "*/*");
        // A port other than the scheme's default is part of the Host header.
        EXPECT_EQ(seen.Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
        EXPECT_EQ(seen.HeaderCount("Host"), 1u);
        EXPECT_EQ(seen.HeaderCount("Content-Type"), seen.Header("Content-Type").empty() ? 0u : 1u);
        EXPECT_EQ(seen.Header("Content-Length"), std::to_string(c.body.size()));
        for (const auto& [name, value] : c.headers) {
            EXPECT_EQ(seen.Header(name), value) << name;
        }
    }
    // One connection context served them all and stays for the client's lifetime.
    bool has_context = false;
    size_t active = 1;
    for (int i = 0; i < 200 && active != 0; ++i) {
        std::this_thread::sleep_for(5ms);
        OnWorker([&] {
            has_context = client_->HasContext();
            active = client_->ActiveCount();
        });
    }
    EXPECT_TRUE(has_context);
    EXPECT_EQ(active, 0u);
}

TEST_F(HttpClientTest, AnyStatusIsAResponse)
{
    struct Case {
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {{404, "not here"}, {500, "broken"}, {204, ""}, {200, std::string(100000, 'x')}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        TestHttpServer server([&c](const RecordedRequest&) { return Reply::Respond(c.status, c.body); });
        Answer& answer = NewAnswer();
        client_->Submit(server.Url("/"), answer.Bind(Get()));
        ASSERT_TRUE(answer.Wait());
        ASSERT_TRUE(answer.response()) << answer.message();
        EXPECT_EQ(answer.status(), c.status);
        EXPECT_EQ(answer.body(), c.body);
    }
}

TEST_F(HttpClientTest, FailuresAnswerOnceWithTheirReason)
{
    TestHttpServer early([](const RecordedRequest&) { return CutShort(); });
    uint16_t closed_port = 0;
    {
        TestHttpServer gone([](const RecordedRequest&) { return Reply::Respond(200, ""); });
        closed_port = gone.port();
    }
    struct Case {
        const char* name;
        std::string url;
        std::function<void(HttpRequest::Req&)> fill;
        std::string message;  // empty: the library's own reason, whatever it says
    };
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
    const std::vector<Case> cases = {
        {"refused", refused, [](HttpRequest::Req&) {}, ""},
        {"closed before the answer is complete", early.Url("/"), [](HttpRequest::Req&) {}, "connection closed"},
        {"unknown scheme", "ftp://127.0.0.1/", [](HttpRequest::Req&) {}, "invalid http url"},
        {"no scheme", "127.0.0.1:80/", [](HttpRequest::Req&) {}, "invalid http url"},
        {"port 0", "http://127.0.0.1:0/", [](HttpRequest::Req&) {}, "invalid http url"},
        {"port 70000", "http://127.0.0.1:70000/", [](HttpRequest::Req&) {}, "invalid http url"},
        {"blank in the path", early.Url("/a b"), [](HttpRequest::Req&) {}, "invalid http url"},
        {"line break in a header", early.Url("/"),
         [](HttpRequest::Req& r) { r.headers.emplace("X-A", "1\r\nX-Injected: 2"); }, "invalid http header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest::Req req = Get();
        c.fill(req);
        Answer& answer = NewAnswer();
        client_->Submit(c.url, answer.Bind(req));
        ASSERT_TRUE(answer.Wait());
        ExpectError(answer, c.message);
        // Whatever the library reports after the answer delivers nothing more.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(answer.count(), 1);
    }
    // Only the early-closing server was reached; the refused URLs never connected anywhere.
    EXPECT_EQ(early.connections(), 1u);
}

TEST_F(HttpClientTest, TimeLimitCoversTheWholeRequestToTheMillisecond)
{
    TestHttpServer silent([](const RecordedRequest&) { return Hold(); });
    TestHttpServer stalls_mid_body([](const RecordedRequest&) {
        return Reply{Reply::Head(200, {{"Content-Length", "1000"}}) + "a few bytes", true, {}};
    });
    struct Case {
        const char* name;
        std::string url;
        uint32_t timeout;
    };
    // Limits under one second are limits too.
    const std::vector<Case> cases = {
        {"silent server", silent.Url("/"), 300},
        {"server stalling in the body", stalls_mid_body.Url("/"), 400},
        {"short limit", silent.Url("/"), 50},
    };
    testsupport::LogCapture log;
    WarmUp();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answer& answer = NewAnswer();
        const auto start = std::chrono::steady_clock::now();
        client_->Submit(c.url, answer.Bind(Get(c.timeout)));
        ASSERT_TRUE(answer.Wait());
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_FALSE(answer.response());
        EXPECT_EQ(answer.message(), "http request timeout");
        EXPECT_GE(elapsed.count(), c.timeout - 5);
    }
    // Never later than the limit: the timer each connection was armed with, not when a busy
    // machine got round to it. A limit armed at twice its time fails here.
    const auto armed = ArmedTimers(log);
    ASSERT_EQ(armed.size(), cases.size() + 1);  // the warm-up's first
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        for (const auto& timer : armed[i + 1]) {
            EXPECT_EQ(timer.url, cases[i].url);
            EXPECT_LE(timer.left_ms, cases[i].timeout);
        }
    }
}

// The hops of a redirect share one limit: three hops of 40% each time out at the limit, where a
// limit per hop would let the whole request through at 120%.
TEST_F(HttpClientTest, TimeLimitSpansEveryHopOfARedirect)
{
    constexpr uint32_t kLimit = 500;
    TestHttpServer server([](const RecordedRequest& r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kLimit * 2 / 5));
        if (r.target == "/hop/0") {
            return Reply::Respond(200, "arrived");
        }
        const int left = std::stoi(r.target.substr(5));
        return Reply::Respond(302, "", {{"Location", "/hop/" + std::to_string(left - 1)}});
    });
    testsupport::LogCapture log;
    WarmUp();
    Answer& answer = NewAnswer();
    const auto start = std::chrono::steady_clock::now();
    client_->Submit(server.Url("/hop/2"), answer.Bind(Get(kLimit)));
    ASSERT_TRUE(answer.Wait());
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(answer.message(), "http request timeout");
    EXPECT_GE(elapsed.count(), kLimit - 5);
    // Every hop's connection armed for what was left of the one deadline: a limit per hop would
    // arm each for the whole limit again, from a later deadline.
    const auto armed = ArmedTimers(log);
    ASSERT_EQ(armed.size(), 2u);  // the warm-up's deadline, then the one of every hop
    const auto& hops = armed[1];
    EXPECT_LE(hops[0].left_ms, kLimit);
    std::set<std::string> urls;
    for (size_t i = 0; i < hops.size(); ++i) {
        urls.insert(hops[i].url);
        if (i > 0) {
            EXPECT_LE(hops[i].left_ms, hops[i - 1].left_ms) << hops[i].url;
        }
    }
    EXPECT_EQ(urls.size(), server.requests().size());
    // At least one redirect was followed within the limit (all three on a machine not slowed
    // down by a sanitizer).
    EXPECT_GE(server.requests().size(), 2u);
}

TEST_F(HttpClientTest, AnswerWithinTheLimitIsNotCutShort)
{
    TestHttpServer slow([](const RecordedRequest&) { return Reply{"", true, Reply::Respond(200, "late").first}; });
    WarmUp();
    Answer& answer = NewAnswer();
    // A limit well above the wait, so that a loaded sanitizer run cannot reach it either.
    client_->Submit(slow.Url("/"), answer.Bind(Get(6000)));
    ASSERT_TRUE(slow.WaitForRequests(1, kWait));
    std::this_thread::sleep_for(1200ms);  // past a whole second, inside the limit
    EXPECT_EQ(answer.count(), 0);
    slow.Release();
    ASSERT_TRUE(answer.Wait());
    EXPECT_EQ(answer.status(), 200);
    EXPECT_EQ(answer.body(), "late");
}

TEST_F(HttpClientTest, ResponseBodyIsCappedAtSixteenMebibytes)
{
    const size_t cap = HttpClient::kMaxResponseBody;
    for (const size_t size : {cap, cap + 1}) {
        SCOPED_TRACE(size);
        const std::string body(size, 'b');
        TestHttpServer server([&body](const RecordedRequest&) { return Reply::Respond(200, body); });
        Answer& answer = NewAnswer();
        client_->Submit(server.Url("/big"), answer.Bind(Get(20000)));
        ASSERT_TRUE(answer.Wait(20s));
        if (size <= cap) {
            ASSERT_TRUE(answer.response()) << answer.message();
            EXPECT_EQ(answer.body().size(), size);
        } else {
            EXPECT_FALSE(answer.response());
            EXPECT_EQ(answer.message(), "http response body too large");
        }
    }
}

// A chunk size near 2^64 must not wrap the cap's arithmetic: the answer is an error, once, and
// the process goes on.
TEST_F(HttpClientTest, HugeChunkSizeIsRefusedByTheBodyCap)
{
    TestHttpServer server([](const RecordedRequest&) {
        return Reply{Reply::Head(200, {{"Transfer-Encoding", "chunked"}}) + "5\r\nhello\r\nFFFFFFFFFFFFFFFF\r\n" +
                         std::string(64, 'z'),
                     true, {}};
    });
    Answer& answer = NewAnswer();
    client_->Submit(server.Url("/"), answer.Bind(Get()));
    ASSERT_TRUE(answer.Wait());
    EXPECT_FALSE(answer.response());
    EXPECT_EQ(answer.message(), "http response body too large");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(answer.count(), 1);
}

// What a caller's callback throws stays on our side of the library: the request's connection
// ends, the next request is served.
TEST_F(HttpClientTest, ThrowingCallbackFailsOnlyItsOwnRequest)
{
    TestHttpServer server([](const RecordedRequest&) { return Reply::Respond(200, "ok"); });
    std::atomic<int> calls{0};
    HttpRequest::Req req = Get();
    req.response_callback = [&calls](int, const std::string&, const HttpRequest::Headers&) {
        ++calls;
        throw std::runtime_error("caller's bug");
    };
    auto thrown = client_->Submit(server.Url("/throws"), req);
    ASSERT_TRUE(Finished(thrown));
    EXPECT_EQ(calls.load(), 1);

    Answer& answer = NewAnswer();
    client_->Submit(server.Url("/next"), answer.Bind(Get()));
    ASSERT_TRUE(answer.Wait());
    EXPECT_EQ(answer.body(), "ok");
}

// Only a final answer is a response: an interim 100 is passed over, and a status line that is
// not one is an error rather than a response with status 0.
TEST_F(HttpClientTest, StatusLineMustBeAFinalAnswer)
{
    struct Case {
        const char* name;
        std::string reply;
        int status;           // 0: an error is expected
        std::string message;  // of the error; empty: the library's own reason
        bool hold = false;    // the server keeps the connection open after its answer
    };
    const std::vector<Case> cases = {
        {"interim 100 then 200", "HTTP/1.1 100 Continue\r\n\r\n" + Reply::Respond(200, "final").first, 200, ""},
        {"two interim answers, then a chunked 200 on a connection kept open",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nfin\r\n2\r\nal\r\n0\r\n\r\n",
         200, "", true},
        {"not a status line", "garbage\r\nContent-Length: 2\r\n\r\nhi", 0, ""},
        {"status not a number", "HTTP/1.1 OK\r\nContent-Length: 2\r\n\r\nhi", 0, "invalid http status line"},
        {"interim 100 then no status line", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 2x0 OK\r\n\r\n", 0,
         "invalid http status line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server([&c](const RecordedRequest&) { return Reply{c.reply, c.hold, {}}; });
        Answer& answer = NewAnswer();
        client_->Submit(server.Url("/"), answer.Bind(Get()));
        ASSERT_TRUE(answer.Wait());
        if (c.status != 0) {
            ASSERT_TRUE(answer.response()) << answer.message();
            EXPECT_EQ(answer.status(), c.status);
            EXPECT_EQ(answer.body(), "final");
        } else {
            ExpectError(answer, c.message);
        }
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(answer.count(), 1);
    }
}

TEST_F(HttpClientTest, RedirectsAreFollowedUpToALimit)
{
    TestHttpServer server([](const RecordedRequest& r) {
        if (r.target == "/start") {
            return Reply::Respond(302, "", {{"Location", "/final"}});
        }
        if (r.target == "/dir/relative") {
            return Reply::Respond(301, "", {{"Location", "next?k=v"}});
        }
        if (r.target == "/see-other") {
            return Reply::Respond(303, "", {{"Location", "/final"}});
        }
        if (r.target == "/temporary") {
            return Reply::Respond(307, "", {{"Location", "/final"}});
        }
        if (r.target == "/loop") {
            return Reply::Respond(302, "", {{"Location", "/loop"}});
        }
        if (r.target.rfind("/chain/", 0) == 0 && r.target != "/chain/0") {
            const int left = std::stoi(r.target.substr(7));
            return Reply::Respond(302, "", {{"Location", "/chain/" + std::to_string(left - 1)}});
        }
        return Reply::Respond(200, r.method + " " + r.target + " " + r.body);
    });
    struct Case {
        const char* path;
        const char* method;
        const char* body;
        const char* answer;  // empty: fails with "too many redirects"
    };
    const Case cases[] = {
        {"/start", "GET", "", "GET /final "},
        {"/dir/relative", "GET", "", "GET /dir/next?k=v "},
        {"/see-other", "POST", "data", "GET /final "},    // 303: the body is not sent again
        {"/temporary", "POST", "data", "POST /final data"},  // 307: method and body kept
        {"/loop", "GET", "", ""},
        {"/chain/10", "GET", "", "GET /chain/0 "},  // ten redirects are followed
        {"/chain/11", "GET", "", ""},               // the eleventh is not
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const size_t requests_before = server.requests().size();
        HttpRequest::Req req = Get();
        req.method = c.method;
        req.body = std::make_shared<std::string>(c.body);
        Answer& answer = NewAnswer();
        client_->Submit(server.Url(c.path), answer.Bind(req));
        ASSERT_TRUE(answer.Wait());
        if (std::string(c.answer).empty()) {
            EXPECT_EQ(answer.message(), "too many redirects");
        } else {
            ASSERT_TRUE(answer.response()) << answer.message();
            EXPECT_EQ(answer.status(), 200);
            EXPECT_EQ(answer.body(), c.answer);
        }
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(answer.count(), 1);
        if (std::string(c.path) == "/chain/11") {
            // Eleven redirects read, and the twelfth request never sent.
            EXPECT_EQ(server.requests().size() - requests_before, 11u);
        }
    }
}

// Credentials meant for one server do not follow a redirect to another (scheme, host or port);
// other headers do, and a redirect within the server keeps them all.
TEST_F(HttpClientTest, RedirectToAnotherOriginDropsCredentials)
{
    TestHttpServer other([](const RecordedRequest&) { return Reply::Respond(200, "other"); });
    const std::string other_url = other.Url("/landing");
    std::string by_name;
    TestHttpServer first([&](const RecordedRequest& r) {
        if (r.target == "/same") {
            return Reply::Respond(302, "", {{"Location", "/landing"}});
        }
        if (r.target == "/other-port") {
            return Reply::Respond(302, "", {{"Location", other_url}});
        }
        if (r.target == "/other-host") {
            return Reply::Respond(302, "", {{"Location", by_name}});
        }
        return Reply::Respond(200, "first");
    });
    by_name = first.Url("/landing", "localhost");
    struct Case {
        const char* path;
        TestHttpServer* lands_on;
        bool credentials_kept;
        std::string host;  // the Host header of the request after the redirect
    };
    const std::string first_port = std::to_string(first.port());
    const Case cases[] = {
        {"/same", &first, true, "127.0.0.1:" + first_port},
        {"/other-port", &other, false, "127.0.0.1:" + std::to_string(other.port())},
        {"/other-host", &first, false, "localhost:" + first_port},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        HttpRequest::Req req = Get();
        req.headers.emplace("Authorization", "Bearer secret");
        req.headers.emplace("proxy-authorization:", "Basic c2VjcmV0");
        req.headers.emplace("COOKIE", "session=secret");
        req.headers.emplace("X-Trace", "t1");
        Answer& answer = NewAnswer();
        const size_t seen_before = c.lands_on->requests().size();
        client_->Submit(first.Url(c.path), answer.Bind(req));
        ASSERT_TRUE(answer.Wait());
        ASSERT_TRUE(answer.response()) << answer.message();
        const auto seen = c.lands_on->requests();
        ASSERT_GT(seen.size(), seen_before);
        const RecordedRequest& landing = seen.back();
        EXPECT_EQ(landing.target, "/landing");
        EXPECT_EQ(landing.Header("X-Trace"), "t1");
        EXPECT_EQ(landing.Header("Host"), c.host);
        for (const char* name : {"Authorization", "Proxy-Authorization", "Cookie"}) {
            EXPECT_EQ(landing.HeaderCount(name), c.credentials_kept ? 1u : 0u) << name;
        }
    }
    // The first hop always carried them.
    EXPECT_EQ(first.requests().front().Header("Authorization"), "Bearer secret");
}

// Each drain task starts at most 16 requests; the worker runs other tasks in between.
TEST_F(HttpClientTest, DrainStartsAtMostSixteenPerTask)
{
    // The first drain would otherwise also make the connection context, which reads the CA
    // bundle: slow under a sanitizer on a busy machine, and no part of what is measured here.
    WarmUp();
    // The warm-up request leaves the active set only once its connection is gone.
    size_t active = 1;
    for (int i = 0; i < 400 && active != 0; ++i) {
        OnWorker([&] { active = client_->ActiveCount(); });
        if (active != 0) {
            std::this_thread::sleep_for(5ms);
        }
    }
    ASSERT_EQ(active, 0u);
    TestHttpServer server([](const RecordedRequest&) { return Hold(); });
    // Shared with the observers, which go on posting themselves on the worker even when the wait
    // below gives up: nothing of theirs may live on the test's stack.
    struct Observed {
        std::mutex mutex;
        std::condition_variable done;
        std::vector<size_t> active_seen;
        bool finished = false;
    };
    auto observed = std::make_shared<Observed>();
    std::vector<Answer*> answers;
    for (int i = 0; i < 100; ++i) {
        answers.push_back(&NewAnswer());
    }
    // Observers post themselves again and again, so each one runs right after the next drain.
    auto observe = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> weak_observe = observe;
    *observe = [observed, client = client_, thread = thread_, weak_observe] {
        std::lock_guard<std::mutex> guard(observed->mutex);
        observed->active_seen.push_back(client->ActiveCount());
        if (observed->active_seen.size() < 6) {
            if (auto next = weak_observe.lock()) {
                thread->AddTask(UV_FROM_HERE, [next] { (*next)(); }, false);
            }
        } else {
            observed->finished = true;
            observed->done.notify_all();
        }
    };
    OnWorker([&] {
        for (auto& answer : answers) {
            client_->Submit(server.Url("/"), answer->Bind(Get(20000)));
        }
        thread_->AddTask(UV_FROM_HERE, [observe] { (*observe)(); }, false);
    });
    std::unique_lock<std::mutex> lock(observed->mutex);
    ASSERT_TRUE(observed->done.wait_for(lock, kWait, [&] { return observed->finished; }));
    EXPECT_EQ(observed->active_seen, (std::vector<size_t>{0, 16, 32, 48, 64, 64}));
}

TEST_F(HttpClientTest, AtMostSixtyFourInFlightAndCancelledPendingNeverConnects)
{
    TestHttpServer server([](const RecordedRequest&) { return Reply{"", true, Reply::Respond(200, "ok").first}; });
    std::vector<Answer*> answers;
    std::vector<std::shared_ptr<HttpRequest>> requests;
    for (int i = 0; i < 100; ++i) {
        answers.push_back(&NewAnswer());
        requests.push_back(client_->Submit(server.Url("/n" + std::to_string(i)), answers.back()->Bind(Get(20000))));
    }
    ASSERT_TRUE(server.WaitForConnections(64, kWait));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.connections(), 64u);

    client_->Cancel(requests.back());  // still pending: the oldest 64 hold the slots
    ASSERT_TRUE(answers.back()->Wait());
    EXPECT_EQ(answers.back()->message(), "user cancel");

    server.Release();
    for (int i = 0; i < 99; ++i) {
        ASSERT_TRUE(answers[i]->Wait(20s)) << i;
        EXPECT_EQ(answers[i]->status(), 200) << i << " " << answers[i]->message();
    }
    EXPECT_EQ(server.connections(), 99u);
    EXPECT_LE(server.max_concurrent(), 64u);
    for (const auto& r : server.requests()) {
        EXPECT_NE(r.target, "/n99");
    }
    for (auto* answer : answers) {
        EXPECT_EQ(answer->count(), 1);
    }
}

TEST_F(HttpClientTest, CancelOfARunningRequestAnswersUserCancel)
{
    TestHttpServer server([](const RecordedRequest&) { return Hold(); });
    Answer& answer = NewAnswer();
    auto request = client_->Submit(server.Url("/"), answer.Bind(Get(20000)));
    ASSERT_TRUE(server.WaitForRequests(1, kWait));
    client_->Cancel(request);
    ASSERT_TRUE(answer.Wait());
    EXPECT_EQ(answer.message(), "user cancel");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(answer.count(), 1);
    EXPECT_TRUE(Finished(request));
}

// The owner may let go of the client from inside an error callback, which libwebsockets calls
// while the connection is still being closed: what the library calls afterwards must not reach
// the freed client (AddressSanitizer shows it), and the loop serves a new client afterwards.
TEST_F(HttpClientTest, OwnerMayDropTheClientInsideAnErrorCallback)
{
    TestHttpServer silent([](const RecordedRequest&) { return Hold(); });
    TestHttpServer early([](const RecordedRequest&) { return CutShort(); });
    struct Case {
        const char* name;
        std::string url;
        uint32_t timeout;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"time-out", silent.Url("/"), 200, "http request timeout"},
        {"closed early", early.Url("/"), 5000, "connection closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made apart from its control block, so that the client's memory is freed with it.
        std::atomic<bool> deleted{false};
        std::shared_ptr<HttpClient> owner(new HttpClient(thread_), [&deleted](HttpClient* client) {
            delete client;
            deleted = true;
        });
        Answer& answer = NewAnswer();
        HttpRequest::Req req = answer.Bind(Get(c.timeout));
        auto record = req.error_callback;
        req.error_callback = [&owner, record](int code, const std::string& message) {
            owner.reset();
            record(code, message);
        };
        owner->Submit(c.url, req);
        ASSERT_TRUE(answer.Wait());
        EXPECT_EQ(answer.message(), c.message);
        // Let the loop close what the dropped client left behind.
        std::this_thread::sleep_for(50ms);
        OnWorker([] {});
        EXPECT_TRUE(deleted.load());

        Answer& after = NewAnswer();
        TestHttpServer ok([](const RecordedRequest&) { return Reply::Respond(200, "fine"); });
        client_->Submit(ok.Url("/"), after.Bind(Get()));
        ASSERT_TRUE(after.Wait());
        EXPECT_EQ(after.body(), "fine");
    }
}

TEST_F(HttpClientTest, ClientWithoutWorkerFailsAtOnce)
{
    auto idle = std::make_shared<HttpClient>(nullptr);
    Answer& answer = NewAnswer();
    idle->Submit("http://127.0.0.1:1/", answer.Bind(Get()));
    EXPECT_EQ(answer.count(), 1);  // on this thread, before Submit returned
    EXPECT_EQ(answer.message(), "tcp thread not ready");
}

TEST_F(HttpClientTest, ResetMidFlightAnswersShutdownAndTheNewClientWorks)
{
    TestHttpServer held([](const RecordedRequest&) { return Hold(); });
    TestHttpServer ok([](const RecordedRequest&) { return Reply::Respond(200, "fine"); });

    Answer& before = NewAnswer();
    GetHttpClient()->Submit(ok.Url("/"), before.Bind(Get()));
    EXPECT_EQ(before.message(), "tcp thread not ready");

    auto first = ResetHttpClient(thread_);
    EXPECT_EQ(GetHttpClient(), first);
    std::vector<Answer*> answers;
    for (int i = 0; i < 5; ++i) {
        answers.push_back(&NewAnswer());
        first->Submit(held.Url("/"), answers.back()->Bind(Get(20000)));
    }
    ASSERT_TRUE(held.WaitForRequests(5, kWait));
    auto second = ResetHttpClient(thread_);
    for (auto* answer : answers) {
        ASSERT_TRUE(answer->Wait());
        EXPECT_EQ(answer->message(), "http client engine shutdown");
    }
    Answer& late = NewAnswer();
    first->Submit(ok.Url("/"), late.Bind(Get()));
    EXPECT_EQ(late.message(), "http client engine shutdown");

    Answer& after = NewAnswer();
    GetHttpClient()->Submit(ok.Url("/"), after.Bind(Get()));
    ASSERT_TRUE(after.Wait());
    EXPECT_EQ(after.body(), "fine");

    ResetHttpClient(nullptr);
    Answer& released = NewAnswer();
    GetHttpClient()->Submit(ok.Url("/"), released.Bind(Get()));
    EXPECT_EQ(released.message(), "tcp thread not ready");
}

// Under AddressSanitizer this also shows that no context, TLS setting or handle leaks.
TEST_F(HttpClientTest, RepeatedClientsAndContextsThenTheThreadStops)
{
    TestHttpServer ok([](const RecordedRequest&) { return Reply::Respond(200, "fine"); });
    TestHttpServer held([](const RecordedRequest&) { return Hold(); });
    std::vector<Answer*> stuck;
    for (int round = 0; round < 10; ++round) {
        auto client = ResetHttpClient(thread_);
        Answer& answer = NewAnswer();
        client->Submit(ok.Url("/"), answer.Bind(Get()));
        ASSERT_TRUE(answer.Wait());
        EXPECT_EQ(answer.status(), 200);
        // Leave one request running: the reset after it must tear down a busy context.
        stuck.push_back(&NewAnswer());
        client->Submit(held.Url("/"), stuck.back()->Bind(Get(20000)));
        ASSERT_TRUE(held.WaitForRequests(static_cast<size_t>(round) + 1, kWait));
    }
    ResetHttpClient(nullptr);
    thread_->Stop();
    for (auto* answer : stuck) {
        EXPECT_EQ(answer->message(), "http client engine shutdown");
    }
}

class HttpsTest : public HttpClientTest {
protected:
    void SetUp() override
    {
        HttpClientTest::SetUp();
        ASSERT_TRUE(ca_.ok()) << "openssl command line";
    }
    TestCa ca_;
};

TEST_F(HttpsTest, VerifiedServerAnswers)
{
    auto cert = ca_.Issue("localhost");
    ASSERT_TRUE(cert);
    TestHttpServer server([](const RecordedRequest& r) { return Reply::Respond(200, "secure " + r.body); }, cert);
    auto client = std::make_shared<HttpClient>(thread_, ca_.ca_file());
    Answer& answer = NewAnswer();
    HttpRequest::Req req = Get();
    req.method = "POST";
    req.body = std::make_shared<std::string>("payload");
    client->Submit(server.Url("/s", "localhost"), answer.Bind(req));
    ASSERT_TRUE(answer.Wait());
    ASSERT_TRUE(answer.response()) << answer.message();
    EXPECT_EQ(answer.body(), "secure payload");
    // The port goes into the Host header, and not into the name the certificate is checked for.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].Header("Host"), "localhost:" + std::to_string(server.port()));
    client->Shutdown();
}

// A server that does not verify gets nothing of the request.
TEST_F(HttpsTest, UnverifiedServerFailsAndReceivesNothing)
{
    auto wrong_name = ca_.Issue("wrong.example");
    auto right_name = ca_.Issue("localhost");
    ASSERT_TRUE(wrong_name && right_name);
    TestHttpServer misnamed([](const RecordedRequest&) { return Reply::Respond(200, "x"); }, wrong_name);
    TestHttpServer untrusted([](const RecordedRequest&) { return Reply::Respond(200, "x"); }, right_name);
    struct Case {
        const char* name;
        TestHttpServer* server;
        std::string ca_file;
        const char* host = "localhost";
    };
    // All on ports other than 443, which go into the Host header the server name is taken from.
    const std::vector<Case> cases = {
        {"certificate for another host", &misnamed, ca_.ca_file()},
        {"CA not trusted (system bundle)", &untrusted, ""},
        {"certificate for a name, not the address asked for", &untrusted, ca_.ca_file(), "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = std::make_shared<HttpClient>(thread_, c.ca_file);
        Answer& answer = NewAnswer();
        const size_t connections_before = c.server->connections();
        client->Submit(c.server->Url("/secret?token=1", c.host), answer.Bind(Get()));
        ASSERT_TRUE(answer.Wait());
        EXPECT_FALSE(answer.response());
        EXPECT_EQ(answer.code(), -1);
        EXPECT_TRUE(c.server->requests().empty());
        EXPECT_EQ(c.server->connections(), connections_before + 1);
        client->Shutdown();
    }
}

// Opens a TLS connection that accepts any version and any certificate; the version agreed, or
// empty when the handshake fails.
std::string AnyVersionHandshake(uint16_t port)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    std::string version;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1) {
            version = SSL_get_version(ssl);
        }
        SSL_free(ssl);
    }
    ::close(fd);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return version;
}

// A server that speaks nothing newer than TLS 1.1 is refused for its protocol version: the same
// server set up alike but for TLS 1.2 answers, and the old one completes a handshake with a
// client that allows old versions. Both offer only a cipher without signatures, so a client that
// allowed TLS 1.1 would connect rather than fail on the old signature algorithms.
TEST_F(HttpsTest, ServerBelowTls12IsRefused)
{
    auto cert = ca_.Issue("localhost", true);
    ASSERT_TRUE(cert);
    const std::string cipher = "AES128-SHA:@SECLEVEL=0";
    OpensslServer old_tls(*cert, {"-no_tls1_2", "-no_tls1_3", "-cipher", cipher});
    OpensslServer tls12(*cert, {"-tls1_2", "-cipher", cipher});
    ASSERT_NE(old_tls.port(), 0) << "openssl s_server did not start";
    ASSERT_NE(tls12.port(), 0) << "openssl s_server did not start";
    auto client = std::make_shared<HttpClient>(thread_, ca_.ca_file());
    struct Case {
        const char* name;
        uint16_t port;
        bool answers;
    };
    const Case cases[] = {{"TLS 1.0 and 1.1 only", old_tls.port(), false}, {"TLS 1.2", tls12.port(), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answer& answer = NewAnswer();
        client->Submit("https://localhost:" + std::to_string(c.port) + "/", answer.Bind(Get()));
        ASSERT_TRUE(answer.Wait());
        EXPECT_EQ(answer.response(), c.answers) << answer.message();
        if (c.answers) {
            EXPECT_EQ(answer.status(), 200);
        }
    }
    EXPECT_EQ(AnyVersionHandshake(old_tls.port()), "TLSv1.1");
    client->Shutdown();
}

TEST_F(HttpsTest, RedirectFromHttpsToHttpIsRefused)
{
    TestHttpServer plain([](const RecordedRequest&) { return Reply::Respond(200, "downgraded"); });
    auto cert = ca_.Issue("localhost");
    ASSERT_TRUE(cert);
    const std::string target = plain.Url("/landing");
    TestHttpServer secure([&target](const RecordedRequest&) { return Reply::Respond(302, "", {{"Location", target}}); },
                          cert);
    auto client = std::make_shared<HttpClient>(thread_, ca_.ca_file());
    Answer& answer = NewAnswer();
    client->Submit(secure.Url("/", "localhost"), answer.Bind(Get()));
    ASSERT_TRUE(answer.Wait());
    EXPECT_FALSE(answer.response());
    EXPECT_EQ(answer.message(), "redirect from https to http refused");
    EXPECT_EQ(plain.connections(), 0u);
    client->Shutdown();
}

}  // namespace
}  // namespace orrin::net
