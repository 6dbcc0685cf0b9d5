// QorClient end to end: the library's own classes over libvelmo.so against the device simulator on
// loopback (KCP), the way the application plays a device:
//  - video: the simulator's send (its head stamp, CLOCK_MONOTONIC ms, taken after encoding) to the
//    frame drawn by QorDeviceVideoView's paintEvent, p50/p99, 1080x1920 at 60 fps and 8 Mbit/s,
//    H.264 and HEVC, 0/1/5 % loss each way; the first painted frame after startRealPlay; CPU of the
//    decoding queue's threads ("qor.video.trans" with its codec workers) and of the main thread
//    (pacing, conversion of the painted pictures, paint), as % of one core; the decoding queue's
//    CPU against `ffmpeg -threads 1 -f null` decoding the very samples it decoded (the same run);
//    pictures painted per second; episodes of dropping to a key frame because decoding fell
//    behind; heap allocations (operator new, all threads) per decoded frame and the main thread's
//    share of them; and the same H.264 case with every core kept busy by spinning threads
//    (latency when the machine is overloaded);
//  - input: QorDevice::touchMove to the simulator's decoding (rx_ns) at 125/250/1000 moves/s, idle
//    and beside the 8 Mbit/s H.264 stream painted;
//  - audio: the simulator's send (head stamp) to the player's output write (the PCM's first 10 ms
//    frame leaving the ring: the sink's device is unbuffered, so that is the sound server's write),
//    against a private PulseAudio null sink, at 0 and 5 % loss each way; silence refills (underruns),
//    frames discarded while the server did not read, trimmed while playing and concealed for late
//    packets (with the frames of the late packets left out for them), per minute.
// The head stamps are whole milliseconds: a latency measured from one reads 0 to 1 ms high.
//
//   realplay-bench [seconds per case, default 8]
// PULSE_SERVER set: the audio plays into that server instead of a private PulseAudio
// (sound-servers.sh compares the desktop's servers that way); BENCH_AUDIO_LOSS=n plays n % alone.
// BENCH_ONLY=video|input|audio runs one part (overloaded: the video's starved case alone); QT_QPA_PLATFORM chooses the display (default
// offscreen; run under xvfb-run with QT_QPA_PLATFORM=xcb for an X server's paints).
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "QorClient.h"
#include "QorDevice.h"
#include "QorDeviceAudioPlayer.h"
#include "QorDeviceDelegate.h"
#include "QorDeviceVideoView.h"
#include "QorMediaParamsObc.h"
#include "QorVideoViewCore.h"
#include "TransStream.h"
#include "allocation_count.h"
#include "bench_stats.h"
#include "device_sim_process.h"
#include "main_pump.h"
#include "move_receipts.h"
#include "pattern.h"
#include "pulse_server.h"
#include "qor_sdk.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kStreamKbps = 8000;
constexpr const char* kDecodeThread = "qor.video.trans";  // the name as the kernel keeps it (15 bytes)
constexpr const char* kPlayerThread = "qor.audio.playe";  // "qor.audio.player" as the kernel keeps it

double NowMs() { return static_cast<double>(devsim::MonotonicNs()) / 1e6; }

std::vector<uint64_t> AllocationsBySlot()
{
    std::vector<uint64_t> out(benchstats::kThreadSlots);
    for (int i = 0; i < benchstats::kThreadSlots; ++i) {
        out[static_cast<size_t>(i)] = benchstats::g_thread_allocations[i].load();
    }
    return out;
}

// Allocations between two AllocationsBySlot() by thread name ("main" for this thread).
std::map<std::string, uint64_t> AllocationsByThread(const std::vector<uint64_t>& before, const std::vector<uint64_t>& after)
{
    std::map<std::string, uint64_t> out;
    for (int i = 0; i < benchstats::kThreadSlots; ++i) {
        const uint64_t n = after[static_cast<size_t>(i)] - before[static_cast<size_t>(i)];
        if (n == 0) {
            continue;
        }
        const int tid = benchstats::g_thread_ids[i].load();
        std::string name = "(ended)";
        if (tid == ::getpid()) {
            name = "main";
        } else {
            std::getline(std::ifstream("/proc/self/task/" + std::to_string(tid) + "/comm"), name);
        }
        out[name] += n;
    }
    return out;
}

// Runs the main thread's event loop for `time` (it sleeps until an event, so nothing waits on a poll).
void RunLoop(std::chrono::milliseconds time)
{
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}

