// Latencies at the C interface, as a host sees them, against the device simulator on loopback:
//  - media: the simulator paces video frames onto the stream, each stamped with its send time
//    (CLOCK_MONOTONIC; the head carries the same clock in ms); video_callback takes now minus
//    the stamp. p50/p95/p99 for KCP and WebSocket, 2/8/16 Mbit/s, 30/60 frames/s, one key frame
//    of 100-200 KB a second and the rest shared out, 0/1/5 % loss each way (KCP); frames lost or
//    out of order; the CPU per MB of the thread the callbacks run on (avthread over KCP, the
//    WebSocket thread otherwise); the highest rate held before the queues grow;
//  - input: QOR_SDK_Device_SendMoveEvent to the simulator's decoding of it, at 125/250/1000
//    events/s, idle and beside an 8 Mbit/s stream; order kept;
//  - request round trip (QOR_SDK_Device_AdbCommand) over KCP and WebSocket;
//  - device silent to 9001 and speaking again to 9002; KCP refused to playing over WebSocket.
//
//   capi-latency-bench [seconds per media case, default 3] [quick]
// "quick" leaves out the loss-to-9001 and switch timings (about 25 s of waiting).
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "device_sim_process.h"
#include "pattern.h"
#include "qor_sdk.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kFrameVideo = 1046;

// Nanoseconds thread `tid` of this process has run on a CPU (0 when there is none).
uint64_t ThreadCpuNs(pid_t tid)
{
    uint64_t ns = 0;
    if (tid != 0) {
        std::ifstream("/proc/self/task/" + std::to_string(tid) + "/schedstat") >> ns;
    }
    return ns;
}

// What the stream callbacks saw.
struct StreamSink {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<double> latency_ms;   // now minus the payload's stamp
    std::vector<double> head_ms;      // now (ms) minus the head's timestamp
    uint32_t next_index = 0;          // index expected next within the case
    uint64_t out_of_order = 0;
    uint64_t bytes = 0;
    uint64_t frames = 0;
    bool ready = false;
    std::vector<uint64_t> exceptions;
    std::atomic<pid_t> thread{0};  // the library thread the callbacks run on (the media link's)

    void Reset()
    {
        std::lock_guard lock(mutex);
        latency_ms.clear();
        head_ms.clear();
        next_index = 0;
        out_of_order = 0;
        bytes = 0;
        frames = 0;
    }
};

void OnVideo(const QorVideoParam* head, void*, const uint8_t* data, int32_t size, void* user)
{
    const uint64_t now = devsim::MonotonicNs();
    auto* sink = static_cast<StreamSink*>(user);
    sink->thread = gettid();
    if (size < static_cast<int32_t>(devsim::kStampLength)) {
        return;
    }
    uint64_t stamp = 0;
    uint32_t index = 0;
    std::memcpy(&stamp, data, 8);
    std::memcpy(&index, data + 8, 4);
    {
        std::lock_guard lock(sink->mutex);
        sink->latency_ms.push_back(static_cast<double>(now - stamp) / 1e6);
        sink->head_ms.push_back(static_cast<double>(static_cast<int64_t>(now / 1000000) - head->timestamp));
        if (index != sink->next_index) {
            sink->out_of_order++;
        }
        sink->next_index = index + 1;
        sink->bytes += static_cast<uint64_t>(size);
        sink->frames++;
    }
    sink->changed.notify_all();
}

struct DeviceSink {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<Clock::time_point, std::string>> events;

    void Note(std::string what)
    {
        {
            std::lock_guard lock(mutex);
            events.emplace_back(Clock::now(), std::move(what));
        }
        changed.notify_all();
    }
    // When `what` happened first after `from`; waits up to `limit`.
    bool WaitFor(const std::string& what, Clock::time_point from, std::chrono::milliseconds limit, Clock::time_point& at)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] {
            for (const auto& [when, text] : events) {
                if (text == what && when >= from) {
                    at = when;
                    return true;
                }
            }
            return false;
        });
    }
};

