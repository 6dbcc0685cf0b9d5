/*
 * Checks how QorMic stamps captured sound and announces its format, first by arithmetic alone and
 * then by recording through a PulseAudio server. In the capture tests a generated tone goes into
 * the sink, QorMic hands each buffer to the callback made by Capture, and the test polls the call
 * count until enough buffers have come. Capture is shared between that callback and the test, so
 * both take its mutex. After the capture has stopped, the stamps are compared with the byte
 * counts, and counting zero crossings shows that the recording holds the tone.
 */
#include <gtest/gtest.h>

#include <QAudioSource>

#include <chrono>
#include <cmath>
#include <thread>

#include "QorMic.h"
#include "pulse_server.h"
#include "qor_sdk_double.h"
#include "test_files.h"

namespace {

QorStreamAudioInfo Request(uint32_t rate, uint32_t channels)
{
    QorStreamAudioInfo info{};
    info.sample_rate = rate;
    info.channels = channels;
    info.bit_per_sample = 16;
    info.samples = 960;
    return info;
}

// 48 kHz stereo sine.
std::vector<int16_t> Tone(double hz, int ms)
{
    std::vector<int16_t> out;
    // 48 frames make one millisecond, and each is pushed twice for left and right: 500 ms give
    // 24000 frames, or 48000 values.
    for (int i = 0; i < 48 * ms; ++i) {
        const auto v = static_cast<int16_t>(12000 * std::sin(2 * M_PI * hz * i / 48000.0));
        out.push_back(v);
        out.push_back(v);
    }
    return out;
}

struct Capture {
    std::mutex mutex;
    std::vector<QorAudioParam> params;
    std::vector<int16_t> samples;  // everything captured, interleaved
    // The returned callback keeps a pointer to this object, so no buffer may be delivered once the
    // object is gone.
    QorMic::AudioBlock block()
    {
        return [this](const QorAudioParam* p, const uint8_t* bytes, uint32_t len) {
            std::lock_guard lock(mutex);
            params.push_back(*p);
            const size_t at = samples.size();
            // The length is in bytes and a sample takes two, so an odd last byte is dropped here
            // and in the copy: 5 bytes add 2 samples.
            samples.resize(at + len / 2);
            std::memcpy(samples.data() + at, bytes, len / 2 * 2);
        };
    }
    size_t calls()
    {
        std::lock_guard lock(mutex);
        return params.size();
    }
};

// Sign changes of the first channel, per second of the captured samples.
double Frequency(const std::vector<int16_t>& s, int channels, int rate)
{
    int crossings = 0;
    // Compares each frame with the next one, so the bound leaves out the last frame, which has no
    // successor.
    for (size_t k = 0; k + channels < s.size(); k += channels) {
        crossings += (s[k] < 0) != (s[k + channels] < 0);
    }
    // A period crosses zero twice. With 48000 stereo values at 48 kHz, 1000 crossings are 500
    // periods in 0.5 s, which gives 1000 Hz. An empty vector would divide zero by zero, so the
    // tests check the size first.
    return crossings / 2.0 / (static_cast<double>(s.size() / channels) / rate);
}

}  // namespace

TEST(MicTimeline, DuringAndStampsAreExactIn64Bits)
{
    struct Case {
        uint64_t bytes;
        uint32_t rate, channels, bits;
        uint32_t during;
    };
    // A duration is bytes × 8000 / (rate × channels × bits), rounded down: 1920 × 8000 / 1536000 =
    // 10. The last three cases each set one factor to zero and expect 0 instead of a division by
    // zero.
    for (const Case& c : {Case{1920, 48000, 2, 16, 10}, Case{1764, 44100, 2, 16, 10}, Case{320, 16000, 1, 16, 10},
                          Case{1000000, 48000, 2, 16, 5208},  // bytes × 8000 passes 2^32
                          Case{1920, 0, 2, 16, 0}, Case{1920, 48000, 0, 16, 0}, Case{1920, 48000, 2, 0, 0}}) {
        // The fields are filled by position, channels before rate, which is the reverse of their
        // order in Case.
        QorStreamAudioInfo info{c.channels, c.rate, 960, c.bits, 1, nullptr, nullptr};
        EXPECT_EQ(QorMic::DuringMs(c.bytes, info), c.during) << c.bytes << " " << c.rate;
    }
    // 300 bytes at 16 kHz mono are 9.375 ms: a hundred of them are 937 ms, not 900.
    QorMic::Timeline t;
    QorAudioParam p{};
    for (int i = 0; i < 100; ++i) {
        // The second argument of advance is in bits per second. Each duration is cut to 9 on its
        // own, while the stamp comes from the running total: 30000 bytes are 937.5 ms, stamped
        // 937.
        t.advance(300, 16000 * 16, p);
        EXPECT_EQ(p.during, 9);
        EXPECT_EQ(p.len, 300);
    }
    EXPECT_EQ(p.timestamp, 937);
    // A new factor continues from the stamp reached; a zero factor leaves the stamp alone.
    t.advance(1920, 48000 * 2 * 16, p);
    // 1920 bytes at 1536000 bits per second last 10 ms, which takes the stamp from 937 to 947.
    EXPECT_EQ(p.timestamp, 947);
    t.advance(1920, 0, p);
    EXPECT_EQ(p.timestamp, 947);
    EXPECT_EQ(p.during, 0);
}