// The video view, stamping each frame when its paint has drawn it. A frame shown and replaced
// before a paint came was never drawn and is not counted.
class PaintedView : public QorDeviceVideoView {
public:
    PaintedView()
    {
        core().setPresentObserver([this](const QorVideoFrameSink::Frame& frame) {
            pending_ = frame.ptsMs;
            ++shown;
        });
    }
    void reset()
    {
        latency_ms.clear();
        shown = 0;
    }

    std::vector<double> latency_ms;  // head stamp to drawn
    std::optional<double> first_paint_ms;
    uint64_t shown = 0;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QorDeviceVideoView::paintEvent(event);
        if (!pending_) {
            return;
        }
        const double now = NowMs();
        latency_ms.push_back(now - static_cast<double>(*pending_));
        pending_.reset();
        if (!first_paint_ms) {
            first_paint_ms = now;
        }
    }

private:
    std::optional<int64_t> pending_;
};

class ReadyDelegate : public QorDeviceDelegate {
public:
    void onKickout(const std::shared_ptr<QorDevice>&, int64_t) override {}
    void onReady(const std::shared_ptr<QorDevice>&) override { ready = true; }
    bool ready = false;
};

// A device of one simulator, ready; closed with the object.
struct OpenDevice {
    std::shared_ptr<ReadyDelegate> delegate = std::make_shared<ReadyDelegate>();
    std::shared_ptr<QorDevice> device;

    OpenDevice(QorClient& client, const devsim::DeviceSimProcess& sim)
    {
        QorDeviceParamsObc params;
        params.deviceID = "bench-dev";
        params.ipAddress = "127.0.0.1";
        params.port = sim.Port();
        params.uid = "bench-user";
        params.token = "bench-token-0123456789";
        params.transport = 2;  // KCP
        std::optional<QorError> error;
        device = client.createDevice(params, delegate, &error);
        if (device && !PumpUntil([&] { return delegate->ready; }, 20s)) {
            device->close();
            device.reset();
        }
    }
    ~OpenDevice()
    {
        if (device) {
            device->stopRealPlay();
            device->close();
            PumpUntil([] { return false; }, 200ms);
        }
    }
};

// The application's highest quality (1080x1920, 60 fps) at the stream's rate; the simulator sends
// its own codec whatever is asked.
QorMediaParamsObc PlayParams()
{
    QorMediaParamsObc params = QorMediaParamsObc::initWithVideoQuality(3);
    params.bitrateKbps = kStreamKbps;
    return params;
}

// Bytes and count of the video frames the simulator reported sending since the last call.
std::pair<uint64_t, uint64_t> SentVideo(devsim::DeviceSimProcess& sim)
{
    uint64_t bytes = 0;
    const auto frames = sim.TakeEvents("video");
    for (const auto& line : frames) {
        bytes += line.Number("len");
    }
    return {bytes, frames.size()};
}

// Between the demultiplexer and the view: keeps every sample handed to decoding (the samples are
// immutable and shared, so this costs the decoding queue a pointer each).
class SampleTap : public QorDeviceVideoDelegate {
public:
    explicit SampleTap(std::shared_ptr<QorDeviceVideoDelegate> view) : view_(std::move(view)) { samples_.reserve(8192); }
    void videoFormatDesc(const std::shared_ptr<const VideoFormatDesc>& desc) override { view_->videoFormatDesc(desc); }
    void videoSize(const QorSizeObc& size, const QorSizeObc& display) override { view_->videoSize(size, display); }
    int32_t videoSampleBuffer(const std::shared_ptr<const VideoSample>& sample) override
    {
        {
            std::lock_guard lock(mutex_);
            samples_.push_back(sample);
        }
        return view_->videoSampleBuffer(sample);
    }
    std::vector<std::shared_ptr<const VideoSample>> take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(samples_, {});
    }

private:
    std::shared_ptr<QorDeviceVideoDelegate> view_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<const VideoSample>> samples_;
};

