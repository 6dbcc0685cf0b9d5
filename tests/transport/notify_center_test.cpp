// The notification centre fed by a KCP media link from the device simulator's own frames.
#include <thread>

#include "manager_fixture.h"

namespace orrin::core::mgrtest {
namespace {

using kcptest::Hex;

// One record for both kinds, so a single recorder keeps the order across video and audio. Audio
// entries always store idr as false, and bytes is a copy of the buffer passed to the handler.
struct Frame {
    bool video;
    int64_t timestamp;
    int32_t during;
    bool idr;
    std::string bytes;
    std::string thread;
};

TEST_F(ManagerTest, CentreHandsOutTheLastHeadWithEveryFrameAndRoutesNotifications)
{
    StartSim();
    auto manager = Make(2);
    auto centre = manager->GetNotifyCenter();
    Recorder<Frame> frames;
    centre->SetVideoStreamNotify([&frames](const qor_protobuf::StreamVideoHead& h, const uint8_t* p, size_t n) {
        frames.Add({true, h.timestamp(), h.during(), h.idr(), std::string(reinterpret_cast<const char*>(p), n), ThreadName()});
    });
    centre->SetAudioStreamNotify([&frames](const qor_protobuf::StreamAudioHead& h, const uint8_t* p, size_t n) {
        frames.Add({false, h.timestamp(), h.during(), false, std::string(reinterpret_cast<const char*>(p), n), ThreadName()});
    });
    Recorder<std::string> notes;
    // Registered to show that stream heads are kept by the centre and not passed on: a "head ..."
    // note would break the exact comparison of notes below.
    for (const uint64_t head : {20002, 20003}) {
        centre->AddNotify(head, [&notes, head](const char*, size_t) { notes.Add("head " + std::to_string(head)); });
    }
    centre->AddNotify(30001, [&notes](const char* p, size_t n) { notes.Add("first " + std::string(p, n)); });
    centre->AddNotify(30001, [&notes](const char* p, size_t n) { notes.Add("second " + std::string(p, n)); });
    centre->AddNotify(30002, [&notes](const char* p, size_t n) { notes.Add("fence " + std::string(p, n)); });

    manager->OpenAVTransport(Accept());
    ASSERT_TRUE(WaitState(av_seen_, TransportState::Ready));
    // The device needs to hear from the link before it can talk to it.
    ASSERT_EQ(manager->SendNotify(transport::kLinkMedia, 30009, nullptr, nullptr), 0);
    // The simulator has to have received the notification before the commands below make it send
    // on this link.
    ASSERT_TRUE(sim_->WaitEvent("msg", 2s));

    sim_->Command("send 1046 0a0b");  // before any head
    qor_protobuf::StreamVideoHead video;
    // A negative value shows that the sign survives the trip through the head.
    video.set_timestamp(-77);
    video.set_during(33);
    video.set_idr(true);
    video.set_len(2);
    sim_->Command("notify media 20002 " + Hex(video.SerializeAsString()));
    sim_->Command("send 1046 0102");
    // No new head is sent in between, so this frame must carry the same values as the one before
    // it.
    sim_->Command("send 1046 0304");
    qor_protobuf::StreamAudioHead audio;
    audio.set_timestamp(5);
    audio.set_during(20);
    sim_->Command("notify media 20003 " + Hex(audio.SerializeAsString()));
    sim_->Command("send 1047 aa");
    // Payloads are written in hex: 6869 arrives as "hi", and 21 further down as "!".
    sim_->Command("notify media 30001 6869");
    // One frame before any head, two after the video head and one audio frame make four.
    ASSERT_TRUE(frames.WaitCount(4));
    ASSERT_TRUE(notes.WaitCount(1));

    const auto got = frames.Values();
    // The frame sent ahead of the first head is still delivered, with every head field at its
    // default.
    EXPECT_TRUE(got[0].video && got[0].timestamp == 0 && got[0].during == 0 && !got[0].idr) << "a zero head";
    EXPECT_EQ(got[0].bytes, "\x0a\x0b");
    for (int i : {1, 2}) {
        EXPECT_TRUE(got[i].video);
        EXPECT_EQ(got[i].timestamp, -77);
        EXPECT_EQ(got[i].during, 33);
        EXPECT_TRUE(got[i].idr);
    }
    EXPECT_EQ(got[2].bytes, "\x03\x04");
    EXPECT_FALSE(got[3].video);
    EXPECT_EQ(got[3].timestamp, 5);
    EXPECT_EQ(got[3].during, 20);
    EXPECT_EQ(got[3].bytes, "\xaa");
    for (const auto& frame : got) {
        // The KCP media link delivers on its own thread, unlike the WebSocket kind, whose frames
        // arrive on "tcpthread".
        EXPECT_EQ(frame.thread, "avthread");
    }
    EXPECT_EQ(notes.Values(), std::vector<std::string>{"second hi"}) << "the later AddNotify replaced the first";

    // Removed: dropped. Video receiver cleared: video stops, audio still arrives. The fence
    // notification and the audio frame come after, on the same ordered stream.
    centre->RemoveNotify(30001);
    centre->SetVideoStreamNotify({});
    sim_->Command("notify media 30001 6869");
    sim_->Command("send 1046 0506");
    sim_->Command("send 1047 bb");
    sim_->Command("notify media 30002 21");
    // The first note is still in the recorder, so a count of 2 means that the fence has arrived.
    // The repeated 30001 was sent earlier, so it has had its chance to appear by then.
    ASSERT_TRUE(notes.WaitCount(2));
    ASSERT_TRUE(frames.WaitCount(5));
    EXPECT_EQ(notes.Values(), (std::vector<std::string>{"second hi", "fence !"}));
    const auto after = frames.Values();
    // Four earlier frames plus the audio frame bb; a video frame 0506 that slipped through would
    // make six.
    ASSERT_EQ(after.size(), 5u);
    EXPECT_FALSE(after[4].video);
    EXPECT_EQ(after[4].bytes, "\xbb");
}

// A handler may change the registrations from inside (the locks are recursive), and a
// registration from another thread waits for a running handler instead of tearing it down.
TEST(NotifyCenterTest, HandlersMayReRegisterAndOtherThreadsWaitForThem)
{
    // No manager or simulator is needed here: the messages are handed straight to the centre.
    auto centre = std::make_shared<NotifyCenter>();
    std::vector<std::string> calls;
    centre->AddNotify(1, [&](const char*, size_t) {
        calls.push_back("one");
        // The handler removes its own entry while it is running, so the centre must keep the
        // running callable alive until it returns.
        centre->RemoveNotify(1);
        centre->AddNotify(2, [&](const char*, size_t) { calls.push_back("two"); });
        centre->SetAudioStreamNotify({});
    });
    qor_protobuf::CommonMessage message;
    message.set_type(2);
    // The first 1 records "one", removes itself and adds the handler for 2; the second 1 finds no
    // handler and is dropped; the 2 then records "two".
    for (const uint64_t sub_type : {1, 1, 2}) {
        message.set_sub_type(sub_type);
        centre->HandleNotify(message);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"one", "two"}));

    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    centre->AddNotify(3, [&](const char*, size_t) {
        inside = true;
        // Holds the handler open long enough for the main thread to call RemoveNotify while it is
        // still running.
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    message.set_sub_type(3);
    std::thread runner([&] { centre->HandleNotify(message); });
    // Waiting for inside matters: a removal that came before the handler started would drop the
    // message, and finished would stay false.
    while (!inside) {
        std::this_thread::yield();
    }
    // Has to block for the rest of the handler's 100 ms. If it returned early, finished would
    // still be false at the check below.
    centre->RemoveNotify(3);
    EXPECT_TRUE(finished) << "the removal returned while the handler still ran";
    runner.join();
}

}  // namespace
}  // namespace orrin::core::mgrtest
