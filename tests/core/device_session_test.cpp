// The device session against the device simulator: login with its snapshot, the events of the
// business link's states, the first-connect reports, the token refresh and close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_fixture.h"
#include "log_capture.h"

namespace orrin::core::devtest {
namespace {

using ::testing::AnyOf;
using ::testing::Each;
using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;

// The reports (sub_type 9999) the simulator received, as their texts, waiting for `count`.
std::vector<std::string> Reports(devsim::DeviceSimProcess& sim, size_t count)
{
    std::vector<std::string> texts;
    while (texts.size() < count) {
        auto e = sim.WaitEvent("request", 10s, [](const devsim::SimLine& l) { return l.Text("sub_type") == "9999"; });
        if (!e) {
            break;
        }
        EXPECT_EQ(e->Text("type"), "0");
        texts.push_back(Unhex(e->Text("message")));
    }
    return texts;
}

TEST(DeviceLogToken, ShortTokensAreHiddenEntirelyLongOnesKeepFourAtEachEnd)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"abcdefgh", "********"},
        {"abcdefghijkl", "************"},        // 12: the four at each end would leave four hidden
        {"abcdefghijklmno", "***************"},  // 15
        {"abcdefghijklmnop", "abcd********mnop"},
        {"tok0123456789abcdefXYZ", "tok0**************fXYZ"},
    };
    for (const auto& [token, shown] : cases) {
        EXPECT_EQ(log_token(token), shown) << token;
    }
}

TEST_F(DeviceTest, OpenLogsInWithTheSnapshotAndReportsVersionAndPublicIp)
{
    testsupport::LogCapture log;
    sim_->Command("version 3.1.900.40000");
    const uint64_t before = uvw2::Time::Now(true);
    auto device = Make();
    device->Init();
    auto login = sim_->WaitEvent("request", 10s, [](const devsim::SimLine& l) { return l.Text("sub_type") == "1"; });
    const uint64_t after = uvw2::Time::Now(true);
    ASSERT_TRUE(login);
    EXPECT_EQ(Unhex(login->Text("app_key")), "app-key-1");
    EXPECT_EQ(Unhex(login->Text("user_id")), "user-42");
    EXPECT_EQ(Unhex(login->Text("token")), kToken);
    EXPECT_EQ(login->Text("device"), "8");
    EXPECT_EQ(login->Text("link"), "bs");
    const std::string endpoint = Unhex(login->Text("endpoint_id"));
    EXPECT_EQ(endpoint.size(), 36u) << endpoint;
    EXPECT_THAT(login->Number("timestamp"), ::testing::AllOf(::testing::Ge(before), ::testing::Le(after)));
    EXPECT_EQ(login->Text("protocol_version"), "1.0.0.18");

    ASSERT_TRUE(calls_.WaitFor("ready"));
    EXPECT_THAT(Reports(*sim_, 2), ElementsAre(std::string("client sdk version:") + SdkVersionText(),
                                               "client public ip:198.51.100.20"));
    EXPECT_STREQ(SdkVersionText(), "2.2.418-HEAD");
    Marker();
    EXPECT_THAT(Lines(), ElementsAre("ready"));

    device->Close(true);
    EXPECT_EQ(log.Matching({"|dev-7| BraskVer: ", "3.1.900.40000"}).size(), 1u);
    EXPECT_EQ(log.Matching({"device init,dev-7,127.0.0.1," + std::to_string(sim_->Port()) + ",user-42," +
                            log_token(kToken)})
                  .size(),
              1u);
    EXPECT_EQ(log.Matching({"|dev-7| device close."}).size(), 1u);
    for (const auto& line : log.Lines()) {
        EXPECT_EQ(line.find("0123456789abcdef"), std::string::npos) << line;
        EXPECT_EQ(line.find(endpoint), std::string::npos) << "a login payload in: " << line;
    }
}

class DeviceLinkEvents : public DeviceTest, public ::testing::WithParamInterface<int32_t> {};