// The samples back in Annex-B form, each description's parameter sets ahead of its first sample.
void WriteAnnexB(const std::vector<std::shared_ptr<const VideoSample>>& samples, const std::string& path)
{
    std::ofstream out(path, std::ios::binary);
    const char start[4] = {0, 0, 0, 1};
    const VideoFormatDesc* written = nullptr;
    for (const auto& sample : samples) {
        if (sample->description && sample->description.get() != written) {
            written = sample->description.get();
            for (const auto* set : {&written->vps(), &written->sps(), &written->pps()}) {
                if (!set->empty()) {
                    out.write(start, 4);
                    out.write(reinterpret_cast<const char*>(set->data()), static_cast<std::streamsize>(set->size()));
                }
            }
        }
        const auto& d = sample->data;
        for (size_t at = 0; at + 4 <= d.size();) {
            const size_t n = (size_t{d[at]} << 24) | (size_t{d[at + 1]} << 16) | (size_t{d[at + 2]} << 8) | d[at + 3];
            if (at + 4 + n > d.size()) {
                break;
            }
            out.write(start, 4);
            out.write(reinterpret_cast<const char*>(d.data() + at + 4), static_cast<std::streamsize>(n));
            at += 4 + n;
        }
    }
}

// CPU (user + system, ns) of `ffmpeg -threads 1 -f null` decoding the file; nullopt without ffmpeg.
std::optional<double> FfmpegDecodeCpuNs(const std::string& path, const char* format)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1", "-f", format,
                 "-i", path.c_str(), "-f", "null", "-", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_usec) * 1e3; };
    return tv(usage.ru_utime) + tv(usage.ru_stime);
}

// Decoding with too little CPU: the decoding queue's threads are pinned to one core where
// kSpinners threads spin beside them until destroyed, so they get about 1/(kSpinners + 1) of it
// (the stream needs more than that); the network and main threads and the simulator keep the
// other cores.
class StarvedDecoding {
public:
    static constexpr int kSpinners = 8;

