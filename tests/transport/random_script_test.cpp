#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "link_fixture.h"

namespace linktest {
namespace {

using orrin::core::SdkErrorPtr;
using orrin::core::transport::Request;

// Connects that fail, losses (also from inside a write), answers (some late), time-outs, garbage and closes in a seeded
// random order: every request with a callback ends exactly once.
TEST_F(LinkTest, SeededRandomScriptEndsEveryRequestExactlyOnce)
{
    wire_->Close({});
    wire_.reset();
    std::mutex mutex;
    std::map<int, int> ends;
    int next_id = 0;
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 random(seed);
        auto wire = FakeWire::Make(loop_);
        std::vector<ConnectReply> connects;
        for (int i = 0; i < 40; ++i) {
            // Never three failures in a row: the fourth retry would wait a second.
            connects.push_back(i % 3 != 2 && random() % 3 == 0 ? ConnectReply::kError : ConnectReply::kOk);
        }
        wire->ScriptConnects(connects);
        wire->SetResponder([seed](FakeWire& w, const qor_protobuf::CommonMessage& m) {
            thread_local std::mt19937 peer(seed * 7919);
            if (m.sub_type() == 1) {
                w.Answer(m.seq(), 1, "");
                return;
            }
            switch (peer() % 5) {
                case 0:
                    w.Answer(m.seq(), m.sub_type(), "a");
                    break;
                case 1:
                    w.Answer(m.seq(), m.sub_type(), "late", 5 + peer() % 30);
                    break;
                case 2:
                    w.DropLinkOnLoop();  // while taking in the write
                    break;
                default:
                    break;  // dropped: time-out, loss or close ends it
            }
        });
        wire->Open("127.0.0.1", 9, LoginAuth(wire));
        for (int step = 0; step < 300; ++step) {
            const uint32_t action = random() % 20;
            if (action < 14) {
                Request request;
                request.sub_type = 40001 + random() % 5;
                request.timeout_ms = random() % 2 ? 0 : 5 + random() % 40;
                request.need_ready = random() % 4 != 0;
                request.force = random() % 10 == 0;
                const int id = next_id++;
                {
                    std::lock_guard lock(mutex);
                    ends[id] = 0;
                }
                wire->SendRequest(request, [&, id](const SdkErrorPtr&, const char*, size_t) {
                    std::lock_guard lock(mutex);
                    ++ends[id];
                });
            } else if (action < 16) {
                wire->DropLink();
            } else if (action < 17) {
                wire->PushBytes(std::string(1 + random() % 8, static_cast<char>(random())));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 5));
            }
        }
        ASSERT_NE(linktest::CloseAndWait(*wire, std::chrono::seconds(5)), nullptr);
        wire->Sync([](FakeWire&) {});
        // Late answers and timers may still fire: they must find nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        wire->Sync([](FakeWire&) {});
    }
    std::lock_guard lock(mutex);
    int wrong = 0;
    for (const auto& [id, count] : ends) {
        wrong += count != 1;
    }
    EXPECT_EQ(wrong, 0) << "of " << ends.size() << " requests";
}

}  // namespace
}  // namespace linktest
