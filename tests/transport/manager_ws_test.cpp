// The transport manager over the real WebSocket transport against the device simulator's
// WebSocket port (the device's own port P, TCP).
#include <thread>

#include "log_capture.h"
#include "manager_fixture.h"

namespace orrin::core::mgrtest {
namespace {

// All three fields must match: the same sub_type on another link does not count, nor does a
// notification, which has type 2 instead of 0.
bool IsWsMsg(const devsim::SimLine& line, uint64_t sub_type)
{
    return line.Text("link") == "ws" && line.Number("sub_type") == sub_type && line.Text("type") == "0";
}

class WsManagerTest : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        // Set before the test body calls Make, so every WebSocket transport the factory makes here
        // is the real one.
        real_ws_ = true;
    }

    // Answered requests on a link, by code.
    static int64_t Ask(TransportManager& manager, uint32_t link, uint64_t sub_type)
    {
        // The callback refers to this local recorder, so the 3000 ms request timeout has to stay
        // below the 5 s wait: even an unanswered request should report before the recorder goes
        // away. Without any report the result is -1, which no caller here expects.
        Recorder<int64_t> answers;
        transport::Request request;
        request.link = link;
        request.sub_type = sub_type;
        request.timeout_ms = 3000;
        manager.SendRequest(request, [&answers](const SdkErrorPtr& e, const char*, size_t) { answers.Add(e->code()); });
        return answers.WaitCount(1, 5s) ? answers.Values()[0] : -1;
    }
};

TEST_F(WsManagerTest, WebSocketTypeCarriesBothLinksOnOneTransportAndClosingMediaKeepsBusiness)
{
    StartSim({"--video", "h264", "320", "240", "30"});
    auto manager = Make(1);
    EXPECT_EQ(manager->GetCurrentTransportType(), 1);
    manager->OpenBSTransport(Login(manager));
    ASSERT_TRUE(WaitState(bs_seen_, TransportState::Ready));
    ASSERT_TRUE(sim_->WaitEvent("ws-open", 2s)) << "a WebSocket on the device's port";
    EXPECT_TRUE(sim_->WaitEvent("msg", 2s, [](const devsim::SimLine& l) { return IsWsMsg(l, 1); }));
    auto media_auth = std::make_shared<std::vector<PBTransport::AuthCompletion>>();
    // This auth step is never completed, so a media link that depended on it could not become
    // ready.
    manager->OpenAVTransport(Hold(media_auth));
    auto business = manager->SelectReadyTransport(transport::kLinkBusiness);
    ASSERT_TRUE(business);
    // Two numberings meet here: the manager calls its current kind 1, while the transport itself
    // reports type 2.
    EXPECT_EQ(business->type(), 2);
    EXPECT_EQ(manager->SelectReadyTransport(transport::kLinkMedia), business) << "one transport for both links";

    // Shared with the handler, because the notify centre may still deliver frames after the test
    // body has returned and its locals are gone.
    auto frames_record = std::make_shared<Recorder<std::string>>();
    auto& frames = *frames_record;
    manager->GetNotifyCenter()->SetVideoStreamNotify(
        [frames_record](const qor_protobuf::StreamVideoHead&, const uint8_t*, size_t) { frames_record->Add(ThreadName()); });
    EXPECT_EQ(Ask(*manager, transport::kLinkMedia, 20004), 0);
    EXPECT_TRUE(sim_->WaitEvent("msg", 2s, [](const devsim::SimLine& l) { return IsWsMsg(l, 20004); }));
    ASSERT_TRUE(frames.WaitCount(3));
    for (const auto& thread : frames.Values()) {
        EXPECT_EQ(thread, "tcpthread");
    }
    for (const auto& seen : bs_seen_.Values()) {
        EXPECT_EQ(seen.thread, "tcpthread");
    }
    {
        std::lock_guard lock(made_mutex_);
        EXPECT_TRUE(media_auth->empty()) << "the shared link has no media auth step";
    }

    // Closing the media link stops raw media but leaves the connection to the business side.
    manager->CloseAVTransport(true);
    EXPECT_EQ(manager->SelectReadyTransport(transport::kLinkMedia), nullptr);
    std::this_thread::sleep_for(150ms);
    // The count is taken after a 150 ms pause, so frames already under way at the close do not
    // matter; it must then hold still for another 300 ms.
    const size_t delivered = frames.Values().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(frames.Values().size(), delivered) << "raw media after the media link closed";
    EXPECT_EQ(business->GetState(), TransportState::Ready);
    EXPECT_EQ(Ask(*manager, transport::kLinkBusiness, 40001), 0);
    EXPECT_TRUE(sim_->TakeEvents("ws-close").empty());

    // The closed media link hears nothing of the shared link's next loss.
    av_seen_.Clear();
    // Without this clear the Ready from the first login would satisfy the wait below before the
    // connection had even dropped.
    bs_seen_.Clear();
    sim_->Command("stop-stream");
    sim_->Command("ws close 1001");
    ASSERT_TRUE(WaitState(bs_seen_, TransportState::Ready, 1, 10s));
    // No waiting time is needed: Lost comes before the new Ready, so it must already be recorded.
    EXPECT_TRUE(WaitState(bs_seen_, TransportState::Lost, 1, 0ms));
    EXPECT_TRUE(av_seen_.Values().empty());
}

TEST_F(WsManagerTest, AutomaticDeviceSwitchesToAWebSocketOnTheDevicePort)
{
    // Created before the manager, so that the line logged at the switch is captured.
    testsupport::LogCapture log;
    StartSim({"--kcp", "off"});
    auto manager = Make(0);
    auto media_auth = std::make_shared<std::vector<PBTransport::AuthCompletion>>();
    // Never completed, so the media link can reach Ready below only through the shared WebSocket,
    // which skips this step.
    manager->OpenAVTransport(Hold(media_auth));
    // The short timeout makes an unanswered login fail after 150 ms instead of the default 3000
    // ms.
    manager->OpenBSTransport(Login(manager, 150));
    ASSERT_TRUE(WaitState(bs_seen_, TransportState::Ready, 1, 10s));
    // Make was given type 0, so the 1 read here is the manager's own change.
    EXPECT_EQ(manager->GetCurrentTransportType(), 1);
    EXPECT_TRUE(sim_->WaitEvent("ws-open", 2s));
    EXPECT_TRUE(sim_->WaitEvent("msg", 2s, [](const devsim::SimLine& l) { return IsWsMsg(l, 1); }));
    auto business = manager->SelectReadyTransport(transport::kLinkBusiness);
    ASSERT_TRUE(business);
    EXPECT_EQ(business->type(), 2);
    EXPECT_EQ(manager->SelectReadyTransport(transport::kLinkMedia), business);
    ASSERT_TRUE(WaitState(av_seen_, TransportState::Ready));
    EXPECT_EQ(av_seen_.Values().back().thread, "tcpthread");
    EXPECT_EQ(Ask(*manager, transport::kLinkMedia, 20006), 0);
    // Exactly one match, so a repeated switch would fail the test as well as a missing one.
    EXPECT_EQ(log.Matching({"|dev-1| ", "switch transport type:tcp"}).size(), 1u);
}

}  // namespace
}  // namespace orrin::core::mgrtest