    StarvedDecoding()
    {
        cpu_set_t all;
        CPU_ZERO(&all);
        sched_getaffinity(0, sizeof(all), &all);
        saved_ = all;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        Pin(kDecodeThread, one);
        for (int i = 0; i < kSpinners; ++i) {
            threads_.emplace_back([this, one] {
                sched_setaffinity(0, sizeof(one), &one);
                volatile uint64_t n = 0;
                while (!stop_.load(std::memory_order_relaxed)) {
                    n = n + 1;
                }
            });
        }
    }
    ~StarvedDecoding()
    {
        stop_ = true;
        for (auto& t : threads_) {
            t.join();
        }
        Pin(kDecodeThread, saved_);
    }

private:
    static void Pin(const std::string& prefix, const cpu_set_t& set)
    {
        for (const auto& [tid, ns] : benchstats::ThreadsCpuNs(prefix)) {
            sched_setaffinity(tid, sizeof(set), &set);
        }
    }
    cpu_set_t saved_{};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

std::string VideoCommand(const char* codec)
{
    return std::string("video ") + codec + " 1080 1920 60 1 " + std::to_string(kStreamKbps);
}

void VideoCase(QorClient& client, const char* codec, int loss, int seconds, bool overloaded = false)
{
    devsim::DeviceSimProcess sim({"--audio", "none", "--" + VideoCommand(codec), "--media-trace", "on"});
    OpenDevice open(client, sim);
    if (!open.device) {
        std::printf("%-5s loss %d%%: the device did not get ready\n", codec, loss);
        return;
    }
    sim.Command("loss " + std::to_string(loss) + " " + std::to_string(loss));
    PaintedView view;
    view.resize(540, 960);
    view.show();
    auto& core = view.core();
    auto tap = std::make_shared<SampleTap>(view.videoDelegate());
    view.setDevice(open.device);
    const auto decode_start = benchstats::ThreadsCpuNs(kDecodeThread);
    const double start = NowMs();
    if (auto error = open.device->startRealPlay(PlayParams(), tap)) {
        std::printf("%-5s loss %d%%: startRealPlay refused (%lld)\n", codec, loss, static_cast<long long>(error->code));
        return;
    }
    if (!PumpUntil([&] { return view.first_paint_ms.has_value(); }, 30s)) {
        std::printf("%-5s loss %d%%: no frame painted in 30 s\n", codec, loss);
        return;
    }
    const double first = *view.first_paint_ms - start;
    RunLoop(1s);  // past the first key frame's burst

    std::optional<StarvedDecoding> busy;
    if (overloaded) {
        busy.emplace();
    }
    view.reset();
    SentVideo(sim);
    const std::shared_ptr<TransStream> stream = open.device->currentTransStream();
    const uint64_t episodes0 = stream ? stream->overloadEpisodes() : 0, behind0 = stream ? stream->overloadDrops() : 0;
    const uint64_t drops0 = core.pacingDrops(), replaced0 = core.sink().replaced();
    const uint64_t conversions0 = view.pictureConversions();
    const auto decode0 = benchstats::ThreadsCpuNs(kDecodeThread);
    const auto all0 = benchstats::ThreadsCpuNs("");
    rusage usage0{};
    getrusage(RUSAGE_SELF, &usage0);
    const uint64_t alloc0 = benchstats::g_allocations.load();
    const auto slots0 = AllocationsBySlot();
    const auto begin = Clock::now();

    RunLoop(std::chrono::seconds(seconds));
    busy.reset();

    const double wall_ns = std::chrono::duration<double, std::nano>(Clock::now() - begin).count();
    const uint64_t allocs = benchstats::g_allocations.load() - alloc0;
    const auto by_thread = AllocationsByThread(slots0, AllocationsBySlot());
    rusage usage1{};
    getrusage(RUSAGE_SELF, &usage1);
    const double decode_ns = static_cast<double>(benchstats::CpuSpentNs(decode0, benchstats::ThreadsCpuNs(kDecodeThread)));
    const auto all1 = benchstats::ThreadsCpuNs("");
    const int me = static_cast<int>(::getpid());
    const double main_ns = static_cast<double>(all1.count(me) && all0.count(me) ? all1.at(me) - all0.at(me) : 0);
    auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_usec) * 1e3; };
    const double process_ns =
        tv(usage1.ru_utime) + tv(usage1.ru_stime) - tv(usage0.ru_utime) - tv(usage0.ru_stime);
    const auto [bytes, sent] = SentVideo(sim);
    // Every picture decoded ends painted, dropped by pacing or replaced in the mailbox.
    const uint64_t decoded = view.shown + (core.pacingDrops() - drops0) + (core.sink().replaced() - replaced0);
    const double per_frame = decoded ? 1.0 / static_cast<double>(decoded) : 0;
    const double secs = wall_ns / 1e9;
    std::printf("%s%-5s loss %d%%: send->painted p50 %6.2f p99 %7.2f ms | first frame %4.0f ms | sent %5.1f fps %4.1f "
                "Mbit/s, painted %5.1f fps | CPU %% of a core: decode %5.1f main %5.1f process %5.1f | "
                "allocs/frame %6.1f\n",
                overloaded ? "OVERLOADED " : "", codec, loss, benchstats::Percentile(view.latency_ms, 0.5),
                benchstats::Percentile(view.latency_ms, 0.99),
                first, static_cast<double>(sent) / secs, static_cast<double>(bytes) * 8 / secs / 1e6,
                static_cast<double>(view.latency_ms.size()) / secs, 100 * decode_ns / wall_ns, 100 * main_ns / wall_ns,
                100 * process_ns / wall_ns, static_cast<double>(allocs) * per_frame);
    // Receive to decoded picture: the library's media loop ("avthread": datagrams, KCP, frames,
    // the demultiplexer's parsing) and the decoding queue (wrapping, decoding, conversion). The
    // other threads named like this program are its simulator readers' and Qt's.
    auto count = [&](const char* name) { return by_thread.count(name) ? static_cast<double>(by_thread.at(name)) : 0.0; };
    std::printf("      allocations per decoded frame, receive to decoded: %.1f (avthread %.1f, %s %.1f); by thread:",
                (count("avthread") + count(kDecodeThread)) * per_frame, count("avthread") * per_frame, kDecodeThread,
                count(kDecodeThread) * per_frame);
    for (const auto& [name, n] : by_thread) {
        if (static_cast<double>(n) * per_frame >= 0.05) {
            std::printf("  %s %.2f", name.c_str(), static_cast<double>(n) * per_frame);
        }
    }
    std::printf("\n");
    std::printf("      pictures: decoded %.1f/s, painted %.1f/s, converted %.1f/s, dropped by pacing %.1f/s, "
                "replaced unpainted %.1f/s | fell behind %llu times (%llu since the start), %llu samples dropped to "
                "key frames\n",
                static_cast<double>(decoded) / secs, static_cast<double>(view.latency_ms.size()) / secs,
                static_cast<double>(view.pictureConversions() - conversions0) / secs,
                static_cast<double>(core.pacingDrops() - drops0) / secs,
                static_cast<double>(core.sink().replaced() - replaced0) / secs,
                static_cast<unsigned long long>(stream ? stream->overloadEpisodes() - episodes0 : 0),
                static_cast<unsigned long long>(stream ? stream->overloadEpisodes() : 0),
                static_cast<unsigned long long>(stream ? stream->overloadDrops() - behind0 : 0));
    if (overloaded) {
        return;
    }
    // The decoding queue over the whole play (every sample it decoded since the start) against
    // ffmpeg on one thread decoding exactly those samples.
    const double decode_all_ns =
        static_cast<double>(benchstats::CpuSpentNs(decode_start, benchstats::ThreadsCpuNs(kDecodeThread)));
    const auto samples = tap->take();
    const std::string file = (std::filesystem::temp_directory_path() /
                              ("realplay-bench-" + std::to_string(::getpid()) + (codec[1] == '2' ? ".h264" : ".hevc")))
                                 .string();
    WriteAnnexB(samples, file);
    const auto ffmpeg_ns = FfmpegDecodeCpuNs(file, codec[1] == '2' ? "h264" : "hevc");
    std::error_code ec;
    std::filesystem::remove(file, ec);
    const double n = static_cast<double>(std::max<size_t>(1, samples.size()));
    if (ffmpeg_ns) {
        std::printf("      decoding queue %.2f ms CPU a sample, ffmpeg -threads 1 %.2f ms on the same %zu samples: "
                    "%.2fx\n",
                    decode_all_ns / n / 1e6, *ffmpeg_ns / n / 1e6, samples.size(), decode_all_ns / *ffmpeg_ns);
    } else {
        std::printf("      decoding queue %.2f ms CPU a sample (%zu samples); no ffmpeg to compare with\n",
                    decode_all_ns / n / 1e6, samples.size());
    }
}