// One device with its simulator, playing the stream the simulator paces.
struct Rig {
    std::unique_ptr<devsim::DeviceSimProcess> sim;
    void* device = nullptr;
    StreamSink stream;
    DeviceSink events;

    bool Start(void* sdk, QorTransportType transport, const std::vector<std::string>& options = {})
    {
        auto all = options;
        // The simulator's own encoder stays off: the paced frames are the whole stream.
        all.insert(all.end(), {"--video", "none", "--audio", "none"});
        sim = std::make_unique<devsim::DeviceSimProcess>(all);
        QorDeviceParam param{"bench-dev", "127.0.0.1", sim->Port(), "bench-user", "bench-token-0123456789", 8, transport};
        QorDeviceNotifies n{};
        n.ready_notify = [](void*, void* u) { static_cast<DeviceSink*>(u)->Note("ready"); };
        if (QOR_SDK_Device_Add(sdk, &param, &device, &n, &events) != 0) {
            return false;
        }
        QorRealPlayParam play{};
        play.capture_size = {1080, 1920};
        play.fps = 60;
        play.video_support = "h264";
        play.user = &stream;
        play.stream_timeout_ms = 600000;
        play.no_op_timeout_ms = 600000;
        play.notifies.video_callback = &OnVideo;
        play.notifies.ready = [](void*, void* u) {
            auto* s = static_cast<StreamSink*>(u);
            {
                std::lock_guard lock(s->mutex);
                s->ready = true;
            }
            s->changed.notify_all();
        };
        play.notifies.exception_callback = [](void*, uint64_t code, const char*, void* u) {
            auto* s = static_cast<StreamSink*>(u);
            std::lock_guard lock(s->mutex);
            s->exceptions.push_back(code);
        };
        if (QOR_SDK_Device_StartRealPlay(device, &play) != 0) {
            return false;
        }
        {
            std::unique_lock lock(stream.mutex);
            if (!stream.changed.wait_for(lock, 20s, [&] { return stream.ready; })) {
                return false;
            }
        }
        // The stream can be ready before the business link is; input sent in between is dropped
        // (a request without an answer waits for no link).
        Clock::time_point at;
        return events.WaitFor("ready", Clock::time_point(), 20s, at);
    }
    ~Rig()
    {
        if (device != nullptr) {
            QOR_SDK_Device_Delete(device);
        }
    }
};

// Frame sizes of one second: a key frame, then the rest of the second's bytes shared out.
std::vector<uint32_t> SecondOfFrames(uint32_t mbit, uint32_t fps)
{
    const uint32_t key = mbit <= 2 ? 100000 : mbit <= 8 ? 150000 : 200000;
    const uint64_t budget = static_cast<uint64_t>(mbit) * 1000000 / 8;
    const uint32_t other = static_cast<uint32_t>((budget > key ? budget - key : 0) / (fps - 1));
    std::vector<uint32_t> sizes(fps, std::max<uint32_t>(other, devsim::kStampLength));
    sizes[0] = key;
    return sizes;
}

std::string Join(const std::vector<uint32_t>& sizes)
{
    std::string out;
    for (const uint32_t s : sizes) {
        out += (out.empty() ? "" : ",") + std::to_string(s);
    }
    return out;
}

struct CaseResult {
    double p50 = 0, p95 = 0, p99 = 0, head_p50 = 0;
    uint64_t frames = 0, sent = 0, out_of_order = 0;
    double cpu_ns_per_mb = 0;
    double first_p50 = 0, last_p50 = 0;  // median of the first and last fifth: growth of queues
};

