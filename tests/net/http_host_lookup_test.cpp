// The HTTP client by host name: names are looked up off the client's loop (here at a DNS server
// of the test's own on loopback), the connection goes to the address answered, and the name is
// what the Host header, the TLS server name and the certificate check use. A lookup that hangs
// holds up no other request.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libwebsockets.h>

#include "common/net/dns_session.h"
#include "common/net/http_client.h"
#include "common/uvw2/uvthread.h"
#include "dns_server.h"
#include "log_capture.h"
#include "test_http_server.h"
#include "udp_dns_resolver.h"

namespace orrin::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RecordedRequest;
using test::Reply;
using test::TestCa;
using test::TestHttpServer;

// The answers of one request: there must be exactly one.
struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    int answers = 0;
    int status = 0;
    std::string body;
    std::string error;  // empty for a response

    HttpRequest::Req Bind(HttpRequest::Req req)
    {
        req.response_callback = [this](int s, const std::string& b, const HttpRequest::Headers&) {
            std::lock_guard guard(mutex);
            ++answers;
            status = s;
            body = b;
            changed.notify_all();
        };
        req.error_callback = [this](int, const std::string& message) {
            std::lock_guard guard(mutex);
            ++answers;
            error = message;
            changed.notify_all();
        };
        return req;
    }
    bool Wait(std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [this] { return answers > 0; });
    }
};

HttpRequest::Req Fetch(uint32_t timeout)
{
    HttpRequest::Req req;
    req.method = "GET";
    req.timeout = timeout;
    return req;
}

class HttpHostLookupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        lws_set_log_level(LLL_ERR, nullptr);
        thread_ = std::make_shared<uvw2::UVThread>("tcpthread");
        thread_->Start();
        ASSERT_TRUE(ca_.ok()) << "openssl command line";
        client_ = std::make_shared<HttpClient>(thread_, ca_.ca_file());
        client_->SetDnsResolver(testsupport::UdpDnsResolver::Factory(dns_.port()));
    }

    void TearDown() override
    {
        client_->Shutdown();
        client_.reset();
        thread_->Stop();
        EXPECT_TRUE(DnsSession::JoinReapers(5s));
    }

    Outcome& NewOutcome()
    {
        outcomes_.push_back(std::make_unique<Outcome>());
        return *outcomes_.back();
    }

    testsupport::DnsServer dns_;
    TestCa ca_;
    std::shared_ptr<uvw2::UVThread> thread_;
    std::shared_ptr<HttpClient> client_;
    std::vector<std::unique_ptr<Outcome>> outcomes_;  // outlive the requests that answer them
};

