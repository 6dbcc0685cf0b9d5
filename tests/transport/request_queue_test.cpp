/*
 * Drives a transport over a fake wire to pin how requests queue, leave, time out, get answered and
 * fail. Each test scripts the connection and the peer's replies, sends requests under its own
 * numbers, and compares what `Results` collected with the wire's writes, its pending count and the
 * log. Callbacks and writes happen on the loop while the test runs on its own thread, so tests
 * poll with `Eventually` and use `Sync` to let posted work finish before they compare. Sequence
 * numbers are shared by logins, requests and notifications, which is why many expectations count
 * from a login at 0.
 */
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link_fixture.h"

namespace linktest {
namespace {

using S = TransportState;
using Clock = std::chrono::steady_clock;
using orrin::core::SdkErrorPtr;
using orrin::core::transport::AuthResult;
using orrin::core::transport::Request;

// What each request's callback received, by the test's own request number.
class Results {
public:
    // The callback holds a bare pointer to this object, so the object must outlive each request it
    // was made for. The error pointer is read unchecked: success has to arrive as an object with
    // code 0, not as null.
    PBTransport::ResponseCallback For(int id)
    {
        return [this, id](const SdkErrorPtr& e, const char* payload, size_t length) {
            std::lock_guard lock(mutex_);
            // A null payload is stored as "<null>" so that it differs from an empty answer.
            // Building the string with its length keeps zero bytes inside a payload, and the time
            // is taken here so that polling delay does not count.
            calls_.push_back({id, e->code(), e->message(), payload ? std::string(payload, length) : "<null>",
                              Clock::now()});
        };
    }
    struct Call {
        int id;
        int64_t code;
        std::string message;
        std::string payload;
        Clock::time_point at;
    };
    // Returns a copy made under the lock, so a test can index it while further callbacks arrive.
    std::vector<Call> Calls()
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    size_t Count() { return Calls().size(); }

private:
    std::mutex mutex_;
    std::vector<Call> calls_;
};

class QueueTest : public LinkTest {
protected:
    // Ready with a peer that answers nothing.
    void ReadySilent()
    {
        // The order matters: the login needs an answer to reach Ready, so the responder is removed
        // afterwards. That login has used seq 0, and the test's first request gets seq 1.
        OpenReady();
        wire_->SetResponder(nullptr);
    }
    // Open with an auth step the test completes itself.
    void OpenHeldAuth()
    {
        wire_->Open("127.0.0.1", 9, [this](PBTransport::AuthCompletion done) {
            std::lock_guard lock(auth_mutex_);
            auth_ = std::move(done);
        });
    }
    // Finishes the auth step kept by OpenHeldAuth. That step must have run first, or there is no
    // completion to call. The completion is moved out under the lock and called on the loop with
    // the lock released, so an auth step started from inside it could take the mutex again.
    void CompleteAuth(AuthResult result)
    {
        PBTransport::AuthCompletion done;
        {
            std::lock_guard lock(auth_mutex_);
            done = std::move(auth_);
        }
        wire_->Sync([&](FakeWire&) { done(result); });
    }

    Results results_;
    // Guards auth_, which the auth step stores and the test thread takes.
    std::mutex auth_mutex_;
    PBTransport::AuthCompletion auth_;
};

// More than 10 pending refuses ordinary requests at once with 10011; exactly 10 still accepts.
// Login, quit, refresh and forced requests always queue.
TEST_F(QueueTest, PendingLimit)
{
    ReadySilent();
    for (int i = 0; i < 10; ++i) {
        wire_->SendRequest(Req(40001), results_.For(i));
    }
    EXPECT_EQ(wire_->PendingCount(), 10u);
    // The limit is compared with the count before adding: 10 is not more than 10, so this one is
    // accepted and makes 11. The next finds 11 and is refused.
    wire_->SendRequest(Req(40001), results_.For(10));
    EXPECT_EQ(wire_->PendingCount(), 11u);
    EXPECT_EQ(results_.Count(), 0u);
    wire_->SendRequest(Req(40001), results_.For(11));
    EXPECT_EQ(wire_->PendingCount(), 11u);
    auto calls = results_.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].id, 11);
    EXPECT_EQ(calls[0].code, 10011);
    EXPECT_EQ(calls[0].message, "no desc");
    EXPECT_EQ(calls[0].payload, "<null>");
    // These three and the forced request below pass the limit although 11 are pending: 11 + 3 + 1
    // = 15.
    for (uint64_t sub_type : {1, 2, 3}) {
        wire_->SendRequest(Req(sub_type), results_.For(static_cast<int>(100 + sub_type)));
    }
    wire_->SendRequest(Req(40001, 0, true, true), results_.For(200));
    EXPECT_EQ(wire_->PendingCount(), 15u);
    EXPECT_EQ(results_.Count(), 1u);
    const auto lines = Lines();
    int dropped = 0;
    for (const auto& line : lines) {
        dropped += line.find("sub_type:DEVICE_TYPE_") != std::string::npos &&
                   line.find(", dropped by cache full!") != std::string::npos;
    }
    EXPECT_EQ(dropped, 1);
}