CaseResult RunCase(Rig& rig, uint32_t mbit, uint32_t fps, int seconds)
{
    rig.stream.Reset();
    const auto sizes = SecondOfFrames(mbit, fps);
    const uint32_t count = fps * static_cast<uint32_t>(seconds);
    const uint64_t cpu_before = ThreadCpuNs(rig.stream.thread);
    rig.sim->Command("pace " + std::to_string(kFrameVideo) + " " + std::to_string(fps) + " " + std::to_string(count) +
                     " " + Join(sizes) + " 7");
    rig.sim->WaitEvent("pace-done", std::chrono::seconds(seconds + 30));
    {
        // What is still on the way: up to two seconds more.
        std::unique_lock lock(rig.stream.mutex);
        rig.stream.changed.wait_for(lock, 2s, [&] { return rig.stream.frames >= count; });
    }
    const uint64_t cpu = ThreadCpuNs(rig.stream.thread) - cpu_before;
    std::lock_guard lock(rig.stream.mutex);
    CaseResult r;
    const auto& l = rig.stream.latency_ms;
    r.p50 = benchstats::Percentile(l, 0.5);
    r.p95 = benchstats::Percentile(l, 0.95);
    r.p99 = benchstats::Percentile(l, 0.99);
    r.head_p50 = benchstats::Percentile(rig.stream.head_ms, 0.5);
    r.frames = rig.stream.frames;
    r.sent = count;
    r.out_of_order = rig.stream.out_of_order;
    r.cpu_ns_per_mb = rig.stream.bytes ? static_cast<double>(cpu) / (static_cast<double>(rig.stream.bytes) / 1e6) : 0;
    const size_t fifth = l.size() / 5;
    if (fifth > 0) {
        r.first_p50 = benchstats::Percentile(std::vector<double>(l.begin(), l.begin() + fifth), 0.5);
        r.last_p50 = benchstats::Percentile(std::vector<double>(l.end() - fifth, l.end()), 0.5);
    }
    return r;
}

void PrintCase(const char* link, uint32_t mbit, uint32_t fps, int loss, const CaseResult& r)
{
    std::printf("%-9s %2u Mbit/s %2u fps loss %d%%: p50 %6.2f  p95 %6.2f  p99 %7.2f ms (head %4.0f ms)  %llu/%llu frames%s"
                "  media thread %5.2f ms CPU/MB\n",
                link, mbit, fps, loss, r.p50, r.p95, r.p99, r.head_p50, static_cast<unsigned long long>(r.frames),
                static_cast<unsigned long long>(r.sent), r.out_of_order ? "  OUT OF ORDER" : "",
                r.cpu_ns_per_mb / 1e6);
}

void MediaLatency(void* sdk, int seconds)
{
    std::printf("== media latency at video_callback (frames stamped at the simulator's send)\n");
    const uint32_t rates[] = {2, 8, 16};
    const uint32_t fpss[] = {30, 60};
    for (const auto transport : {QOR_TRANSPORT_KCP, QOR_TRANSPORT_WEBSOCKET}) {
        const bool kcp = transport == QOR_TRANSPORT_KCP;
        Rig rig;
        if (!rig.Start(sdk, transport)) {
            std::printf("%s: the stream did not start\n", kcp ? "kcp" : "websocket");
            continue;
        }
        for (const int loss : kcp ? std::vector<int>{0, 1, 5} : std::vector<int>{0}) {
            rig.sim->Command("loss " + std::to_string(loss) + " " + std::to_string(loss));
            for (const uint32_t mbit : rates) {
                for (const uint32_t fps : fpss) {
                    PrintCase(kcp ? "kcp" : "websocket", mbit, fps, loss, RunCase(rig, mbit, fps, seconds));
                }
            }
        }
        rig.sim->Command("loss 0 0");
        // The highest rate held: frames all there, p99 under 100 ms, the last fifth's median not
        // above twice the first fifth's plus 5 ms (a queue that grows shows there first).
        uint32_t held = 0;
        for (const uint32_t mbit : {16u, 24u, 32u, 48u, 64u, 96u, 128u}) {
            const auto r = RunCase(rig, mbit, 60, seconds);
            const bool ok = r.frames == r.sent && r.out_of_order == 0 && r.p99 < 100 && r.last_p50 <= 2 * r.first_p50 + 5;
            std::printf("%-9s ramp %3u Mbit/s 60 fps: p50 %6.2f p99 %7.2f ms, first/last fifth p50 %.2f/%.2f ms, "
                        "%llu/%llu frames: %s\n",
                        kcp ? "kcp" : "websocket", mbit, r.p50, r.p99, r.first_p50, r.last_p50,
                        static_cast<unsigned long long>(r.frames), static_cast<unsigned long long>(r.sent),
                        ok ? "held" : "NOT HELD");
            if (!ok) {
                break;
            }
            held = mbit;
        }
        std::printf("%-9s highest rate held: %u Mbit/s\n", kcp ? "kcp" : "websocket", held);
    }
}