void Video(QorClient& client, int seconds, bool overloaded_only)
{
    std::printf("== video 1080x1920 60 fps %d kbit/s over KCP, painted in a 540x960 view (%s)\n", kStreamKbps,
                qgetenv("QT_QPA_PLATFORM").constData());
    for (const char* codec : {"h264", "hevc"}) {
        for (const int loss : {0, 1, 5}) {
            if (!overloaded_only) {
                VideoCase(client, codec, loss, seconds);
            }
        }
    }
    std::printf("== the same with the decoding queue pinned to one core beside %d spinning threads\n",
                StarvedDecoding::kSpinners);
    VideoCase(client, "h264", 0, seconds, true);
}

// Paced moves from the main thread, which keeps its event loop (and the view's paints) running
// between them.
void MoveRun(devsim::DeviceSimProcess& sim, QorDevice& device, int rate, const char* what)
{
    const int count = rate * 2;
    std::vector<uint64_t> sent(static_cast<size_t>(count), 0);
    std::vector<QorTouchObc> touches(1);
    touches[0].y = 0.5f;
    sim.TakeEvents("request");
    const auto begin = Clock::now();
    const auto interval = std::chrono::nanoseconds(1000000000 / rate);
    for (int i = 0; i < count; ++i) {
        const auto due = begin + interval * i;
        while (Clock::now() < due) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            std::this_thread::sleep_for(std::min<Clock::duration>(100us, due - Clock::now()));
        }
        touches[0].x = static_cast<float>(i / benchstats::kMoveScale);
        sent[static_cast<size_t>(i)] = devsim::MonotonicNs();
        device.touchMove(touches);
    }
    RunLoop(500ms);
    size_t received = 0;
    const auto ns = benchstats::MoveReceiptLatencies(sim, sent, &received);
    std::printf("%4d moves/s %-22s p50 %7.1f us  p99 %7.1f us  max %7.1f us  (%zu of %d received)\n", rate, what,
                benchstats::Percentile(ns, 0.5) / 1000, benchstats::Percentile(ns, 0.99) / 1000,
                benchstats::Percentile(ns, 1.0) / 1000, received, count);
}

// A device playing the 8 Mbit/s H.264 stream of a simulator of its own, painted.
struct PlayingDevice {
    devsim::DeviceSimProcess sim{{"--audio", "none", "--" + VideoCommand("h264"), "--media-trace", "on"}};
    OpenDevice open;
    PaintedView view;
    bool playing = false;

    explicit PlayingDevice(QorClient& client) : open(client, sim)
    {
        view.resize(540, 960);
        view.show();
        playing = open.device && !open.device->startRealPlay(PlayParams(), view) &&
                  PumpUntil([&] { return view.first_paint_ms.has_value(); }, 30s);
        RunLoop(1s);
        SentVideo(sim);
        view.reset();
    }
};