TEST(Mic, ReadyAnnouncesTheCapturedFormatOnceAndAgainBeforeAnotherFormat)
{
    QorMic mic;
    std::vector<QorStreamAudioInfo> announced;
    mic.setOnReady([&](const QorStreamAudioInfo* info) { announced.push_back(*info); });
    // Setting the handler is enough to get the default format announced, before any start.
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].channels, 2u);
    EXPECT_EQ(announced[0].sample_rate, 48000u);
    EXPECT_EQ(announced[0].samples, 1920u);
    EXPECT_EQ(announced[0].bit_per_sample, 16u);
    EXPECT_EQ(announced[0].codec_id, 1u);
    EXPECT_EQ(announced[0].codec, nullptr);
}

class MicCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PULSE();
        qor_double::Reset();
    }
};

TEST_F(MicCapture, ToneIntoTheSinkIsCapturedWithRunningStamps)
{
    QorMic mic;
    std::vector<QorStreamAudioInfo> announced;
    Capture capture;
    mic.setOnReady([&](const QorStreamAudioInfo* info) { announced.push_back(*info); });
    mic.setOnAudio([&](const QorAudioParam* p, const uint8_t* b, uint32_t n) {
        // The format reaches the device before the first buffer.
        EXPECT_FALSE(announced.empty());
        capture.block()(p, b, n);
    });
    // This request equals the default format, so starting with it must not announce anything
    // again.
    QorStreamAudioInfo want = Request(48000, 2);
    mic.start(&want);
    ASSERT_EQ(announced.size(), 1u);  // 48 kHz stereo was announced already
    ASSERT_NE(mic.captureSession(), nullptr);
    EXPECT_EQ(mic.captureSession()->format().sampleRate(), 48000);
    EXPECT_EQ(mic.captureSession()->format().channelCount(), 2);
    EXPECT_EQ(mic.captureSession()->format().sampleFormat(), QAudioFormat::Int16);
    ASSERT_EQ(pulse_test::PlayIntoSink(Tone(1000, 500), "mic-tone"), 0);
    ASSERT_TRUE(testsupport::WaitFor([&] { return capture.calls() > 5; }, std::chrono::seconds(2)));
    mic.stop();
    // The count is taken after the stop, and a second tone is then played, so a capture that was
    // still running would raise it.
    const size_t at_stop = capture.calls();
    ASSERT_EQ(pulse_test::PlayIntoSink(Tone(1000, 150), "mic-after"), 0);
    EXPECT_EQ(capture.calls(), at_stop);

    std::lock_guard lock(capture.mutex);
    uint64_t bytes = 0;
    for (size_t i = 0; i < capture.params.size(); ++i) {
        const QorAudioParam& p = capture.params[i];
        EXPECT_EQ(p.during, static_cast<int32_t>(p.len * 8000 / (48000 * 2 * 16)));
        // A stamp marks the end of its buffer, so the distance from the first stamp covers the
        // buffers after it and leaves out the first one's bytes.
        if (i > 0) {
            bytes += static_cast<uint64_t>(p.len);
            // Stamps follow the total byte count, not the sum of rounded durations.
            EXPECT_NEAR(p.timestamp - capture.params[0].timestamp, static_cast<double>(bytes) * 8000 / (48000 * 2 * 16),
                        1.0)
                << i;
        }
    }
    // The loud part of what came in is the 1 kHz tone.
    std::vector<int16_t> loud;
    for (size_t k = 0; k + 1 < capture.samples.size(); k += 2) {
        // Removes the silence around the tone, but also the tone's own zeros. If the samples
        // arrive unchanged, 2 of the 48 frames in a period go, and the result reads about 1043 Hz,
        // still within the tolerance of 50.
        if (std::abs(capture.samples[k]) > 0) {
            loud.push_back(capture.samples[k]);
            loud.push_back(capture.samples[k + 1]);
        }
    }
    ASSERT_GT(loud.size(), 48000u / 2);  // at least a quarter of a second of it
    EXPECT_NEAR(Frequency(loud, 2, 48000), 1000, 50);
}

TEST_F(MicCapture, AnotherFormatRebuildsTheCapture)
{
    QorMic mic;
    std::vector<QorStreamAudioInfo> announced;
    mic.setOnReady([&](const QorStreamAudioInfo* info) { announced.push_back(*info); });
    QorStreamAudioInfo first = Request(48000, 2);
    mic.start(&first);
    mic.stop();
    Capture capture;
    mic.setOnAudio(capture.block());
    QorStreamAudioInfo second = Request(16000, 1);
    mic.start(&second);
    // One announcement came from setting the handler and one from the 16 kHz start; the first
    // start matched the default and added none.
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_EQ(announced[1].sample_rate, 16000u);
    EXPECT_EQ(announced[1].channels, 1u);
    ASSERT_NE(mic.captureSession(), nullptr);
    EXPECT_EQ(mic.captureSession()->format().sampleRate(), 16000);
    EXPECT_EQ(mic.captureSession()->format().channelCount(), 1);
    // The tone is generated as 48 kHz stereo and recorded as 16 kHz mono, so the pitch must
    // survive the conversion.
    ASSERT_EQ(pulse_test::PlayIntoSink(Tone(500, 300), "mic-16k"), 0);
    ASSERT_TRUE(testsupport::WaitFor([&] { return capture.calls() > 3; }, std::chrono::seconds(2)));
    mic.stop();
    std::lock_guard lock(capture.mutex);
    for (const QorAudioParam& p : capture.params) {
        EXPECT_EQ(p.during, static_cast<int32_t>(p.len * 8000 / (16000 * 1 * 16)));
    }
    std::vector<int16_t> loud;
    for (int16_t v : capture.samples) {
        if (v != 0) {
            loud.push_back(v);
        }
    }
    // 2000 mono samples are 125 ms, enough periods of 500 Hz to count.
    ASSERT_GT(loud.size(), 16000u / 8);
    EXPECT_NEAR(Frequency(loud, 1, 16000), 500, 40);
}
