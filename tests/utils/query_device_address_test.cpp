// The device-address query against the backend simulator, which encrypts its answers itself.
#include "source/utils/query_device_address_request.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/net/http_client.h"
#include "common/uvw2/source_location.h"
#include "crypto_fixtures.h"
#include "log_capture.h"
#include "service_env.h"
#include "source/utils/base64.h"
#include "source/utils/service_config.h"

namespace orrin::core {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using svctest::Results;
using svctest::Flush;
using svctest::ServiceEnv;

// What the callback was given, plus whether it ran on the loop passed to Execute.
struct Got {
    int32_t code;
    std::string message;
    std::string ip;
    uint16_t port;
    bool on_loop;
};

class DeviceAddressQuery : public svctest::ServiceTest {
protected:
    // Runs one query with its callback on loop_a and checks that it answers exactly once there.
    Got Query(bool oversea = false, const std::string& device_id = "dev-1", const std::string& app_key = "app-1")
    {
        // The test keeps no handle to the request after Execute, so the collector and the loop are
        // shared with the callback instead of being borrowed from this frame.
        auto results = std::make_shared<Results<Got>>();
        auto loop = env_->loop_a;
        std::make_shared<QueryDeviceAddressRequest>(oversea, app_key, device_id, "uid-1", "token-1")
            ->Execute(
                [results, loop](int32_t code, const std::string& message, const std::string& ip, uint16_t port) {
                    results->Add(Got{code, message, ip, port, loop->IsOwn()});
                },
                loop);
        EXPECT_TRUE(results->WaitFor(1));
        // WaitFor returns at the first answer. Flushing the http thread and then the loop lets a
        // second, wrong callback arrive before the count is compared with 1.
        Flush(env_->http_thread);
        Flush(loop);
        const auto values = results->values();
        EXPECT_EQ(values.size(), 1u);
        if (values.empty()) {
            // EXPECT does not end the function, so an empty list needs its own way out. -999
            // matches no expected code, and the caller's comparisons fail instead of reading a
            // missing element.
            return Got{-999, "no answer", "", 0, false};
        }
        EXPECT_TRUE(values[0].on_loop) << "callback ran off the caller's loop";
        return values[0];
    }
};

// Every row of the query's code table, with the service's answer scripted on the simulator.
TEST_F(DeviceAddressQuery, CodeTable)
{
    // A row gives only the parts of the simulator's answer that matter to it. A msg of null is
    // expected as "server error!" even with code 0, while rows that leave msg out with a usable
    // payload expect "success".
    struct Case {
        const char* name;
        json answer;
        int32_t code;
        std::string message;
        std::string ip;
        uint16_t port;
    };
    // The one message for whatever goes wrong after the envelope was read: the cipher, the
    // padding, the payload's JSON, the address or the port.
    const std::string data_json = "data_json error!";
    // Valid Base64, but 20 bytes are not a multiple of the 16-byte AES block, so decryption has to
    // refuse it.
    const std::string partial = Base64Encode(svctest::RandomBytes(20));
    // The plain_hex rows set the block before encryption: 30 hex digits and "00" are 16 bytes
    // ending in 0, "11" makes the last byte 17, and 26 digits and "010303" end in a byte that
    // claims three padding bytes of which the first is 1. In the last row 65536 + 7000 = 72536
    // would become 7000 if cut to 16 bits, so accepting it would look like a good port.
    const std::vector<Case> cases = {
        {"success", {{"msg", "hello"}, {"payload", {{"PublicIp", "1.2.3.4"}, {"AccessPort", 7000}}}}, 0, "hello",
         "1.2.3.4", 7000},
        {"success without msg", {{"msg", nullptr}, {"payload", {{"publicIp", "1.2.3.4"}, {"accessPort", 1}}}}, 0,
         "server error!", "1.2.3.4", 1},
        {"lower-case ip wins", {{"payload", {{"publicIp", "5.6.7.8"}, {"PublicIp", "1.2.3.4"}, {"accessPort", 7001}}}},
         0, "success", "5.6.7.8", 7001},
        {"empty lower-case ip", {{"payload", {{"publicIp", ""}, {"PublicIp", "1.2.3.4"}, {"accessPort", 7001}}}}, 0,
         "success", "1.2.3.4", 7001},
        {"accessPort 0", {{"payload", {{"publicIp", "1.2.3.4"}, {"accessPort", 0}, {"AccessPort", 9000}}}}, 0,
         "success", "1.2.3.4", 9000},
        {"lower-case port wins", {{"payload", {{"publicIp", "1.2.3.4"}, {"accessPort", 7002}, {"AccessPort", 9000}}}},
         0, "success", "1.2.3.4", 7002},
        {"server refuses", {{"code", 4012}, {"msg", "device offline"}}, 4012, "device offline", "", 0},
        {"server refuses without msg", {{"code", 3}, {"msg", nullptr}}, 3, "server error!", "", 0},
        {"status 502", {{"status", 502}}, -1, "network error!", "", 0},
        {"not JSON", {{"body", "<html>busy</html>"}}, -1, "json error!", "", 0},
        {"no data", {{"data", nullptr}}, -1, "data was empty!", "", 0},
        {"empty data", {{"data", ""}}, -1, "data was empty!", "", 0},
        {"partial blocks", {{"data", partial}}, -1, data_json, "", 0},
        {"padding byte 0", {{"plain_hex", std::string(30, 'a') + "00"}}, -1, data_json, "", 0},
        {"padding byte 17", {{"plain_hex", std::string(30, 'a') + "11"}}, -1, data_json, "", 0},
        {"padding bytes differ", {{"plain_hex", std::string(26, 'a') + "010303"}}, -1, data_json, "", 0},
        {"payload not JSON", {{"payload", "publicIp=1.2.3.4"}}, -1, data_json, "", 0},
        {"empty ip", {{"payload", {{"publicIp", ""}, {"accessPort", 7000}}}}, -1, data_json, "", 0},
        {"no port", {{"payload", {{"publicIp", "1.2.3.4"}, {"accessPort", 0}}}}, -1, data_json, "", 0},
        {"port beyond 16 bits", {{"payload", {{"publicIp", "1.2.3.4"}, {"accessPort", 65536 + 7000}}}}, -1, data_json,
         "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env_->sim().Script(QueryDeviceAddressRequest::kPath, json::array({c.answer}));
        const Got got = Query();
        EXPECT_EQ(got.code, c.code);
        EXPECT_EQ(got.message, c.message);
        EXPECT_EQ(got.ip, c.ip);
        EXPECT_EQ(got.port, c.port);
    }
    // One request per row, so no failure in the table leads to a second attempt.
    EXPECT_EQ(env_->sim().Requests().size(), cases.size());
}

TEST_F(DeviceAddressQuery, RegionPicksTheHostAndTheFormCarriesDeviceAndApp)
{
    for (const bool oversea : {false, true}) {
        SCOPED_TRACE(oversea);
        // Requests of the pass before are dropped, so that requests[0] belongs to this region.
        env_->sim().Clear();
        // The blank, "&", "=" and "/" have to be escaped in the form body. Sent as they are,
        // "&x=1" would end deviceId early and add a field named x.
        const Got got = Query(oversea, "dev 7&x=1", "app/key");
        EXPECT_EQ(got.code, 0);
        EXPECT_EQ(got.ip, "203.0.113.7");  // the simulator's default answer
        EXPECT_EQ(got.port, 7000);
        const auto requests = env_->sim().Requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& r = requests[0];
        EXPECT_EQ(r["listener"], oversea ? 1 : 0);
        EXPECT_EQ(r["method"], "POST");
        EXPECT_EQ(r["target"], "/sdk/v1/auth/access");
        // A json object compares without regard to member order, so the order on the wire is
        // checked separately through form_order.
        EXPECT_EQ(r["form"], (json{{"deviceId", "dev 7&x=1"}, {"ucid", "app/key"}}));
        EXPECT_EQ(r["form_order"], (json{"deviceId", "ucid"}));
        EXPECT_EQ(r["headers"]["content-type"], "application/x-www-form-urlencoded");
    }
}

// A caller whose loop is gone gets nothing, and nothing runs on a dead loop.
TEST_F(DeviceAddressQuery, AnswerForAGoneContextIsDropped)
{
    testsupport::LogCapture capture;
    env_->sim().Script(QueryDeviceAddressRequest::kPath, json::array({{{"delay_ms", 300}}}));
    // A loop of the test's own, because it is stopped while the request is still open and the
    // fixture's loops must go on running.
    auto loop = std::make_shared<uvw2::UVThread>("shortlived");
    loop->Start();
    // Shared with the callback, so that even a call after the test has moved on would write to
    // live memory.
    auto called = std::make_shared<std::atomic<int>>(0);
    std::make_shared<QueryDeviceAddressRequest>(false, "app-1", "dev-1", "u", "t")
        ->Execute([called](int32_t, const std::string&, const std::string&, uint16_t) { called->fetch_add(1); }, loop);
    ASSERT_EQ(env_->sim().WaitForRequests(1, 5s).size(), 1u);
    // Stopped only after the simulator has the request, so the loop disappears between question
    // and answer and not before the question is sent.
    loop->Stop();
    loop.reset();
    // The answer comes 300 ms after the request; a slowed-down machine may take longer to take
    // it in, so its handling is waited for (the request leaves the client's active set once
    // handled) rather than assumed done after a fixed time.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    // Starting at 1 makes the loop ask at least once. The count is read in a task on the http
    // thread, and a wait that runs out after 10 s shows as a count other than 0 below.
    size_t active = 1;
    while (active != 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(20ms);
        env_->http_thread->AddTask(UV_FROM_HERE, [&active] { active = net::GetHttpClient()->ActiveCount(); }, true);
    }
    EXPECT_EQ(active, 0u);
    EXPECT_EQ(called->load(), 0);
    // called being 0 would also hold if no answer had ever been handled; the single log line shows
    // that the query did come to its end.
    EXPECT_EQ(capture.Matching({"query device error"}).size(), 1u);
}

}  // namespace
}  // namespace orrin::core