void InputLatency(void* sdk)
{
    std::printf("== input: SendMoveEvent to the simulator's decoding\n");
    Rig rig;
    if (!rig.Start(sdk, QOR_TRANSPORT_KCP)) {
        std::printf("the device did not start\n");
        return;
    }
    for (const bool streaming : {false, true}) {
        for (const int rate : {125, 250, 1000}) {
            const int count = rate * 2;
            if (streaming) {
                const auto sizes = SecondOfFrames(8, 60);
                rig.sim->Command("pace " + std::to_string(kFrameVideo) + " 60 " + std::to_string(60 * 4) + " " +
                                 Join(sizes) + " 9");
                std::this_thread::sleep_for(300ms);
            }
            rig.sim->TakeEvents("request");
            const auto begin = Clock::now();
            const auto interval = std::chrono::microseconds(1000000 / rate);
            for (int i = 0; i < count; ++i) {
                std::this_thread::sleep_until(begin + interval * i);
                QorMoveEvent move{};
                move.index = 1;
                move.x = static_cast<float>(i);  // the call's index: the order at the simulator
                move.y = 0.5f;
                // The steady clock in microseconds: the simulator decodes it back.
                move.timestamp = static_cast<int64_t>(devsim::MonotonicNs() / 1000);
                move.sync = true;
                QOR_SDK_Device_SendMoveEvent(rig.device, &move, 1);
            }
            std::vector<double> ms;
            long long last = -1;
            size_t reordered = 0;
            const auto deadline = Clock::now() + 5s;
            while (ms.size() < static_cast<size_t>(count) && Clock::now() < deadline) {
                auto e = rig.sim->WaitEvent("request", 200ms, [](const auto& l) { return l.Text("sub_type") == "10002"; });
                if (!e) {
                    continue;
                }
                // moves=index:x:y:timestamp:sync
                std::istringstream moves(e->Text("moves"));
                std::vector<std::string> fields;
                for (std::string field; std::getline(moves, field, ':');) {
                    fields.push_back(field);
                }
                if (fields.size() < 4) {
                    continue;
                }
                const long long index = std::atoll(fields[1].c_str());
                const long long sent_us = std::atoll(fields[3].c_str());
                ms.push_back(static_cast<double>(static_cast<long long>(e->Number("rx_ns") / 1000) - sent_us) / 1000.0);
                reordered += index != last + 1 ? 1 : 0;
                last = index;
            }
            std::printf("%4d moves/s %-18s p50 %6.3f  p95 %6.3f  p99 %6.3f  max %7.3f ms  %zu/%d arrived%s\n", rate,
                        streaming ? "beside 8 Mbit/s:" : "idle:", benchstats::Percentile(ms, 0.5),
                        benchstats::Percentile(ms, 0.95), benchstats::Percentile(ms, 0.99),
                        benchstats::Percentile(ms, 1.0), ms.size(), count, reordered ? "  OUT OF ORDER" : ", in order");
            if (streaming) {
                rig.sim->WaitEvent("pace-done", 10s);
            }
        }
    }
}

struct RoundTrip {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    uint64_t code = 0;
};

