// Cost of the device link's request path over an in-memory wire: what SendRequest costs its
// caller, how long a request waits between the call and the wire at 1000 requests/s, what
// OnPBRead costs per answer and per notification, and heap allocations per request.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "common/uvw2/uvthread.h"
#include "allocation_count.h"
#include "fake_wire.h"

using benchstats::g_allocations;

using namespace linktest;
using Clock = std::chrono::steady_clock;
using orrin::core::transport::Request;

namespace {

int64_t Ns(Clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

// Opens the wire with a login that succeeds at once and blocks until the link is Ready, so the
// figures below contain no connection set-up.
std::shared_ptr<FakeWire> ReadyWire(const std::shared_ptr<orrin::uvw2::UVThread>& loop)
{
    auto wire = FakeWire::Make(loop);
    StateLog states;
    states.Attach(*wire);
    wire->Open("127.0.0.1", 9, [](PBTransport::AuthCompletion done) { done({true, false}); });
    states.WaitFor(TransportState::Ready);
    // The log is a local of this function, so it has to let go of the wire before the wire is
    // handed out.
    states.Detach(*wire);
    return wire;
}

// Every call allocates a new 24-byte payload, while copies of one Request share theirs. Loops that
// reuse a single Request therefore leave the payload out of their figure, and loops that call
// Input each time include it.
Request Input(uint64_t sub_type, bool force = false)
{
    Request r;
    r.sub_type = sub_type;
    r.force = force;
    r.payload = std::make_shared<std::string>(24, 'x');
    return r;
}

}  // namespace

int main()
{
    auto loop = std::make_shared<orrin::uvw2::UVThread>("bsthread");
    loop->Start();
    auto wire = ReadyWire(loop);

    // 1. Caller cost of a request without callback (a touch: not logged).
    {
        constexpr int kN = 200000;
        const Request touch = Input(10001);
        const auto start = Clock::now();
        for (int i = 0; i < kN; ++i) {
            wire->SendRequest(touch, nullptr);
        }
        const auto posted = Clock::now();
        // The end-to-end time rests on this empty Sync, which waits for the loop behind the
        // requests already posted.
        wire->Sync([](FakeWire&) {});
        const auto done = Clock::now();
        std::printf("SendRequest without callback: %7.0f ns per call (caller)   %7.0f ns per request end to end\n",
                    double(Ns(posted - start)) / kN, double(Ns(done - start)) / kN);
    }

    // 2. Post-to-wire latency at 1000 requests/s.
    {
        constexpr int kN = 2000;
        std::vector<int64_t> written;
        // Room for all samples up front, with 16 to spare, so that growing the vector does not
        // disturb the timing.
        written.reserve(kN + 16);
        wire->SetResponder([&written](FakeWire&, const qor_protobuf::CommonMessage& m) {
            // Samples are paired with their posts by index later on, so a message of another kind
            // must not get in between.
            if (m.sub_type() == 10003) {
                written.push_back(Ns(Clock::now().time_since_epoch()));
            }
        });
        std::vector<int64_t> posted(kN);
        const Request key = Input(10003);
        auto next = Clock::now();
        for (int i = 0; i < kN; ++i) {
            std::this_thread::sleep_until(next);
            // Stamped before the call, so the latency includes what SendRequest itself costs.
            posted[i] = Ns(Clock::now().time_since_epoch());
            wire->SendRequest(key, nullptr);
            // Advances from the schedule and not from the current time: a send that wakes 0.3 ms
            // late does not push back the ones after it.
            next += std::chrono::milliseconds(1);
        }
        wire->Sync([](FakeWire&) {});
        // The responder holds a reference to written, so it is removed before that vector goes out
        // of scope.
        wire->SetResponder(nullptr);
        std::vector<int64_t> lat;
        for (int i = 0; i < kN && i < static_cast<int>(written.size()); ++i) {
            lat.push_back(written[i] - posted[i]);
        }
        std::sort(lat.begin(), lat.end());
        // With all 2000 samples the sorted indexes are 1000 for p50 and 1980 for p99; dividing by
        // 1000.0 turns nanoseconds into microseconds.
        std::printf("post to wire at 1000/s: p50 %6.1f us   p99 %6.1f us   (%zu samples)\n",
                    lat[lat.size() / 2] / 1000.0, lat[lat.size() * 99 / 100] / 1000.0, lat.size());
    }

    // 3. OnPBRead per answer (pending records matched in order) and per notification.
    {
        constexpr int kN = 20000;
        std::atomic<int> answered{0};
        uint32_t first_seq = 0;
        // Takes one sequence id to learn where the counter stands. If it returns 7, the requests
        // below carry 8, 9 and so on, which holds only while nothing else draws an id in between.
        wire->Sync([&first_seq](FakeWire& w) { first_seq = w.NextSeqId() + 1; });
        for (int i = 0; i < kN; ++i) {
            wire->SendRequest(Input(40001, true), [&answered](const orrin::core::SdkErrorPtr&, const char*, size_t) {
                answered.fetch_add(1, std::memory_order_relaxed);
            });
        }
        wire->Sync([](FakeWire&) {});
        Eventually([&] { return wire->Writes().size() >= static_cast<size_t>(kN); }, std::chrono::seconds(30));
        std::vector<std::string> answers;
        for (int i = 0; i < kN; ++i) {
            qor_protobuf::CommonMessage m;
            m.set_type(1);
            m.set_seq(first_seq + i);
            m.set_sub_type(40001);
            m.set_payload(std::string(64, 'a'));
            // Serialized before the clock starts, so that only the reading side is measured.
            answers.push_back(m.SerializeAsString());
        }
        qor_protobuf::CommonMessage n;
        n.set_type(2);
        n.set_sub_type(40013);
        n.set_payload(std::string(64, 'n'));
        const std::string notice = n.SerializeAsString();
        int64_t answer_ns = 0;
        int64_t notice_ns = 0;
        wire->SetOnNotify([](const qor_protobuf::CommonMessage&) {});
        // Both loops run inside one Sync call, so no thread hop is counted per message, and the
        // results captured by reference are filled in when it returns.
        wire->Sync([&](FakeWire& w) {
            auto start = Clock::now();
            for (const auto& a : answers) {
                w.OnPBRead(reinterpret_cast<const uint8_t*>(a.data()), static_cast<int32_t>(a.size()));
            }
            answer_ns = Ns(Clock::now() - start);
            start = Clock::now();
            for (int i = 0; i < kN; ++i) {
                w.OnPBRead(reinterpret_cast<const uint8_t*>(notice.data()), static_cast<int32_t>(notice.size()));
            }
            notice_ns = Ns(Clock::now() - start);
        });
        // The answered count doubles as a check: it reaches 20000 only if each prepared answer
        // found its request.
        std::printf("OnPBRead: %6.0f ns per answer (%d answered)   %6.0f ns per notification\n",
                    double(answer_ns) / kN, answered.load(), double(notice_ns) / kN);
    }

    // 4. Heap allocations per request, caller and loop together.
    {
        constexpr int kN = 10000;
        // Lets work left over from the previous part finish before the counter is read.
        wire->Sync([](FakeWire&) {});
        const Request touch = Input(10001);
        auto before = g_allocations.load();
        for (int i = 0; i < kN; ++i) {
            wire->SendRequest(touch, nullptr);
        }
        wire->Sync([](FakeWire&) {});
        const double fire_and_forget = double(g_allocations.load() - before) / kN;
        wire->SetResponder([](FakeWire& w, const qor_protobuf::CommonMessage& m) { w.Answer(m.seq(), m.sub_type(), ""); });
        std::atomic<int> done{0};
        before = g_allocations.load();
        for (int i = 0; i < kN; ++i) {
            // Input is called inside the counted loop, so this figure includes the request's
            // payload, unlike the one above.
            wire->SendRequest(Input(40001), [&done](const orrin::core::SdkErrorPtr&, const char*, size_t) { ++done; });
            // Caps the requests in flight at eight: at i = 7 the caller waits for 8 answers, at i
            // = 15 for 16.
            if (i % 8 == 7) {
                Eventually([&] { return done.load() == i + 1; });
            }
        }
        Eventually([&] { return done.load() == kN; });
        const double answered = double(g_allocations.load() - before) / kN;
        std::printf("allocations per request: %.1f without callback   %.1f with callback and answer "
                    "(fake wire's own bookkeeping included)\n",
                    fire_and_forget, answered);
        wire->SetResponder(nullptr);
    }

    wire->Close({});
    // Gives the loop the chance to handle the close before the wire is released and the loop
    // stopped.
    wire->Sync([](FakeWire&) {});
    wire.reset();
    loop->Stop();
    return 0;
}
