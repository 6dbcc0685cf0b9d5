// The WebSocket link by host name: the name is looked up off the link's loop (here at a DNS
// server of the test's own on loopback), the connection goes to the address it answered, and the
// handshake still names the host. A lookup that hangs holds up no other link of the loop.
#include <algorithm>

#include "dns_server.h"
#include "log_capture.h"
#include "udp_dns_resolver.h"
#include "ws_link_fixture.h"

namespace orrin::core::kcptest {
namespace {

using State = TransportState::State;
using Clock = std::chrono::steady_clock;

class WsHostLookupTest : public WsLinkTest {
protected:
    void SetUp() override
    {
        WsLinkTest::SetUp();
        peer_ = StartPythonPeer();
    }

    // A link of the same loop as MakeWs's, with states of its own, whose lookups ask dns_.
    std::shared_ptr<WSTransport> MakeByName(const std::string& device)
    {
        auto transport = std::make_shared<WSTransport>(false, device, loop_);
        transport->SetDnsResolver(testsupport::UdpDnsResolver::Factory(dns_.port()));
        transport->AddStateChangeCallback(1, [this](State, State s) { by_name_states_.Add(s); });
        ws_.push_back(transport);
        return transport;
    }

    static bool Has(Recorder<State>& states, State state, std::chrono::milliseconds limit)
    {
        return states.WaitFor([state](const auto& v) { return std::find(v.begin(), v.end(), state) != v.end(); },
                              limit);
    }

    testsupport::DnsServer dns_;
    Recorder<State> by_name_states_;  // the link made by MakeByName; outlives it
    std::unique_ptr<devsim::DeviceSimProcess> peer_;
};

TEST_F(WsHostLookupTest, ALinkByNameConnectsToTheAnsweredAddressAndNamesTheHost)
{
    dns_.Answer("device.test", "127.0.0.1");
    testsupport::LogCapture log;
    Recorder<State>& states = by_name_states_;
    auto link = MakeByName("dev-2");
    link->Open("device.test", peer_->Port(), {});
    ASSERT_TRUE(Has(states, State::Ready, 5s));
    const auto open = peer_->WaitEvent("open", 2s);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->Text("host"), "device.test:" + std::to_string(peer_->Port()));
    EXPECT_EQ(dns_.Queries(), std::vector<std::string>{"device.test"});
    EXPECT_EQ(log.Matching({"|dev-2|ws| begin connect device.test:"}).size(), 1u);
    auto answer = Request(link, 40001, "by name");
    ASSERT_TRUE(answer->WaitCount(1));
    EXPECT_EQ(answer->Values()[0].payload, "by name");
}

TEST_F(WsHostLookupTest, ANameWithoutAddressEndsTheAttemptAsAFailedConnect)
{
    testsupport::LogCapture log;
    Recorder<State>& states = by_name_states_;
    auto link = MakeByName("dev-2");
    link->Open("nowhere.test", peer_->Port(), {});  // answered "no such name"
    // The answer itself ends the attempt: one that waited for the connect limit instead would
    // end with its time-out, whenever a busy machine let either happen.
    ASSERT_TRUE(Has(states, State::Lost, 15s));
    const auto errors = log.Matching({"|dev-2|ws| network connect error, "});
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find("code:7,msg:getaddrinfo failed"), std::string::npos) << errors[0];
    EXPECT_TRUE(log.Matching({"|dev-2|ws|", "connect timeout"}).empty());
    const auto queries = dns_.Queries();
    ASSERT_FALSE(queries.empty());
    EXPECT_EQ(queries.front(), "nowhere.test");
    EXPECT_FALSE(peer_->WaitEvent("open", 200ms));
}

TEST_F(WsHostLookupTest, AHungLookupHoldsUpNoOtherLinkOfTheLoopAndEndsAsAConnectTimeout)
{
    dns_.Hold("hang.test");
    testsupport::LogCapture log;
    auto ready = OpenWsReady(peer_->Port(), false);
    Recorder<State>& states = by_name_states_;
    auto hung = MakeByName("dev-2");
    const auto started = Clock::now();
    hung->Open("hang.test", peer_->Port(), {});

    // Round trips on the other link for as long as the lookup hangs: each one is answered at
    // loopback speed, never held until the lookup ends.
    int round_trips = 0;
    auto slowest = Clock::duration::zero();
    // The queries while the attempt still hangs, each list read before the link was seen not
    // yet Lost: it asks again only once it is Lost (its first retry follows at once).
    std::vector<std::string> asked;
    for (;;) {
        auto before = dns_.Queries();
        if (Has(states, State::Lost, 20ms)) {
            break;
        }
        asked = std::move(before);
        const auto sent = Clock::now();
        auto answer = Request(ready, 40001 + round_trips, "during the lookup");
        ASSERT_TRUE(answer->WaitCount(1, 15s)) << "round trip " << round_trips;
        EXPECT_EQ(answer->Values()[0].code, 0);
        slowest = std::max(slowest, Clock::now() - sent);
        ++round_trips;
        ASSERT_LT(Clock::now() - started, 30s);
    }
    const auto took = Clock::now() - started;
    EXPECT_EQ(asked, std::vector<std::string>{"hang.test"});
    // A lookup that held the loop would hold a round trip for the whole hang, and leave room
    // for at most one; answered beside it, several fit and none takes half of it.
    EXPECT_GE(round_trips, 3);
    EXPECT_LT(slowest, took / 2);
    // The hung attempt ends as one that never connects does, at the link's connect limit: never
    // before it, and by the timer armed for it (what a busy machine made of its firing aside).
    EXPECT_GE(took, 4950ms);
    const auto errors = log.Matching({"|dev-2|ws| network connect error, "});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("code:6,msg:connect timeout"), std::string::npos) << errors[0];
    const auto armed = log.Matching({"|dev-2|ws| connect timer due in "});
    ASSERT_FALSE(armed.empty());
    EXPECT_NE(armed[0].find("due in 5000 ms"), std::string::npos) << armed[0];
    EXPECT_EQ(ready->GetState(), State::Ready);
    EXPECT_EQ(peer_->TakeEvents("open").size(), 1u);  // only the link by address ever connected
}

}  // namespace
}  // namespace orrin::core::kcptest
