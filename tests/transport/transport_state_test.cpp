/*
 * Checks how TransportState hands a state change to its log and to its keyed callbacks, and what a
 * fresh transport Request holds. The state tests register lambdas that record into locals of the
 * test body, call ChangeState and compare the records at once. That works only because the
 * callbacks have run by the time ChangeState returns; there is no waiting here.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "source/transport/transport.h"
#include "source/transport/transport_state.h"

namespace {

using orrin::core::TransportState;
using State = TransportState::State;

TEST(TransportStateTest, SettingTheHeldStateLogsOnceAndNotifiesEveryCallbackWithEqualStates)
{
    testsupport::LogCapture log;
    TransportState state("|d|business| ");
    std::vector<std::pair<State, State>> a;
    std::vector<std::pair<State, State>> b;
    state.AddStateChangeCallback(1, [&a](State o, State n) { a.emplace_back(o, n); });
    state.AddStateChangeCallback(2, [&b](State o, State n) { b.emplace_back(o, n); });
    // Two calls from Init give (Init, Ready) and then (Ready, Ready): setting the held state again
    // is passed on, not filtered out.
    state.ChangeState(TransportState::Ready);
    state.ChangeState(TransportState::Ready);
    const std::vector<std::pair<State, State>> expected{{TransportState::Init, TransportState::Ready},
                                                        {TransportState::Ready, TransportState::Ready}};
    EXPECT_EQ(a, expected);
    EXPECT_EQ(b, expected);
    // One line per change, not per callback. The constructor's string is the prefix as given, so
    // its trailing space separates it from "old state".
    EXPECT_EQ(log.Lines("transport_state.cpp"),
              (std::vector<std::string>{"info |d|business| old state:Init, new state:Ready",
                                        "info |d|business| old state:Ready, new state:Ready"}));
}

TEST(TransportStateTest, KeysAreInsertIfAbsentAndFreeAgainAfterRemoval)
{
    TransportState state("s");
    std::vector<int> calls;
    state.AddStateChangeCallback(7, [&calls](State, State) { calls.push_back(1); });
    // Key 7 is taken, so this one is dropped: replacing would end in {2, 3}, keeping both in {1,
    // 2, 3}.
    state.AddStateChangeCallback(7, [&calls](State, State) { calls.push_back(2); });
    state.ChangeState(TransportState::Lost);
    state.RemoveStateChangeCallback(7);
    state.RemoveStateChangeCallback(99);  // absent: ignored
    state.ChangeState(TransportState::Lost);
    state.AddStateChangeCallback(7, [&calls](State, State) { calls.push_back(3); });
    state.ChangeState(TransportState::Lost);
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));
}

// A callback may remove itself, register another and change the state from inside the walk;
// with the callback lock held during the walk any of these would deadlock.
TEST(TransportStateTest, CallbacksMayRemoveThemselvesAddOthersAndChangeStateDuringTheWalk)
{
    TransportState state("s");
    int self_removing = 0;
    int added = 0;
    std::vector<State> seen;
    state.AddStateChangeCallback(1, [&](State, State) {
        ++self_removing;
        // The entry goes while its lambda is still running, and the next statement still uses the
        // captures, so the callable must outlive its registration.
        state.RemoveStateChangeCallback(1);
        state.AddStateChangeCallback(3, [&added](State, State) { ++added; });
    });
    state.AddStateChangeCallback(2, [&](State, State n) {
        seen.push_back(n);
        // Ends the recursion: the nested change delivers NetworkConnecting, which does not match.
        if (n == TransportState::Lost) {
            state.ChangeState(TransportState::NetworkConnecting);
        }
    });
    state.ChangeState(TransportState::Lost);
    EXPECT_EQ(self_removing, 1);
    // Added during the first walk: not called by it, called by the nested and later walks.
    EXPECT_EQ(seen, (std::vector<State>{TransportState::Lost, TransportState::NetworkConnecting}));
    EXPECT_EQ(added, 1);
    // The nested change wins, so the outer ChangeState must not store its own state after the
    // walk.
    EXPECT_EQ(state.GetState(), TransportState::NetworkConnecting);
    state.ChangeState(TransportState::Ready);
    EXPECT_EQ(self_removing, 1);
    EXPECT_EQ(added, 2);
}

TEST(TransportStateTest, StateNames)
{
    // The numbers pin the enumerator values too, so reordering the enum fails here.
    const std::vector<std::pair<int, std::string>> cases{
        {0, "Init"}, {1, "NetworkConnecting"}, {2, "Authing"}, {3, "Ready"},
        {4, "Lost"}, {5, "Finish"},           {6, "unknown"}, {-1, "unknown"}};
    for (const auto& [value, name] : cases) {
        EXPECT_EQ(TransportState::StatusToName(static_cast<State>(value)), name) << value;
    }
}

TEST(TransportRequestTest, DefaultsAndCopiesShareThePayload)
{
    orrin::core::transport::Request request;
    EXPECT_EQ(request.link, 0u);
    EXPECT_FALSE(request.force);
    EXPECT_EQ(request.sub_type, 0u);
    EXPECT_TRUE(request.need_ready);
    EXPECT_EQ(request.timeout_ms, 0u);
    EXPECT_EQ(request.payload, nullptr);
    request.payload = std::make_shared<std::string>("abc");
    const auto copy = request;
    // Compares addresses, not text: a change made through one request's payload shows in the
    // other.
    EXPECT_EQ(copy.payload.get(), request.payload.get());
}

}  // namespace