void Input(QorClient& client)
{
    std::printf("== input: touchMove to the simulator's decoding (KCP)\n");
    devsim::DeviceSimProcess sim({"--video", "none", "--audio", "none"});
    OpenDevice open(client, sim);
    if (!open.device) {
        std::printf("the device did not get ready\n");
        return;
    }
    for (const int rate : {125, 250, 1000}) {
        MoveRun(sim, *open.device, rate, "idle:");
    }
    // The simulator encodes in the loop that receives: beside its own encoder a receipt waits for
    // the picture being encoded. So the stream plays on a second device (its links share the
    // library's loop threads and the process's CPU with the first one's), and the touches go to
    // the first device, whose simulator is free to take them at once.
    {
        PlayingDevice stream(client);
        if (!stream.playing) {
            std::printf("the stream did not start\n");
            return;
        }
        const auto begin = Clock::now();
        for (const int rate : {125, 250, 1000}) {
            MoveRun(sim, *open.device, rate, "beside a stream:");
        }
        const double secs = std::chrono::duration<double>(Clock::now() - begin).count();
        const auto [bytes, frames] = SentVideo(stream.sim);
        std::printf("     (the stream meanwhile: %.1f Mbit/s, %.1f fps sent, %.1f fps painted)\n",
                    static_cast<double>(bytes) * 8 / secs / 1e6, static_cast<double>(frames) / secs,
                    static_cast<double>(stream.view.latency_ms.size()) / secs);
        // The same device's stream, for comparison: this receipt includes the simulator's encoding.
        for (const int rate : {125, 1000}) {
            MoveRun(stream.sim, *stream.open.device, rate, "to the playing device:");
        }
    }
}

// Between the demultiplexer and the player: notes where each packet's PCM starts in the ring's
// frames, so that the frame's leaving the ring (read or discarded) times the packet.
class TimedAudio : public QorDeviceAudioDelegate {
public:
    explicit TimedAudio(std::shared_ptr<QorDeviceAudioPlayer> player) : player_(std::move(player)) {}

    void audioFormat(AudioFormat format) override { player_->audioFormat(format); }
    void audioSampleBuffer(std::vector<uint8_t> pcm, int64_t presentTimeMs) override
    {
        std::lock_guard lock(mutex_);
        const int32_t frame = player_->pcmFrameSize();
        const uint64_t before = player_->storedFrames();
        player_->audioSampleBuffer(std::move(pcm), presentTimeMs);
        if (frame <= 0) {
            return;  // no sink yet: the player drops it
        }
        if (frame_ != frame) {
            frame_ = frame;
            packets_.clear();
            next_ = 0;
        }
        const double now = NowMs();
        if (packets_.empty()) {
            first_in_ms_ = now;
        } else if (measuring_) {
            gaps_ms.push_back(now - last_in_ms_);
        }
        last_in_ms_ = now;
        // The packet's first frame that entered the ring (frames that concealment had stood in for
        // are left out, a packet of those only is not timed).
        if (player_->storedFrames() > before) {
            packets_.push_back({before, presentTimeMs});
        }
    }
    void audioConcealment(std::function<void()> conceal) override { player_->audioConcealment(std::move(conceal)); }
    void audioConcealedBuffer(std::vector<uint8_t> pcm) override
    {
        std::lock_guard lock(mutex_);
        player_->audioConcealedBuffer(std::move(pcm));
    }

    // Times the packets whose first frame has left the ring since the last call.
    void Poll()
    {
        std::lock_guard lock(mutex_);
        if (frame_ <= 0) {
            return;
        }
        // Under the writer's lock, so the ring holds every frame counted as written.
        const uint64_t in_ring = static_cast<uint64_t>(std::max(0, player_->ringBuffer().count.load()));
        const uint64_t complete = player_->storedFrames();
        const uint64_t gone = complete > in_ring ? complete - in_ring : 0;
        gone_ = gone;
        complete_ = complete;
        if (gone > 0 && first_out_ms_ == 0) {
            first_out_ms_ = NowMs();
        }
        fill_sum_ += static_cast<double>(in_ring);
        ++fill_samples_;
        const double now = NowMs();
        for (; next_ < packets_.size() && packets_[next_].first_frame < gone; ++next_) {
            latency_ms.push_back(now - static_cast<double>(packets_[next_].sent_ms));
        }
    }
    void Reset()
    {
        std::lock_guard lock(mutex_);
        latency_ms.clear();
        gaps_ms.clear();
        measuring_ = true;
        fill_sum_ = 0;
        fill_samples_ = 0;
        gone_at_reset_ = gone_;
        complete_at_reset_ = complete_;
    }
    // Frames that left the ring and frames that entered it since Reset().
    std::pair<uint64_t, uint64_t> FramesOutIn()
    {
        std::lock_guard lock(mutex_);
        return {gone_ - gone_at_reset_, complete_ - complete_at_reset_};
    }
    // From the ring's first frame in to the sink's first frame out.
    double StartDelayMs()
    {
        std::lock_guard lock(mutex_);
        return first_out_ms_ - first_in_ms_;
    }
    std::vector<double> Gaps()
    {
        std::lock_guard lock(mutex_);
        return gaps_ms;
    }
    double MeanFill()
    {
        std::lock_guard lock(mutex_);
        return fill_samples_ ? fill_sum_ / static_cast<double>(fill_samples_) : 0;
    }