// The first connection raises only ready; a link killed by the device raises 9001, 9002 and ready,
// and the reports go out again.
TEST_P(DeviceLinkEvents, FirstConnectIsQuietAndAKilledLinkComesBackWithEventsAndReports)
{
    const int32_t transport = GetParam();
    auto device = Open(transport);
    EXPECT_EQ(Reports(*sim_, 2).size(), 2u);
    Marker();
    EXPECT_THAT(Lines(), ElementsAre("ready"));

    KillLink(transport);
    ASSERT_TRUE(calls_.WaitFor("ready", 2, 15s));
    EXPECT_THAT(Lines(), ElementsAre("ready", "exception 9001 ''", "exception 9002 ''", "ready"));
    EXPECT_THAT(Reports(*sim_, 2), ElementsAre(std::string("client sdk version:") + SdkVersionText(),
                                               "client public ip:198.51.100.20"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, DeviceLinkEvents, ::testing::Values(2, 1),
                         [](const auto& info) { return info.param == 1 ? "WebSocket" : "Kcp"; });

TEST_F(DeviceTest, ALoginRefusedForAuthenticationEndsTheLinkAndTakesTheServersVersion)
{
    testsupport::LogCapture log;
    sim_->Command("version 2.5.7.9");
    sim_->Command("login refuse 3");
    auto device = Make();
    device->Init();
    ASSERT_TRUE(calls_.WaitFor("exception 3"));
    // Retries would follow at once (the first back-off is 0 ms): give them time to show.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(Logins(), 1u);
    EXPECT_THAT(Lines(), ElementsAre("exception 3 ''"));
    device->Close(true);
    EXPECT_EQ(log.Matching({"|dev-7| BraskVer: ", "2.5.7.9"}).size(), 1u);
    EXPECT_EQ(log.Matching({"|dev-7| auth error, code:3,msg:refused"}).size(), 1u);
}

TEST_F(DeviceTest, AGarbledLoginAnswerIsAParseErrorAndTheLinkRetries)
{
    testsupport::LogCapture log;
    sim_->Command("login garble");
    auto device = Make();
    device->Init();
    ASSERT_TRUE(sim_->WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "1"; }));
    ASSERT_TRUE(sim_->WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "1"; }));
    sim_->Command("login ok");
    ASSERT_TRUE(calls_.WaitFor("ready"));
    device->Close(true);
    EXPECT_GE(log.Matching({"|dev-7| auth error, code:10,msg:Parse LoginRes error"}).size(), 1u);
    EXPECT_EQ(log.Matching({"BraskVer: "}).size(), 1u) << "a garbled answer carries no version";
}

// An unanswered login fails after its 3000 ms and the link tries again.
TEST_F(DeviceTest, ASilentLoginTimesOutAfterThreeSecondsAndIsRetried)
{
    testsupport::LogCapture log;
    sim_->Command("login silent");
    auto device = Make();
    device->Init();
    auto is_login = [](const devsim::SimLine& l) { return l.Text("sub_type") == "1"; };
    ASSERT_TRUE(sim_->WaitEvent("request", 5s, is_login));
    sim_->Command("login ok");  // answers the retry
    ASSERT_TRUE(sim_->WaitEvent("request", 8s, is_login));
    ASSERT_TRUE(calls_.WaitFor("ready", 1, 10s));
    EXPECT_THAT(Lines(), ElementsAre("ready"));
    device->Close(true);
    // Judged on what the link decided, in its own log, not on when the test saw the simulator's
    // lines: each login armed for 3000 ms, and the retry left only once the first was given up on.
    // A retry at half the time, or one that did not wait for the time-out, fails.
    EXPECT_THAT(ArmedTimeoutsMs(log, "LOGIN_TYPE_LOGIN"), ElementsAre(3000, 3000));
    std::vector<std::string> order;
    for (const auto& line : log.Lines()) {
        if (line.find("sub_type:LOGIN_TYPE_LOGIN,timeout:") != std::string::npos) {
            order.emplace_back("sent");
        } else if (line.find("sub_type:LOGIN_TYPE_LOGIN timeout (") != std::string::npos) {
            order.emplace_back("given up");
        }
    }
    EXPECT_THAT(order, ElementsAre("sent", "given up", "sent"));
}

TEST_F(DeviceTest, UpdateTokenSendsTheNewTokenNowAndOnTheNextLogin)
{
    testsupport::LogCapture log;
    auto device = Open();
    auto is_login = [](const devsim::SimLine& l) { return l.Text("sub_type") == "1"; };
    ASSERT_TRUE(sim_->WaitEvent("request", 5s, is_login));
    const std::string fresh = "fresh-token-0123456789";
    EXPECT_EQ(device->UpdateToken(fresh.c_str()), 0);
    auto refresh = sim_->WaitEvent("request", 5s, is_login);
    ASSERT_TRUE(refresh);
    EXPECT_EQ(Unhex(refresh->Text("token")), fresh);

    KillLink(kKcp);
    auto again = sim_->WaitEvent("request", 15s, is_login);
    ASSERT_TRUE(again);
    EXPECT_EQ(Unhex(again->Text("token")), fresh);
    ASSERT_TRUE(calls_.WaitFor("ready", 2, 10s));

    // A null token changes nothing.
    EXPECT_EQ(device->UpdateToken(nullptr), 2);
    EXPECT_EQ(device->BuildLoginSnapshot(false).token(), fresh);
    device->Close(true);
    EXPECT_EQ(log.Matching({" update token, token:" + log_token(fresh)}).size(), 1u);
    for (const auto& line : log.Lines()) {
        EXPECT_EQ(line.find("0123456789"), std::string::npos) << line;
    }
}

