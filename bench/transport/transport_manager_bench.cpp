// The transport manager's hot paths, in one run:
//  - ns per raw frame through NotifyCenter::HandleStream and per head through HandleNotify,
//    quiet and with another thread registering handlers and receivers meanwhile;
//  - what SendRequest (link choice included) costs its caller at 1000 input events/s while the
//    device simulator streams 60 frames/s on the media link;
//  - the time from the first KCP attempt to Ready after the switch, against a simulator whose KCP
//    side is off, with the device session's 3000 ms login time-out (the kind switched to is the
//    argument's: "ws" the WebSocket transport when this build has one, else an in-memory link).
//
//   transport-manager-bench
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "common/net/dns_session.h"
#include "common/sdk/protocol/pb_lite/qor_common.pb.h"
#include "common/sdk/protocol/pb_lite/qor_login.pb.h"
#include "common/uvw2/uvthread_pool.h"
#include "device_sim_process.h"
#include "stand_in_ws.h"
#include "source/client_core_sdk/thread_names.h"
#include "source/transport/kcp_transport.h"
#include "source/transport/transport_manager.h"
#include "source/utils/brask_version.h"

namespace {

using namespace std::chrono_literals;
using orrin::core::NotifyCenter;
using orrin::core::PBTransport;
using orrin::core::SdkErrorPtr;
using orrin::core::TransportFactory;
using orrin::core::TransportManager;
using orrin::core::TransportState;
using Clock = std::chrono::steady_clock;

double NsSince(Clock::time_point start)
{
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// Measures the same three calls twice on one centre, first undisturbed and then against a thread
// that keeps changing the registrations, so the difference between the two lines is the price of
// that contention.
void CentreFigures()
{
    auto centre = std::make_shared<NotifyCenter>();
    // The handlers add something from their arguments here, and one bit of the sum is printed at
    // the end, so their work has a visible result and cannot be dropped as unused.
    std::atomic<uint64_t> sink{0};
    centre->SetVideoStreamNotify([&sink](const qor_protobuf::StreamVideoHead& h, const uint8_t* p, size_t n) {
        sink += static_cast<uint64_t>(h.timestamp()) + p[0] + n;
    });
    centre->AddNotify(30001, [&sink](const char* p, size_t n) { sink += static_cast<uint64_t>(p[0]) + n; });
    const std::string frame(20000, '\x01');
    qor_protobuf::StreamVideoHead head;
    head.set_timestamp(123456789);
    head.set_during(16);
    head.set_idr(true);
    head.set_len(20000);
    qor_protobuf::CommonMessage head_message;
    head_message.set_type(2);
    head_message.set_sub_type(20002);
    head_message.set_payload(head.SerializeAsString());
    // A copy of the head message with only the sub type changed, so both notification figures
    // carry a payload of the same size.
    qor_protobuf::CommonMessage note = head_message;
    note.set_sub_type(30001);

    constexpr int kRounds = 400000;
    for (const bool busy : {false, true}) {
        std::atomic<bool> stop{false};
        std::thread registrar;
        if (busy) {
            // Keeps a moving set of about 32 handlers registered: the id added at i = 0, 40000, is
            // removed again at i = 32. The range 40000 to 40063 stays clear of 30001, so the
            // handler being measured is never taken away.
            registrar = std::thread([&] {
                uint64_t i = 0;
                while (!stop.load(std::memory_order_relaxed)) {
                    centre->AddNotify(40000 + (i % 64), [](const char*, size_t) {});
                    centre->RemoveNotify(static_cast<uint16_t>(40000 + ((i + 32) % 64)));
                    // Alternates between an empty receiver on odd rounds and one that does nothing
                    // on even rounds, so that both setting and clearing are exercised.
                    centre->SetAudioStreamNotify(i % 2 ? NotifyCenter::AudioReceiver{} : [](auto&, auto, auto) {});
                    ++i;
                }
            });
        }
        const auto* data = reinterpret_cast<const uint8_t*>(frame.data());
        auto start = Clock::now();
        for (int i = 0; i < kRounds; ++i) {
            centre->HandleStream(true, data, frame.size());
        }
        const double stream_ns = NsSince(start) / kRounds;
        start = Clock::now();
        for (int i = 0; i < kRounds; ++i) {
            centre->HandleNotify(head_message);
        }
        const double head_ns = NsSince(start) / kRounds;
        start = Clock::now();
        for (int i = 0; i < kRounds; ++i) {
            centre->HandleNotify(note);
        }
        const double note_ns = NsSince(start) / kRounds;
        stop = true;
        // The thread uses stop by reference, and stop ends with this round, so it must be joined
        // here. The quiet round has no thread to join.
        if (registrar.joinable()) {
            registrar.join();
        }
        std::printf("centre %-22s HandleStream %.0f ns/frame, HandleNotify head %.0f ns, handled notification %.0f ns\n",
                    busy ? "(registering thread):" : "(quiet):", stream_ns, head_ns, note_ns);
    }
    std::printf("  (checksum %llu)\n", static_cast<unsigned long long>(sink.load() & 1));
}

// Builds the function that logs a link in by sending a request through the manager and turning its
// answer into the completion. It holds the manager weakly because it is handed to that same
// manager, where a strong pointer could keep it alive for good.
PBTransport::AuthFunc Login(const std::weak_ptr<TransportManager>& weak, uint64_t timeout_ms)
{
    return [weak, timeout_ms](PBTransport::AuthCompletion done) {
        auto m = weak.lock();
        if (!m) {
            return;
        }
        orrin::core::transport::Request login;
        login.link = orrin::core::transport::kLinkBusiness;
        login.sub_type = 1;
        // The link becomes Ready through this login, so the request cannot itself wait for Ready.
        login.need_ready = false;
        login.timeout_ms = timeout_ms;
        m->SendRequest(login, [done](const SdkErrorPtr& error, const char* p, size_t n) {
            qor_protobuf::LoginRes res;
            // Evaluated left to right: the bytes are parsed only if the request succeeded, and the
            // code is looked at only if they parsed.
            const bool ok = error->ok() && res.ParseFromArray(p, static_cast<int>(n)) && res.common().code() == 0;
            done({ok, true});
        });
    };
}

TransportFactory Factory(bool real_ws)
{
    TransportFactory factory = orrin::core::DefaultTransportFactory();
    if (!real_ws) {
        factory.ws = [](bool, const std::string& id) -> std::shared_ptr<PBTransport> {
            return std::make_shared<linktest::StandInWs>(
                id, orrin::uvw2::GetUVThreadPool()->Get(orrin::sdk::kTcpThread));
        };
    }
    return factory;
}

// Turns a link's state callback into a future that can be waited on with a limit. The callback
// keeps a pointer to this object, so it must be removed from the manager before the waiter is
// destroyed; Close does that.
struct ReadyWaiter {
    std::promise<void> ready;
    std::atomic<bool> done{false};
    void Attach(TransportManager& manager, bool media)
    {
        auto callback = [this](TransportState::State, TransportState::State s) {
            // A promise accepts one value and throws on a second, so the exchange lets only the
            // first Ready through if a link gets there again.
            if (s == TransportState::Ready && !done.exchange(true)) {
                ready.set_value();
            }
        };
        media ? manager.SetAVStateChangeCallback(callback) : manager.SetBSStateChangeCallback(callback);
    }
};

// The state callbacks go first because they point at waiters on the caller's stack, and closing
// the links may still change their state.
void Close(const std::shared_ptr<TransportManager>& manager)
{
    manager->SetBSStateChangeCallback({});
    manager->SetAVStateChangeCallback({});
    manager->CloseAVTransport(true);
    manager->CloseBSTransport(true);
    manager->Destroy();
}

// Brings up both links, lets video run on the media link and then times touches sent at a fixed
// rate. The exit taken when a link is not Ready goes through Close as well, since the waiters are
// registered by then.
void SendRequestFigures()
{
    devsim::DeviceSimProcess sim({"--video", "h264", "640", "360", "60"});
    auto manager = std::make_shared<TransportManager>(false, "bench", 2, "127.0.0.1", sim.Port(), Factory(false));
    manager->SetBraskVersion(std::make_shared<orrin::core::BraskVersion>());
    manager->Init();
    ReadyWaiter bs;
    ReadyWaiter av;
    bs.Attach(*manager, false);
    av.Attach(*manager, true);
    manager->OpenBSTransport(Login(manager, 3000));
    // Only the business link performs a real login; the media link's login reports success at
    // once.
    manager->OpenAVTransport([](PBTransport::AuthCompletion done) { done({true, false}); });
    if (bs.ready.get_future().wait_for(5s) != std::future_status::ready ||
        av.ready.get_future().wait_for(5s) != std::future_status::ready) {
        std::printf("send request: links not Ready\n");
        Close(manager);
        return;
    }
    std::atomic<uint64_t> frames{0};
    manager->GetNotifyCenter()->SetVideoStreamNotify(
        [&frames](const qor_protobuf::StreamVideoHead&, const uint8_t*, size_t) { ++frames; });
    // A media connect on the media link starts the simulator's stream (60 frames/s).
    orrin::core::transport::Request connect;
    connect.link = orrin::core::transport::kLinkMedia;
    connect.sub_type = 20004;
    connect.force = true;
    connect.need_ready = false;
    connect.timeout_ms = 3000;
    manager->SendRequest(connect, [](const SdkErrorPtr&, const char*, size_t) {});
    // Lets the stream get going before the first sample. These frames are counted too: at 60 per
    // second, 0.3 s of waiting and 3 s of sending come to roughly 198.
    std::this_thread::sleep_for(300ms);
    std::vector<double> costs;
    orrin::core::transport::Request touch;
    // The link is left at its default here, unlike in the connect above, so the manager has to
    // choose one and the cost of choosing is part of the sample.
    touch.sub_type = 10001;
    touch.payload = std::make_shared<std::string>(24, '\x07');
    const auto begin = Clock::now();
    for (int i = 0; i < 3000; ++i) {
        // Each send is due at a fixed offset from the start, so number 500 is due at 0.5 s however
        // late the earlier ones were.
        std::this_thread::sleep_until(begin + std::chrono::microseconds(1000 * i));
        const auto start = Clock::now();
        manager->SendRequest(touch, nullptr);
        // The elapsed time is taken before push_back runs, so growth of the vector does not enter
        // the sample.
        costs.push_back(NsSince(start));
    }
    std::printf("SendRequest (link 0, no callback) at 1000/s beside %llu frames: p50 %.0f ns, p99 %.0f ns, max %.0f ns\n",
                static_cast<unsigned long long>(frames.load()), benchstats::Percentile(costs, 0.5),
                benchstats::Percentile(costs, 0.99), benchstats::Percentile(costs, 1.0));
    // Also needed for the frame handler, whose reference to frames would otherwise outlast that
    // counter.
    Close(manager);
}

// The clock starts before the link is opened, so the figure covers the failed KCP attempt, the
// switch and the login over the new link together.
void SwitchFigure(bool real_ws)
{
    devsim::DeviceSimProcess sim({"--kcp", "off"});
    auto manager = std::make_shared<TransportManager>(false, "bench", 0, "127.0.0.1", sim.Port(), Factory(real_ws));
    manager->SetBraskVersion(std::make_shared<orrin::core::BraskVersion>());
    manager->Init();
    ReadyWaiter bs;
    bs.Attach(*manager, false);
    const auto start = Clock::now();
    manager->OpenBSTransport(Login(manager, 3000));
    // The limit leaves ample room beyond the 3000 ms login time-out. If it runs out, the line
    // below reads "not Ready after" with about 20000 ms.
    const bool ready = bs.ready.get_future().wait_for(20s) == std::future_status::ready;
    std::printf("first KCP attempt to Ready over %s after the switch: %s%.0f ms (type now %d)\n",
                real_ws ? "WebSocket" : "the in-memory stand-in", ready ? "" : "not Ready after ",
                NsSince(start) / 1e6, manager->GetCurrentTransportType());
    Close(manager);
}

}  // namespace

int main(int argc, char** argv)
{
    const bool real_ws = argc > 1 && std::string(argv[1]) == "ws";
    orrin::uvw2::GetUVThreadPool()->Create(orrin::sdk::kThreadNames);
    CentreFigures();
    SendRequestFigures();
    SwitchFigure(real_ws);
    orrin::uvw2::GetUVThreadPool()->Destroy();
    orrin::net::DnsSession::JoinReapers(5s);
    return 0;
}
