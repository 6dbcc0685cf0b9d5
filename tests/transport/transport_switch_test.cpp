// When an automatic device gives up KCP: the simulator's KCP side is off (datagrams vanish), so
// each KCP login times out and the attempt ends Lost from Authing.
#include <algorithm>
#include <thread>

#include "log_capture.h"
#include "manager_fixture.h"

namespace orrin::core::mgrtest {
namespace {

constexpr uint64_t kLoginMs = 150;

// The Lost changes the owner saw, each with the type in use when it reached the owner (after
// the switch check of that change).
std::vector<std::pair<State, int32_t>> Losses(Recorder<Seen>& seen)
{
    std::vector<std::pair<State, int32_t>> out;
    for (const auto& s : seen.Values()) {
        if (s.new_state == TransportState::Lost) {
            out.emplace_back(s.old_state, s.type);
        }
    }
    return out;
}

// The loss that switched (the only one seen with the WebSocket type in use) reaches the owner on
// the old link's thread after the switch has run; the new link's states, Ready included, reach it
// on "tcpthread" meanwhile, so seeing Ready does not mean that loss has been seen.
bool WaitSwitchingLoss(Recorder<Seen>& seen)
{
    return seen.WaitFor([](const std::vector<Seen>& v) {
        return std::any_of(v.begin(), v.end(), [](const Seen& s) {
            return s.new_state == TransportState::Lost && s.type == TransportManager::kTypeWebSocket;
        });
    });
}

// Closes the capture: once per capture.
size_t SwitchLines(testsupport::LogCapture& log)
{
    return log.Matching({"|dev-1| ", "switch transport type:tcp"}).size();
}

TEST_F(ManagerTest, SecondFailedKcpLoginSwitchesBothLinksToOneWebSocket)
{
    for (const bool with_media : {false, true}) {
        SCOPED_TRACE(with_media ? "media link open" : "business link only");
        testsupport::LogCapture log;
        StartSim({"--kcp", "off"});
        auto manager = Make(0);
        std::shared_ptr<PBTransport> old_business;
        std::shared_ptr<PBTransport> old_media;
        // What the switch callback saw: the old links still in place, nothing closed yet.
        Recorder<std::string> at_switch;
        manager->SetTransportSwitchCallback([&] {
            auto b = manager->SelectReadyTransport(transport::kLinkBusiness);
            auto m = manager->SelectReadyTransport(transport::kLinkMedia);
            at_switch.Add(std::string(b == old_business ? "old-bs " : "new-bs ") +
                          (b && b->GetState() != TransportState::Finish ? "open " : "closed ") +
                          (m == old_media ? "old-av" : "new-av"));
        });
        auto media_auth = std::make_shared<std::vector<PBTransport::AuthCompletion>>();
        if (with_media) {
            // Authing, never Ready: it does not hold the business failures back.
            manager->OpenAVTransport(Hold(media_auth));
            old_media = manager->SelectReadyTransport(transport::kLinkMedia);
        }
        manager->OpenBSTransport(Login(manager, kLoginMs));
        old_business = manager->SelectReadyTransport(transport::kLinkBusiness);

        ASSERT_TRUE(WaitState(bs_seen_, TransportState::Ready, 1, 10s));
        ASSERT_TRUE(WaitSwitchingLoss(bs_seen_));
        EXPECT_EQ(manager->GetCurrentTransportType(), 1);
        ASSERT_TRUE(at_switch.WaitCount(1));
        EXPECT_EQ(at_switch.Values(), std::vector<std::string>{"old-bs open old-av"});

        auto business = manager->SelectReadyTransport(transport::kLinkBusiness);
        ASSERT_TRUE(business);
        EXPECT_EQ(business->type(), 2);
        EXPECT_EQ(std::static_pointer_cast<StandInWs>(business)->last_port(), sim_->Port()) << "the device's own port";
        // Closed without waiting: the close task runs on the old link's loop.
        EXPECT_TRUE(linktest::Eventually([&] { return old_business->GetState() == TransportState::Finish; }));
        if (with_media) {
            EXPECT_EQ(manager->SelectReadyTransport(transport::kLinkMedia), business) << "one transport for both";
            EXPECT_TRUE(linktest::Eventually([&] { return old_media->GetState() == TransportState::Finish; }));
        } else {
            EXPECT_EQ(manager->SelectReadyTransport(transport::kLinkMedia), nullptr);
        }
        // Business: exactly two failed KCP attempts, the second one switching.
        const auto losses = Losses(bs_seen_);
        ASSERT_GE(losses.size(), 2u);
        EXPECT_EQ(losses[0], std::make_pair(TransportState::Authing, 2));
        EXPECT_EQ(losses.size(), 2u);
        EXPECT_EQ(losses[1], std::make_pair(TransportState::Authing, 1));
        if (with_media) {
            // The media link's states now come from the shared link; its own auth step is not
            // asked for again over WebSocket.
            EXPECT_TRUE(WaitState(av_seen_, TransportState::Ready));
            std::lock_guard lock(made_mutex_);
            EXPECT_EQ(media_auth->size(), 1u);
        }
        // The new link's states come from "tcpthread", from NetworkConnecting on.
        const auto seen = bs_seen_.Values();
        const auto first_ws = std::find_if(seen.begin(), seen.end(), [](const Seen& s) { return s.thread == "tcpthread"; });
        ASSERT_NE(first_ws, seen.end());
        EXPECT_EQ(first_ws->new_state, TransportState::NetworkConnecting);
        EXPECT_EQ(first_ws->type, 1);

        // Nothing switches back, however the WebSocket link fares.
        std::static_pointer_cast<StandInWs>(business)->DropLink();
        ASSERT_TRUE(WaitState(bs_seen_, TransportState::Ready, 2));
        EXPECT_EQ(manager->GetCurrentTransportType(), 1);
        EXPECT_EQ(SwitchLines(log), 1u);
        TearDown();
        bs_seen_.Clear();
        av_seen_.Clear();
    }
}

struct NoSwitchCase {
    const char* name;
    int32_t type;
    bool background_at_init;
    bool network_down_at_init;
    bool background_later;
    bool network_down_later;
};

// Failures that do not count: the type is fixed, or the host is in the background or offline
// (as read at Init, or reported afterwards). Back in the foreground and online, exactly two more
// failures switch an automatic device, so the earlier ones were not counted.
TEST_F(ManagerTest, FailuresInTheBackgroundOfflineOrWithAFixedTypeNeitherSwitchNorCount)
{
    const NoSwitchCase cases[] = {
        {"kcp only", 2, false, false, false, false},
        {"background at init", 0, true, false, false, false},
        {"offline at init", 0, false, true, false, false},
        {"background later", 0, false, false, true, false},
        {"offline later", 0, false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        StartSim({"--kcp", "off"});
        GetProcessObserver()->SetProcessPriority(c.background_at_init);
        GetNetworkObserver()->SetNetworkChange(!c.network_down_at_init);
        auto manager = Make(c.type);
        if (c.background_later) {
            GetProcessObserver()->SetProcessPriority(true);
        }
        if (c.network_down_later) {
            GetNetworkObserver()->SetNetworkChange(false);
        }
        manager->OpenBSTransport(Login(manager, kLoginMs));
        // Three failures (the retries after the first ones are immediate).
        ASSERT_TRUE(WaitState(bs_seen_, TransportState::Lost, 3, 10s));
        EXPECT_EQ(manager->GetCurrentTransportType(), 2);
        for (const auto& loss : Losses(bs_seen_)) {
            EXPECT_EQ(loss.second, 2);
        }
        if (c.type == 0) {
            const size_t before = Losses(bs_seen_).size();
            GetProcessObserver()->SetProcessPriority(false);
            GetNetworkObserver()->SetNetworkChange(true);
            ASSERT_TRUE(WaitState(bs_seen_, TransportState::Ready, 1, 10s));
            ASSERT_TRUE(WaitSwitchingLoss(bs_seen_));
            const auto losses = Losses(bs_seen_);
            // The loss that switched is the second counted one after the return (a third when
            // one more ended between the snapshot and the return): had the failures before the
            // return counted, the first loss after it would have switched.
            const auto switched = std::find_if(losses.begin(), losses.end(),
                                               [](const auto& l) { return l.second == 1; });
            ASSERT_NE(switched, losses.end());
            const size_t counted = static_cast<size_t>(switched - losses.begin()) + 1 - before;
            EXPECT_GE(counted, 2u);
            EXPECT_LE(counted, 3u);
        }
        EXPECT_EQ(SwitchLines(log), c.type == 0 ? 1u : 0u);
        TearDown();
        bs_seen_.Clear();
    }
}

TEST_F(ManagerTest, ADropAfterReadyAndABusinessFailureWhileMediaIsReadyDoNotCount)
{
    testsupport::LogCapture log;
    StartSim();
    auto manager = Make(0);
    manager->OpenBSTransport(Login(manager, kLoginMs));
    ASSERT_TRUE(WaitState(bs_seen_, TransportState::Ready));
    // The device's KCP side goes quiet; the session gives the link up once its clock says so.
    sim_->Command("kcp off");
    offset_->fetch_add(8100);
    // Lost from Ready (not counted), then two failed attempts: the second of those switches.
    ASSERT_TRUE(WaitState(bs_seen_, TransportState::Lost, 3, 10s));
    const auto losses = Losses(bs_seen_);
    ASSERT_GE(losses.size(), 3u);
    EXPECT_EQ(losses[0], std::make_pair(TransportState::Ready, 2));
    EXPECT_EQ(losses[1], std::make_pair(TransportState::Authing, 2));
    EXPECT_EQ(losses[2], std::make_pair(TransportState::Authing, 1));
    EXPECT_EQ(SwitchLines(log), 1u);
    TearDown();
    bs_seen_.Clear();

    // A Ready media link holds every business failure back; closed, two more failures switch.
    StartSim({"--kcp", "off"});
    auto second = Make(0);
    second->OpenAVTransport(Accept());
    ASSERT_TRUE(WaitState(av_seen_, TransportState::Ready));
    second->OpenBSTransport(Login(second, kLoginMs));
    ASSERT_TRUE(WaitState(bs_seen_, TransportState::Lost, 3, 10s));
    EXPECT_EQ(second->GetCurrentTransportType(), 2);
    const size_t before = Losses(bs_seen_).size();
    second->CloseAVTransport(true);
    ASSERT_TRUE(WaitState(bs_seen_, TransportState::Ready, 1, 10s));
    ASSERT_TRUE(WaitSwitchingLoss(bs_seen_));
    const auto after = Losses(bs_seen_);
    const auto switched =
        std::find_if(after.begin(), after.end(), [](const auto& l) { return l.second == 1; });
    ASSERT_NE(switched, after.end());
    const size_t counted = static_cast<size_t>(switched - after.begin()) + 1 - before;
    EXPECT_GE(counted, 2u);
    EXPECT_LE(counted, 3u);
}

TEST_F(ManagerTest, OneFailureOfEachLinkDoesNotSwitch)
{
    testsupport::LogCapture log;
    StartSim();
    auto manager = Make(0);
    // Each link fails its first auth step, then stays Authing: no Ready in between.
    auto held = std::make_shared<std::vector<PBTransport::AuthCompletion>>();
    auto fail_once = [this, held](PBTransport::AuthCompletion done) {
        std::lock_guard lock(made_mutex_);
        held->push_back(std::move(done));
    };
    manager->OpenBSTransport(fail_once);
    manager->OpenAVTransport(fail_once);
    auto count_held = [&] {
        std::lock_guard lock(made_mutex_);
        return held->size();
    };
    ASSERT_TRUE(linktest::Eventually([&] { return count_held() == 2; }));
    std::vector<PBTransport::AuthCompletion> first;
    {
        std::lock_guard lock(made_mutex_);
        first.swap(*held);
    }
    for (auto& done : first) {
        done({false, true});
    }
    ASSERT_TRUE(WaitState(bs_seen_, TransportState::Lost));
    ASSERT_TRUE(WaitState(av_seen_, TransportState::Lost));
    ASSERT_TRUE(linktest::Eventually([&] { return count_held() == 2; })) << "both retried";
    EXPECT_EQ(manager->GetCurrentTransportType(), 2);
    EXPECT_EQ(SwitchLines(log), 0u);
}

}  // namespace
}  // namespace orrin::core::mgrtest
