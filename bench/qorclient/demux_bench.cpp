// Figures of the stream demultiplexer: what parsing and wrapping one 1080x1920 picture costs the
// media thread (H.264 and HEVC, one slice and several), what decoding one 20 ms Opus packet costs,
// how long the media thread waits for the registry lock while main-queue deliveries of
// 0, 100 and 1000 us run, and what velmo's per-frame stream callbacks cost the media thread before
// the demultiplexer (registry lookup, registry lock, device lock, hand-over).
#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "MainExecutor.h"
#include "OpusGenerator.h"
#include "QorCallbackRegistry.h"
#include "QorDevice.h"
#include "QorMediaParamsObc.h"
#include "TransStream.h"
#include "VideoGenerator.h"
#include "qor_sdk_double.h"

using Clock = std::chrono::steady_clock;

namespace {

// Runs each measurement in turn on a detached worker thread that plays the media thread, while the
// main thread runs the Qt loop and carries out what is posted to it. Each measurement builds its
// own stream or device, keeps its set-up outside the timed span and prints one line. The worker
// relies on the main loop being alive, since closing a device is posted there and waited for; its
// last post ends the loop. The two sinks override nothing, so the delegates' default handlers
// receive whatever the streams deliver.
class NullVideo : public QorDeviceVideoDelegate {};
class NullAudio : public QorDeviceAudioDelegate {};

// Encodes 30 frames up front, so the generator's cost stays out of the figure, and replays them 80
// times: 2400 timed calls. Timestamps therefore start over with each round.
void VideoParse(media_gen::VideoCodec codec, int slices)
{
    media_gen::VideoGenerator gen(
        {.codec = codec, .width = 1080, .height = 1920, .gop = 15, .slices = slices, .bitrate_kbps = 8000});
    std::vector<media_gen::VideoFrame> frames = gen.Take(30);
    auto stream = TransStream::create();
    auto sink = std::make_shared<NullVideo>();
    QorStreamInfo info{};
    // Chosen from the same argument as the generator's codec, so the configured stream and the
    // bytes fed to it agree.
    info.video.codec_id = codec == media_gen::VideoCodec::HEVC ? 1 : 0;
    info.video.video_size = {1080, 1920};
    info.video.original_size = {1080, 1920};
    info.audio.sample_rate = 48000;
    info.audio.channels = 2;
    stream->configSteamInfo(&info);
    stream->setVideoDelegate(sink);
    constexpr int kRounds = 80;
    std::size_t bytes = 0;
    Clock::duration spent{};
    // Draining the queue after each round also keeps one round's backlog from running beside the
    // next round's timed calls.
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        for (const auto& f : frames) {
            QorVideoParam param{f.pts_ms, 33, QorRotationAngle{}, f.key, static_cast<int64_t>(f.annexb.size())};
            stream->onVideo(&param, f.annexb.data(), static_cast<int32_t>(f.annexb.size()));
            bytes += f.annexb.size();
        }
        spent += Clock::now() - start;
        stream->waitIdle();  // not timed: the queue's side belongs to the decoder
    }
    double seconds = std::chrono::duration<double>(spent).count();
    double count = static_cast<double>(kRounds) * static_cast<double>(frames.size());
    // MB here is 10^6 bytes while KB is 1024. If the 2400 calls took 0.024 s in all, the line
    // would show 10000 ns/frame.
    std::printf("onVideo %s 1080x1920 %d slice%s  %8.0f MB/s  %8.0f ns/frame  (%.1f KB/frame)\n",
                codec == media_gen::VideoCodec::HEVC ? "HEVC " : "H.264", slices, slices == 1 ? " " : "s",
                static_cast<double>(bytes) / seconds / 1e6, seconds * 1e9 / count,
                static_cast<double>(bytes) / count / 1024.0);
}

// Covers 500 packets, 10 s of sound, all generated before the clock starts. The result is elapsed
// time per packet, not CPU time.
void OpusDecode()
{
    media_gen::OpusGenerator gen({.sample_rate = 48000, .channels = 2, .frame_ms = 20});
    std::vector<media_gen::AudioPacket> packets;
    for (int i = 0; i < 500; ++i) {
        packets.push_back(gen.Next());
    }
    auto stream = TransStream::create();
    auto sink = std::make_shared<NullAudio>();
    stream->setAudioDelegate(sink);
    QorStreamInfo info{};
    info.audio.sample_rate = 48000;
    info.audio.channels = 2;
    stream->configSteamInfo(&info);
    // Lets queued set-up work finish first, so that it is not charged to the packets.
    stream->waitIdle();
    auto start = Clock::now();
    for (const auto& p : packets) {
        QorAudioParam param{p.pts_ms, 20, static_cast<int64_t>(p.data.size())};
        stream->onAudio(&param, p.data.data(), static_cast<int32_t>(p.data.size()));
    }
    // Inside the timed span, unlike in VideoParse: work that onAudio left on the queue has to
    // count here.
    stream->waitIdle();
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(packets.size());
    std::printf("onAudio + Opus decode, 20 ms 48 kHz stereo  %8.1f us/packet\n", us);
}

// Takes its own copy because nth_element reorders the samples. The vector must not be empty, as
// size() - 1 would wrap around. The rank is rounded down: with 5000 samples, q = 0.99 gives index
// 4949 and q = 1.0 gives 4999, the maximum. Nanoseconds go in, microseconds come out.
double Percentile(std::vector<int64_t> v, double q)
{
    auto nth = v.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), nth, v.end());
    return static_cast<double>(*nth) / 1000.0;
}