    std::vector<double> latency_ms;  // under mutex_
    std::vector<double> gaps_ms;     // between packets reaching the player, under mutex_

private:
    struct Packet {
        uint64_t first_frame;
        int64_t sent_ms;
    };
    std::shared_ptr<QorDeviceAudioPlayer> player_;
    std::mutex mutex_;
    int32_t frame_ = 0;
    std::vector<Packet> packets_;
    size_t next_ = 0;
    double fill_sum_ = 0;
    uint64_t fill_samples_ = 0;
    double first_in_ms_ = 0;
    double first_out_ms_ = 0;
    double last_in_ms_ = 0;
    bool measuring_ = false;
    uint64_t gone_ = 0, complete_ = 0, gone_at_reset_ = 0, complete_at_reset_ = 0;
};

void AudioCase(QorClient& client, int loss, int seconds)
{
    devsim::DeviceSimProcess sim({"--video", "none", "--audio", "20"});
    OpenDevice open(client, sim);
    if (!open.device) {
        std::printf("loss %d%%: the device did not get ready\n", loss);
        return;
    }
    sim.Command("loss " + std::to_string(loss) + " " + std::to_string(loss));
    auto player = QorDeviceAudioPlayer::create();
    auto timed = std::make_shared<TimedAudio>(player);
    open.device->setAudioDelegate(timed);
    QorDeviceVideoView view;
    if (open.device->startRealPlay(PlayParams(), view)) {
        std::printf("startRealPlay refused\n");
        return;
    }
    std::atomic<bool> polling{true};
    std::thread poller([&] {
        while (polling) {
            timed->Poll();
            std::this_thread::sleep_for(250us);
        }
    });
    RunLoop(2s);  // the sink is built and its buffer filled
    timed->Reset();
    // The simulator's own send stamps: a gap in the packets' arrival that is not in their sending
    // was made on the way (a datagram resent), one in both by the sender.
    sim.Command("media-trace on");
    sim.TakeEvents("audio");
    const uint64_t silence0 = player->silenceRefills(), discarded0 = player->discardedFrames();
    const uint64_t trimmed0 = player->trimmedFrames(), stretched0 = player->stretchedFrames();
    const uint64_t concealed0 = player->concealedFrames(), replaced0 = player->replacedFrames();
    const auto playerCpu0 = benchstats::ThreadsCpuNs(kPlayerThread);
    const auto begin = Clock::now();
    RunLoop(std::chrono::seconds(std::max(seconds * 2, 10)));
    const double playerCpuMs = static_cast<double>(benchstats::CpuSpentNs(playerCpu0, benchstats::ThreadsCpuNs(kPlayerThread))) / 1e6;
    polling = false;
    poller.join();
    const double minutes = std::chrono::duration<double>(Clock::now() - begin).count() / 60;
    const auto [out, in] = timed->FramesOutIn();
    std::printf("loss %d%%: send->output write p50 %6.2f  p99 %6.2f  max %6.2f ms (%zu packets) | silence refills "
                "%.1f/min | discarded %.1f, trimmed %.1f, stretched %.1f, concealed %.1f (late ones left out %.1f) frames/min | ring %.1f frames on average (target %d), the "
                "sink's first read %.0f ms after the ring's first frame | 10 ms frames in %.1f/s, out %.1f/s | sink %s | "
                "the playback thread's CPU %.1f ms/min\n",
                loss, benchstats::Percentile(timed->latency_ms, 0.5), benchstats::Percentile(timed->latency_ms, 0.99),
                benchstats::Percentile(timed->latency_ms, 1.0), timed->latency_ms.size(),
                static_cast<double>(player->silenceRefills() - silence0) / minutes,
                static_cast<double>(player->discardedFrames() - discarded0) / minutes,
                static_cast<double>(player->trimmedFrames() - trimmed0) / minutes,
                static_cast<double>(player->stretchedFrames() - stretched0) / minutes,
                static_cast<double>(player->concealedFrames() - concealed0) / minutes,
                static_cast<double>(player->replacedFrames() - replaced0) / minutes, timed->MeanFill(),
                player->targetFill(), timed->StartDelayMs(), static_cast<double>(in) / minutes / 60,
                static_cast<double>(out) / minutes / 60, player->audioQueue() ? "running" : "NOT BUILT",
                playerCpuMs / minutes);
    const std::vector<double> gaps = timed->Gaps();
    uint64_t sentGapMs = 0;
    const auto sent = sim.TakeEvents("audio");
    for (size_t i = 1; i < sent.size(); ++i) {
        sentGapMs = std::max(sentGapMs, sent[i].Number("ts") - std::min(sent[i].Number("ts"), sent[i - 1].Number("ts")));
    }
    std::printf("         packets reach the player %.1f ms apart at p50, %.1f at p99, %.1f at most (the simulator "
                "sent them %llu ms apart at most); the player sees them %.0f ms late (all but the latest %u), %.0f ms "
                "at most\n",
                benchstats::Percentile(gaps, 0.5), benchstats::Percentile(gaps, 0.99), benchstats::Percentile(gaps, 1.0),
                static_cast<unsigned long long>(sentGapMs), static_cast<double>(player->lateness()) / 1e6,
                QorDeviceAudioPlayer::kLateOutliers, static_cast<double>(player->latenessPeak()) / 1e6);
    open.device->stopRealPlay();
    player->destroyAudioQueue();
}

