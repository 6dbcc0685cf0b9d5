// Losses, closes and answers that the peer delivers from inside its handling of a write, and
// closes from inside the link's own callbacks: the link must get back to Ready (unless closed) and
// every request must end exactly once.

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link_fixture.h"

namespace linktest {
namespace {

using S = TransportState;
using orrin::core::SdkErrorPtr;

// Every end of every request, by the test's own request number.
class Ends {
public:
    PBTransport::ResponseCallback For(int id, std::function<void(const SdkErrorPtr&)> then = {})
    {
        return [this, id, then](const SdkErrorPtr& e, const char* payload, size_t length) {
            {
                std::lock_guard lock(mutex_);
                ends_[id].push_back(std::to_string(e->code()) + (payload ? " " + std::string(payload, length) : ""));
            }
            if (then) {
                then(e);
            }
        };
    }
    std::map<int, std::vector<std::string>> All()
    {
        std::lock_guard lock(mutex_);
        return ends_;
    }
    size_t Count()
    {
        std::lock_guard lock(mutex_);
        return ends_.size();
    }

private:
    std::mutex mutex_;
    std::map<int, std::vector<std::string>> ends_;
};

// Lets posted work, a 0 ms retry and a connection after it run out, so what must not happen
// has had its chance.
void Settle(FakeWire& wire)
{
    for (int i = 0; i < 3; ++i) {
        wire.Sync([](FakeWire&) {});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class LossTest : public LinkTest {
protected:
    Ends ends_;  // outlives the close in TearDown, which ends what is still pending
};

// The peer drops the link while it takes in the second of three requests queued in one go. The
// third was still in the queue when the wire reported the loss: it must wait for the new
// connection (same seq) instead of being written to the dead wire by a send step that was queued
// ahead of the loss task.
TEST_F(LossTest, LossFromInsideAWriteKeepsWhatWasNotWrittenForTheNextConnection)
{
    OpenReady();
    wire_->SetResponder([](FakeWire& w, const qor_protobuf::CommonMessage& m) {
        if (m.sub_type() == 1) {
            w.Answer(m.seq(), 1, "");
        } else if (m.sub_type() == 40002) {
            w.DropLinkOnLoop();
        } else if (m.sub_type() == 40003) {
            w.Answer(m.seq(), 40003, "three");
        }
    });
    wire_->Sync([this](FakeWire& w) {
        w.SendRequest(Req(40001), ends_.For(0));  // seq 1, written, never answered
        w.SendRequest(Req(40002), ends_.For(1));  // seq 2, the write the peer drops on
        w.SendRequest(Req(40003), ends_.For(2));  // seq 3, queued behind
    });
    ASSERT_TRUE(states_.WaitFor(S::Ready, 2));
    ASSERT_TRUE(Eventually([&] { return ends_.Count() == 3; }));
    Settle(*wire_);
    EXPECT_EQ(ends_.All(), (std::map<int, std::vector<std::string>>{
                               {0, {"7"}}, {1, {"7"}}, {2, {"0 three"}}}));
    EXPECT_EQ(states_.States(), (std::vector<S::State>{S::NetworkConnecting, S::Authing, S::Ready, S::Lost,
                                                       S::NetworkConnecting, S::Authing, S::Ready}));
    // login 0, requests 1 and 2, then the new login 4 and the kept request with its own seq 3
    EXPECT_EQ(Seqs(wire_->Writes()), (std::vector<uint32_t>{0, 1, 2, 4, 3}));
    EXPECT_EQ(wire_->Connects(), 2);
}

// What the peer does from inside one write, and where the link must end up.
TEST_F(LossTest, PeerActionsFromInsideAWrite)
{
    using Responder = FakeWire::Responder;
    struct Case {
        const char* name;
        Responder peer;
        std::vector<S::State> states;
        std::map<int, std::vector<std::string>> ends;
        int connects;
    };
    // Answers every login after the first one it sees.
    auto later_logins = [](const std::shared_ptr<std::atomic<int>>& logins, FakeWire& w,
                           const qor_protobuf::CommonMessage& m) {
        if (m.sub_type() == 1 && ++*logins > 1) {
            w.Answer(m.seq(), 1, "");
            return true;
        }
        return false;
    };
    auto logins = std::make_shared<std::atomic<int>>(0);
    const std::vector<Case> cases{
        {"drop while the login is written",
         [=](FakeWire& w, const qor_protobuf::CommonMessage& m) {
             if (!later_logins(logins, w, m) && m.sub_type() == 1) {
                 w.DropLinkOnLoop();
             } else if (m.sub_type() == 40001) {
                 w.Answer(m.seq(), 40001, "a");
             }
         },
         {S::NetworkConnecting, S::Authing, S::Lost, S::NetworkConnecting, S::Authing, S::Ready},
         {{0, {"0 a"}}},
         2},
        {"answer the login and drop at once",
         [=](FakeWire& w, const qor_protobuf::CommonMessage& m) {
             if (!later_logins(logins, w, m) && m.sub_type() == 1) {
                 w.Answer(m.seq(), 1, "");
                 w.DropLinkOnLoop();
             } else if (m.sub_type() == 40001) {
                 w.Answer(m.seq(), 40001, "a");
             }
         },
         {S::NetworkConnecting, S::Authing, S::Ready, S::Lost, S::NetworkConnecting, S::Authing, S::Ready},
         {{0, {"0 a"}}},
         2},
        {"drop, then answer the dropped request",
         [=](FakeWire& w, const qor_protobuf::CommonMessage& m) {
             if (m.sub_type() == 1) {
                 w.Answer(m.seq(), 1, "");
             } else if (m.sub_type() == 40001) {
                 w.DropLinkOnLoop();
                 w.Answer(m.seq(), 40001, "too late");
             }
         },
         {S::NetworkConnecting, S::Authing, S::Ready, S::Lost, S::NetworkConnecting, S::Authing, S::Ready},
         {{0, {"7"}}},
         2},
        {"close the link",
         [](FakeWire& w, const qor_protobuf::CommonMessage& m) {
             if (m.sub_type() == 1) {
                 w.Answer(m.seq(), 1, "");
             } else if (m.sub_type() == 40001) {
                 w.Close({});
             }
         },
         {S::NetworkConnecting, S::Authing, S::Ready, S::Finish},
         {{0, {"10014"}}},
         1},
        {"answer inside the write, then report the write failed",
         [](FakeWire& w, const qor_protobuf::CommonMessage& m) {
             if (m.sub_type() == 1) {
                 w.Answer(m.seq(), 1, "");
             } else if (m.sub_type() == 40001) {
                 w.AnswerInline(m.seq(), 40001, "inline");
                 w.RefuseThisWrite(10006);
             }
         },
         {S::NetworkConnecting, S::Authing, S::Ready},
         {{0, {"0 inline"}}},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logins->store(0);
        auto wire = FakeWire::Make(loop_);
        StateLog states;
        states.Attach(*wire);
        Ends ends;
        wire->SetResponder(c.peer);
        wire->Open("127.0.0.1", 9, LoginAuth(wire));
        wire->SendRequest(Req(40001), ends.For(0));
        ASSERT_TRUE(states.WaitFor(c.states.back(), static_cast<int>(std::count(c.states.begin(), c.states.end(),
                                                                                 c.states.back()))));
        ASSERT_TRUE(Eventually([&] { return ends.Count() == c.ends.size(); }));
        Settle(*wire);
        EXPECT_EQ(states.States(), c.states);
        EXPECT_EQ(ends.All(), c.ends);
        EXPECT_EQ(wire->Connects(), c.connects);
        ASSERT_NE(linktest::CloseAndWait(*wire), nullptr);
        wire->Sync([](FakeWire&) {});
    }
}

// A request queued once the link is finished (here by a callback of the close's own
// cancellation, and after the close) ends at once with 10014 instead of waiting for ever.
TEST_F(LossTest, RequestsQueuedByOrAfterTheCloseEndToo)
{
    OpenReady();
    wire_->SetResponder(nullptr);
    std::weak_ptr<FakeWire> weak = wire_;
    wire_->SendRequest(Req(40001), ends_.For(0, [this, weak](const SdkErrorPtr&) {
        if (auto w = weak.lock()) {
            w->SendRequest(Req(40002), ends_.For(1));
        }
    }));
    ASSERT_TRUE(Eventually([&] { return wire_->Writes().size() == 2; }));
    CloseAndWait();
    wire_->SendRequest(Req(40003), ends_.For(2));
    ASSERT_TRUE(Eventually([&] { return ends_.Count() == 3; }, std::chrono::milliseconds(1000)));
    Settle(*wire_);
    EXPECT_EQ(ends_.All(), (std::map<int, std::vector<std::string>>{{0, {"10014"}}, {1, {"10014"}}, {2, {"10014"}}}));
    EXPECT_EQ(wire_->PendingCount(), 0u);
}

// The owner closes from inside the link's own callbacks while a loss is handled: from its Lost
// state callback, or from the loss callback of a request. The retry that the same loss asked for
// must not revive the link.
TEST_F(LossTest, CloseFromInsideTheLinksCallbacksDuringALoss)
{
    for (bool from_state_callback : {true, false}) {
        SCOPED_TRACE(from_state_callback ? "from the state callback" : "from a request callback");
        auto wire = FakeWire::Make(loop_);
        StateLog states;
        states.Attach(*wire);
        Ends ends;
        std::atomic<int> closes{0};
        std::weak_ptr<FakeWire> weak = wire;
        auto close = [weak, &closes] {
            if (auto w = weak.lock()) {
                w->Close([&closes](const SdkErrorPtr&) { ++closes; });
            }
        };
        if (from_state_callback) {
            wire->AddStateChangeCallback(1, [close](S::State, S::State s) {
                if (s == S::Lost) {
                    close();
                }
            });
        }
        wire->SetResponder(AnswerLogin);
        wire->Open("127.0.0.1", 9, LoginAuth(wire));
        ASSERT_TRUE(states.WaitFor(S::Ready));
        wire->SetResponder([](FakeWire& w, const qor_protobuf::CommonMessage& m) {
            if (m.sub_type() == 40001) {
                w.DropLinkOnLoop();
            }
        });
        wire->SendRequest(Req(40001), ends.For(0, [close, from_state_callback](const SdkErrorPtr&) {
            if (!from_state_callback) {
                close();
            }
        }));
        ASSERT_TRUE(states.WaitFor(S::Finish));
        // A 0 ms retry armed by the loss would have fired by now.
        Settle(*wire);
        EXPECT_EQ(states.States(), (std::vector<S::State>{S::NetworkConnecting, S::Authing, S::Ready, S::Lost, S::Finish}));
        EXPECT_EQ(wire->Connects(), 1);
        EXPECT_EQ(closes.load(), 1);
        EXPECT_EQ(ends.All(), (std::map<int, std::vector<std::string>>{{0, {"7"}}}));
        wire->RemoveStateChangeCallback(1);
    }
}

// A wire that completes the connect inside the connect call: the link runs the completion while
// its connection task is still on the stack, and must still go the whole way, once.
TEST_F(LossTest, ConnectCompletedInsideTheConnectCall)
{
    wire_->ScriptConnects({ConnectReply::kErrorAtOnce, ConnectReply::kOkAtOnce, ConnectReply::kOkAtOnce});
    wire_->SendRequest(Req(40001), ends_.For(0));
    wire_->SetResponder([](FakeWire& w, const qor_protobuf::CommonMessage& m) {
        if (m.sub_type() == 1) {
            w.Answer(m.seq(), 1, "");
        } else if (m.sub_type() == 40001) {
            w.DropLinkOnLoop();
        }
    });
    Open();
    ASSERT_TRUE(states_.WaitFor(S::Ready, 2));
    ASSERT_TRUE(Eventually([&] { return ends_.Count() == 1; }));
    Settle(*wire_);
    EXPECT_EQ(states_.States(), (std::vector<S::State>{S::NetworkConnecting, S::Lost, S::NetworkConnecting, S::Authing,
                                                       S::Ready, S::Lost, S::NetworkConnecting, S::Authing, S::Ready}));
    EXPECT_EQ(ends_.All(), (std::map<int, std::vector<std::string>>{{0, {"7"}}}));
    EXPECT_EQ(wire_->Connects(), 3);
}

}  // namespace
}  // namespace linktest
