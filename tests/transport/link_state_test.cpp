#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "link_fixture.h"

namespace linktest {
namespace {

using S = TransportState;
using orrin::core::SdkErrorPtr;
using orrin::core::transport::AuthResult;
using orrin::core::transport::Request;

bool HasLine(const std::vector<std::string>& lines, const std::string& text)
{
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST_F(LinkTest, OpensThroughConnectingAndAuthingToReady)
{
    OpenReady();
    EXPECT_EQ(states_.States(), (std::vector<S::State>{S::NetworkConnecting, S::Authing, S::Ready}));
    EXPECT_EQ(wire_->Connects(), 1);
}

// The failed attempt passes Lost and is retried; Ready then restarts the back-off, so the next
// loss is again retry number 1 with no delay.
TEST_F(LinkTest, FailedConnectPassesLostAndReadyResetsTheRetryCount)
{
    wire_->ScriptConnects({ConnectReply::kError});
    OpenReady();
    EXPECT_EQ(states_.States(),
              (std::vector<S::State>{S::NetworkConnecting, S::Lost, S::NetworkConnecting, S::Authing, S::Ready}));
    wire_->DropLink();
    ASSERT_TRUE(states_.WaitFor(S::Ready, 2));
    const auto lines = Lines("transport_retry_strategy.cpp");
    EXPECT_EQ(lines, (std::vector<std::string>{"info |dev|business| retry, count:1, delay:0 ms",
                                               "info |dev|business| retry, count:1, delay:0 ms"}));
    EXPECT_TRUE(HasLine(Lines(), "warning |dev|business| network connect error, code:10007,msg:refused"));
}

// An auth refusal with retry gives exactly one Lost and reconnects; without retry the link ends
// in Finish for good. Either way the connection is dropped.
TEST_F(LinkTest, FailedAuthReconnectsOnlyWhenAskedTo)
{
    struct Case {
        bool retry;
        std::vector<S::State> states;
        int connects;
    };
    const std::vector<Case> cases{
        {true, {S::NetworkConnecting, S::Authing, S::Lost, S::NetworkConnecting, S::Authing, S::Ready}, 2},
        {false, {S::NetworkConnecting, S::Authing, S::Finish}, 1},
    };
    for (const auto& c : cases) {
        auto wire = FakeWire::Make(loop_);
        StateLog states;
        states.Attach(*wire);
        auto auths = std::make_shared<std::atomic<int>>(0);
        wire->Open("127.0.0.1", 9, [auths, retry = c.retry](PBTransport::AuthCompletion done) {
            done(AuthResult{++*auths > 1, retry});
        });
        ASSERT_TRUE(states.WaitFor(c.states.back()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing more may follow
        EXPECT_EQ(states.States(), c.states) << "retry " << c.retry;
        EXPECT_EQ(wire->Connects(), c.connects);
        EXPECT_EQ(wire->Disconnects(), 1);
        // Over before the next case: its Finish belongs to this case's log.
        EXPECT_NE(linktest::CloseAndWait(*wire), nullptr);
    }
}

TEST_F(LinkTest, OpenWhileReadyOnlyLogs)
{
    OpenReady();
    Open();
    ASSERT_TRUE(Eventually([&] { return wire_->PendingCount() == 0; }));
    wire_->Sync([](FakeWire&) {});
    EXPECT_EQ(states_.States(), (std::vector<S::State>{S::NetworkConnecting, S::Authing, S::Ready}));
    EXPECT_TRUE(HasLine(Lines(), "warning |dev|business| open in error state:Ready"));
}

// Quit first, then the disconnect (a send after it would not reach the wire), then every pending
// request ends with 10014 and the close itself with a real result of code 0.
TEST_F(LinkTest, CloseWhenReadySendsOneQuitAndCancelsEveryPendingRequest)
{
    OpenReady();
    wire_->SetResponder(nullptr);
    std::vector<int64_t> codes;
    std::mutex mutex;
    for (int i = 0; i < 2; ++i) {
        Request request;
        request.sub_type = 40001;
        wire_->SendRequest(request, [&](const SdkErrorPtr& e, const char*, size_t) {
            std::lock_guard lock(mutex);
            codes.push_back(e->code());
        });
    }
    ASSERT_TRUE(Eventually([&] { return wire_->Writes().size() == 3; }));  // login + 2
    const auto result = CloseAndWait();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->code(), 0);
    const auto writes = wire_->Writes();
    ASSERT_EQ(writes.size(), 4u);
    // seq 3, type 0 (default, not on the wire), sub_type 2, no payload.
    EXPECT_EQ(writes.back().bytes, std::string("\x08\x03\x18\x02", 4));
    EXPECT_EQ(wire_->Disconnects(), 1);
    EXPECT_EQ(codes, (std::vector<int64_t>{10014, 10014}));
    EXPECT_EQ(states_.States().back(), S::Finish);
    wire_.reset();
}

// Closed while the login is out: no quit, the login ends with 10014, and the auth completion
// that follows from it leaves Finish alone.
TEST_F(LinkTest, CloseWhileAuthingSendsNoQuitAndTheLateAuthChangesNothing)
{
    wire_->SetResponder(nullptr);
    Open();
    ASSERT_TRUE(Eventually([&] { return wire_->Writes().size() == 1; }));
    const auto result = CloseAndWait();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->code(), 0);
    wire_->Sync([](FakeWire&) {});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(wire_->Writes().size(), 1u);
    EXPECT_EQ(states_.States(), (std::vector<S::State>{S::NetworkConnecting, S::Authing, S::Finish}));
    EXPECT_EQ(wire_->Connects(), 1);
    const auto lines = Lines();
    EXPECT_TRUE(HasLine(lines, "<-- seq:0, sub_type:LOGIN_TYPE_LOGIN cancel"));
    wire_.reset();
}

TEST_F(LinkTest, ConnectCompletionsAfterCloseChangeNoState)
{
    for (int64_t code : {0, 7}) {
        auto wire = FakeWire::Make(loop_);
        StateLog states;
        states.Attach(*wire);
        wire->ScriptConnects({ConnectReply::kNever});
        wire->Open("127.0.0.1", 9, {});
        ASSERT_TRUE(states.WaitFor(S::NetworkConnecting));
        ASSERT_NE(linktest::CloseAndWait(*wire), nullptr);
        wire->CompleteHeldConnect(code);
        wire->Sync([](FakeWire&) {});
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(states.States(), (std::vector<S::State>{S::NetworkConnecting, S::Finish})) << code;
        EXPECT_EQ(wire->Connects(), 1);
    }
}

// A wire that reports one failure twice must not schedule two retries (the second would find
// the first timer armed and end the process).
TEST_F(LinkTest, ASecondCompletionOfOneAttemptIsIgnored)
{
    wire_->ScriptConnects({ConnectReply::kErrorTwice});
    OpenReady();
    EXPECT_EQ(states_.States(),
              (std::vector<S::State>{S::NetworkConnecting, S::Lost, S::NetworkConnecting, S::Authing, S::Ready}));
    EXPECT_EQ(Lines("transport_retry_strategy.cpp").size(), 1u);
}

// The loop is gone: the close cannot be posted, yet it completes, at once and on this thread.
TEST_F(LinkTest, CloseOnAStoppedLoopCompletesAtOnceOnTheCaller)
{
    OpenReady();
    loop_->Stop();
    SdkErrorPtr result;
    std::thread::id thread;
    int calls = 0;
    wire_->Close([&](const SdkErrorPtr& e) {
        result = e;
        thread = std::this_thread::get_id();
        ++calls;
    });
    EXPECT_EQ(calls, 1);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->code(), 0);
    EXPECT_EQ(thread, std::this_thread::get_id());
    EXPECT_EQ(wire_->GetState(), S::Finish);
    wire_.reset();
}

}  // namespace
}  // namespace linktest
