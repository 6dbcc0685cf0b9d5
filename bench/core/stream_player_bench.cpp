// What a received video frame costs the media link's thread, from the transport's hand-over to
// the return of the caller's video_callback: the notification centre, the stream player (frame
// count, report every 200 ms, rotation, clocks) and the callback itself, for 100 KB and 20 KB
// frames at 60 frames/s. Beside each frame, on the same thread and in the same run, the bare
// hand-over: the transport's stream callback calling the caller's callback directly. Neither may
// allocate more for a bigger frame.
//
//   stream-player-bench [frames per size, default 300]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "allocation_count.h"
#include "bench_stats.h"
#include "common/sdk/protocol/pb_lite/qor_common.pb.h"
#include "common/sdk/protocol/pb_lite/qor_media.pb.h"
#include "common/uvw2/uvthread_pool.h"
#include "media_wire.h"
#include "source/client_core_sdk/thread_names.h"
#include "source/core/device.h"

namespace {

using namespace std::chrono_literals;
using orrin::core::Device;
using orrin::core::PBTransport;
using orrin::core::TransportFactory;
using orrin::core::TransportState;
using orrin::core::devtest::MediaWire;
using Clock = std::chrono::steady_clock;

uint64_t NowNs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Where the caller's callback leaves its stamp as it returns.
struct Sink {
    uint64_t end_ns = 0;
    uint64_t end_allocations = 0;
    uint64_t bytes = 0;
    std::atomic<bool> ready{false};
};

void OnVideo(const QorVideoParam* param, void*, const uint8_t* data, int32_t size, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    // Reads the first and last byte, so `size` must be at least 1. The sum is printed at the end,
    // which keeps the reads from being optimised away: a bare 100 KB frame adds 102400 + 1 + 1.
    sink->bytes += static_cast<uint64_t>(param->len) + data[0] + data[size - 1];
    sink->end_allocations = benchstats::g_allocations.load(std::memory_order_relaxed);
    // Taken last, so the time covers the callback's own work too.
    sink->end_ns = NowNs();
}

// Keeps allocations per frame rather than as a sum, so that Print can show the worst frame beside
// the mean.
struct Figures {
    std::vector<double> ns;
    std::vector<double> allocations;
};

void Print(const char* what, size_t size, const Figures& f, double bare_median)
{
    double allocations = 0;
    double most = 0;
    for (const double a : f.allocations) {
        allocations += a;
        most = std::max(most, a);
    }
    const double median = benchstats::Percentile(f.ns, 0.5);
    std::printf("%-6s %6zu B: median %7.0f ns  p99 %7.0f ns  allocations/frame %.2f (most %.0f)", what, size, median,
                benchstats::Percentile(f.ns, 0.99), allocations / static_cast<double>(f.allocations.size()), most);
    // The bare line passes 0 here and prints no ratio; the check also keeps a zero median out of
    // the division.
    if (bare_median > 0) {
        std::printf("  ratio to bare %.1f", median / bare_median);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv)
{
    const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    orrin::uvw2::GetUVThreadPool()->Create(orrin::sdk::kThreadNames);
    {
        auto business = std::make_shared<MediaWire>(orrin::sdk::kBsThread);
        auto media = std::make_shared<MediaWire>(orrin::sdk::kAvThread);
        QorDeviceParam param{};
        param.device_id = "bench";
        param.host = "127.0.0.1";
        param.port = 9;
        param.uid = "u";
        param.token = "t";
        param.transport = 2;
        auto device = std::make_shared<Device>("app", false, &param, nullptr, nullptr);
        TransportFactory factory;
        // Hands out the wires created above instead of opening connections, so the bench holds the
        // very objects the device talks to: it can watch `business` for readiness and feed frames
        // into `media`. The factory is set before Init so that it is in place when the device
        // starts.
        factory.kcp = [business, media](bool, const std::string&, bool is_av) -> std::shared_ptr<PBTransport> {
            return is_av ? media : business;
        };
        device->SetTransportFactory(factory);
        device->Init();
        while (business->GetState() != TransportState::Ready) {
            std::this_thread::sleep_for(1ms);
        }

        Sink sink;
        QorRealPlayParam play{};
        play.capture_size = {1080, 1920};
        play.fps = 60;
        play.video_support = "h264";
        // The player gets a bare pointer to `sink`. Declared after `device`, `sink` is destroyed
        // first, so play must be stopped and the device closed before this block ends.
        play.user = &sink;
        play.notifies.video_callback = &OnVideo;
        play.notifies.ready = [](void*, void* user) { static_cast<Sink*>(user)->ready = true; };
        play.stream_timeout_ms = 3000;
        play.no_op_timeout_ms = 60000;
        if (device->RealPlay(&play) != 0) {
            std::fprintf(stderr, "real play refused\n");
            return 1;
        }
        while (!sink.ready) {
            std::this_thread::sleep_for(1ms);
        }

        // The bare hand-over: what the transport's stream callback would cost with the caller's
        // callback behind it directly.
        qor_protobuf::StreamVideoHead bare_head;
        const PBTransport::StreamCallback bare = [&sink, &bare_head](bool, const uint8_t* data, size_t length) {
            QorVideoParam p{};
            p.timestamp = bare_head.timestamp();
            p.len = bare_head.len();
            OnVideo(&p, nullptr, data, static_cast<int32_t>(length), &sink);
        };

        std::printf("stream-player-bench: %d frames per size at 60 frames/s, media thread \"avthread\"\n", frames);
        for (const size_t size : {size_t{100 * 1024}, size_t{20 * 1024}}) {
            // One buffer serves all frames of a size, so filling it costs no frame any time or
            // allocation.
            const std::string frame(size, '\x01');
            const auto* data = reinterpret_cast<const uint8_t*>(frame.data());
            Figures full;
            Figures bare_figures;
            auto next = Clock::now();
            for (int i = 0; i < frames; ++i) {
                // The step is added to the due time, not to the current time, so a late frame does
                // not delay the following ones. 300 frames take about 5 s, and the pace agrees
                // with the fps requested above.
                next += std::chrono::microseconds(16667);
                std::this_thread::sleep_until(next);
                qor_protobuf::StreamVideoHead head;
                head.set_timestamp(static_cast<int64_t>(NowNs() / 1000000));
                head.set_during(16);
                head.set_idr(i == 0);
                head.set_len(static_cast<int64_t>(size));
                qor_protobuf::CommonMessage message;
                message.set_type(2);
                message.set_sub_type(20002);
                message.set_payload(head.SerializeAsString());
                // Building and serialising the head allocates, so it is done before the counters
                // are read.
                const std::string head_bytes = message.SerializeAsString();
                // The lambda borrows this iteration's locals by reference, so it must have
                // finished when Sync returns; the figures are also read after the loop without a
                // lock.
                media->Sync([&](linktest::FakeWire&) {
                    // The head first, as the device sends it; not part of the frame's cost.
                    media->OnPBRead(reinterpret_cast<const uint8_t*>(head_bytes.data()),
                                    static_cast<int32_t>(head_bytes.size()));
                    // Copied before the counter is read, so that a copy that allocates is not
                    // charged to the bare call.
                    bare_head = head;
                    // The counter covers the whole process, so an allocation by another thread
                    // between the two readings counts for the frame as well.
                    uint64_t allocations = benchstats::g_allocations.load(std::memory_order_relaxed);
                    uint64_t start = NowNs();
                    bare(true, data, size);
                    bare_figures.ns.push_back(static_cast<double>(sink.end_ns - start));
                    bare_figures.allocations.push_back(static_cast<double>(sink.end_allocations - allocations));
                    // Both start values are read again, because storing the bare figures may have
                    // allocated and took time.
                    allocations = benchstats::g_allocations.load(std::memory_order_relaxed);
                    start = NowNs();
                    media->HandOver(true, data, size);
                    // Relies on OnVideo having run within HandOver. Otherwise end_ns would still
                    // hold the bare call's stamp, which is older than `start`, and the unsigned
                    // difference would wrap to a huge value. Whatever the player does after the
                    // callback returns is not measured.
                    full.ns.push_back(static_cast<double>(sink.end_ns - start));
                    full.allocations.push_back(static_cast<double>(sink.end_allocations - allocations));
                });
            }
            Print("bare", size, bare_figures, 0);
            // The bare median of the same size is the divisor: 3000 ns against 1500 ns prints a
            // ratio of 2.0.
            Print("player", size, full, benchstats::Percentile(bare_figures.ns, 0.5));
        }
        std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink.bytes));
        // Playing stops and the device closes while `sink` and both wires are alive; the thread
        // pool goes only after the block.
        device->StopRealPlay(true);
        device->Close(true);
    }
    orrin::uvw2::GetUVThreadPool()->Destroy();
    return 0;
}
