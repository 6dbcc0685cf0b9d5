// The transport manager driven in a device session's order against the device simulator over
// KCP, on the library's loop threads.
#include <future>
#include <thread>

#include "log_capture.h"
#include "manager_fixture.h"

namespace orrin::core::mgrtest {
namespace {

bool IsMsg(const devsim::SimLine& line, const char* link, uint64_t sub_type)
{
    return line.Text("link") == link && line.Number("sub_type") == sub_type && line.Text("type") == "0";
}

TEST_F(ManagerTest, KcpLinksUseTheirOwnThreadsAndPorts)
{
    for (const int32_t type : {0, 2}) {
        SCOPED_TRACE(type);
        StartSim();
        auto manager = Make(type);
        EXPECT_EQ(manager->GetCurrentTransportType(), 2);
        manager->OpenBSTransport(Login(manager));
        ASSERT_TRUE(WaitState(bs_seen_, TransportState::Ready));
        // The business login arrives on the device's port + 1.
        EXPECT_TRUE(sim_->WaitEvent("msg", 2s, [](const devsim::SimLine& l) { return IsMsg(l, "bs", 1); }));
        manager->OpenAVTransport(Accept());
        ASSERT_TRUE(WaitState(av_seen_, TransportState::Ready));
        transport::Request request;
        request.link = transport::kLinkMedia;
        request.sub_type = 20004;
        request.timeout_ms = 3000;
        Recorder<int64_t> answers;
        manager->SendRequest(request, [&answers](const SdkErrorPtr& e, const char*, size_t) { answers.Add(e->code()); });
        ASSERT_TRUE(answers.WaitCount(1));
        EXPECT_EQ(answers.Values()[0], 0);
        EXPECT_TRUE(sim_->WaitEvent("msg", 2s, [](const devsim::SimLine& l) { return IsMsg(l, "media", 20004); }));
        for (const auto& seen : bs_seen_.Values()) {
            EXPECT_EQ(seen.thread, "bsthread");
        }
        for (const auto& seen : av_seen_.Values()) {
            EXPECT_EQ(seen.thread, "avthread");
        }
        EXPECT_EQ(manager->GetCurrentTransportType(), 2);
        TearDown();
        bs_seen_.Clear();
        av_seen_.Clear();
    }
}

TEST_F(ManagerTest, RequestsChooseTheReadyLinkOrQueueOnTheBusinessLink)
{
    StartSim();
    auto manager = Make(2);
    // Before the media link is opened, link 2 has nothing to carry it.
    Recorder<std::pair<int64_t, std::string>> early;
    transport::Request media_request;
    media_request.link = transport::kLinkMedia;
    media_request.sub_type = 20006;
    manager->SendRequest(media_request, [&early](const SdkErrorPtr& e, const char* p, size_t n) {
        early.Add({e->code(), e->message()});
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(n, 0u);
    });
    ASSERT_EQ(early.Values().size(), 1u) << "completes at once, on the caller's thread";
    EXPECT_EQ(early.Values()[0], std::make_pair(int64_t{10009}, std::string("not find select transport")));
    EXPECT_EQ(manager->SendNotify(transport::kLinkMedia, 30001, nullptr, nullptr), 10009);
    EXPECT_EQ(manager->SelectReadyTransport(transport::kLinkAny), nullptr);

    // Neither link Ready: a link-0 request waits on the business link.
    auto bs_held = std::make_shared<std::vector<PBTransport::AuthCompletion>>();
    auto av_held = std::make_shared<std::vector<PBTransport::AuthCompletion>>();
    manager->OpenBSTransport(Hold(bs_held));
    manager->OpenAVTransport(Hold(av_held));
    ASSERT_TRUE(linktest::Eventually([&] {
        std::lock_guard lock(made_mutex_);
        return bs_held->size() == 1 && av_held->size() == 1;
    }));
    auto business = manager->SelectReadyTransport(transport::kLinkBusiness);
    auto media = manager->SelectReadyTransport(transport::kLinkMedia);
    ASSERT_TRUE(business && media && business != media);
    EXPECT_EQ(manager->SelectReadyTransport(transport::kLinkAny), business);
    Recorder<int64_t> queued;
    transport::Request any;
    any.sub_type = 40001;
    any.timeout_ms = 5000;
    manager->SendRequest(any, [&queued](const SdkErrorPtr& e, const char*, size_t) { queued.Add(e->code()); });

    // Media Ready, business still Authing: link 0 goes over the media link.
    {
        std::lock_guard lock(made_mutex_);
        ASSERT_EQ(av_held->size(), 1u);
        (*av_held)[0]({true, false});
    }
    ASSERT_TRUE(WaitState(av_seen_, TransportState::Ready));
    EXPECT_EQ(manager->SelectReadyTransport(transport::kLinkAny), media);
    Recorder<int64_t> via_media;
    transport::Request other = any;
    other.sub_type = 40002;
    manager->SendRequest(other, [&via_media](const SdkErrorPtr& e, const char*, size_t) { via_media.Add(e->code()); });
    ASSERT_TRUE(via_media.WaitCount(1));
    EXPECT_TRUE(sim_->WaitEvent("msg", 2s, [](const devsim::SimLine& l) { return IsMsg(l, "media", 40002); }));
    EXPECT_TRUE(queued.Values().empty());

    // Business Ready: the queued request leaves on it, and link 0 prefers it from now on.
    {
        std::lock_guard lock(made_mutex_);
        ASSERT_EQ(bs_held->size(), 1u);
        (*bs_held)[0]({true, false});
    }
    ASSERT_TRUE(queued.WaitCount(1));
    EXPECT_TRUE(sim_->WaitEvent("msg", 2s, [](const devsim::SimLine& l) { return IsMsg(l, "bs", 40001); }));
    EXPECT_EQ(manager->SelectReadyTransport(transport::kLinkAny), business);
    EXPECT_EQ(manager->SendNotify(transport::kLinkMedia, 30001, nullptr, nullptr), 0);
}

TEST_F(ManagerTest, ClosedLinksStopReportingAndAWaitingCloseReturnsAfterItsCloseTask)
{
    StartSim();
    auto manager = Make(2);
    manager->OpenBSTransport(Login(manager));
    manager->OpenAVTransport(Accept());
    ASSERT_TRUE(WaitState(bs_seen_, TransportState::Ready));
    ASSERT_TRUE(WaitState(av_seen_, TransportState::Ready));
    auto media = manager->SelectReadyTransport(transport::kLinkMedia);

    manager->CloseAVTransport(true);
    // The close task has run by the time the waiting close returns.
    EXPECT_EQ(media->GetState(), TransportState::Finish);
    EXPECT_EQ(manager->SelectReadyTransport(transport::kLinkMedia), nullptr);
    // The business link carries on.
    Recorder<int64_t> answers;
    transport::Request request;
    request.sub_type = 40001;
    request.timeout_ms = 3000;
    manager->SendRequest(request, [&answers](const SdkErrorPtr& e, const char*, size_t) { answers.Add(e->code()); });
    ASSERT_TRUE(answers.WaitCount(1));
    EXPECT_EQ(answers.Values()[0], 0);

    auto business = manager->SelectReadyTransport(transport::kLinkBusiness);
    manager->CloseBSTransport(true);
    EXPECT_EQ(business->GetState(), TransportState::Finish);
    // Neither link's Finish reached the owner.
    for (auto* seen : {&bs_seen_, &av_seen_}) {
        for (const auto& s : seen->Values()) {
            EXPECT_NE(s.new_state, TransportState::Finish);
        }
    }
    // Closing what is closed, and opening again, work.
    manager->CloseBSTransport(true);
    manager->CloseAVTransport(false);
    bs_seen_.Clear();
    manager->OpenBSTransport(Login(manager));
    EXPECT_TRUE(WaitState(bs_seen_, TransportState::Ready));
}

// A state walk already under way when the close takes the link out: its Lost must not reach
// the owner, and the waiting close must return although the link's loop is busy in that walk.
TEST_F(ManagerTest, AWaitingCloseRacingALinkLossOnTheLinksThreadEndsCleanly)
{
    StartSim({"--login", "silent"});
    auto manager = Make(0);
    std::promise<void> in_walk;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> armed{true};
    manager->OpenBSTransport(Login(manager, 100));
    auto business = manager->SelectReadyTransport(transport::kLinkBusiness);
    ASSERT_TRUE(business);
    // Key 1 sorts before the manager's key: this hook runs first in the walk.
    business->AddStateChangeCallback(1, [&](State, State n) {
        if (n == TransportState::Lost && armed.exchange(false)) {
            in_walk.set_value();
            released.wait();
        }
    });
    ASSERT_EQ(in_walk.get_future().wait_for(5s), std::future_status::ready);
    auto closing = std::async(std::launch::async, [manager] { manager->CloseBSTransport(true); });
    EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout) << "the close task waits behind the walk";
    // The close waits with no lock held: what needs the main lock (a state handler's switch check,
    // or here a plain query) goes on meanwhile.
    auto type = std::async(std::launch::async, [manager] { return manager->GetCurrentTransportType(); });
    EXPECT_EQ(type.wait_for(1s), std::future_status::ready) << "the waiting close holds the main lock";
    release.set_value();
    ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(business->GetState(), TransportState::Finish);
    for (const auto& s : bs_seen_.Values()) {
        EXPECT_NE(s.new_state, TransportState::Lost) << "a closed link's Lost was forwarded";
    }
    EXPECT_EQ(manager->GetCurrentTransportType(), 2);
}

TEST_F(ManagerTest, OpenCloseLoopsEndCleanly)
{
    StartSim();
    auto manager = Make(0);
    for (int i = 0; i < 8; ++i) {
        manager->OpenBSTransport(Login(manager, 200));
        manager->OpenAVTransport(Accept());
        std::this_thread::sleep_for(std::chrono::milliseconds(i * 7));
        // Alternate the order and the kind of close.
        if (i % 2 == 0) {
            manager->CloseAVTransport(true);
            manager->CloseBSTransport(i % 4 == 0);
        } else {
            manager->CloseBSTransport(true);
            manager->CloseAVTransport(false);
        }
    }
    manager->OpenBSTransport(Login(manager));
    EXPECT_TRUE(WaitState(bs_seen_, TransportState::Ready));
    EXPECT_EQ(manager->GetCurrentTransportType(), 2);
}

}  // namespace
}  // namespace orrin::core::mgrtest
