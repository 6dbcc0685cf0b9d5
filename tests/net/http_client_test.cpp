#include "common/net/http_client.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libwebsockets.h>

#include "common/uvw2/source_location.h"
#include "common/uvw2/uvthread.h"
#include "test_http_server.h"

namespace orrin::net {
namespace {

using namespace std::chrono_literals;
using test::RecordedRequest;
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

HttpRequest::Req Get(uint32_t timeout = 5000)
{
    HttpRequest::Req req;
    req.method = "GET";
    req.timeout = timeout;
    return req;
}

Reply Hold() { return Reply{"", true, {}}; }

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
        EXPECT_EQ(seen.Header("Host"), "127.0.0.1");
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
    TestHttpServer early([](const RecordedRequest&) {
        return Reply{Reply::Head(200, {{"Content-Length", "100"}}) + "only part", false, {}};
    });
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
        EXPECT_FALSE(answer.response());
        EXPECT_EQ(answer.code(), -1);
        if (c.message.empty()) {
            EXPECT_FALSE(answer.message().empty());
        } else {
            EXPECT_EQ(answer.message(), c.message);
        }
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
}

TEST_F(HttpClientTest, AnswerWithinTheLimitIsNotCutShort)
{
    TestHttpServer slow([](const RecordedRequest&) { return Reply{"", true, Reply::Respond(200, "late").first}; });
    Answer& answer = NewAnswer();
    client_->Submit(slow.Url("/"), answer.Bind(Get(3000)));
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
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
    }
}

// Each drain task starts at most 16 requests; the worker runs other tasks in between.
TEST_F(HttpClientTest, DrainStartsAtMostSixteenPerTask)
{
    TestHttpServer server([](const RecordedRequest&) { return Hold(); });
    std::vector<size_t> active_seen;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::vector<Answer*> answers;
    for (int i = 0; i < 100; ++i) {
        answers.push_back(&NewAnswer());
    }
    // Observers post themselves again and again, so each one runs right after the next drain.
    std::function<void()> observe = [&] {
        active_seen.push_back(client_->ActiveCount());
        if (active_seen.size() < 6) {
            thread_->AddTask(UV_FROM_HERE, observe, false);
        } else {
            std::lock_guard<std::mutex> guard(mutex);
            finished = true;
            done.notify_all();
        }
    };
    OnWorker([&] {
        for (auto& answer : answers) {
            client_->Submit(server.Url("/"), answer->Bind(Get(20000)));
        }
        thread_->AddTask(UV_FROM_HERE, observe, false);
    });
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, kWait, [&] { return finished; }));
    EXPECT_EQ(active_seen, (std::vector<size_t>{0, 16, 32, 48, 64, 64}));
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
    };
    const std::vector<Case> cases = {
        {"certificate for another host", &misnamed, ca_.ca_file()},
        {"CA not trusted (system bundle)", &untrusted, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = std::make_shared<HttpClient>(thread_, c.ca_file);
        Answer& answer = NewAnswer();
        client->Submit(c.server->Url("/secret?token=1", "localhost"), answer.Bind(Get()));
        ASSERT_TRUE(answer.Wait());
        EXPECT_FALSE(answer.response());
        EXPECT_EQ(answer.code(), -1);
        EXPECT_TRUE(c.server->requests().empty());
        EXPECT_EQ(c.server->connections(), 1u);
        client->Shutdown();
    }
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