void RequestRoundTrip(void* sdk)
{
    std::printf("== request round trip: AdbCommand\n");
    for (const auto transport : {QOR_TRANSPORT_KCP, QOR_TRANSPORT_WEBSOCKET}) {
        Rig rig;
        if (!rig.Start(sdk, transport)) {
            continue;
        }
        std::vector<double> ms;
        int failed = 0;
        for (int i = 0; i < 300; ++i) {
            RoundTrip rt;
            const auto start = Clock::now();
            QOR_SDK_Device_AdbCommand(
                rig.device, "echo 1",
                [](uint64_t code, const char*, int32_t, void* u) {
                    auto* r = static_cast<RoundTrip*>(u);
                    std::lock_guard lock(r->mutex);
                    r->done = true;
                    r->code = code;
                    r->changed.notify_all();
                },
                &rt);
            std::unique_lock lock(rt.mutex);
            if (!rt.changed.wait_for(lock, 5s, [&] { return rt.done; })) {
                std::printf("no answer\n");
                return;  // rt would be answered after its end
            }
            failed += rt.code != 0 ? 1 : 0;
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        std::printf("%-9s p50 %6.3f  p95 %6.3f  p99 %6.3f ms, %d failed\n",
                    transport == QOR_TRANSPORT_KCP ? "kcp" : "websocket", benchstats::Percentile(ms, 0.5),
                    benchstats::Percentile(ms, 0.95), benchstats::Percentile(ms, 0.99), failed);
    }
}

bool WaitException(Rig& rig, uint64_t code, size_t nth, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        {
            std::lock_guard lock(rig.stream.mutex);
            size_t n = 0;
            for (const uint64_t c : rig.stream.exceptions) {
                n += c == code ? 1 : 0;
            }
            if (n >= nth) {
                return true;
            }
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

void LossAndSwitch(void* sdk)
{
    std::printf("== device silent to 9001, speaking again to 9002 (KCP, 30 frames/s)\n");
    for (const char* version : {"3.0.870.30109", "3.0.800.1"}) {
        Rig rig;
        if (!rig.Start(sdk, QOR_TRANSPORT_KCP, {"--version", version})) {
            continue;
        }
        rig.sim->Command("pace " + std::to_string(kFrameVideo) + " 30 100000 5000 3");
        std::this_thread::sleep_for(1s);
        auto start = Clock::now();
        rig.sim->Command("silence on");
        if (!WaitException(rig, 9001, 1, 15s)) {
            std::printf("no 9001\n");
            continue;
        }
        const double lost = std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        rig.sim->Command("silence off");
        if (!WaitException(rig, 9002, 1, 15s)) {
            std::printf("no 9002\n");
            continue;
        }
        const double back = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::printf("device version %-14s 9001 %.2f s after the silence began, 9002 %.0f ms after it ended\n", version,
                    lost, back);
    }
    std::printf("== KCP refused: automatic device added to its stream playing over WebSocket\n");
    Rig rig;
    const auto start = Clock::now();
    if (!rig.Start(sdk, QOR_TRANSPORT_AUTO, {"--kcp", "off"})) {
        std::printf("the stream did not start\n");
        return;
    }
    std::printf("switch: ready after %.2f s\n", std::chrono::duration<double>(Clock::now() - start).count());
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const bool quick = argc > 2 && std::strcmp(argv[2], "quick") == 0;
    // No service is configured: nothing leaves loopback.
    ::setenv("CORVINA_CONFIG", "/nonexistent/velmo-bench.json", 1);
    const std::string logs = "/tmp/capi-latency-bench-logs";
    if (QOR_SDK_Init(logs.c_str()) != 0) {
        std::fprintf(stderr, "init failed\n");
        return 1;
    }
    QOR_SDK_SetLogLevel(std::getenv("BENCH_LOG_LEVEL") ? std::atoi(std::getenv("BENCH_LOG_LEVEL")) : 4);
    void* sdk = nullptr;
    const QorSdkParam param{false, "bench-app"};
    QOR_SDK_Add(&sdk, &param);
    // BENCH_ONLY=media|input|request|loss runs one part.
    const char* only_env = std::getenv("BENCH_ONLY");
    const std::string only = only_env ? only_env : "";
    if (only.empty() || only == "media") {
        MediaLatency(sdk, seconds);
    }
    if (only.empty() || only == "input") {
        InputLatency(sdk);
    }
    if (only.empty() || only == "request") {
        RequestRoundTrip(sdk);
    }
    if ((only.empty() && !quick) || only == "loss") {
        LossAndSwitch(sdk);
    }
    QOR_SDK_Cleanup();
    return 0;
}
