// The video path of QorDeviceVideoView: decode speed, conversion and scaling, and the latency
// from a sample handed to the demultiplexer to its picture painted, at 60 fps. Prints its figures;
// compare ratios within one run (the machine is shared).
#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "MainExecutor.h"
#include "QorDeviceVideoView.h"
#include "QorVideoDecoder.h"
#include "QorVideoFrameSink.h"
#include "QorVideoImageConverter.h"
#include "QorVideoViewCore.h"
#include "TransStream.h"
#include "VideoGenerator.h"

namespace {

using Clock = std::chrono::steady_clock;
using media_gen::VideoCodec;

// The same pictures in two forms: the generator's encoded frames, which Latency feeds again in
// real time, and the samples the stream made of them, which DecodeAndConvert gives straight to a
// decoder.
struct Samples {
    std::vector<media_gen::VideoFrame> frames;
    std::vector<std::shared_ptr<const VideoSample>> samples;
};

// Keeps a shared pointer to each sample, so the data outlives the callback that delivered it.
class Collect : public QorDeviceVideoDelegate {
public:
    int32_t videoSampleBuffer(const std::shared_ptr<const VideoSample>& s) override
    {
        std::lock_guard lock(mutex);
        samples.push_back(s);
        return kDecoded;
    }
    std::mutex mutex;
    std::vector<std::shared_ptr<const VideoSample>> samples;
};

QorStreamInfo Info(VideoCodec codec, int w, int h)
{
    QorStreamInfo info{};
    info.video.codec_id = codec == VideoCodec::HEVC ? 1 : 0;
    info.video.fps = 60;
    info.video.video_size = {static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
    info.video.original_size = info.video.video_size;
    info.video.codec = "avc1";
    return info;
}

// The timestamp passed here is what Latency later matches against the painted picture, so it has
// to differ from frame to frame within a run.
void Feed(TransStream& stream, const media_gen::VideoFrame& f)
{
    QorVideoParam p{};
    p.timestamp = f.pts_ms;
    p.idr = f.key;
    p.len = static_cast<int64_t>(f.annexb.size());
    stream.onVideo(&p, f.annexb.data(), static_cast<int32_t>(f.annexb.size()));
}

Samples Make(VideoCodec codec, int w, int h, int count, int slices)
{
    Samples out;
    media_gen::VideoGenerator gen({.codec = codec, .width = w, .height = h, .fps = 60, .gop = 60, .slices = slices});
    out.frames = gen.Take(count);
    auto stream = TransStream::create();
    auto collect = std::make_shared<Collect>();
    QorStreamInfo info = Info(codec, w, h);
    stream->configSteamInfo(&info);
    stream->setVideoDelegate(collect);
    // One at a time: a flood would find the queue to the decoder full and lose samples.
    for (const auto& f : out.frames) {
        Feed(*stream, f);
        stream->waitIdle();
    }
    // Copied without taking the collector's mutex: this relies on the waitIdle after the last
    // frame having let every delivery finish.
    out.samples = collect->samples;
    return out;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the values by copy, so sorting leaves the caller's order alone. The index is p times the
// count, rounded down: for 120 values, 0.99 gives 118.8 and so index 118, the second largest. The
// clamp keeps p = 1 from reading past the end.
double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Needs at least one sample, since the decoder is set up from the first one's description.
void DecodeAndConvert(VideoCodec codec, int w, int h, int threads, const Samples& s)
{
    QorVideoDecoder decoder(s.samples[0]->description, nullptr, threads);
    std::vector<AVFrame*> kept;
    auto start = Clock::now();
    for (const auto& sample : s.samples) {
        decoder.decode(sample->data, sample->ptsMs, [&](const AVFrame* f) {
            if (kept.size() < 10) {
                // The clone holds its own reference to the picture's buffers, so it stays valid
                // after the callback returns. Each clone must be freed below.
                kept.push_back(av_frame_clone(f));
            }
            return true;
        });
    }
    // Wall time over all samples, not time per thread: 120 samples in 240 ms print as 2 ms/frame
    // and 500 fps.
    const double ms = Ms(Clock::now() - start) / static_cast<double>(s.samples.size());
    std::printf("decode %-5s %4dx%-4d threads=%-2d  %7.1f fps  %6.2f ms/frame\n", codec == VideoCodec::H264 ? "H.264" : "HEVC",
                w, h, threads, 1000.0 / ms, ms);
    if (threads == 1) {
        // What the view does for each picture it paints: a colour conversion at the picture's
        // own size into a pooled image (the painter scales).
        QorVideoImageConverter converter;
        const int rounds = 30;
        auto t0 = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            // Cycles through the kept pictures, so with ten of them each is converted three times.
            // At least one must have been decoded, or the modulo divides by zero.
            QImage image = converter.convert(kept[static_cast<size_t>(i) % kept.size()]);
        }
        std::printf("  convert to RGB32 %4dx%-4d (%llu images allocated) %6.2f ms/frame\n", w, h,
                    static_cast<unsigned long long>(converter.allocations()), Ms(Clock::now() - t0) / rounds);
    }
    for (AVFrame* f : kept) {
        av_frame_free(&f);
    }
}

void Latency(VideoCodec codec, int w, int h, const Samples& s)
{
    QorDeviceVideoView view;
    view.resize(w / 2, h / 2);
    view.show();
    auto core = std::static_pointer_cast<QorVideoViewCore>(view.videoDelegate());
    std::mutex mutex;
    std::map<int64_t, Clock::time_point> fed;
    std::vector<double> latencies;
    // Runs for a presented picture and finds its feed time by timestamp. The lock is needed
    // because the feeder thread inserts into the same map.
    core->setPresentObserver([&](const QorVideoFrameSink::Frame& f) {
        std::lock_guard lock(mutex);
        auto it = fed.find(f.ptsMs);
        if (it != fed.end()) {
            latencies.push_back(Ms(Clock::now() - it->second));
        }
    });
    auto stream = TransStream::create();
    QorStreamInfo info = Info(codec, w, h);
    stream->configSteamInfo(&info);
    stream->setVideoDelegate(view.videoDelegate());
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        // Deadlines are absolute and advance by a fixed step, so time spent in Feed doesn't add up
        // and slow the rate. After a late frame the next ones go out at once until the schedule is
        // met again.
        auto next = Clock::now();
        for (const auto& f : s.frames) {
            std::this_thread::sleep_until(next);
            {
                std::lock_guard lock(mutex);
                // Stamped before Feed, so the latency includes demultiplexing. The lock is
                // released first, so the observer isn't held up while the frame is fed.
                fed[f.pts_ms] = Clock::now();
            }
            Feed(*stream, f);
            next += std::chrono::microseconds(16667);
        }
        // The flag is set only after the stream has gone idle, which keeps the main loop handling
        // events until then.
        stream->waitIdle();
        done = true;
    });
    auto start = Clock::now();
    // The view lives on this thread and paints only while its events are processed, so the feeding
    // has to happen on another one.
    while (!done) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    feeder.join();
    // A few more passes give the last pictures a chance to be painted before the figures are
    // taken.
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    const double seconds = Ms(Clock::now() - start) / 1000.0;
    std::lock_guard lock(mutex);
    std::printf("latency %-5s %4dx%-4d @60fps: p50 %6.2f ms  p99 %6.2f ms  shown %zu/%zu  dropped/s: pacing %.2f mailbox %.2f\n",
                codec == VideoCodec::H264 ? "H.264" : "HEVC", w, h, Percentile(latencies, 0.5), Percentile(latencies, 0.99),
                latencies.size(), s.frames.size(), static_cast<double>(core->pacingDrops()) / seconds,
                static_cast<double>(core->sink().replaced()) / seconds);
}

}  // namespace

int main(int argc, char** argv)
{
    // Must come before QApplication is constructed, because that is when Qt picks its platform
    // plugin. A value already set in the environment wins.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    // hardware_concurrency may return 0 when the count is unknown.
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // The default of 120 frames is two seconds at 60 fps. Text that isn't a number becomes 0 and
    // is raised to 10.
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 120;
    for (auto [w, h] : {std::pair{720, 1280}, std::pair{1080, 1920}}) {
        for (VideoCodec codec : {VideoCodec::H264, VideoCodec::HEVC}) {
            // Slice threads only help a stream cut into slices: one slice per core.
            Samples s = Make(codec, w, h, frames, std::min(all, 8));
            // The single-threaded run is the baseline for the next one, and the only one that also
            // times the conversion.
            DecodeAndConvert(codec, w, h, 1, s);
            DecodeAndConvert(codec, w, h, all, s);
            Latency(codec, w, h, s);
        }
    }
    // Called while the application object still exists, and after each Latency call has destroyed
    // its view and released its stream.
    platform::MainExecutor::Shutdown();
    return 0;
}