// Closes on the main thread, as the host does, and waits for it.
void CloseOnMain(const std::shared_ptr<QorDevice>& device)
{
    // The posted task uses this flag and the device by reference, so the function may return only
    // once the flag is set, which is the task's last step. Called on the main thread, the wait
    // would block the very loop that has to run the task.
    std::atomic<bool> closed{false};
    platform::MainExecutor::Post([&] {
        device->close();
        closed = true;
    });
    while (!closed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// On the worker (the media thread); the main thread keeps delivering blocks of `hold_us`.
void RegistryWait(int hold_us)
{
    auto device = std::make_shared<QorDevice>();
    const uint64_t ctx = device->notifyCtx();
    QorCallbackRegistry::addDevice(device, ctx);
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    // Keeps the main queue busy: each delivery re-posts the next one.
    std::function<void()> deliver;
    deliver = [&] {
        QorCallbackRegistry::doDeviceCallbalck(ctx, [&, hold_us](const std::shared_ptr<QorDevice>&) {
            // Spins instead of sleeping, because a sleep can overshoot by an amount that matters
            // at 100 us. With 0 the loop ends at its first check.
            auto until = Clock::now() + std::chrono::microseconds(hold_us);
            while (Clock::now() < until) {
            }
            delivered++;
            if (!stop) {
                deliver();
            }
        });
    };
    deliver();
    constexpr int kCalls = 5000;
    std::vector<int64_t> waits;
    waits.reserve(kCalls);
    for (int i = 0; i < kCalls; ++i) {
        auto start = Clock::now();
        // The block is empty, so the sample holds only the lookup and any wait for the lock.
        QorCallbackRegistry::doDeviceCallbalckNoMain(ctx, [](const std::shared_ptr<QorDevice>&) {});
        waits.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        // Spreads the calls over different moments of the deliveries; one of 1000 us spans up to
        // about 20 such pauses.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // A delivery that sees this posts no successor, which ends the chain.
    stop = true;
    std::printf("registry lock wait, deliveries of %4d us     p50 %7.2f us  p99 %7.2f us  max %8.2f us  (%d deliveries)\n",
                hold_us, Percentile(waits, 0.5), Percentile(waits, 0.99), Percentile(waits, 1.0), delivered.load());
    CloseOnMain(device);
}

// The video and audio callbacks velmo is given by startRealPlay, into a demultiplexer that has
// finished (its onVideo/onAudio return at once): what is left is the bridge's own share per frame.
void StreamCallbackCost()
{
    auto device = std::make_shared<QorDevice>();
    QorCallbackRegistry::addDevice(device, device->notifyCtx());
    QorMediaParamsObc params;
    params.captureSize = QorSizeObc(1080, 1920);
    params.clientSize = QorSizeObc(1080, 1920);
    std::shared_ptr<QorDeviceVideoDelegate> sink = std::make_shared<NullVideo>();
    device->startRealPlay(params, sink);
    // The double recorded the start call with its callbacks and user pointer; calling those
    // directly takes the path a received frame would take. The newest record is the one made just
    // above.
    const qor_double::Call call = qor_double::Calls("Device_StartRealPlay").back();
    auto finished = TransStream::create();
    finished->finish();
    device->setTransStream(finished);
    uint8_t frame[256] = {};
    QorVideoParam video{};
    QorAudioParam audio{};
    constexpr int kCalls = 2000000;
    // Makes 10000 untimed calls to warm up, then averages 2000000. Taking the callable as a
    // template parameter avoids the indirect call of std::function, which would show at this
    // scale.
    auto measure = [&](auto&& one) {
        for (int i = 0; i < 10000; ++i) {
            one();
        }
        auto start = Clock::now();
        for (int i = 0; i < kCalls; ++i) {
            one();
        }
        return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kCalls;
    };
    // The baseline for both callbacks, though it times onVideo only. It is printed beside their
    // figures, not subtracted from them.
    const double direct = measure([&] { finished->onVideo(&video, frame, sizeof frame); });
    const double via_video =
        measure([&] { call.stream.video_callback(&video, nullptr, frame, sizeof frame, call.user); });
    const double via_audio =
        measure([&] { call.stream.audio_callback(&audio, nullptr, frame, sizeof frame, call.user); });
    std::printf("stream callback, lookup + 2 locks + hand-over   video %6.1f ns/frame  audio %6.1f ns/frame"
                "  (hand-over alone %4.1f ns)\n",
                via_video, via_audio, direct);
    CloseOnMain(device);
}

}  // namespace

int main(int argc, char** argv)
{
    av_log_set_level(AV_LOG_ERROR);
    QCoreApplication app(argc, argv);
    // Fires once exec() is running, so the worker starts with a loop ready to serve its posts.
    QTimer::singleShot(0, [&] {
        std::thread worker([&] {
            for (auto codec : {media_gen::VideoCodec::H264, media_gen::VideoCodec::HEVC}) {
                for (int slices : {1, 4}) {
                    VideoParse(codec, slices);
                }
            }
            OpusDecode();
            for (int hold : {0, 100, 1000}) {
                RegistryWait(hold);
            }
            StreamCallbackCost();
            platform::MainExecutor::Post([] { QCoreApplication::quit(); });
        });
        // Joining here would block the main loop while the worker waits for it in CloseOnMain, a
        // deadlock; destroying the thread object while still joinable would terminate the program.
        worker.detach();
    });
    int rc = app.exec();
    platform::MainExecutor::Shutdown();
    return rc;
}
