// What the service queries do without configuration, against a server they must not trust, and
// that no key reaches the log or the wire on any of their paths.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/uvw2/source_location.h"
#include "crypto_fixtures.h"
#include "log_capture.h"
#include "service_env.h"
#include "source/utils/base64.h"
#include "source/utils/public_ip_prober.h"
#include "source/utils/query_device_address_request.h"
#include "source/utils/query_http_dns.h"

namespace orrin::core {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using svctest::Results;
using svctest::Flush;
using svctest::ServiceEnv;

// What RunAll saw. The codes start at 0, which is also success, so a missing answer shows in
// address_calls, in the failed wait, or in ip still being "unset" rather than empty.
struct Outcome {
    int32_t address_code = 0;
    std::string address_message;
    size_t address_calls = 0;
    bool address_on_loop = false;
    int32_t dns_code = 0;
    std::string dns_message;
    std::string ip = "unset";
};

// Runs the three services against the shared simulator. The prober is reset before and after each
// test, so that nothing it holds from one test reaches the next.
class ServiceSafety : public svctest::ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        GetPublicIpProber()->Reset();
    }
    void TearDown() override { GetPublicIpProber()->Reset(); }

    // One call of each service; each waits for its answer.
    static Outcome RunAll(bool oversea = false)
    {
        Outcome out;
        auto loop = env_->loop_a;
        // The callbacks hold the result boxes by shared pointer, so an answer that comes after a
        // wait has timed out still finds live memory.
        auto address = std::make_shared<Results<std::tuple<int32_t, std::string, bool>>>();
        std::make_shared<QueryDeviceAddressRequest>(oversea, "app-1", "dev-1", "uid-1", "token-1")
            ->Execute(
                [address, loop](int32_t code, const std::string& message, const std::string&, uint16_t) {
                    // The thread can be checked only here, inside the callback; RunAll passes it
                    // on as address_on_loop.
                    address->Add({code, message, loop->IsOwn()});
                },
                loop);
        EXPECT_TRUE(address->WaitFor(1));
        auto dns = std::make_shared<Results<std::pair<int32_t, std::string>>>();
        std::make_shared<QueryHttpDns>(oversea, "device-1.example.net")
            ->Execute([dns](int32_t code, std::string message, const std::vector<std::string>&) {
                dns->Add({code, std::move(message)});
            });
        EXPECT_TRUE(dns->WaitFor(1));
        auto ip = std::make_shared<Results<std::string>>();
        GetPublicIpProber()->Probe(loop, [ip](const std::string& value) { ip->Add(value); });
        EXPECT_TRUE(ip->WaitFor(1));
        // The HTTP thread is emptied first, since what it runs may still post to the loop. With
        // both emptied, a second answer to the address query would be in the list and
        // address_calls would be 2.
        Flush(env_->http_thread);
        Flush(loop);

        const auto a = address->values();
        out.address_calls = a.size();
        if (!a.empty()) {
            std::tie(out.address_code, out.address_message, out.address_on_loop) = a[0];
        }
        if (!dns->values().empty()) {
            std::tie(out.dns_code, out.dns_message) = dns->values()[0];
        }
        if (!ip->values().empty()) {
            out.ip = ip->values()[0];
        }
        return out;
    }
};

