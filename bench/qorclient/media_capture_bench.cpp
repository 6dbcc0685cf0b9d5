// Figures of the local media paths. Audio: the player's ring under a jittery producer (20 ms
// packets arriving 0-60 ms late), replayed on a simulated clock against a consumer that takes one
// 10 ms frame every 10 ms as the sound output does: latency from ring write to the frame being
// taken (p50/p99; the output's own 60 ms buffer comes on top), silence refills and discarded
// frames per minute. Video: libx264 cost per frame, and latency from a captured frame entering the
// camera to its encoded frame reaching the video block, at 640x480, 1280x720 and 1920x1080.
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
}

#include "QorCamera.h"
#include "QorDeviceAudioPlayer.h"
#include "QorH264Encoder.h"
#include "pattern_picture.h"

using Clock = std::chrono::steady_clock;

namespace {

double Pct(std::vector<double> v, double p)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void AudioRing(int max_late_ms)
{
    auto player = QorDeviceAudioPlayer::create();
    AudioFormat f;
    f.sampleRate = 48000;
    f.channelsPerFrame = 2;
    f.bitsPerChannel = 16;
    player->audioFormat(f);
    player->waitIdle();
    player->setIsStop(true);  // the simulated consumer below takes the frames, not a sound output
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> late(0, max_late_ms);
    constexpr int kMinuteMs = 60000;
    // Arrival time of each 20 ms packet; in order, as one stream delivers them.
    std::vector<int> arrivals;
    int last = 0;
    for (int t = 0; t < kMinuteMs; t += 20) {
        last = std::max(last, t + late(rng));
        arrivals.push_back(last);
    }
    std::vector<uint8_t> packet(3840);
    std::vector<uint8_t> out(1920);
    std::vector<double> latency;
    const uint64_t silence0 = player->silenceRefills();
    size_t next = 0;
    for (int now = 0; now < kMinuteMs; now += 10) {
        for (; next < arrivals.size() && arrivals[next] <= now; ++next) {
            int32_t stamp = arrivals[next];
            for (int half = 0; half < 2; ++half) {
                std::memcpy(packet.data() + half * 1920, &stamp, sizeof stamp);
            }
            player->audioSampleBuffer(packet, 0);
        }
        if (player->refillFrame(out.data(), 1920)) {
            int32_t stamp = 0;
            std::memcpy(&stamp, out.data(), sizeof stamp);
            latency.push_back(now - stamp);
        }
    }
    std::printf("audio ring, packets 0-%d ms late: write->taken p50 %.0f ms p99 %.0f ms; silence refills %llu/min, "
                "discarded %llu/min\n",
                max_late_ms, Pct(latency, 0.5), Pct(latency, 0.99),
                static_cast<unsigned long long>(player->silenceRefills() - silence0),
                static_cast<unsigned long long>(player->discardedFrames()));
}

void Encoder(int w, int h)
{
    constexpr int kFrames = 90;
    std::vector<PatternPicture> pictures;
    for (int i = 0; i < 10; ++i) {
        pictures.emplace_back(i, w, h);
    }
    QorH264Encoder enc;
    std::string error;
    if (enc.open(w, h, 30, QorCamera::kBitrate, error) != 0) {
        std::printf("%dx%d: encoder failed: %s\n", w, h, error.c_str());
        return;
    }
    std::vector<double> ms;
    for (int i = 0; i < kFrames; ++i) {
        const auto t0 = Clock::now();
        enc.encode(pictures[static_cast<size_t>(i % 10)].frame, false, i * 33, [](const auto&, bool, int64_t) {}, error);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    // Through the camera (front: conversion, turn and encoding), on the capture thread.
    std::vector<double> latency;
    Clock::time_point entered;
    int64_t fake_now = 0;
    QorCamera camera({}, [&] { return fake_now; });
    camera.setOnVideo([&](const QorVideoParam*, const uint8_t*, uint32_t) {
        latency.push_back(std::chrono::duration<double, std::milli>(Clock::now() - entered).count());
    });
    QorStreamVideoInfo info{};
    info.fps = 30;
    info.video_size = {static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
    camera.start(&info, true);
    camera.waitIdle();  // no camera here: the encoder is ready, frames are handed in below
    for (int i = 0; i < kFrames; ++i) {
        fake_now = i * 34;
        entered = Clock::now();
        camera.onFrame(pictures[static_cast<size_t>(i % 10)].frame);
    }
    camera.stop();
    std::printf("%4dx%-4d libx264 %.1f ms/frame p50, %.1f p99; capture->encoded frame %.1f ms p50, %.1f p99\n", w, h,
                Pct(ms, 0.5), Pct(ms, 0.99), Pct(latency, 0.5), Pct(latency, 0.99));
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    av_log_set_level(AV_LOG_ERROR);
    for (int late : {0, 30, 60, 200}) {
        AudioRing(late);
    }
    for (auto [w, h] : {std::pair{640, 480}, std::pair{1280, 720}, std::pair{1920, 1080}}) {
        Encoder(w, h);
    }
    return 0;
}
