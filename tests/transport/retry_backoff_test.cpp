#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "link_fixture.h"
#include "source/utils/network_observer.h"
#include "source/utils/process_observer.h"

namespace linktest {
namespace {

using S = TransportState;
using orrin::core::GetNetworkObserver;
using orrin::core::GetProcessObserver;

class RetryTest : public LinkTest {
protected:
    void TearDown() override
    {
        GetProcessObserver()->SetProcessPriority(false);
        LinkTest::TearDown();
    }

    // Waits until the n-th loss has scheduled its retry.
    void WaitArmed(int losses)
    {
        ASSERT_TRUE(states_.WaitFor(S::Lost, losses));
        wire_->Sync([](FakeWire&) {});  // the scheduling task was posted before this one
    }

    std::vector<std::string> RetryLines() { return Lines("transport_retry_strategy.cpp"); }
};

std::string RetryLine(int count, int delay)
{
    return "info |dev|business| retry, count:" + std::to_string(count) + ", delay:" + std::to_string(delay) + " ms";
}

// Delays of 0 run on their own, the 1000 ms one runs from its timer, the longer ones are cut
// short. Each is judged by what its timer held when armed, not by when the attempt was seen: a
// busy machine moves the second, never the first.
TEST_F(RetryTest, ForegroundBackOffIsZeroThreeTimesThenDoublesUpTo8000)
{
    wire_->ScriptConnects(std::vector<ConnectReply>(8, ConnectReply::kError));
    Open();
    WaitArmed(4);
    EXPECT_EQ(wire_->ArmedRetryDueInMs(), 1000u);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(wire_->Connects(), 4) << "retry 4 ran before its delay";
    ASSERT_TRUE(states_.WaitFor(S::NetworkConnecting, 5, std::chrono::milliseconds(10000)));
    const std::vector<uint64_t> due{0, 0, 0, 1000, 2000, 4000, 8000, 8000};
    for (int loss = 5; loss <= 8; ++loss) {
        WaitArmed(loss);
        EXPECT_EQ(wire_->ArmedRetryDueInMs(), due[static_cast<size_t>(loss) - 1]) << "retry " << loss;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(wire_->Connects(), loss) << "retry " << loss << " ran before its delay";
        wire_->ExpireRetry();
    }
    ASSERT_TRUE(states_.WaitFor(S::Ready));
    const std::vector<int> delays{0, 0, 0, 1000, 2000, 4000, 8000, 8000};
    std::vector<std::string> expected;
    for (size_t i = 0; i < delays.size(); ++i) {
        expected.push_back(RetryLine(static_cast<int>(i) + 1, delays[i]));
    }
    EXPECT_EQ(RetryLines(), expected);
}

// Background: an armed retry is re-armed at 30000 ms with count 1. Foreground again: at once.
TEST_F(RetryTest, BackgroundStretchesTheArmedRetryAndForegroundRunsItAtOnce)
{
    wire_->ScriptConnects(std::vector<ConnectReply>(4, ConnectReply::kError));
    Open();
    WaitArmed(4);  // armed for 1000 ms
    GetProcessObserver()->SetProcessPriority(true);
    wire_->Sync([](FakeWire&) {});
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(wire_->Connects(), 4) << "the 1000 ms retry was not re-armed";
    EXPECT_EQ(wire_->ArmedRetryDueInMs(), 30000u);
    GetProcessObserver()->SetProcessPriority(false);
    // At once: re-armed with nothing to wait (the limit only ends a hang).
    ASSERT_TRUE(states_.WaitFor(S::Ready, 1, std::chrono::milliseconds(10000)));
    EXPECT_EQ(wire_->ArmedRetryDueInMs(), 0u);
    const auto lines = RetryLines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[4], RetryLine(1, 30000));
    EXPECT_EQ(lines[5], RetryLine(1, 0));
}

TEST_F(RetryTest, EveryFailureInTheBackgroundWaits30000)
{
    GetProcessObserver()->SetProcessPriority(true);
    wire_->ScriptConnects(std::vector<ConnectReply>(2, ConnectReply::kError));
    Open();
    WaitArmed(1);
    wire_->ExpireRetry();
    WaitArmed(2);
    EXPECT_EQ(RetryLines(), (std::vector<std::string>{RetryLine(1, 30000), RetryLine(2, 30000)}));
}

// The network coming back retries an armed retry at once; going away changes nothing.
TEST_F(RetryTest, NetworkBackRetriesAtOnce)
{
    wire_->ScriptConnects(std::vector<ConnectReply>(4, ConnectReply::kError));
    Open();
    WaitArmed(4);
    GetNetworkObserver()->SetNetworkChange(false);
    wire_->Sync([](FakeWire&) {});
    EXPECT_EQ(wire_->Connects(), 4);
    GetNetworkObserver()->SetNetworkChange(true);
    ASSERT_TRUE(states_.WaitFor(S::Ready, 1, std::chrono::milliseconds(10000)));
    EXPECT_EQ(wire_->ArmedRetryDueInMs(), 0u);
    EXPECT_EQ(RetryLines().back(), RetryLine(1, 0));
}

// An attempt of the owner's own while the 1000 ms retry is armed fails too: the second loss
// keeps the armed retry (no second timer, no abort, no count) and the link connects when it runs.
// Cut short: the delay itself is pinned above.
TEST_F(RetryTest, ALossWhileARetryIsArmedKeepsTheArmedRetry)
{
    wire_->ScriptConnects(std::vector<ConnectReply>(5, ConnectReply::kError));
    Open();
    WaitArmed(4);
    wire_->RetryOpen();
    WaitArmed(5);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(wire_->Connects(), 5);
    wire_->ExpireRetry();  // runs only an armed retry
    ASSERT_TRUE(states_.WaitFor(S::Ready));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(wire_->Connects(), 6);
    EXPECT_EQ(RetryLines(), (std::vector<std::string>{RetryLine(1, 0), RetryLine(2, 0), RetryLine(3, 0),
                                                      RetryLine(4, 1000),
                                                      "info |dev|business| retry already armed, count:4"}));
}

TEST_F(RetryTest, ARetryDueAfterCloseDoesNothing)
{
    wire_->ScriptConnects(std::vector<ConnectReply>(4, ConnectReply::kError));
    Open();
    WaitArmed(4);
    ASSERT_NE(CloseAndWait(), nullptr);
    wire_->ExpireRetry();
    wire_->Sync([](FakeWire&) {});
    wire_->Sync([](FakeWire&) {});
    EXPECT_EQ(wire_->Connects(), 4);
    EXPECT_EQ(states_.States().back(), S::Finish);
    wire_.reset();
}

}  // namespace
}  // namespace linktest