// A sound server given in PULSE_SERVER (sound-servers.sh starts each kind) is played as it stands;
// without one the bench starts a private PulseAudio.
bool OwnSoundServer() { return std::getenv("PULSE_SERVER") == nullptr; }

void Audio(QorClient& client, int seconds)
{
    std::printf("== audio: Opus 20 ms packets over KCP, send to the player's output write (%s)\n",
                OwnSoundServer() ? "private PulseAudio null sink" : std::getenv("PULSE_SERVER"));
    if (OwnSoundServer() && !pulse_test::PulseServer::Shared().ok()) {
        std::printf("no private PulseAudio (pulseaudio, pulseaudio-utils): skipped\n");
        return;
    }
    // BENCH_AUDIO_LOSS=n plays one case, at n % loss each way.
    const char* only = std::getenv("BENCH_AUDIO_LOSS");
    for (const int loss : only ? std::vector<int>{std::atoi(only)} : std::vector<int>{0, 5}) {
        AudioCase(client, loss, seconds);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 8;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // No service is configured: nothing leaves loopback.
    ::setenv("CORVINA_CONFIG", "/nonexistent/realplay-bench.json", 1);
    // Before Qt's first sound stream: it connects to the server once.
    if (OwnSoundServer()) {
        pulse_test::PulseServer::Shared();
    }
    QApplication app(argc, argv);
    const auto logs = std::filesystem::temp_directory_path() / ("realplay-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(logs);
    QorClient::sdkInit(logs.string());
    QOR_SDK_SetLogLevel(std::getenv("BENCH_LOG_LEVEL") ? std::atoi(std::getenv("BENCH_LOG_LEVEL")) : 4);
    {
        auto options = std::make_shared<QorClientParamsObc>();
        options->appKey = "bench-app";
        auto client = QorClient::init(options);
        const char* only_env = std::getenv("BENCH_ONLY");
        const std::string only = only_env ? only_env : "";
        std::printf("load average at start: %.2f (%u cores)\n", [] {
            double load[1] = {0};
            return getloadavg(load, 1) == 1 ? load[0] : -1.0;
        }(), std::thread::hardware_concurrency());
        if (only.empty() || only == "video" || only == "overloaded") {
            Video(*client, seconds, only == "overloaded");
        }
        if (only.empty() || only == "input") {
            Input(*client);
        }
        if (only.empty() || only == "audio") {
            Audio(*client, seconds);
        }
    }
    QorClient::sdkCleanup();
    std::error_code ec;
    std::filesystem::remove_all(logs, ec);
    return 0;
}
