// HTTP DNS against the backend simulator, which checks the signature with its own HMAC.
#include "source/utils/query_http_dns.h"

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/uvw2/source_location.h"
#include "log_capture.h"
#include "service_env.h"
#include "source/utils/service_config.h"

namespace orrin::core {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using svctest::Results;
using svctest::Flush;
using svctest::ServiceEnv;

// What the callback was given, the thread it ran on and when. The time is taken inside the
// callback, so the timeout test does not measure the waiting and flushing that follow.
struct Got {
    int32_t code;
    std::string message;
    std::vector<std::string> ips;
    bool on_http_thread;
    std::chrono::steady_clock::time_point at;
};

// Runs one lookup per call. Execute takes no loop here, unlike the device-address query, and the
// answer is expected on the http thread itself.
class HttpDnsQuery : public svctest::ServiceTest {
protected:
    Got Lookup(const std::string& host = "device-1.example.net", bool oversea = false)
    {
        auto results = std::make_shared<Results<Got>>();
        auto http = env_->http_thread;
        std::make_shared<QueryHttpDns>(oversea, host)->Execute(
            [results, http](int32_t code, std::string message, const std::vector<std::string>& ips) {
                results->Add(Got{code, std::move(message), ips, http->IsOwn(), std::chrono::steady_clock::now()});
            });
        EXPECT_TRUE(results->WaitFor(1));
        // Gives a second, wrong callback the chance to arrive before the answers are counted.
        Flush(http);
        const auto values = results->values();
        EXPECT_EQ(values.size(), 1u);
        // -999 is no code the tests expect, so a missing answer fails the caller's checks without
        // reading an empty list.
        return values.empty() ? Got{-999, "no answer", {}, false, {}} : values[0];
    }
};

TEST_F(HttpDnsQuery, SignedRequestAndAnswer)
{
    // The addresses are scripted in descending order so that sorting them would be noticed. The
    // server's "ok" is not passed on: the message of a successful lookup is empty.
    env_->sim().Script(QueryHttpDns::kPath,
                       json::array({{{"json", {{"code", 0}, {"message", "ok"}, {"data", {"10.0.0.2", "10.0.0.1"}}}}}}));
    // Wall clock, as the timestamp in the body is one; it gives the lower bound for the check at
    // the end, with 10 s allowed above it.
    const auto before = std::chrono::system_clock::now();
    const Got got = Lookup("device-1.example.net");
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.message, "");
    EXPECT_EQ(got.ips, (std::vector<std::string>{"10.0.0.2", "10.0.0.1"}));
    EXPECT_TRUE(got.on_http_thread);

    const auto requests = env_->sim().Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["target"], "/resolve");
    EXPECT_EQ(r["listener"], 0);
    EXPECT_EQ(r["sig_ok"], true);  // the simulator's own HMAC over the sign string agrees
    // Compact, members in order, the timestamp a wall-clock millisecond count as text.
    const std::string body = r["body"];
    // The match keeps iterators into body, so body has to be a named string that outlives it. The
    // key pattern is the Base64 form of a 32-byte HMAC-SHA256: ten groups of three bytes give 40
    // characters, the last two bytes give three more and one "=", 44 in all.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(body, m,
                                 std::regex(R"re(\{"key":"[A-Za-z0-9+/]{43}=","name":"device-1\.example\.net","timestamp":"(\d+)"\})re")))
        << body;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
    EXPECT_GE(std::stoll(m[1]), ms);
    EXPECT_LT(std::stoll(m[1]), ms + 10000);
}

TEST_F(HttpDnsQuery, RegionPicksTheHost)
{
    for (const bool oversea : {false, true}) {
        env_->sim().Clear();
        EXPECT_EQ(Lookup("h.example", oversea).code, 0);
        const auto requests = env_->sim().Requests();
        ASSERT_EQ(requests.size(), 1u);
        // Each region has its own listener in the simulator, 0 for the default and 1 for oversea;
        // the path is the same on both.
        EXPECT_EQ(requests[0]["listener"], oversea ? 1 : 0);
        EXPECT_EQ(requests[0]["target"], "/resolve");
    }
}