// Outside Ready a request without callback vanishes yet uses its seq; need_ready false leaves
// once Authing, need_ready true waits for Ready.
TEST_F(QueueTest, WhatMayLeaveBeforeReady)
{
    // The connect stays open until CompleteHeldConnect, which holds the link in NetworkConnecting
    // while requests are queued.
    wire_->ScriptConnects({ConnectReply::kNever});
    OpenHeldAuth();
    ASSERT_TRUE(states_.WaitFor(S::NetworkConnecting));
    wire_->SendRequest(Req(10003), nullptr);                         // seq 0, dropped
    wire_->SendRequest(Req(40001, 0, false), results_.For(1));       // seq 1, leaves in Authing
    wire_->SendRequest(Req(40002, 0, true), results_.For(2));        // seq 2, waits for Ready
    wire_->CompleteHeldConnect(0);
    ASSERT_TRUE(states_.WaitFor(S::Authing));
    wire_->SendRequest(Req(10003), nullptr);                         // seq 3, dropped
    ASSERT_TRUE(Eventually([&] { return wire_->Writes().size() == 1; }));
    // Eventually stops at the first moment it sees one write. This pass through the loop lets a
    // wrongly released second write show up before the comparison.
    wire_->Sync([](FakeWire&) {});
    EXPECT_EQ(Seqs(wire_->Writes()), (std::vector<uint32_t>{1}));
    CompleteAuth(AuthResult{true, false});
    ASSERT_TRUE(Eventually([&] { return wire_->Writes().size() == 2; }));
    EXPECT_EQ(Seqs(wire_->Writes()), (std::vector<uint32_t>{1, 2}));
    wire_->SendRequest(Req(10003), nullptr);  // seq 4, sent at once now
    ASSERT_TRUE(Eventually([&] { return wire_->Writes().size() == 3; }));
    // Seq 4 proves that the two dropped requests used up 0 and 3. No login is among the writes,
    // because the held auth step sends none.
    EXPECT_EQ(wire_->Writes().back().message.seq(), 4u);
}

