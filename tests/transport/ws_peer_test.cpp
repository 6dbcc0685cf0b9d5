// The WebSocket link against a device endpoint written apart from ours: Python's websockets
// server (Debian's python3-websockets), whose envelopes are written by hand from the protobuf
// wire rules (tests/transport/ws_peer.py).
#include "log_capture.h"
#include "ws_link_fixture.h"

namespace orrin::core::kcptest {
namespace {

using State = TransportState::State;

class WsPeerTest : public WsLinkTest {
protected:
    void SetUp() override
    {
        WsLinkTest::SetUp();
        sim_ = StartPythonPeer();
    }
};

TEST_F(WsPeerTest, HandshakeAnswersPairsFragmentsIdleAndKickOut)
{
    testsupport::LogCapture log;
    auto link = OpenWsReady(sim_->Port(), false);
    const auto open = sim_->WaitEvent("open", 2s);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->Text("path"), "/");
    EXPECT_EQ(open->Text("host"), "127.0.0.1:" + std::to_string(sim_->Port()));
    EXPECT_EQ(open->Text("protocol"), "dumb-increment-protocol");
    EXPECT_EQ(open->Text("origin"), "-");

    // Two requests answered in reverse order: each answer finds its own request by seq.
    sim_->Command("hold 2");
    auto first = Request(link, 40001, "first");
    auto second = Request(link, 40002, "second");
    ASSERT_TRUE(first->WaitCount(1));
    ASSERT_TRUE(second->WaitCount(1));
    EXPECT_EQ(first->Values()[0].payload, "first");
    EXPECT_EQ(second->Values()[0].payload, "second");

    // A head and its frame; the frame is itself a valid envelope, which must not be read as one.
    auto frames_record = std::make_shared<Recorder<std::pair<bool, std::string>>>();
    auto& frames = *frames_record;
    link->SetStreamNotify([frames_record](bool video, const uint8_t* data, size_t length) {
        frames_record->Add({video, std::string(reinterpret_cast<const char*>(data), length)});
    });
    qor_protobuf::CommonMessage inner;
    inner.set_type(2);
    inner.set_sub_type(777);
    const std::string frame = inner.SerializeAsString();
    sim_->Command("pair 20002 0801 " + Hex(frame));
    sim_->Command("pair 20003 0802 00ff00");
    sim_->Command("fragments 3 40006 " + Hex(std::string(5000, 'f')));
    sim_->Command("text 100 hello");
    ASSERT_TRUE(notes_.WaitCount(4));
    ASSERT_TRUE(frames.WaitCount(2));
    const auto notes = notes_.Values();
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(notes[0].sub_type(), 20002u);
    EXPECT_EQ(notes[1].sub_type(), 20003u);
    EXPECT_EQ(notes[2].sub_type(), 40006u);
    EXPECT_EQ(notes[2].payload(), std::string(5000, 'f'));
    EXPECT_EQ(notes[3].sub_type(), 100u);
    EXPECT_EQ(notes[3].payload(), "hello");
    EXPECT_EQ(frames.Values()[0], std::make_pair(true, frame));
    EXPECT_EQ(frames.Values()[1], std::make_pair(false, std::string("\x00\xff\x00", 3)));

    // Idle past the library's hang-up time: its pings are answered, so the link stays.
    std::this_thread::sleep_for(6500ms);
    EXPECT_EQ(link->GetState(), State::Ready);
    EXPECT_TRUE(log.Matching({"connect fail, reason:"}).empty());
    EXPECT_EQ(sim_->TakeEvents("open").size(), 0u);

    auto order_record = std::make_shared<Recorder<std::string>>();
    auto& order = *order_record;
    link->SetOnNotify([order_record](const qor_protobuf::CommonMessage& m) {
        order_record->Add("note " + std::to_string(m.sub_type()) + " " + Hex(m.payload()));
    });
    link->AddStateChangeCallback(2, [order_record](State, State s) {
        if (s == State::Lost) {
            order_record->Add("lost");
        }
    });
    sim_->Command("close 1000 0802");
    ASSERT_TRUE(order.WaitCount(2));
    EXPECT_EQ(order.Values(), (std::vector<std::string>{"note 1 0802", "lost"}));
    EXPECT_TRUE(sim_->WaitEvent("closed", 2s));
}

}  // namespace
}  // namespace orrin::core::kcptest