// Each row leaves one setting out; the services that need it answer at once and send nothing.
TEST_F(ServiceSafety, UnconfiguredServicesSendNothing)
{
    struct Case {
        const char* name;
        void (*unset)(ServiceConfig&);
        bool oversea;
        std::string address_setting;  // empty: the address query is configured
        std::string dns_setting;
        bool ip_unset;
    };
    // The address query needs its host and the answer key, the DNS query its host and the signing
    // key, the IP probe ip_region. So the row without the answer key still expects the DNS query
    // to succeed. The overseas rows must query as overseas, or the missing host would not be used.
    const std::vector<Case> cases = {
        {"domestic device access", [](ServiceConfig& c) { c.device_access.domestic.clear(); }, false,
         setting::kDeviceAccessDomestic, "", false},
        {"overseas device access", [](ServiceConfig& c) { c.device_access.oversea.clear(); }, true,
         setting::kDeviceAccessOversea, "", false},
        {"answer key", [](ServiceConfig& c) { c.answer_key.clear(); }, false, setting::kAnswerKey, "", false},
        {"domestic http dns", [](ServiceConfig& c) { c.http_dns.domestic.clear(); }, false, "",
         setting::kHttpDnsDomestic, false},
        {"overseas http dns", [](ServiceConfig& c) { c.http_dns.oversea.clear(); }, true, "", setting::kHttpDnsOversea,
         false},
        {"sign key", [](ServiceConfig& c) { c.sign_key.clear(); }, false, "", setting::kSignKey, false},
        {"ip region", [](ServiceConfig& c) { c.ip_region.clear(); }, false, "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env_->sim().Clear();
        GetPublicIpProber()->Reset();
        auto config = env_->Config();
        c.unset(config);
        env_->Apply(config);
        const Outcome out = RunAll(c.oversea);
        EXPECT_EQ(out.address_calls, 1u);
        EXPECT_TRUE(out.address_on_loop);
        // One request per service when all are configured. The answer key row takes off the
        // address query, so 3 - 1 = 2 requests reach the simulator, which shows that the
        // unconfigured service sent nothing.
        size_t expected_requests = 3;
        if (!c.address_setting.empty()) {
            EXPECT_EQ(out.address_code, 10009);
            EXPECT_EQ(out.address_message, "service not configured: " + c.address_setting);
            --expected_requests;
        } else {
            EXPECT_EQ(out.address_code, 0);
        }
        if (!c.dns_setting.empty()) {
            EXPECT_EQ(out.dns_code, 1);
            EXPECT_EQ(out.dns_message, "service not configured: " + c.dns_setting);
            --expected_requests;
        } else {
            EXPECT_EQ(out.dns_code, 0);
        }
        if (c.ip_unset) {
            EXPECT_EQ(out.ip, "");
            --expected_requests;
        }
        EXPECT_EQ(env_->sim().Requests().size(), expected_requests);
    }
    // Nothing configured at all: the defaults.
    env_->sim().Clear();
    GetPublicIpProber()->Reset();
    env_->Apply(ServiceConfig{});
    const Outcome out = RunAll();
    EXPECT_EQ(out.address_code, 10009);
    EXPECT_EQ(out.dns_code, 1);
    EXPECT_EQ(out.ip, "");
    EXPECT_TRUE(env_->sim().Requests().empty());
}

// The simulator's certificate chains to a CA of its own, not to the configured one.
TEST_F(ServiceSafety, UntrustedServerGetsNothing)
{
    orrin::net::test::TestCa other;
    ASSERT_TRUE(other.ok());
    auto config = env_->Config();
    config.ca_file = other.ca_file();
    env_->Apply(config);
    // The simulator is shared by the suite, so only the growth of its count belongs to this test.
    const int failures_before = env_->sim().HandshakeFailures();
    const Outcome out = RunAll();
    // The address query gives -1 here but 10009 when unconfigured. The DNS query gives 1 in both
    // cases, so its message has to tell them apart.
    EXPECT_EQ(out.address_code, -1);
    EXPECT_FALSE(out.address_message.empty());
    EXPECT_EQ(out.dns_code, 1);
    EXPECT_THAT(out.dns_message, ::testing::StartsWith("http client error,code:-1,reason:"));
    EXPECT_EQ(out.ip, "");
    EXPECT_TRUE(env_->sim().Requests().empty());
    // The simulator counts a refused handshake on the connection's own thread, which may still
    // be on its way there when the client has already given up and answered.
    int failures = 0;
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    // Polls every 10 ms, for at most 5 s, until there is one refused handshake for each of the
    // three services. The check below asks for at least 3, so further attempts do no harm.
    while ((failures = env_->sim().HandshakeFailures() - failures_before) < 3 &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(failures, 3);
}

// Every path above, at trace level: neither key appears in the log in any spelling, and the
// signing key never travels (the answer key is the service's, it never travels either).
TEST_F(ServiceSafety, KeysAreNeverLoggedOrSent)
{
    testsupport::LogCapture capture;
    const std::string long_text(300, 'x');
    // The queued answers lead the runs into different branches: long text, error statuses, a
    // payload that is not JSON, a refusal code. The six answers for the address query match the
    // six configured runs below.
    env_->sim().Script(QueryDeviceAddressRequest::kPath,
                       json::array({json::object(),
                                    {{"body", long_text}},
                                    {{"status", 500}},
                                    {{"payload", "not json"}},
                                    {{"plain_hex", std::string(30, 'a') + "00"}},
                                    {{"code", 5}, {"msg", "refused"}}}));
    env_->sim().Script(QueryHttpDns::kPath,
                       json::array({json::object(), {{"body", long_text}}, {{"status", 403}},
                                    {{"json", {{"code", 9}, {"message", "m"}}}}}));
    env_->sim().Script(PublicIpProber::kPath, json::array({json::object(), {{"status", 500}}}));
    for (int i = 0; i < 4; ++i) {
        // Runs 0 and 2 are domestic, 1 and 3 overseas.
        RunAll(i % 2 == 1);
        GetPublicIpProber()->Reset();
    }
    RunAll();
    auto config = env_->Config();
    // The client now signs with a key the simulator was not given, which adds the path of a wrong
    // signature. The search below is still for the original key.
    config.sign_key = ServiceEnv::OtherSignKey(config.sign_key);
    env_->Apply(config);
    RunAll();
    env_->Apply(ServiceConfig{});
    RunAll();

    const std::string& sign_key = env_->sign_key();
    const std::string& raw = env_->answer_key_raw();
    // The signing key is searched for as text, in two hex forms and in Base64; the answer key as
    // its Base64 text, its raw bytes and two hex forms. The raw bytes may hold a zero, which
    // std::string::find handles because the length is kept.
    const std::vector<std::string> secrets = {
        sign_key, svctest::Hex(sign_key), svctest::Hex(sign_key, true), Base64Encode(sign_key),
        env_->answer_key(), raw, svctest::Hex(raw), svctest::Hex(raw, true),
    };
    const auto lines = capture.Lines();
    // This minimum, like the one for the requests, keeps the loop below from passing just because
    // there was little to search.
    EXPECT_GT(lines.size(), 20u);
    EXPECT_FALSE(capture.Matching({"response code:200, body:"}).empty());  // trace and debug were on
    for (const auto& line : lines) {
        for (const auto& secret : secrets) {
            ASSERT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
    const auto requests = env_->sim().Requests();
    // Six configured runs with one address and one DNS request each make 12; the IP probes bring
    // the rest.
    EXPECT_GE(requests.size(), 15u);
    for (const auto& r : requests) {
        const std::string wire = r.dump();  // target, headers and body as received
        for (const auto& secret : secrets) {
            ASSERT_EQ(wire.find(secret), std::string::npos) << wire;
        }
    }
}

}  // namespace
}  // namespace orrin::core
