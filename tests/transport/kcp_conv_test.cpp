// Conversation numbers of the KCP sessions: each session of the process gets one no other session
// has, also when sessions start in the same millisecond on different links and threads. The device
// tells its links apart by number: two devices' links opened together with one number had their
// answers sent on each other's link.
#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/net/kcp_conv.h"
#include "kcp_link_fixture.h"

namespace orrin::core::kcptest {
namespace {

using State = TransportState::State;

// Numbers are the clock's milliseconds until one is given twice; then the next not yet given,
// until the clock passes them. The clock is set well ahead of the numbers the process has given.
TEST(KcpConv, TheClockUnlessItsNumberWasGiven)
{
    const uint64_t t = uvw2::iclock64() + 100'000;
    struct Step {
        uint64_t clock;
        uint64_t number;
    };
    const std::vector<Step> steps = {
        {t, t},            // the clock's
        {t, t + 1},        // the same millisecond again
        {t, t + 2},
        {t - 5, t + 3},    // a clock behind the numbers given
        {t + 3, t + 4},    // the clock at the last number given
        {t + 10, t + 10},  // the clock past them: the clock's again
        {t + 11, t + 11},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(net::KcpConv::Next(step.clock), static_cast<uint32_t>(step.number)) << "clock " << step.clock - t;
    }
}

// Two threads take numbers as fast as they can: not one is taken twice.
TEST(KcpConv, TwoThreadsNeverTakeTheSameNumber)
{
    constexpr size_t kEach = 200'000;
    std::vector<uint32_t> taken[2];
    std::vector<std::thread> threads;
    for (auto& numbers : taken) {
        threads.emplace_back([&numbers] {
            numbers.reserve(kEach);
            for (size_t i = 0; i < kEach; ++i) {
                numbers.push_back(net::KcpConv::Next());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<uint32_t> all(taken[0].begin(), taken[0].end());
    all.insert(taken[1].begin(), taken[1].end());
    EXPECT_EQ(all.size(), 2 * kEach);
}

// Four business links of two loops start their sessions in one millisecond (a conversation clock
// that stands still): the device sees four conversations, and each link logs in.
TEST_F(KcpLinkTest, LinksStartedInOneMillisecondHaveTheirOwnConversations)
{
    StartSim();
    const uint64_t now = uvw2::iclock64();
    const auto other = StartLoop("bsthread-2");
    std::vector<std::shared_ptr<KCPTransport>> links;
    for (const auto& loop : {loop_, other, loop_, other}) {
        auto link = Make(false, loop);
        link->SetConvClock([now] { return now; });
        links.push_back(link);
    }
    for (const auto& link : links) {
        link->Open("127.0.0.1", static_cast<uint16_t>(sim_->Port() + 1), LoginStep(link, 1));
    }
    std::set<std::string> convs;
    for (size_t i = 0; i < links.size(); ++i) {
        const auto login =
            sim_->WaitEvent("msg", 5s, [](const devsim::SimLine& l) { return l.Text("sub_type") == "1"; });
        ASSERT_TRUE(login) << "login " << i;
        convs.insert(login->Text("conv"));
    }
    EXPECT_EQ(convs.size(), links.size()) << ::testing::PrintToString(convs);
    EXPECT_TRUE(states_.WaitFor([&](const std::vector<State>& states) {
        return static_cast<size_t>(std::count(states.begin(), states.end(), State::Ready)) == links.size();
    }));
}

}  // namespace
}  // namespace orrin::core::kcptest