// The backlog drains one record per loop task: what the peer posts while a record is written
// runs before more than a couple of records have left (one per send chain: the connect's and the
// auth's). Sending the whole backlog in one task would write all ten before any marker.
TEST_F(QueueTest, BacklogDrainsOneRecordPerLoopTask)
{
    wire_->ScriptConnects({ConnectReply::kNever});
    wire_->Open("127.0.0.1", 9, [](PBTransport::AuthCompletion done) { done(AuthResult{true, false}); });
    ASSERT_TRUE(states_.WaitFor(S::NetworkConnecting));
    // Ten fit under the pending limit: the last one finds nine waiting.
    for (int i = 0; i < 10; ++i) {
        wire_->SendRequest(Req(40001 + i), results_.For(i));
    }
    wire_->SetResponder([loop = loop_](FakeWire& wire, const qor_protobuf::CommonMessage& m) {
        wire.RecordDispatch("write");
        // The marker task may run after the test has let go of the wire, so it holds a weak
        // pointer and does nothing once the wire is gone.
        std::weak_ptr<FakeWire> weak = std::static_pointer_cast<FakeWire>(wire.shared_from_this());
        loop->AddTask(UV_FROM_HERE, [weak] {
            if (auto w = weak.lock()) {
                w->RecordDispatch("marker");
            }
        }, false);
        (void)m;
    });
    wire_->CompleteHeldConnect(0);
    // Ten writes and one marker for each make 20.
    ASSERT_TRUE(Eventually([&] { return wire_->Dispatched().size() == 20; }));
    size_t run = 0;
    size_t longest = 0;
    for (const auto& what : wire_->Dispatched()) {
        // Counts writes in a row, and a marker resets it: write, write, marker, write gives 1, 2,
        // 0, 1 and a longest run of 2. A backlog sent in one task would give 10.
        run = what == "write" ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    EXPECT_LE(longest, 2u);
    std::vector<uint32_t> expected;
    for (uint32_t seq = 0; seq < 10; ++seq) {
        expected.push_back(seq);
    }
    EXPECT_EQ(Seqs(wire_->Writes()), expected);
}

// The time-out starts at queuing: 300 ms of which 150 are spent waiting for the link. A late
// answer calls nothing.
TEST_F(QueueTest, TimeOutCountsTheQueueWaitAndALateAnswerCallsNothing)
{
    wire_->ScriptConnects({ConnectReply::kNever});
    wire_->SetResponder(nullptr);
    Open();
    ASSERT_TRUE(states_.WaitFor(S::NetworkConnecting));
    // Taken before the request is queued, so the measured time covers the whole wait for the link.
    const auto sent = Clock::now();
    wire_->SendRequest(Req(40001, 300, false), results_.For(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    wire_->CompleteHeldConnect(0);
    ASSERT_TRUE(Eventually([&] { return results_.Count() == 1; }));
    auto calls = results_.Calls();
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(calls[0].at - sent).count();
    EXPECT_EQ(calls[0].code, 6);
    EXPECT_GE(after, 290);
    // A timer started at the write would end near 150 + 300 = 450 ms, beyond this bound. The lower
    // bound allows 10 ms of timer tolerance.
    EXPECT_LE(after, 420);
    // The login is written too, so the request's seq is looked up by sub_type instead of being
    // assumed.
    uint32_t seq = 0;
    for (const auto& w : wire_->Writes()) {
        if (w.sub_type == 40001) {
            seq = w.message.seq();
        }
    }
    wire_->Answer(seq, 40001, "late");
    // Two passes give the answer, and a task it may post in turn, time to run before the count is
    // checked again.
    wire_->Sync([](FakeWire&) {});
    wire_->Sync([](FakeWire&) {});
    EXPECT_EQ(results_.Count(), 1u);
    bool logged = false;
    for (const auto& line : Lines()) {
        logged = logged || (line.find("<-- seq:" + std::to_string(seq) + ", sub_type:DEVICE_TYPE_") != std::string::npos &&
                            line.find(" timeout (300 ms)") != std::string::npos);
    }
    EXPECT_TRUE(logged);
}

// 2^32 + 5 ms taken modulo 2^32 would fire after 5 ms.
TEST_F(QueueTest, TimeOutAboveTheThirtyTwoBitRangeIsClamped)
{
    ReadySilent();
    // The shift needs a 64-bit operand, as 1 << 32 overflows an int. The 100 ms sleep is well past
    // the 5 ms that a truncated value would leave.
    wire_->SendRequest(Req(40001, (uint64_t{1} << 32) + 5), results_.For(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(results_.Count(), 0u);
    EXPECT_EQ(wire_->PendingCount(), 1u);
    CloseAndWait();
    ASSERT_EQ(results_.Count(), 1u);
    // Closing ends the request still pending with 10014, not with the time-out code 6.
    EXPECT_EQ(results_.Calls()[0].code, 10014);
    wire_.reset();
}

// The link drops with two requests written and a third queued behind them: the two sent ones
// fail with 7, the unsent one leaves after the reconnection with its first seq and bytes.
TEST_F(QueueTest, LossFailsSentRecordsAndKeepsUnsentOnes)
{
    OpenReady();
    auto request = [](int i) {
        auto r = Req(40001 + i);
        r.payload = std::make_shared<std::string>("p" + std::to_string(i));
        return r;
    };
    wire_->SetResponder(nullptr);
    wire_->SendRequest(request(0), results_.For(0));
    wire_->SendRequest(request(1), results_.For(1));
    ASSERT_TRUE(Eventually([&] { return wire_->Writes().size() == 3; }));
    // The reconnection's login needs an answer to reach Ready again. It is set before the loss so
    // that it is in place when that login is written.
    wire_->SetResponder(AnswerLogin);
    // Queuing and dropping within one loop task leaves no gap in which another task could write
    // the third request before the loss.
    wire_->Sync([&](FakeWire& wire) {
        wire.SendRequest(request(2), results_.For(2));  // queued ahead of the loss
        wire.DropLinkOnLoop();
    });
    ASSERT_TRUE(states_.WaitFor(S::Ready, 2));
    ASSERT_TRUE(Eventually([&] { return results_.Count() == 2; }));
    auto calls = results_.Calls();
    EXPECT_EQ(calls[0].id, 0);
    EXPECT_EQ(calls[1].id, 1);
    for (const auto& c : calls) {
        EXPECT_EQ(c.code, 7);
        EXPECT_EQ(c.message, "network error!");
    }
    ASSERT_TRUE(Eventually([&] { return wire_->Writes().back().sub_type == 40003; }));
    // The third request is written after the second login yet keeps its earlier number: the writes
    // carry seqs 0, 1, 2, 4, 3.
    const auto last = wire_->Writes().back();
    // seqs: login 0, requests 1 2 3, second login 4
    EXPECT_EQ(last.message.seq(), 3u);
    EXPECT_EQ(last.message.payload(), "p2");
    wire_->Answer(3, 40003, "answer");
    ASSERT_TRUE(Eventually([&] { return results_.Count() == 3; }));
    EXPECT_EQ(results_.Calls()[2].code, 0);
    EXPECT_EQ(results_.Calls()[2].payload, "answer");
}

// A loss during Authing adds no state: neither Lost nor a second NetworkConnecting appears in the
// list, so no reconnection has begun. The Sync lets the drop be handled before the states are
// read.
TEST_F(QueueTest, LossWhileAuthingOnlyLogs)
{
    OpenHeldAuth();
    ASSERT_TRUE(states_.WaitFor(S::Authing));
    wire_->DropLink();
    wire_->Sync([](FakeWire&) {});
    EXPECT_EQ(states_.States(), (std::vector<S::State>{S::NetworkConnecting, S::Authing}));
    bool logged = false;
    for (const auto& line : Lines()) {
        logged = logged || line.find("network disconnect, current state:Authing, no need call retry open.") !=
                               std::string::npos;
    }
    EXPECT_TRUE(logged);
}

// Answers go by seq whatever their order; a notification reaches OnPbNotify, then the notify
// callback; bytes that do not parse are logged and the link stays.
TEST_F(QueueTest, Dispatch)
{
    ReadySilent();
    // The wire keeps this callback, so capturing a shared pointer to the wire would form a cycle
    // and keep it alive.
    wire_->SetOnNotify([w = std::weak_ptr<FakeWire>(wire_)](const qor_protobuf::CommonMessage& m) {
        if (auto wire = w.lock()) {
            wire->RecordDispatch("notify_callback " + std::to_string(m.sub_type()) + " " + m.payload());
        }
    });
    wire_->SendRequest(Req(40001), results_.For(1));  // seq 1
    wire_->SendRequest(Req(40002), results_.For(2));  // seq 2
    ASSERT_TRUE(Eventually([&] { return wire_->Writes().size() == 3; }));
    // Each byte has its top bit set, which in protobuf's varint coding announces another byte, so
    // the data ends in the middle of a field tag. It goes first, so the answers after it show that
    // the link still works.
    wire_->PushBytes(std::string("\xff\xff\xff", 3));
    wire_->Answer(2, 40002, "two");
    // The explicit length keeps the zero byte; without it the string would end after "o".
    wire_->Answer(1, 40001, std::string("o\0e", 3));
    wire_->Push(40013, "n");
    ASSERT_TRUE(Eventually([&] { return results_.Count() == 2 && wire_->Dispatched().size() == 2; }));
    auto calls = results_.Calls();
    EXPECT_EQ(calls[0].id, 2);
    EXPECT_EQ(calls[0].payload, "two");
    EXPECT_EQ(calls[1].id, 1);
    EXPECT_EQ(calls[1].payload, std::string("o\0e", 3));
    EXPECT_EQ(calls[1].code, 0);
    EXPECT_EQ(wire_->Dispatched(), (std::vector<std::string>{"OnPbNotify 40013 n", "notify_callback 40013 n"}));
    EXPECT_EQ(wire_->GetState(), S::Ready);
    bool logged = false;
    for (const auto& line : Lines()) {
        logged = logged || line.find("error |dev|business| CommonMessage ParseFromArray error!") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

// The notification sent before opening is discarded and takes no seq. Once Ready, one with media
// makes two writes, envelope then frame, and one without media makes a single write, so with the
// login there are four.
TEST_F(QueueTest, NotificationWithMediaLeavesEnvelopeThenFrameAndOnlyWhenReady)
{
    wire_->SendNotify(20002, std::make_shared<std::string>("head"), std::make_shared<std::string>("frame"));
    wire_->Sync([](FakeWire&) {});
    OpenReady();
    wire_->SendNotify(20002, std::make_shared<std::string>("head"), std::make_shared<std::string>("frame"));
    wire_->SendNotify(20005, nullptr, nullptr);
    ASSERT_TRUE(Eventually([&] { return wire_->Writes().size() == 4; }));
    const auto writes = wire_->Writes();
    EXPECT_FALSE(writes[1].media);
    EXPECT_EQ(writes[1].message.type(), 2u);
    EXPECT_EQ(writes[1].message.sub_type(), 20002u);
    EXPECT_EQ(writes[1].message.payload(), "head");
    EXPECT_TRUE(writes[2].media);
    EXPECT_EQ(writes[2].sub_type, 20002u);
    EXPECT_EQ(writes[2].bytes, "frame");
    // Pinned by hand: seq 2 (login 0, first notification 1; the dropped one took none), type 2,
    // sub_type 20005 as a varint.
    EXPECT_EQ(writes[3].bytes, std::string("\x08\x02\x10\x02\x18\xa5\x9c\x01", 8));
}

// 4294967295 is the largest 32-bit value, so the next seq is 0 again. The leading 0 in the
// expected list is the login's.
TEST_F(QueueTest, SequenceWrapsFromTheLastValueToZero)
{
    ReadySilent();
    wire_->SetNextSeq(4294967295u);
    wire_->SendRequest(Req(40001), results_.For(1));
    wire_->SendRequest(Req(40001), results_.For(2));
    ASSERT_TRUE(Eventually([&] { return wire_->Writes().size() == 3; }));
    EXPECT_EQ(Seqs(wire_->Writes()), (std::vector<uint32_t>{0, 4294967295u, 0}));
}

// The three requests get seqs 1, 2 and 3. The third, 10003, is the control: its two lines must
// appear, which shows that logging is on while 10001 and 10002 leave nothing.
TEST_F(QueueTest, TouchAndMoveAreNeverLogged)
{
    ReadySilent();
    wire_->SetResponder([](FakeWire& wire, const qor_protobuf::CommonMessage& m) {
        wire.Answer(m.seq(), m.sub_type(), "");
    });
    for (uint64_t sub_type : {10001, 10002, 10003}) {
        wire_->SendRequest(Req(sub_type), results_.For(static_cast<int>(sub_type)));
    }
    ASSERT_TRUE(Eventually([&] { return results_.Count() == 3; }));
    std::vector<std::string> seq_lines;
    for (const auto& line : Lines("transport.cpp")) {
        // Lines with seq:0 belong to the login and are left out.
        if (line.find("seq:") != std::string::npos && line.find("seq:0") == std::string::npos) {
            seq_lines.push_back(line);
        }
    }
    EXPECT_EQ(seq_lines, (std::vector<std::string>{"debug |dev|business| --> seq:3, sub_type:INPUT_TYPE_FUNCTION_KEY,timeout:0 ms",
                                                   "debug |dev|business| <-- seq:3, sub_type:INPUT_TYPE_FUNCTION_KEY"}));
}

}  // namespace
}  // namespace linktest