TEST_F(HttpHostLookupTest, ANameIsReachedAtItsAnsweredAddressAndKeptForHostAndCertificate)
{
    dns_.Answer("api.test", "127.0.0.1");
    auto right = ca_.Issue("api.test");
    auto wrong = ca_.Issue("other.test");
    ASSERT_TRUE(right && wrong);
    TestHttpServer plain([](const RecordedRequest&) { return Reply::Respond(200, "plain"); });
    TestHttpServer named([](const RecordedRequest&) { return Reply::Respond(200, "secure"); }, right);
    TestHttpServer misnamed([](const RecordedRequest&) { return Reply::Respond(200, "secure"); }, wrong);
    struct Case {
        const char* name;
        TestHttpServer* server;
        const char* body;  // null: refused
    };
    const Case cases[] = {
        {"plain", &plain, "plain"},
        {"TLS, certificate for the name", &named, "secure"},
        {"TLS, certificate for another name", &misnamed, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome& outcome = NewOutcome();
        client_->Submit(c.server->Url("/by-name", "api.test"), outcome.Bind(Fetch(5000)));
        ASSERT_TRUE(outcome.Wait());
        EXPECT_EQ(outcome.answers, 1);
        if (c.body == nullptr) {
            EXPECT_FALSE(outcome.error.empty());
            EXPECT_TRUE(c.server->requests().empty());
            EXPECT_EQ(c.server->connections(), 1u);  // reached, then refused for its certificate
            continue;
        }
        ASSERT_EQ(outcome.error, "");
        EXPECT_EQ(outcome.body, c.body);
        ASSERT_EQ(c.server->requests().size(), 1u);
        EXPECT_EQ(c.server->requests()[0].Header("Host"), "api.test:" + std::to_string(c.server->port()));
    }
    EXPECT_EQ(dns_.Queries(), std::vector<std::string>(3, "api.test"));
}

TEST_F(HttpHostLookupTest, AHungLookupHoldsUpNoOtherRequestAndEndsAtTheRequestsTimeLimit)
{
    dns_.Hold("hang.test");
    TestHttpServer server([](const RecordedRequest&) { return Reply::Respond(200, "quick"); });
    {
        Outcome& warm = NewOutcome();  // the client's context reads the CA bundle: made first
        client_->Submit(server.Url("/warm"), warm.Bind(Fetch(5000)));
        ASSERT_TRUE(warm.Wait());
    }
    testsupport::LogCapture log;
    Outcome& hung = NewOutcome();
    const auto started = Clock::now();
    client_->Submit(server.Url("/hung", "hang.test"), hung.Bind(Fetch(3000)));
    int answered = 0;
    auto slowest = Clock::duration::zero();
    while (!hung.Wait(20ms)) {
        Outcome& quick = NewOutcome();
        const auto sent = Clock::now();
        client_->Submit(server.Url("/quick"), quick.Bind(Fetch(5000)));
        ASSERT_TRUE(quick.Wait(15s)) << "request " << answered;
        EXPECT_EQ(quick.body, "quick");
        slowest = std::max(slowest, Clock::now() - sent);
        ++answered;
        ASSERT_LT(Clock::now() - started, 30s);
    }
    const auto took = Clock::now() - started;
    // A lookup that held the loop would hold a request for the whole hang, and leave room for at
    // most one; answered beside it, several fit and none takes half of it.
    EXPECT_GE(answered, 3);
    EXPECT_LT(slowest, took / 2);
    EXPECT_EQ(hung.error, "http request timeout");
    EXPECT_GE(took, 2950ms);
    // Not later than the request's 3000 ms either: the limit the lookup was given, apart from
    // when a busy machine got round to ending it.
    const auto limits = log.Matching({"http host lookup limit:", "/hung"});
    ASSERT_EQ(limits.size(), 1u);
    const auto limit = std::stoll(limits[0].substr(limits[0].find("limit:") + 6));
    EXPECT_LE(limit, 3000) << limits[0];
    EXPECT_GT(limit, 2000) << limits[0];
    EXPECT_EQ(dns_.Queries(), std::vector<std::string>{"hang.test"});
    for (const auto& request : server.requests()) {
        EXPECT_NE(request.target, "/hung");
    }
}

TEST_F(HttpHostLookupTest, AFailedOrCancelledLookupAnswersOnceAndConnectsNowhere)
{
    dns_.Hold("hang.test");
    TestHttpServer server([](const RecordedRequest&) { return Reply::Respond(200, "x"); });
    Outcome& unknown = NewOutcome();
    client_->Submit(server.Url("/", "nowhere.test"), unknown.Bind(Fetch(5000)));  // "no such name"
    ASSERT_TRUE(unknown.Wait());
    // The answer ends it, not the request's limit: that would end it as a time-out.
    EXPECT_EQ(unknown.error, "getaddrinfo failed");

    Outcome& cancelled = NewOutcome();
    auto request = client_->Submit(server.Url("/", "hang.test"), cancelled.Bind(Fetch(5000)));
    for (int i = 0; i < 200 && dns_.Queries().size() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(dns_.Queries().size(), 2u);
    client_->Cancel(request);
    ASSERT_TRUE(cancelled.Wait(1s));
    EXPECT_EQ(cancelled.error, "user cancel");
    // The lookup's thread is gone soon after, and nothing more is answered.
    EXPECT_TRUE(DnsSession::JoinReapers(2s));
    EXPECT_EQ(unknown.answers, 1);
    EXPECT_EQ(cancelled.answers, 1);
    EXPECT_EQ(server.connections(), 0u);
}

}  // namespace
}  // namespace orrin::net