TEST_F(HttpDnsQuery, CodeTable)
{
    const std::string long_body(300, '<');
    struct Case {
        const char* name;
        json answer;
        int32_t code;
        std::string message;
        std::vector<std::string> ips;
    };
    const std::vector<Case> cases = {
        {"addresses", {{"json", {{"code", 0}, {"data", {"1.1.1.1"}}}}}, 0, "", {"1.1.1.1"}},
        {"IPv4 literals only", {{"json", {{"code", 0}, {"data", {"::1", "h", "2.2.2.2", "300.1.1.1", "3.3.3.3"}}}}}, 0,
         "", {"2.2.2.2", "3.3.3.3"}},
        {"empty list", {{"json", {{"code", 0}, {"data", json::array()}}}}, 1, "ips was empty", {}},
        {"data an object", {{"json", {{"code", 0}, {"data", {{"ip", "1.1.1.1"}}}}}}, 1, "ips was empty", {}},
        {"server code", {{"json", {{"code", 2}, {"message", "no such name"}}}}, 5, "server error, code:2,msg:no such name",
         {}},
        {"status 403", {{"status", 403}, {"body", "forbidden"}}, 7, "http code:403", {}},
        {"not JSON", {{"body", "nope"}}, 10, "json parse error,body:nope", {}},
        {"long body", {{"body", long_body}}, 10, "json parse error,body:" + std::string(128, '<') + "...(300 bytes)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env_->sim().Script(QueryHttpDns::kPath, json::array({c.answer}));
        const Got got = Lookup();
        EXPECT_EQ(got.code, c.code);
        EXPECT_EQ(got.message, c.message);
        EXPECT_EQ(got.ips, c.ips);
        EXPECT_TRUE(got.on_http_thread);
    }
}

// The service refuses a signature made with another key: the simulator's check is real.
TEST_F(HttpDnsQuery, WrongSigningKeyIsRefused)
{
    auto config = env_->Config();
    // The changed key goes to the client through Apply, while the simulator goes on checking with
    // the former one, as sig_ok being false shows below.
    config.sign_key = svctest::ServiceEnv::OtherSignKey(config.sign_key);
    env_->Apply(config);
    const Got got = Lookup();
    // The refusal arrives as a server code inside the JSON, so it takes the same way as any other:
    // 5, with 40301 in the text.
    EXPECT_EQ(got.code, 5);
    EXPECT_EQ(got.message, "server error, code:40301,msg:signature mismatch");
    const auto requests = env_->sim().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["sig_ok"], false);
}

TEST_F(HttpDnsQuery, NoAnswerWithin2000Ms)
{
    testsupport::LogCapture log;
    // A delay of 3000 ms is well past the 2000 ms limit, so the client's timer has to end the
    // request.
    env_->sim().Script(QueryHttpDns::kPath, json::array({{{"delay_ms", 3000}}}));
    const auto start = std::chrono::steady_clock::now();
    const Got got = Lookup();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(got.at - start).count();
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.message, "http client error,code:-1,reason:http request timeout");
    // The lower bound leaves 50 ms of tolerance, and no upper bound is put on the elapsed time.
    EXPECT_GE(elapsed, 1950);
    // Not later than 2000 ms either: the limit the request's connection was armed with, apart from
    // when a busy machine got round to firing it.
    const auto armed = log.Matching({"http timer armed, left:", "/resolve"});
    // With no matching log line the loop below would check nothing and pass.
    ASSERT_FALSE(armed.empty());
    for (const auto& line : armed) {
        // Skips the five characters of "left:"; stoll then reads the number and stops at the first
        // character that is not part of it.
        const auto left = std::stoll(line.substr(line.find("left:") + 5));
        EXPECT_LE(left, 2000) << line;
    }
}

}  // namespace
}  // namespace orrin::core