TEST_F(DeviceTest, ARefreshRefusedForAuthenticationClosesTheBusinessLink)
{
    testsupport::LogCapture log;
    auto device = Open();
    EXPECT_EQ(Reports(*sim_, 2).size(), 2u);
    Logins();
    sim_->Command("login refuse 3");
    EXPECT_EQ(device->UpdateToken("refused-token-abcdefgh"), 0);
    ASSERT_TRUE(calls_.WaitFor("exception 3"));
    std::this_thread::sleep_for(600ms);
    EXPECT_THAT(Lines(), ElementsAre("ready", "exception 3 'update token fail!'"));
    EXPECT_EQ(Logins(), 2u) << "the closed link logs in no more";
    EXPECT_EQ(log.Matching({"|dev-7| update token error, code:3,msg:refused"}).size(), 1u);
}

TEST_F(DeviceTest, AfterCloseUpdateTokenIs10009ButTheSnapshotTakesTheToken)
{
    auto device = Open();
    device->Close(false);
    EXPECT_EQ(device->UpdateToken("after-close-token"), 10009);
    EXPECT_EQ(device->BuildLoginSnapshot(false).token(), "after-close-token");
    std::atomic<int64_t> code{-1};
    std::string message;
    device->InternalUpdateToken([&](const SdkErrorPtr& e) {
        message = e->message();
        code = e->code();
    });
    EXPECT_EQ(code.load(), 10009);
    EXPECT_EQ(message, "transport manager closed");
    // The closing link's late state changes reach nobody.
    std::this_thread::sleep_for(300ms);
    EXPECT_THAT(Lines(), ElementsAre("ready"));
}

// A refresh issued while the link is down waits for it and fails after 5123 ms, not 5000.
TEST_F(DeviceTest, ARefreshWhileTheLinkIsDownFailsWithATimeOutAfter5123Ms)
{
    testsupport::LogCapture log;
    auto device = Open();
    sim_->Command("kcp off");
    offset_->fetch_add(8100);
    ASSERT_TRUE(calls_.WaitFor("exception 9001"));
    std::mutex mutex;
    std::condition_variable done;
    SdkErrorPtr result;
    const auto start = Clock::now();
    Clock::time_point end;
    EXPECT_EQ(device->UpdateToken("waiting-token-0000"), 0);
    device->InternalUpdateToken([&](const SdkErrorPtr& e) {
        std::lock_guard lock(mutex);
        end = Clock::now();
        result = e;
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, 8s, [&] { return result != nullptr; }));
    EXPECT_EQ(result->code(), 6);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
    EXPECT_GE(waited, 5100);
    lock.unlock();
    std::this_thread::sleep_for(200ms);
    device->Close(true);
    EXPECT_EQ(log.Matching({"|dev-7| update token error, code:6"}).size(), 1u);
    // Both refreshes (UpdateToken's and the one above) armed their own 5123 ms on the link's loop,
    // the link's logins meanwhile their 3000: one that fired at a login's time, or at twice its
    // own, fails however loaded the machine.
    const auto armed = ArmedTimeoutsMs(log, "LOGIN_TYPE_LOGIN");
    EXPECT_EQ(std::count(armed.begin(), armed.end(), 5123), 2) << ::testing::PrintToString(armed);
    EXPECT_THAT(armed, Each(AnyOf(3000, 5123)));
    // A failed refresh other than 3 changes nothing: the link goes on trying (9001 each attempt).
    EXPECT_EQ(calls_.Count("exception 3"), 0u);
    EXPECT_EQ(calls_.Count("exception 9001"), calls_.All().size() - 1);
}

TEST_F(DeviceTest, ADeviceWithoutNotifiesConnectsAndReports)
{
    auto device = Make(kKcp, false);
    device->Init();
    EXPECT_THAT(Reports(*sim_, 2), ElementsAre(std::string("client sdk version:") + SdkVersionText(),
                                               "client public ip:198.51.100.20"));
    sim_->Command("notify bs 40013 0801");
    sim_->Command("kickout 1");
    KillLink(kKcp);
    EXPECT_EQ(Reports(*sim_, 2).size(), 2u);
    device->Close(true);
    EXPECT_TRUE(calls_.All().empty());
}

}  // namespace
}  // namespace orrin::core::devtest
