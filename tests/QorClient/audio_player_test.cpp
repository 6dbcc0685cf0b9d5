#include <gtest/gtest.h>

#include <QAudioSink>
#include <QIODevice>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "OpusGenerator.h"
#include "QorDeviceAudioPlayer.h"
#include "TransStream.h"
#include "pulse_server.h"
#include "qor_sdk_double.h"

namespace {

AudioFormat Pcm16(double rate, uint32_t channels)
{
    AudioFormat f;
    f.sampleRate = rate;
    f.channelsPerFrame = channels;
    f.bitsPerChannel = 16;
    f.bytesPerFrame = f.bytesPerPacket = 2 * channels;
    return f;
}

// The player with a format given and its sink built, but taking nothing from the ring, so the
// ring's contents stay as written.
std::shared_ptr<QorDeviceAudioPlayer> HeldPlayer(double rate = 48000, uint32_t channels = 2)
{
    auto player = QorDeviceAudioPlayer::create();
    player->audioFormat(Pcm16(rate, channels));
    player->waitIdle();
    player->setIsStop(true);
    // A read the sink had begun ends before the test takes over the reading.
    player->runOnPlaybackThread([] {}, true);
    return player;
}

// A held player whose every read is the test's own, on the test's clock: its sink goes, since the
// sink's pump may have read the ring (on the real clock) before the player was held, and the
// reading state starts afresh.
std::shared_ptr<QorDeviceAudioPlayer> OwnReadsPlayer()
{
    auto player = HeldPlayer();
    player->takeSinkDevice();
    return player;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t first)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(first + i);
    }
    return v;
}

std::vector<uint8_t> ReadFrame(QorDeviceAudioPlayer& player)
{
    std::vector<uint8_t> out(static_cast<size_t>(player.pcmFrameSize()), 0xAA);
    player.refillFrame(out.data(), player.pcmFrameSize());
    return out;
}

}  // namespace

TEST(AudioPlayerRing, FrameSizeFollowsTheFormatAndARebuildsTheSink)
{
    REQUIRE_PULSE();
    struct Case {
        double rate;
        uint32_t channels;
        int32_t frame;
    };
    auto player = QorDeviceAudioPlayer::create();
    for (const Case& c : {Case{48000, 2, 1920}, Case{44100, 2, 1764}, Case{16000, 1, 320}, Case{48000, 2, 1920}}) {
        player->audioSampleBuffer(Bytes(100, 0), 0);  // a partial frame of the old format
        player->audioFormat(Pcm16(c.rate, c.channels));
        player->waitIdle();
        EXPECT_EQ(player->pcmFrameSize(), c.frame) << c.rate;
        QAudioSink* sink = player->audioQueue();
        ASSERT_NE(sink, nullptr);
        EXPECT_EQ(sink->format().sampleRate(), static_cast<int>(c.rate));
        EXPECT_EQ(sink->format().channelCount(), static_cast<int>(c.channels));
        // The old format's partial frame is not completed by the new format's bytes.
        player->setIsStop(true);
        player->audioSampleBuffer(Bytes(static_cast<size_t>(c.frame), 7), 0);
        EXPECT_EQ(player->ringBuffer().count.load(), 1);
        EXPECT_EQ(ReadFrame(*player), Bytes(static_cast<size_t>(c.frame), 7));
    }
    // 96 kHz stereo needs 3840-byte frames, more than a ring slot: refused, nothing stored.
    player->audioFormat(Pcm16(96000, 2));
    player->waitIdle();
    EXPECT_EQ(player->pcmFrameSize(), 0);
    EXPECT_EQ(player->audioQueue(), nullptr);
    player->audioSampleBuffer(Bytes(3840, 0), 0);
    EXPECT_EQ(player->ringBuffer().count.load(), 0);
}

TEST(AudioPlayerRing, FullRingDropsFiftyOldestFrames)
{
    REQUIRE_PULSE();
    auto player = HeldPlayer();
    // The sink reads nothing here: without this the ring would keep only the newest few frames.
    player->setStallTime(std::chrono::nanoseconds::max());
    for (int i = 0; i < 61; ++i) {
        player->audioSampleBuffer(std::vector<uint8_t>(1920, static_cast<uint8_t>(i)), 0);
    }
    EXPECT_EQ(player->ringBuffer().count.load(), 11);
    EXPECT_EQ(player->discardedFrames(), 50u);
    for (int i = 50; i < 61; ++i) {
        EXPECT_EQ(ReadFrame(*player), std::vector<uint8_t>(1920, static_cast<uint8_t>(i)));
    }
    EXPECT_EQ(player->ringBuffer().count.load(), 0);
}

// Every reconnect and size switch repeats the stream information, with the same sound format.
TEST(AudioPlayerRing, SameFormatKeepsTheSinkAndTheQueuedFrames)
{
    REQUIRE_PULSE();
    auto player = HeldPlayer(44100, 2);
    // Its sink never reads: the ring keeps what it is given (not the stall rule's newest frames).
    player->setStallTime(std::chrono::nanoseconds::max());
    QAudioSink* sink = player->audioQueue();
    ASSERT_NE(sink, nullptr);
    std::vector<uint8_t> pcm = Bytes(1764 * 4 + 100, 9);  // four frames and the start of a fifth
    player->audioSampleBuffer(pcm, 0);
    for (int i = 0; i < 2; ++i) {
        player->audioFormat(Pcm16(44100, 2));
    }
    player->waitIdle();
    EXPECT_EQ(player->audioQueue(), sink);
    EXPECT_EQ(player->pcmFrameSize(), 1764);
    EXPECT_TRUE(player->isStop());  // not rebuilt: a new sink would have ended the test's hold
    // The partial frame is completed by the next packet as before.
    player->audioSampleBuffer(Bytes(1764 - 100, static_cast<uint8_t>(9 + 1764 * 4 + 100)), 0);
    ASSERT_EQ(player->ringBuffer().count.load(), 5);
    std::vector<uint8_t> whole = Bytes(1764 * 5, 9);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(ReadFrame(*player), std::vector<uint8_t>(whole.begin() + i * 1764, whole.begin() + (i + 1) * 1764)) << i;
    }
    // Another channel count is another format: new sink, the old frames gone.
    player->audioSampleBuffer(Bytes(1764, 0), 0);
    player->audioFormat(Pcm16(44100, 1));
    player->waitIdle();
    EXPECT_NE(player->audioQueue(), nullptr);
    EXPECT_EQ(player->pcmFrameSize(), 882);
    EXPECT_EQ(player->ringBuffer().count.load(), 0);
}

std::atomic<int64_t> g_fakeNs{0};
int64_t FakeNow()
{
    return g_fakeNs.load();
}

// The reads of a playing sink, played by hand: each cycle writes `in` frames and reads `out`, a
// read every 10 ms of the test's clock (the lateness the target follows is timed on it).
struct FillCase {
    const char* what;
    int backlog;  // frames queued before the first cycle
    int in, out, cycles;
    int trimmed;    // frames trimmed in all
    int stretched;  // frames played twice in all
    int left;       // frames in the ring at the end
};

TEST(AudioPlayerRing, PlayingHoldsTheLowestFillAtTheTarget)
{
    REQUIRE_PULSE();
    const int target = QorDeviceAudioPlayer::kTargetFill;
    // The lowest fill before a read that trimming leaves: a packet (a frame here) above the
    // target, which a read coming just before a packet instead of after it would find.
    const int kept = target + 1;
    const FillCase cases[] = {
        // 30 frames behind: trimmed to a frame above the target, one frame every kTrimEvery
        // reads once a whole window has shown the excess.
        {"backlog", 30, 1, 1, 400, 30 - (kept - 1), 0, kept - 1},
        // Packets of 4 frames read 4 at a time: the fill peaks at 4 but falls to 1 before the last
        // read of a packet; two frames played twice lift that to the target, nothing to trim.
        {"peaks", 0, 4, 4, 100, 0, target - 1, target - 1},
        // Exactly at the target: kept.
        {"at target", target - 1, 1, 1, 200, 0, 0, target - 1},
        // A frame above it: kept too, so that a read just before a packet finds the target still,
        // and nothing is played twice there.
        {"a frame above the target", target, 1, 1, 200, 0, 0, target},
    };
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto player = OwnReadsPlayer();
        player->setStallTime(std::chrono::nanoseconds::max());  // the test's reads are the sink's
        g_fakeNs = int64_t{1000} * 1000000000;
        player->setClock(&FakeNow);
        const uint64_t silence0 = player->silenceRefills();
        std::vector<uint8_t> out(1920);
        player->audioSampleBuffer(std::vector<uint8_t>(1920 * static_cast<size_t>(c.backlog), 1), 0);
        std::vector<uint64_t> trimmedAt;
        for (int cycle = 0; cycle < c.cycles; ++cycle) {
            player->audioSampleBuffer(std::vector<uint8_t>(1920 * static_cast<size_t>(c.in), 2), 0);
            for (int k = 0; k < c.out; ++k) {
                EXPECT_TRUE(player->playFrame(out.data(), 1920)) << cycle;
                g_fakeNs += 10000000;
            }
            trimmedAt.push_back(player->trimmedFrames());
        }
        EXPECT_EQ(player->silenceRefills(), silence0);
        EXPECT_EQ(player->discardedFrames(), 0u);
        EXPECT_EQ(player->trimmedFrames(), static_cast<uint64_t>(c.trimmed));
        EXPECT_EQ(player->stretchedFrames(), static_cast<uint64_t>(c.stretched));
        EXPECT_EQ(player->ringBuffer().count.load(), c.left);
        if (c.backlog == 30) {
            // Nothing before the first window has closed (read 100), then one frame every
            // kTrimEvery reads from read 104 on.
            const size_t first = QorDeviceAudioPlayer::kTrimWindow + QorDeviceAudioPlayer::kTrimEvery - 2;
            EXPECT_EQ(first, 103u);
            EXPECT_EQ(trimmedAt[first - 1], 0u);
            EXPECT_EQ(trimmedAt[first], 1u);
            EXPECT_EQ(trimmedAt[first + 4], 1u);
            EXPECT_EQ(trimmedAt[first + 5], 2u);
            EXPECT_EQ(trimmedAt[first + 49], 10u);
            EXPECT_EQ(trimmedAt[first + 50], 11u);
        }
    }
}

// A sound server's first second: the sink's first reads find the ring empty (nothing has come
// yet), then the server leaves a backlog in the ring as it settles. The first window, which began
// before the ring held the target, says nothing of the backlog: the window after it trims it on
// its own, a second sooner than two windows together would.
TEST(AudioPlayerRing, TheBacklogOfTheSinksStartGoesAfterOneSteadyWindow)
{
    REQUIRE_PULSE();
    const int target = QorDeviceAudioPlayer::kTargetFill;
    const int window = QorDeviceAudioPlayer::kTrimWindow;
    auto player = OwnReadsPlayer();
    player->setStallTime(std::chrono::nanoseconds::max());
    g_fakeNs = int64_t{2000} * 1000000000;
    player->setClock(&FakeNow);
    std::vector<uint8_t> out(1920);
    std::vector<uint64_t> trimmedAt;
    for (int read = 0; read < 4 * window; ++read) {
        if (read == 30) {
            player->audioSampleBuffer(std::vector<uint8_t>(1920 * 8, 1), 0);  // the backlog: 9 before a read
        }
        if (read >= 30) {
            player->audioSampleBuffer(std::vector<uint8_t>(1920, 2), 0);
        }
        EXPECT_EQ(player->playFrame(out.data(), 1920), read >= 30) << read;
        g_fakeNs += 10000000;
        trimmedAt.push_back(player->trimmedFrames());
    }
    // The second window closes at its last read and finds 9: all but a packet's frame above the
    // target go (five), from the fifth read on.
    const int kept = target + 1;
    const size_t judged = 2 * static_cast<size_t>(window) - 1;
    EXPECT_EQ(trimmedAt[judged + QorDeviceAudioPlayer::kTrimEvery - 2], 0u);
    EXPECT_EQ(trimmedAt[judged + QorDeviceAudioPlayer::kTrimEvery - 1], 1u);
    EXPECT_EQ(trimmedAt[judged + (9 - kept) * QorDeviceAudioPlayer::kTrimEvery - 1], static_cast<uint64_t>(9 - kept));
    EXPECT_EQ(player->trimmedFrames(), static_cast<uint64_t>(9 - kept));
    EXPECT_EQ(player->stretchedFrames(), 0u);
    EXPECT_EQ(player->ringBuffer().count.load(), kept - 1);
}

namespace {

// The tone the join tests play: 440 Hz at 10000 on both channels, going on from one call to the
// next. Its phase repeats every 5 frames (22 turns).
struct Tone {
    static constexpr double kAmplitude = 10000, kHz = 440;
    int64_t sample = 0;

    std::vector<uint8_t> operator()(int frames)
    {
        std::vector<uint8_t> pcm(static_cast<size_t>(frames) * 1920);
        for (size_t i = 0; i < pcm.size() / 4; ++i, ++sample) {
            const auto v = static_cast<int16_t>(std::lround(kAmplitude * std::sin(2 * M_PI * kHz * static_cast<double>(sample) / 48000)));
            std::memcpy(pcm.data() + 4 * i, &v, 2);
            std::memcpy(pcm.data() + 4 * i + 2, &v, 2);
        }
        return pcm;
    }
};

// The samples a sink played, frame after frame, judged for a click: no two neighbours of a channel
// may step further apart than the tone's own steepest step, within 3 %.
struct Heard {
    std::vector<int16_t> samples;

    void Add(const std::vector<uint8_t>& frame)
    {
        for (size_t i = 0; i + 1 < frame.size(); i += 2) {
            int16_t v = 0;
            std::memcpy(&v, frame.data() + i, 2);
            samples.push_back(v);
        }
    }
    // Empty when every step is within that, else the worst one and where it is.
    std::string Click() const
    {
        const double toneStep = 2 * Tone::kAmplitude * std::sin(M_PI * Tone::kHz / 48000) * 1.03;
        double worst = 0;
        size_t at = 0;
        for (size_t i = 2; i < samples.size(); ++i) {
            const double step = std::abs(samples[i] - samples[i - 2]);
            if (step > worst) {
                worst = step;
                at = i / 2;
            }
        }
        if (worst <= toneStep) {
            return "";
        }
        return "a step of " + std::to_string(std::lround(worst)) + " (at most " + std::to_string(std::lround(toneStep)) +
               ") at sample " + std::to_string(at) + " of " + std::to_string(samples.size() / 2);
    }
};

}  // namespace

// A 440 Hz tone through cuts the player must make: a backlog trimmed away a frame at a time, and a
// cushion built by playing frames twice. Each cut is joined so that no two samples step further
// apart than the tone's own steepest step, within 3 %: an unjoined cut moves the tone by 10 ms, 0.4
// of a turn, in one sample, 33 times that step; a crossfade between two phases of the tone bends it
// a little more than its own steepest at the least.
TEST(AudioPlayerRing, ACutIsJoinedWithoutAClick)
{
    REQUIRE_PULSE();
    struct Case {
        const char* what;
        int backlog, in, out, cycles;
    };
    const Case cases[] = {{"frames dropped", 30, 1, 1, 300}, {"frames played twice", 0, 4, 4, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto player = OwnReadsPlayer();
        player->setStallTime(std::chrono::nanoseconds::max());
        g_fakeNs = int64_t{1000} * 1000000000;
        player->setClock(&FakeNow);
        Tone tone;
        player->audioSampleBuffer(tone(c.backlog), 0);
        Heard heard;
        std::vector<uint8_t> out(1920);
        for (int cycle = 0; cycle < c.cycles; ++cycle) {
            player->audioSampleBuffer(tone(c.in), 0);
            for (int k = 0; k < c.out; ++k) {
                player->playFrame(out.data(), 1920);
                g_fakeNs += 10000000;
                heard.Add(out);
            }
        }
        EXPECT_GT(player->trimmedFrames() + player->stretchedFrames(), 0u);
        EXPECT_EQ(heard.Click(), "") << "trimmed " << player->trimmedFrames() << ", played twice " << player->stretchedFrames();
    }
}

// Frames the ring keeps before a read for a lateness: one per 10 ms begun, plus two, within 3..16.
TEST(AudioPlayerRing, JitterTargetCoversTheLatenessWithinItsBounds)
{
    constexpr int64_t ms = 1000000;
    const struct {
        int64_t lateNs;
        int32_t frames;
    } cases[] = {
        {-50 * ms, 3}, {0, 3}, {10 * ms, 3},       // nothing late: the smallest target
        {10 * ms + 1, 4}, {20 * ms, 4},           // a frame more per 10 ms begun
        {45 * ms, 7}, {65 * ms, 9},               // a packet resent once
        {130 * ms, 15}, {140 * ms, 16},           // resent twice
        {140 * ms + 1, 16}, {10000 * ms, 16},     // the largest target
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QorDeviceAudioPlayer::jitterTarget(c.lateNs), c.frames) << c.lateNs;
    }
}

// A device sending 20 ms packets (two frames) over an ordered transport and a sink taking one
// frame every 10 ms, on a clock of the test's own. `lateTicks(packet)` delays a packet by 10 ms
// steps; the packets sent behind a late one wait for it.
class Link {
public:
    explicit Link(QorDeviceAudioPlayer& player) : _player(player) {}

    // Runs `seconds`; returns the silence refills in that time.
    uint64_t Run(int seconds, const std::function<int(int64_t)>& lateTicks) { return RunTicks(seconds * 100, lateTicks); }
    // Runs `ticks` of 10 ms, in which the sink reads only when `reading`.
    uint64_t RunTicks(int64_t ticks, const std::function<int(int64_t)>& lateTicks, bool reading = true)
    {
        const uint64_t silence0 = _player.silenceRefills();
        for (const int64_t end = _tick + ticks; _tick < end; ++_tick) {
            if (_tick % 2 == 0) {
                _lastArrival = std::max(_tick + lateTicks(_sent++), _lastArrival);
                _inFlight.push_back(_lastArrival);
            }
            g_fakeNs = kStartNs + _tick * 10000000;
            for (; !_inFlight.empty() && _inFlight.front() <= _tick; _inFlight.pop_front()) {
                _player.audioSampleBuffer(_sound ? _sound(2) : std::vector<uint8_t>(2 * 1920, 1), 0);
            }
            if (reading && _player.playFrame(_out.data(), 1920)) {
                ++_playedBy[_out[0]];
            }
            if (reading && _heard != nullptr) {
                _heard->Add(_out);
            }
            _maxFill = std::max(_maxFill, _player.ringBuffer().count.load());
        }
        return _player.silenceRefills() - silence0;
    }
    int32_t TakeMaxFill() { return std::exchange(_maxFill, 0); }
    // Frames played whose bytes are `value` (the link's own PCM is 1s).
    int Played(uint8_t value) const { return _playedBy[value]; }
    // The device sends `sound(frames)` instead of 1s.
    void SetSound(std::function<std::vector<uint8_t>(int)> sound) { _sound = std::move(sound); }
    // Every frame the sink reads from now on goes to `heard` (nullptr: none).
    void SetHeard(Heard* heard) { _heard = heard; }

    static constexpr int64_t kStartNs = 1000 * int64_t{1000000000};  // a whole second

private:
    QorDeviceAudioPlayer& _player;
    int64_t _tick = 0, _sent = 0, _lastArrival = 0;
    std::deque<int64_t> _inFlight;
    std::vector<uint8_t> _out = std::vector<uint8_t>(1920);
    int32_t _maxFill = 0;
    std::array<int, 256> _playedBy{};
    std::function<std::vector<uint8_t>(int)> _sound;
    Heard* _heard = nullptr;
};

// A network that resends one packet in twenty 60 ms late raises the target at its first resend,
// before the next one, so that only the first one runs the ring dry; the target stays while the
// resends are remembered and returns to the smallest once they have all left the history; a single
// stall of the machine does not raise it.
TEST(AudioPlayerRing, TheTargetFollowsHowLatePacketsCome)
{
    REQUIRE_PULSE();
    auto player = HeldPlayer();
    player->setStallTime(std::chrono::nanoseconds::max());  // the test's reads are the sink's
    g_fakeNs = Link::kStartNs;
    player->setClock(&FakeNow);
    Link link(*player);
    const auto onTime = [](int64_t) { return 0; };
    const auto resends = [](int64_t packet) { return packet % 20 == 5 ? 6 : 0; };

    EXPECT_LE(link.Run(3, onTime), 2u);  // the reads before the first packet
    EXPECT_EQ(link.Run(3, onTime), 0u);
    EXPECT_EQ(player->targetFill(), QorDeviceAudioPlayer::kTargetFill);
    EXPECT_LE(link.TakeMaxFill(), QorDeviceAudioPlayer::kTargetFill + 1);

    // One stall of 60 ms (the packet and the two behind it late) in the history: no change.
    EXPECT_GT(link.Run(1, [](int64_t packet) { return packet == 310 ? 6 : 0; }), 0u);
    EXPECT_EQ(player->targetFill(), QorDeviceAudioPlayer::kTargetFill);
    // The packets held behind the stall came at once: their excess goes once two trimming windows
    // have seen it.
    EXPECT_EQ(link.Run(3, onTime), 0u);

    // Resends: 60 ms late is the 60-65 ms bin, 7 frames, and 2 more, once more than the outliers
    // (the stall's packet among them) came that late; until then the 40 ms of those behind them.
    const uint64_t stretched = player->stretchedFrames();
    EXPECT_GT(link.Run(1, resends), 0u);
    EXPECT_EQ(player->targetFill(), 7);
    link.Run(1, resends);
    EXPECT_EQ(player->targetFill(), 9);
    link.TakeMaxFill();
    const uint64_t trimmed = player->trimmedFrames();
    EXPECT_EQ(link.Run(10, resends), 0u);
    // The raised target's cushion was built without a gap, and kept: not stretched while a late
    // packet is awaited, so not trimmed when it comes.
    EXPECT_GT(player->stretchedFrames(), stretched);
    EXPECT_EQ(player->trimmedFrames(), trimmed);
    EXPECT_EQ(player->targetFill(), 9);
    // The latency the target costs and no more: the ring holds the target and the packet on top.
    EXPECT_LE(link.TakeMaxFill(), 9 + 3);

    // On time again: the resends stay remembered for the 30 s of the history, then the target and
    // the fill go back down.
    EXPECT_EQ(link.Run(20, onTime), 0u);
    EXPECT_EQ(player->targetFill(), 9);
    EXPECT_EQ(link.Run(12, onTime), 0u);
    EXPECT_EQ(player->targetFill(), QorDeviceAudioPlayer::kTargetFill);
    link.TakeMaxFill();
    EXPECT_EQ(link.Run(2, onTime), 0u);
    EXPECT_LE(link.TakeMaxFill(), QorDeviceAudioPlayer::kTargetFill + 2);
    EXPECT_GT(player->trimmedFrames(), 0u);
}

// A sink that reads nothing for more than kStallMs: the writer keeps only the newest frames, and the
// ring keeps the first frame it discards, the sound the last frame played ran on into. When the
// first read after the pause plays that last frame again, its start follows on from its own end
// only through a join from the kept frame: joined from the ring's next frame instead, the tone
// steps by what the discard left out. A frame is played again there for two reasons:
//  - a faster server's frame more: the pump in front of a deep server with room to spare owes it
//    at a window's end that finds the ring empty (a packet 20 ms late), and the pause leaves it
//    owed;
//  - the cushion for late packets: the resends of TheTargetFollowsHowLatePacketsCome raised the
//    target to 9, and the pause left the ring kStallFill frames.
// The 440 Hz tone's phase repeats every 5 frames: a discard of 5k frames leaves the ring's next
// frame in the kept one's phase, where a wrong join cannot be heard, and after one of 5k + 3 the
// next read's join, between phases 0.2 of a turn apart, bends the tone 10 % past its steepest step
// (655 against 576) even when right. Each pause here discards 5k + 1, 2 or 4 frames, from which a
// wrong join steps 3,400 and more.
TEST(AudioPlayerRing, AFramePlayedAgainAfterADiscardIsJoinedFromTheKeptFrame)
{
    REQUIRE_PULSE();
    enum class Why { OwedFrame, Cushion };
    struct Case {
        const char* what;
        Why why;
        int pauseTicks;  // 10 ms each without a read
        // The cushion's pause begins a read later, after a packet instead of before one: with the
        // pause's length it sets how many frames go.
        bool laterPause = false;
    };
    const Case cases[] = {
        {"a frame owed, 130 ms without reads", Why::OwedFrame, 13},
        {"a frame owed, 150 ms without reads", Why::OwedFrame, 15},
        {"a frame owed, 170 ms without reads", Why::OwedFrame, 17},
        {"a frame owed, 2.12 s without reads", Why::OwedFrame, 212},
        {"a frame owed, 2.14 s without reads", Why::OwedFrame, 214},
        {"a frame owed, 2.16 s without reads", Why::OwedFrame, 216},
        {"the cushion, 110 ms without reads", Why::Cushion, 11},
        {"the cushion, 120 ms without reads", Why::Cushion, 12, true},
        {"the cushion, 130 ms without reads", Why::Cushion, 13, true},
        {"the cushion, 140 ms without reads", Why::Cushion, 14, true},
        {"the cushion, 150 ms without reads", Why::Cushion, 15, true},
        {"the cushion, 160 ms without reads", Why::Cushion, 16},
        {"the cushion, 170 ms without reads", Why::Cushion, 17},
        {"the cushion, 180 ms without reads", Why::Cushion, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto player = OwnReadsPlayer();  // the stall rule as it is
        g_fakeNs = Link::kStartNs;
        player->setClock(&FakeNow);
        Tone tone;
        Heard heard;
        Link link(*player);
        // Runs `ticks` of 10 ms, in which the sink reads only when `reading`.
        std::function<void(int64_t, bool)> run;
        if (c.why == Why::OwedFrame) {
            // The pump hands a server that holds six frames and has room for four a frame every
            // 10 ms; the packets come at odd ticks. The second window ends at tick 200, where the
            // packet of tick 199, 20 ms late, has not come: the ring is empty, and the frame more
            // stays owed while the sink is held from tick 201 on.
            constexpr int64_t kLatePacketTick = 199;
            run = [&, player = player.get(), tick = int64_t{0}, out = std::vector<uint8_t>(1920)](int64_t ticks, bool reading) mutable {
                for (const int64_t end = tick + ticks; tick < end; ++tick) {
                    g_fakeNs = Link::kStartNs + tick * 10000000;
                    if (tick % 2 == 1 && tick != kLatePacketTick) {
                        player->audioSampleBuffer(tone(tick == kLatePacketTick + 2 ? 4 : 2), 0);
                    }
                    const int32_t frames = reading ? player->pumpFrames(g_fakeNs, 4 * 1920, 10 * 1920) : 0;
                    for (int32_t k = 0; k < frames; ++k) {
                        player->playFrame(out.data(), 1920);
                        heard.Add(out);
                    }
                }
            };
            player->audioSampleBuffer(tone(4), 0);  // the server's first fill
            run(kLatePacketTick + 2, true);
        } else {
            link.SetSound([&tone](int frames) { return tone(frames); });
            link.SetHeard(&heard);
            const auto onTime = [](int64_t) { return 0; };
            const auto resends = [](int64_t packet) { return packet % 20 == 5 ? 6 : 0; };
            link.Run(3, onTime);
            link.Run(2, resends);  // the first resends run the ring dry
            ASSERT_EQ(player->targetFill(), 9);
            heard.samples.clear();
            // Another 1.2 s of resends, building the cushion; the pause and what follows it come
            // between two of them, and the packets are on time from there.
            link.RunTicks(c.laterPause ? 121 : 120, resends);
            run = [&link](int64_t ticks, bool reading) { link.RunTicks(ticks, [](int64_t) { return 0; }, reading); };
        }
        const uint64_t silence = player->silenceRefills();
        uint64_t discarded = player->discardedFrames();
        run(c.pauseTicks, false);
        uint64_t stretched = player->stretchedFrames();
        run(1, true);
        // The frames discarded up to the first read after the pause (a packet at its tick comes
        // first): from the kept one to the ring's next frame.
        discarded = player->discardedFrames() - discarded;
        EXPECT_GT(discarded, 0u);
        EXPECT_TRUE(discarded % 5 == 1 || discarded % 5 == 2 || discarded % 5 == 4) << discarded << " discarded";
        // That read played the last frame again: owed to a deep server (whose target is a frame,
        // less than the ring holds), or for the cushion.
        EXPECT_EQ(player->stretchedFrames() - stretched, 1u);
        const int32_t deepTarget = std::max(1, QorDeviceAudioPlayer::kTargetFill - QorDeviceAudioPlayer::kJitterMargin);
        EXPECT_EQ(player->targetFill(), c.why == Why::OwedFrame ? deepTarget : 9);
        run(50, true);
        EXPECT_EQ(player->silenceRefills(), silence);
        EXPECT_EQ(heard.Click(), "") << discarded << " discarded; played twice " << player->stretchedFrames() << ", trimmed "
                                     << player->trimmedFrames();
    }
}

// A packet later than the cushion: the read that finds the ring empty asks the source for
// concealment and plays it instead of silence, once a packet's worth at a time; as many frames of
// the late packets as were concealed are left out when they come, so the fill (the latency) is
// what it was. A packet that comes while the read waits is played instead, and an answer nobody
// waits for any more is not stored. A device that stops sending gets kMaxConcealFrames of
// concealment, then silence; after a pause its new sound owes nothing.
TEST(AudioPlayerRing, ALatePacketIsConcealedAndLeftOutWhenItComes)
{
    REQUIRE_PULSE();
    auto player = OwnReadsPlayer();
    player->setStallTime(std::chrono::nanoseconds::max());  // the test's reads are the sink's
    g_fakeNs = Link::kStartNs;
    player->setClock(&FakeNow);
    QorDeviceAudioPlayer* raw = player.get();
    int asked = 0;
    enum class Answer { Concealment, ThePacket } answer = Answer::Concealment;
    player->audioConcealment([&] {
        ++asked;
        if (answer == Answer::Concealment) {
            raw->audioConcealedBuffer(std::vector<uint8_t>(2 * 1920, 9));
        } else if (answer == Answer::ThePacket) {
            raw->audioSampleBuffer(std::vector<uint8_t>(2 * 1920, 5), 0);
        }
    });
    Link link(*player);
    const auto onTime = [](int64_t) { return 0; };
    link.Run(3, onTime);
    link.TakeMaxFill();
    EXPECT_EQ(link.Run(2, onTime), 0u);
    const int32_t steadyFill = link.TakeMaxFill();
    EXPECT_EQ(asked, 0);  // on time, the cushion covers
    EXPECT_EQ(player->concealedFrames(), 0u);

    // 60 ms late (the packet and the two behind it): 30 ms of cushion, then concealment.
    const uint64_t trimmed = player->trimmedFrames();
    EXPECT_EQ(link.Run(1, [](int64_t packet) { return packet == 260 ? 6 : 0; }), 0u);
    EXPECT_EQ(link.Run(1, onTime), 0u);
    EXPECT_GE(asked, 1);
    EXPECT_EQ(player->concealedFrames(), static_cast<uint64_t>(2 * asked));
    EXPECT_EQ(player->replacedFrames(), player->concealedFrames());
    EXPECT_EQ(link.Played(9), 2 * asked);  // every concealed frame played, none trimmed
    EXPECT_EQ(player->trimmedFrames(), trimmed);
    EXPECT_LE(link.TakeMaxFill(), steadyFill);

    // The packet comes while the read waits: it is played; a late answer is not stored.
    answer = Answer::ThePacket;
    const int asked0 = asked;
    const uint64_t concealed0 = player->concealedFrames();
    link.Run(1, [](int64_t packet) { return packet == 360 ? 6 : 0; });
    EXPECT_GT(asked, asked0);
    EXPECT_GT(link.Played(5), 0);
    const int32_t fill = player->ringBuffer().count.load();
    player->audioConcealedBuffer(std::vector<uint8_t>(2 * 1920, 9));
    EXPECT_EQ(player->ringBuffer().count.load(), fill);
    EXPECT_EQ(player->concealedFrames(), concealed0);

    // The device stops sending after one more packet: concealment at each read that finds the ring
    // empty until kMaxConcealFrames are owed, then silence.
    answer = Answer::Concealment;
    std::vector<uint8_t> out(1920);
    int64_t now = g_fakeNs.load() + 10000000;
    g_fakeNs = now;
    player->audioSampleBuffer(std::vector<uint8_t>(2 * 1920, 1), 0);
    const int asked1 = asked;
    const uint64_t silence0 = player->silenceRefills();
    for (int read = 0; read < 30; ++read) {
        player->playFrame(out.data(), 1920);
        g_fakeNs = now += 10000000;
    }
    EXPECT_EQ(asked - asked1, QorDeviceAudioPlayer::kMaxConcealFrames / 2);
    EXPECT_EQ(player->concealedFrames() - concealed0, static_cast<uint64_t>(QorDeviceAudioPlayer::kMaxConcealFrames));
    EXPECT_GT(player->silenceRefills(), silence0);
    // After a pause its sound is stored whole.
    g_fakeNs = now += QorDeviceAudioPlayer::kQuietMs * 1000000 + 1;
    const uint64_t replaced = player->replacedFrames();
    const int32_t before = player->ringBuffer().count.load();
    player->audioSampleBuffer(std::vector<uint8_t>(2 * 1920, 1), 0);
    EXPECT_EQ(player->ringBuffer().count.load(), before + 2);
    EXPECT_EQ(player->replacedFrames(), replaced);
}

// The sound server may read nothing for a second after the sink starts: the ring then keeps the
// newest frames only, one at a time, and keeps everything again once the sink reads.
TEST(AudioPlayerRing, ANotReadingSinkKeepsOnlyTheNewestFrames)
{
    REQUIRE_PULSE();
    auto player = HeldPlayer();
    // Frame i is (i + 1) * 0x101 throughout: no two alike, and none silence, which the ring's store
    // for a discarded frame holds before any discard.
    const auto value = [](int frame) { return static_cast<uint8_t>(frame + 1); };
    // The sink has read nothing since the hold; wait until that is longer than the stall time.
    std::this_thread::sleep_for(std::chrono::milliseconds(QorDeviceAudioPlayer::kStallMs + 20));
    for (int i = 0; i < 30; ++i) {
        player->audioSampleBuffer(std::vector<uint8_t>(1920, value(i)), 0);
        EXPECT_EQ(player->ringBuffer().count.load(), std::min(i + 1, QorDeviceAudioPlayer::kStallFill));
    }
    const int firstKept = 30 - QorDeviceAudioPlayer::kStallFill;
    EXPECT_EQ(player->discardedFrames(), static_cast<uint64_t>(firstKept));
    // The first frame kept is joined from the first one discarded (frame 0), which is what the
    // sink's last frame ran on into: its first kJoinMs rise from there, the rest is as it came. The
    // join's first pair is frame 0's but for a step of 2 at most, nearer to it than to any other
    // frame's.
    std::vector<uint8_t> out(1920);
    ASSERT_TRUE(player->playFrame(out.data(), 1920));
    const auto kept = static_cast<int16_t>(value(firstKept) * 0x101);
    const auto cut = static_cast<int16_t>(value(0) * 0x101);
    constexpr size_t kJoinPairs = 48 * QorDeviceAudioPlayer::kJoinMs;
    int16_t previous = cut;
    for (size_t pair = 0; pair < out.size() / 4; ++pair) {
        int16_t left = 0;
        std::memcpy(&left, out.data() + 4 * pair, 2);
        if (pair == 0) {
            EXPECT_LT(std::abs(left - cut), 0x101 / 2) << "the join starts at " << left << ", frame 0 is " << cut;
        }
        if (pair < kJoinPairs) {
            EXPECT_GE(left, previous) << pair;
            EXPECT_LT(left, kept) << pair;
            previous = left;
        } else {
            EXPECT_EQ(left, kept) << pair;
        }
    }
    EXPECT_GT(previous, kept * 9 / 10);
    // Once only: the next frame follows on from this one.
    ASSERT_TRUE(player->playFrame(out.data(), 1920));
    EXPECT_EQ(out, std::vector<uint8_t>(1920, value(firstKept + 1)));
    for (int i = 0; i < 10; ++i) {
        player->audioSampleBuffer(std::vector<uint8_t>(1920, 0), 0);
    }
    EXPECT_EQ(player->ringBuffer().count.load(), QorDeviceAudioPlayer::kStallFill - 2 + 10);
    EXPECT_EQ(player->discardedFrames(), static_cast<uint64_t>(firstKept));
}

TEST(AudioPlayerRing, EmptyRingGivesOneFrameOfSilencePerRefill)
{
    REQUIRE_PULSE();
    auto player = HeldPlayer();
    const uint64_t before = player->silenceRefills();
    std::vector<uint8_t> out(1920 + 16, 0xAA);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(player->refillFrame(out.data(), 1920));
    }
    EXPECT_EQ(player->silenceRefills(), before + 3);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 1920), std::vector<uint8_t>(1920, 0));
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1920, out.end()), std::vector<uint8_t>(16, 0xAA));
}

TEST(AudioPlayerRing, PacketsAreCutIntoWholeFramesKeepingTheRemainder)
{
    REQUIRE_PULSE();
    auto player = HeldPlayer(44100, 2);  // 1764-byte frames
    player->setStallTime(std::chrono::nanoseconds::max());  // the held sink never reads
    std::vector<uint8_t> stream = Bytes(1764 * 5, 3);
    // 3528 = two frames; then 1000 (partial), 900 (completes one, 136 left), the rest.
    const size_t cuts[] = {3528, 1000, 900, 1764 * 5 - 3528 - 1000 - 900};
    size_t at = 0;
    std::vector<int32_t> counts;
    for (size_t n : cuts) {
        player->audioSampleBuffer(std::vector<uint8_t>(stream.begin() + at, stream.begin() + at + n), 0);
        at += n;
        counts.push_back(player->ringBuffer().count.load());
    }
    EXPECT_EQ(counts, (std::vector<int32_t>{2, 2, 3, 5}));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(ReadFrame(*player), std::vector<uint8_t>(stream.begin() + i * 1764, stream.begin() + (i + 1) * 1764));
    }
}

TEST(AudioPlayerRing, RingRefusesWhatDoesNotFitASlot)
{
    RingBuffer ring;
    ASSERT_TRUE(RingBuffer_Init(ring, 1920));
    std::vector<uint8_t> big(1921, 1);
    EXPECT_EQ(RingBuffer_Write(ring, big.data(), 1921), 0);
    EXPECT_EQ(ring.count.load(), 0);
    std::vector<uint8_t> frame(1920, 2);
    for (int i = 0; i < 60; ++i) {
        ASSERT_EQ(RingBuffer_Write(ring, frame.data(), 1920), 1);
    }
    EXPECT_EQ(RingBuffer_Write(ring, frame.data(), 1920), 0);
    EXPECT_EQ(RingBuffer_Read(ring, big.data(), 1921), 0);
    EXPECT_EQ(RingBuffer_Read(ring, big.data(), 1920), 1920);
    RingBuffer_Dealloc(ring);
}

// A discard keeps the first frame it takes since the last joined read: the sound the reader's last
// frame ran on into, which the next joined read hands over with the frame it reads, once.
// RingBuffer_PeekFollowing shows that kept frame, else the oldest one, and takes neither. Every
// 32-bit word of every frame is its own (frame i's word k is (i + 1) * 480 + k): a frame copied
// from any other place, or not copied, shows.
TEST(AudioPlayerRing, ADiscardKeepsItsFirstFrameForTheNextJoinedRead)
{
    const auto frame = [](int i) {
        std::vector<uint8_t> bytes(1920);
        for (uint32_t k = 0; k < 480; ++k) {
            const uint32_t word = static_cast<uint32_t>(i + 1) * 480 + k;
            std::memcpy(bytes.data() + 4 * k, &word, 4);
        }
        return bytes;
    };
    enum class Op { Write, Read, Discard, ReadJoined, Clear };
    struct Step {
        Op op;
        int frames = 0;   // written, read or to discard
        int dropped = 0;  // what the discard returns
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        int kept;    // the frame kept, -1 none
        int oldest;  // the ring's next frame, -1 none
    };
    const Case cases[] = {
        {"four discarded at once", {{Op::Write, 10}, {Op::Discard, 4, 4}}, 0, 4},
        {"discarded in three goes", {{Op::Write, 10}, {Op::Discard, 1, 1}, {Op::Discard, 2, 2}, {Op::Discard, 3, 3}}, 0, 6},
        {"discarded again after a joined read",
         {{Op::Write, 10}, {Op::Discard, 2, 2}, {Op::ReadJoined}, {Op::Discard, 3, 3}}, 3, 6},
        {"discarded across the ring's end",
         {{Op::Write, 60}, {Op::Read, 50}, {Op::Write, 45}, {Op::Discard, 20, 20}}, 50, 70},
        {"the ring emptied by the discard", {{Op::Write, 3}, {Op::Discard, 5, 3}}, 0, -1},
        {"nothing discarded", {{Op::Write, 3}}, -1, 0},
        {"a discard of none", {{Op::Write, 3}, {Op::Discard, 0, 0}}, -1, 0},
        {"a discard from an empty ring", {{Op::Discard, 2, 0}}, -1, -1},
        {"an empty ring", {}, -1, -1},
        {"the kept frame handed over", {{Op::Write, 5}, {Op::Discard, 2, 2}, {Op::ReadJoined}}, -1, 3},
        {"the kept frame handed over with nothing to read", {{Op::Write, 2}, {Op::Discard, 2, 2}, {Op::ReadJoined}}, -1, -1},
        {"the kept frame cleared", {{Op::Write, 5}, {Op::Discard, 2, 2}, {Op::Clear}, {Op::Write, 2}}, -1, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RingBuffer ring;
        ASSERT_TRUE(RingBuffer_Init(ring, 1920));
        int written = 0;
        std::vector<uint8_t> out(1920), cut(1920);
        bool wasCut = false;
        for (const Step& step : c.steps) {
            switch (step.op) {
            case Op::Write:
                for (int i = 0; i < step.frames; ++i, ++written) {
                    ASSERT_EQ(RingBuffer_Write(ring, frame(written).data(), 1920), 1);
                }
                break;
            case Op::Read:
                for (int i = 0; i < step.frames; ++i) {
                    ASSERT_EQ(RingBuffer_Read(ring, out.data(), 1920), 1920);
                }
                break;
            case Op::Discard:
                EXPECT_EQ(RingBuffer_Discard(ring, step.frames), step.dropped);
                break;
            case Op::ReadJoined:
                RingBuffer_ReadJoined(ring, out.data(), 1920, cut.data(), wasCut);
                break;
            case Op::Clear:
                RingBuffer_Clear(ring);
                break;
            }
        }
        const int32_t count = ring.count.load();
        // Looked at twice: the first look takes nothing.
        const int shown = c.kept >= 0 ? c.kept : c.oldest;
        for (int look = 0; look < 2; ++look) {
            std::vector<uint8_t> following(1920, 0xEE);
            EXPECT_EQ(RingBuffer_PeekFollowing(ring, following.data(), 1920), shown >= 0 ? 1920 : 0) << look;
            if (shown >= 0) {
                EXPECT_EQ(following, frame(shown)) << look;
            }
            EXPECT_EQ(ring.count.load(), count) << look;
        }
        // The next joined read hands the kept frame over with the oldest one...
        std::fill(cut.begin(), cut.end(), 0xEE);
        wasCut = !(c.kept >= 0 && c.oldest >= 0);  // the wrong answer, for the read to set right
        EXPECT_EQ(RingBuffer_ReadJoined(ring, out.data(), 1920, cut.data(), wasCut), c.oldest >= 0 ? 1920 : 0);
        EXPECT_EQ(wasCut, c.kept >= 0 && c.oldest >= 0);
        if (c.oldest >= 0) {
            EXPECT_EQ(out, frame(c.oldest));
        }
        if (wasCut) {
            EXPECT_EQ(cut, frame(c.kept));
        }
        // ... and keeps it no longer: what follows the reader's frame now is the ring's oldest.
        std::vector<uint8_t> oldest(1920), following(1920, 0xEE);
        const int32_t peeked = RingBuffer_Peek(ring, oldest.data(), 1920);
        EXPECT_EQ(RingBuffer_PeekFollowing(ring, following.data(), 1920), peeked);
        if (peeked > 0) {
            EXPECT_EQ(following, oldest);
        }
        RingBuffer_Dealloc(ring);
    }
}

// destroyAudioQueue while the sink of a format given just before is still being built: the build
// spins Qt's event loop, which runs the destroy inside it, and the build then drops its own sink.
// That drop once happened under the player's lock, whose destructor ran the queued destroy again on
// the same thread and hung on the lock.
TEST(AudioPlayerRing, DestroyWhileTheSinkIsBeingBuiltReturns)
{
    REQUIRE_PULSE();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto player = QorDeviceAudioPlayer::create();
        player->audioFormat(Pcm16(48000, 2));
        auto done = std::make_shared<std::promise<void>>();
        std::thread destroyer([player, done] {
            player->destroyAudioQueue();
            done->set_value();
        });
        if (done->get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Left hanging (with the player) so that the remaining tests still run.
            destroyer.detach();
            FAIL() << "destroyAudioQueue hung";
        }
        destroyer.join();
        player->waitIdle();
        EXPECT_EQ(player->audioQueue(), nullptr);
        EXPECT_TRUE(player->isStop());
    }
}

TEST(AudioPlayerRing, PcmBeforeAnyFormatIsDropped)
{
    auto player = QorDeviceAudioPlayer::create();
    player->audioSampleBuffer(Bytes(3840, 0), 0);
    EXPECT_EQ(player->ringBuffer().count.load(), 0);
}

namespace {

// The device's sound in the pull tests: a sawtooth in which every sample pair says where in the
// stream it is, so that what the sink read shows each gap, loss and repeat to the sample. Pair n is
// Ramp(n) on both channels; the source's concealment continues the ramp with the right channel
// negated.
constexpr int kPairsPerFrame = 480;   // 10 ms at 48 kHz
constexpr int kPairsPerPacket = 960;  // 20 ms
constexpr int64_t kRamp = 30000;

int16_t Ramp(int64_t pair)
{
    return static_cast<int16_t>(pair % kRamp + 1);
}

std::vector<uint8_t> RampPcm(int64_t from, int pairs, bool concealed)
{
    std::vector<uint8_t> pcm(static_cast<size_t>(pairs) * 4);
    for (int i = 0; i < pairs; ++i) {
        const int16_t left = Ramp(from + i);
        const int16_t right = concealed ? static_cast<int16_t>(-left) : left;
        std::memcpy(pcm.data() + 4 * i, &left, 2);
        std::memcpy(pcm.data() + 4 * i + 2, &right, 2);
    }
    return pcm;
}

// How often the calling thread has waited of its own accord (a sleep, a lock held elsewhere, a
// wait for a signal). Being taken off a CPU for another thread, however long, does not count.
long OwnWaits()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// What a sink played, pair by pair, read against the device's ramp.
struct Played {
    int64_t firstAt = -1;      // where in the played sound the device's first began
    int gaps = 0;              // stretches of silence after that
    int64_t silentPairs = 0;
    int losses = 0;            // jumps forward: sound that never played
    int64_t lostPairs = 0;
    int repeats = 0;           // steps back: sound played twice
    int64_t concealedPairs = 0;
    int64_t concealedLater = 0;  // concealed pairs played from `judgeFrom` on
    int64_t firstConcealed = -1, lastConcealed = -1;  // stream positions of the concealment played
    int64_t lastPair = -1;     // the stream position of the last pair played
    std::string firstFault;    // where the first gap, loss or repeat after `from` was, and what

    std::string Describe() const
    {
        return "sound from pair " + std::to_string(firstAt) + ", " + std::to_string(gaps) + " gaps (" +
               std::to_string(silentPairs) + " pairs), " + std::to_string(losses) + " losses (" +
               std::to_string(lostPairs) + " pairs), " + std::to_string(repeats) + " repeats, " +
               std::to_string(concealedPairs) + " pairs concealed (stream pairs " + std::to_string(firstConcealed) + " to " +
               std::to_string(lastConcealed) + "), last pair " + std::to_string(lastPair) +
               (firstFault.empty() ? "" : "; first fault: " + firstFault);
    }
};

// Walks `left`/`right` (the sink's output) from the device's first sound on; faults from played
// pair `judgeFrom` on are described. A drop or a repeat glides from the ramp that would have followed
// to the one played over the player's join: the steps within a join of the first are that one.
Played ReadTheRamp(const std::vector<int16_t>& left, const std::vector<int16_t>& right, int64_t judgeFrom)
{
    Played p;
    int64_t pos = -1;
    bool silent = false;
    const int64_t joinPairs = 48 * QorDeviceAudioPlayer::kJoinMs + 1;
    int64_t joinEnd = -1;  // the played pair after the join of the last drop or repeat
    for (size_t i = 0; i < left.size(); ++i) {
        const auto at = static_cast<int64_t>(i);
        auto note = [&](const std::string& what) {
            if (p.firstFault.empty() && at >= judgeFrom) {
                p.firstFault = what + " at played pair " + std::to_string(at) + " (stream pair " + std::to_string(pos) + ")";
            }
        };
        if (left[i] == 0) {
            if (pos >= 0 && !silent) {
                ++p.gaps;
                note("silence");
            }
            silent = pos >= 0;
            p.silentPairs += silent ? 1 : 0;
            continue;
        }
        silent = false;
        const int64_t value = left[i] - 1;
        if (pos < 0) {
            p.firstAt = at;
            pos = value;
        } else {
            // The shortest way round the ramp from the pair expected.
            int64_t step = ((value - (pos + 1)) % kRamp + kRamp) % kRamp;
            if (step > kRamp / 2) {
                step -= kRamp;
            }
            if (step != 0 && at < joinEnd) {
                p.lostPairs += std::max<int64_t>(0, step);
            } else if (step > 0) {
                ++p.losses;
                p.lostPairs += step;
                note("a loss of " + std::to_string(step) + " pairs");
                joinEnd = at + joinPairs;
            } else if (step < 0) {
                ++p.repeats;
                note("a step back of " + std::to_string(-step) + " pairs");
                joinEnd = at + joinPairs;
            }
            pos += 1 + step;
        }
        if (right[i] == -left[i]) {
            ++p.concealedPairs;
            p.concealedLater += at >= judgeFrom ? 1 : 0;
            p.firstConcealed = p.firstConcealed < 0 ? pos : p.firstConcealed;
            p.lastConcealed = pos;
        }
    }
    p.lastPair = pos;
    return p;
}

// A sink played by the test on a clock of its own: every `periodPairs` of time it reads one period
// from the player's sink device, as the sound server does, and a period the device does not fill
// plays as silence. A device sends a 20 ms packet every 20 ms on the same clock; packet `lateAt`
// comes `lateMs` late and those behind it wait for it (an ordered transport resending it). The
// source conceals as a decoder does: it continues the stream from the last sound it handed over.
struct PullRun {
    std::vector<int16_t> left, right;
    int reads = 0;
    int shortReads = 0;          // reads that returned less than the period
    std::string firstShort;
    long waits = 0;              // times a hand-over or a read made the thread wait
    int64_t sentPairs = 0;       // the device's sound handed over by the end
    uint64_t concealedFrames = 0, replacedFrames = 0;
    uint64_t trimmedFrames = 0, stretchedFrames = 0;
    int serverUnderflows = 0;    // quanta the modelled server found unwritten
    // The frames the ring held at each of the pump's ticks, from the second second on: what stands
    // between the device's sound and the server.
    int32_t mostHeld = 0;
    int64_t heldSum = 0, heldTicks = 0;
    double meanHeld() const { return heldTicks > 0 ? static_cast<double>(heldSum) / static_cast<double>(heldTicks) : 0; }
};

// The sound server behind the player's sink: it plays `periodPairs` at a time from a buffer of
// `capacityPairs`; the sink's pump ticks every kPumpMs and hands it what the player's pumpFrames
// asks for, given the room the server has.
struct SoundServer {
    int periodPairs = 0;  // 0: the sink reads one period of its own every period instead
    int capacityPairs = 0;
    int64_t missedAtUs = -1;  // the sink's busy thread reads nothing from then
    int64_t missedUs = 0;     // for this long: the next tick reads for all it missed
    // From `deeperFromUs` on, for `deeperUs`, the server holds one read more (its grants shift now
    // and then for seconds against the pump's ticks), and again every `deeperEveryUs` (0: once).
    int64_t deeperFromUs = -1;
    int64_t deeperUs = 0;
    int64_t deeperEveryUs = 0;
    int deeperPairs = kPairsPerFrame;  // how much deeper (less: shallower)
    int ratePerMille = 1000;  // the server's clock against the player's
    int64_t startsAtUs = 0;   // it plays nothing before (PulseAudio's null sink takes a second)
};

// The server behind the player's sink: of the buffer the player asks for, servers keep a quarter
// as their own latency and grant the rest (PulseAudio 16 and PipeWire's pulse server alike), and
// never less than a period and a frame.
SoundServer PumpedServer(int periodPairs)
{
    SoundServer server;
    server.periodPairs = periodPairs;
    server.capacityPairs = std::max(QorDeviceAudioPlayer::kBufferFrames * kPairsPerFrame * 3 / 4, periodPairs + kPairsPerFrame);
    return server;
}

constexpr int64_t kPullStartNs = 2000 * int64_t{1000000000};

// The device's first `backlogPackets` packets reach the player at once, as a stream's start can;
// the packets before packet `earlyUntil` come `earlyUs` early. With `lateEvery`, every
// `lateEvery`th packet after `lateAt` comes `lateMs` late too.
PullRun PullFromTheSink(int periodPairs, int phaseUs, int seconds, int lateAt = -1, int lateMs = 0,
                       SoundServer server = {}, int backlogPackets = 0, int64_t earlyUntil = -1, int earlyUs = 0,
                       int lateEvery = 0)
{
    PullRun run;
    auto player = QorDeviceAudioPlayer::create();
    player->audioFormat(Pcm16(48000, 2));
    player->waitIdle();
    g_fakeNs = kPullStartNs;
    player->setClock(&FakeNow);
    std::unique_ptr<QIODevice> device = player->takeSinkDevice();
    if (device == nullptr) {
        ADD_FAILURE() << "no sink device";
        return run;
    }
    int64_t next = 0;  // the stream position after the last sound handed over
    std::vector<uint8_t> concealment;
    QorDeviceAudioPlayer* raw = player.get();
    player->audioConcealment([&] {
        // Made before the read where it can be: a read of several frames may ask again.
        std::vector<uint8_t> pcm = concealment.empty() ? RampPcm(next, kPairsPerPacket, true) : std::move(concealment);
        concealment.clear();
        next += kPairsPerPacket;
        raw->audioConcealedBuffer(std::move(pcm));
    });

    if (server.periodPairs > 0) {
        periodPairs = kPairsPerFrame;  // the pump hands over whole frames
    }
    const int64_t periodUs = server.periodPairs > 0 ? int64_t{QorDeviceAudioPlayer::kPumpMs} * 1000 : int64_t{periodPairs} * 1000000 / 48000;
    const int64_t endUs = int64_t{seconds} * 1000000;
    std::vector<char> period(static_cast<size_t>(periodPairs) * 4);
    int64_t packet = 0, lastArrivalUs = 0, read = 0, tick = 0;
    int64_t written = 0;  // pairs the sink has written to the server
    int64_t dryPairs = 0;  // silence the server played for want of them
    auto arrival = [&](int64_t p) {
        const int64_t due = std::max<int64_t>(0, p - backlogPackets) * 20000 - (p < earlyUntil ? earlyUs : 0);
        const bool late = p == lateAt || (lateEvery > 0 && lateAt >= 0 && p > lateAt && (p - lateAt) % lateEvery == 0);
        return std::max(lastArrivalUs, std::max<int64_t>(0, due) + (late ? int64_t{lateMs} * 1000 : 0));
    };
    for (;;) {
        const int64_t packetUs = arrival(packet);
        const int64_t readUs = (server.periodPairs > 0 ? tick : read) * periodUs + phaseUs;
        if (std::min(packetUs, readUs) >= endUs) {
            break;
        }
        if (packetUs <= readUs) {
            lastArrivalUs = packetUs;
            g_fakeNs = kPullStartNs + packetUs * 1000;
            std::vector<uint8_t> pcm = RampPcm(packet * kPairsPerPacket, kPairsPerPacket, false);
            const long waits = OwnWaits();
            player->audioSampleBuffer(std::move(pcm), 0);
            run.waits += OwnWaits() - waits;
            ++packet;
            next = std::max(next, packet * kPairsPerPacket);
            run.sentPairs = packet * kPairsPerPacket;
            continue;
        }
        g_fakeNs = kPullStartNs + readUs * 1000;
        int reads = 1;
        if (server.periodPairs > 0) {
            // The server started playing at the first tick and has played whole periods since; a
            // quantum it found unwritten it played as silence, and its sound goes on from where it
            // stopped, that much behind the clock from then on.
            int64_t played = std::max<int64_t>(0, readUs - phaseUs - server.startsAtUs) * 48 * server.ratePerMille / 1000000 /
                                 server.periodPairs * server.periodPairs -
                             dryPairs;
            while (played > written) {
                ++run.serverUnderflows;
                dryPairs += server.periodPairs;
                played -= server.periodPairs;
            }
            const int64_t since = readUs - server.deeperFromUs;
            const bool deeper = server.deeperFromUs >= 0 && since >= 0 &&
                                (server.deeperEveryUs > 0 ? since % server.deeperEveryUs : since) < server.deeperUs;
            const int64_t capacity = server.capacityPairs + (deeper ? server.deeperPairs : 0);
            const bool missed = server.missedAtUs >= 0 && readUs >= server.missedAtUs && readUs < server.missedAtUs + server.missedUs;
            // A server that holds more than its buffer after a deeper spell asks for nothing.
            const int64_t freePairs = std::max<int64_t>(0, capacity - (written - played));
            reads = missed ? 0 : player->pumpFrames(g_fakeNs, freePairs * 4, capacity * 4);
            written += int64_t{reads} * periodPairs;
            ++tick;
        }
        for (int k = 0; k < reads; ++k) {
            concealment = RampPcm(next, kPairsPerPacket, true);
            if (readUs >= 1000000) {
                const int32_t held = player->ringBuffer().count.load();
                run.mostHeld = std::max(run.mostHeld, held);
                run.heldSum += held;
                ++run.heldTicks;
            }
            std::fill(period.begin(), period.end(), 0);
            const long waits = OwnWaits();
            const qint64 got = device->read(period.data(), static_cast<qint64>(period.size()));
            run.waits += OwnWaits() - waits;
            if (got != static_cast<qint64>(period.size()) && run.shortReads++ == 0) {
                run.firstShort = "read " + std::to_string(read) + " returned " + std::to_string(got) + " of " +
                                 std::to_string(period.size()) + " bytes";
            }
            // What the device did not hand over plays as silence (the zeros left in the period).
            for (int i = 0; i < periodPairs; ++i) {
                int16_t left = 0, right = 0;
                std::memcpy(&left, period.data() + 4 * i, 2);
                std::memcpy(&right, period.data() + 4 * i + 2, 2);
                run.left.push_back(left);
                run.right.push_back(right);
            }
            ++read;
        }
    }
    run.reads = static_cast<int>(read);
    run.concealedFrames = player->concealedFrames();
    run.replacedFrames = player->replacedFrames();
    run.trimmedFrames = player->trimmedFrames();
    run.stretchedFrames = player->stretchedFrames();
    player->audioConcealment({});
    return run;
}

}  // namespace

// The pull path played by a sink of the test's own, read by read, on the test's clock: the sink is
// fed every time it reads (no read comes back short: what a real sink does not get plays as a gap),
// the device's sound plays from the first read on, with no gap, nothing lost, and repeated only
// while the cushion of kTargetFill frames builds in the first second; the sink ends the same
// kTargetFill - 1 frames behind the device every time. A packet 60 ms late, more than the ring
// holds, is covered by the source's concealment where it was due, and the late packet's sound is
// left out as far as it was covered, so nothing is lost or played twice and the sink is as far
// behind as before.
// Neither a hand-over nor a read ever waits: a real sink's buffer holds 75 ms, a wait there is a
// gap the test's clock would not show.
TEST(AudioPlayerPull, ASinkAtItsOwnPaceGetsTheDevicesSoundWhole)
{
    struct Case {
        const char* what;
        int periodPairs;  // what the sink reads at a time, 48 kHz pairs
        int phaseUs;      // its first read after the device's first packet
        int lateMs;       // packet 150 (3 s in) that late, 0 none
    };
    constexpr int kLatePacket = 150;
    const Case cases[] = {
        {"10 ms reads", 480, 0, 0},
        {"10 ms reads halfway between packets", 480, 5000, 0},
        {"5 ms reads", 240, 0, 0},
        {"10 ms reads, a late packet", 480, 0, 60},
        {"10 ms reads halfway between packets, a late packet", 480, 5000, 60},
        {"5 ms reads, a late packet", 240, 0, 60},
    };
    constexpr int kSeconds = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PullRun run = PullFromTheSink(c.periodPairs, c.phaseUs, kSeconds, c.lateMs > 0 ? kLatePacket : -1, c.lateMs);
        ASSERT_EQ(run.reads, kSeconds * 48000 / c.periodPairs);
        EXPECT_EQ(run.shortReads, 0) << run.firstShort;
        EXPECT_EQ(run.waits, 0) << "the thread waited inside the player";
        const Played played = ReadTheRamp(run.left, run.right, 48000);
        EXPECT_EQ(played.firstAt, 0) << played.Describe();
        EXPECT_EQ(played.gaps, 0) << played.Describe();
        EXPECT_EQ(played.losses, 0) << played.Describe();
        EXPECT_EQ(played.firstFault, "") << played.Describe();  // a repeat after the first second
        EXPECT_LE(played.repeats, QorDeviceAudioPlayer::kTargetFill - 1) << played.Describe();
        EXPECT_EQ(run.sentPairs - 1 - played.lastPair, (QorDeviceAudioPlayer::kTargetFill - 1) * kPairsPerFrame)
            << played.Describe();
        if (c.lateMs == 0) {
            EXPECT_EQ(played.concealedPairs, 0) << played.Describe();
            EXPECT_EQ(run.concealedFrames, 0u);
        } else {
            // Played where the late packet's sound was due, in whole packets of the decoder.
            EXPECT_GT(played.concealedPairs, 0) << played.Describe();
            EXPECT_EQ(played.concealedPairs % kPairsPerPacket, 0) << played.Describe();
            EXPECT_GE(played.firstConcealed, int64_t{kLatePacket} * kPairsPerPacket) << played.Describe();
            EXPECT_LT(played.lastConcealed, int64_t{kLatePacket} * kPairsPerPacket + c.lateMs * 48) << played.Describe();
            EXPECT_EQ(run.replacedFrames, run.concealedFrames);
            EXPECT_EQ(static_cast<int64_t>(run.concealedFrames) * kPairsPerFrame, played.concealedPairs);
        }
    }
}

// The player's sink in front of the sound servers desktops run, which play periods that are not a
// whole number of the pump's 10 ms frames (PipeWire 512 or 1024 samples, PulseAudio's grants) or
// several of them: its room grows by a quantum at a time. Packets on time: after the first second
// nothing is dropped, played twice or concealed, the server is never left short and nothing waits;
// the pump paces the quanta out a frame every 10 ms, so the ring holds the target and the packets
// and not the server's quanta. A server that keeps 20 ms and more after its requests covers a read
// just before a packet: the ring holds a frame and the packets then (a little more in front of a
// 42.67 ms quantum, whose server has room for a frame only now and then), and the margin as well
// in front of one that keeps less. A packet 15 ms late is covered either way. A packet a
// little late, or the sink's thread held for 20 ms (the application's own work delays either now
// and then), dips the fill for a moment only: nothing is played twice for it and then trimmed again.
TEST(AudioPlayerPull, AServersReadPatternIsNotTakenForDrift)
{
    struct Case {
        const char* what;
        int periodPairs;
        double heldFrames;  // what the ring holds on average: the target, half a packet
        int lateMs = 0;     // packet 150 (3 s in) that late
        int64_t missedAtMs = -1;
        int capacityPairs = 0;  // the server's buffer, when not what desktop servers keep
    };
    // A pump that handed the server each request whole would hold the request's frames in the ring
    // as well: 4.2 frames for 10.67 and 15 ms periods, 4.8 for 21.33, 5.8 for 42.67. With a
    // 21.33 or 42.67 ms quantum the server has no room for a frame now and then when one is due.
    const Case cases[] = {
        {"10 ms periods", 480, 1.5},
        {"10.67 ms periods", 512, 1.5},
        {"15 ms periods", 720, 1.5},
        {"21.33 ms periods", 1024, 1.5},
        {"42.67 ms periods", 2048, 2.2},
        {"10.67 ms periods, a packet 15 ms late", 512, 1.5, 15},
        {"15 ms periods, a packet 15 ms late", 720, 1.5, 15},
        {"21.33 ms periods, a packet 15 ms late", 1024, 1.5, 15},
        {"42.67 ms periods, a packet 15 ms late", 2048, 2.2, 15},
        {"10.67 ms periods, the sink held 20 ms", 512, 1.5, 0, 3000},
        {"15 ms periods, the sink held 20 ms", 720, 1.5, 0, 3000},
        {"21.33 ms periods, the sink held 20 ms", 1024, 1.5, 0, 3000},
        // Servers that keep less than kShallowFrames after a quantum: the ring keeps the margin.
        {"10 ms periods, a server that keeps 20 ms", 480, 3.5, 0, -1, 960},
        {"10.67 ms periods, a server that keeps 25 ms", 512, 3.5, 0, -1, 1200},
    };
    constexpr int kSeconds = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SoundServer server = PumpedServer(c.periodPairs);
        if (c.capacityPairs > 0) {
            server.capacityPairs = c.capacityPairs;
        }
        server.missedAtUs = c.missedAtMs * 1000;
        server.missedUs = 20000;
        const PullRun run = PullFromTheSink(0, 0, kSeconds, c.lateMs > 0 ? 150 : -1, c.lateMs, server);
        EXPECT_EQ(run.shortReads, 0) << run.firstShort;
        EXPECT_EQ(run.waits, 0) << "the thread waited inside the player";
        EXPECT_EQ(run.serverUnderflows, 0);
        const Played played = ReadTheRamp(run.left, run.right, 48000);
        EXPECT_EQ(played.firstFault, "") << played.Describe();
        EXPECT_EQ(played.concealedLater, 0) << played.Describe();
        ASSERT_GT(run.heldTicks, 0);
        EXPECT_NEAR(run.meanHeld(), c.heldFrames, 0.05)
            << played.Describe() << "; trimmed " << run.trimmedFrames << ", played twice " << run.stretchedFrames;
    }
}

// A server that reads deeper for a while than the seconds before, while the ring runs above its
// target (a stream that started with a backlog, trimmed down to that):
//  - once, for 60 ms: the server holds a read more than ever before, and reads less after.
//    The ring that trimming left still holds the target there: nothing is played twice for it;
//  - for a second in every four, as PulseAudio's grants do when they drift against the pump: the
//    ring alone looks a frame fuller in the shallow spells than in the deep ones, the ring and
//    the server together do not. After the first deep spell, nothing is trimmed in a shallow spell
//    to be played twice in the next deep one.
// In neither is anything trimmed again after the deeper reads came, nor does anything fall silent.
TEST(AudioPlayerPull, AServerReadingDeeperForAWhileIsNotTakenForDrift)
{
    struct Case {
        const char* what;
        int periodPairs;
        int seconds;
        int64_t deeperFromMs;
        int64_t deeperMs;
        int64_t deeperEveryMs;
        int64_t judgeFromMs;  // from then on nothing may be dropped or played twice
        bool stretches;       // frames may be played twice before judgeFromMs
        int64_t earlyUntil = -1;  // the packets before this one come 2 ms early
    };
    const Case cases[] = {
        {"15 ms periods, 60 ms deeper", 720, 8, 5000, 60, 0, 4500, false},
        {"10.67 ms periods, 60 ms deeper", 512, 8, 5000, 60, 0, 4500, false},
        {"21.33 ms periods, 60 ms deeper", 1024, 8, 5000, 60, 0, 4500, false},
        {"15 ms periods, a second deeper in every four", 720, 20, 3000, 1000, 4000, 6000, true},
        {"10.67 ms periods, a second deeper in every four", 512, 20, 3000, 1000, 4000, 6000, true},
        // The packets came just before the reads and come just after them from the third deep
        // spell on: the ring must hold that spell's read and a packet's worth at once there.
        {"15 ms periods, a second deeper in every four, the packets later", 720, 20, 1000, 1000, 4000, 6000, true, 440},
        {"10.67 ms periods, a second deeper in every four, the packets later", 512, 20, 1000, 1000, 4000, 6000, true, 440},
    };
    constexpr int kBacklogPackets = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SoundServer server = PumpedServer(c.periodPairs);
        server.deeperFromUs = c.deeperFromMs * 1000;
        server.deeperUs = c.deeperMs * 1000;
        server.deeperEveryUs = c.deeperEveryMs * 1000;
        // The sink's first tick comes just before the backlog (it would be cut as a stall's before).
        const PullRun run = PullFromTheSink(0, -1000, c.seconds, -1, 0, server, kBacklogPackets, c.earlyUntil, 2000);
        EXPECT_EQ(run.shortReads, 0) << run.firstShort;
        EXPECT_EQ(run.serverUnderflows, 0);
        // The backlog went before the deeper reads came.
        EXPECT_GE(run.trimmedFrames, 1u);
        const Played played = ReadTheRamp(run.left, run.right, c.judgeFromMs * 48);
        EXPECT_EQ(played.firstFault, "") << played.Describe() << "; trimmed " << run.trimmedFrames << ", played twice "
                                         << run.stretchedFrames;
        if (!c.stretches) {
            EXPECT_EQ(run.stretchedFrames, 0u);
        }
        EXPECT_EQ(played.gaps, 0) << played.Describe();
    }
}

// PipeWire's pulse server keeps 60 ms of the sink's buffer and takes 21.33 ms quanta: kept full, it
// holds 2.9 to 3.9 frames after a quantum, and a server kept a little deeper holds less than
// kDeepFrames only where its level sinks by half a frame for a moment. Neither is a shallow server:
// the ring keeps no margin for it, and nothing is played twice and trimmed again. Nor is a frame
// read from the empty ring where such a server holds 2.9 frames: on a clock a little faster than
// ours, its quanta come there again and again just before a packet, and each such read would be
// concealment that leaves the packet's own frames out, the ring empty again at the next.
TEST(AudioPlayerPull, AServerAFractionOfAFrameShortOfItsDepthIsNotShallow)
{
    struct Case {
        const char* what;
        int capacityPairs;
        int64_t shallowerEveryMs;  // 0: never
        double heldFrames;
        int ratePerMille = 1000;
        int phaseUs = 0;
    };
    const Case cases[] = {
        {"a 60 ms buffer", 2880, 0, 1.6},
        {"a 65 ms buffer, half a frame shallower for 100 ms in every 4 s", 3120, 4000, 1.5},
        {"a 60 ms buffer on a clock 0.1 % faster", 2880, 0, 1.5, 1001},
        {"a 60 ms buffer on a clock 0.1 % faster, the sink started 5 ms later", 2880, 0, 1.55, 1001, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SoundServer server = PumpedServer(1024);
        server.capacityPairs = c.capacityPairs;
        server.ratePerMille = c.ratePerMille;
        if (c.shallowerEveryMs > 0) {
            server.deeperFromUs = 2000000;
            server.deeperUs = 100000;
            server.deeperEveryUs = c.shallowerEveryMs * 1000;
            server.deeperPairs = -kPairsPerFrame / 2;
        }
        const PullRun run = PullFromTheSink(0, c.phaseUs, 20, -1, 0, server);
        EXPECT_EQ(run.serverUnderflows, 0);
        const Played played = ReadTheRamp(run.left, run.right, 48000);
        EXPECT_EQ(played.firstFault, "") << played.Describe();
        EXPECT_EQ(played.concealedLater, 0) << played.Describe();
        EXPECT_EQ(run.stretchedFrames, 0u);
        EXPECT_EQ(run.trimmedFrames, 0u);
        ASSERT_GT(run.heldTicks, 0);
        EXPECT_NEAR(run.meanHeld(), c.heldFrames, 0.05) << played.Describe();
    }
}

// Packets that come 15 ms late now and then raise the target to two frames, which a deep server
// holds itself: PipeWire's pulse server granted the demo's sink a 70 ms buffer and takes a
// 21.33 ms quantum at a time, so it holds four frames and more whenever the pump reads, and a frame
// the ring lacks is owed while it holds two. A ring that built the target of its own on top of
// that played frames twice (a click each) and held the sound longer for nothing. Lateness beyond
// what the server holds is still built up in the ring.
TEST(AudioPlayerPull, ADeepServersDepthCoversTheLateness)
{
    struct Case {
        const char* what;
        int lateMs;
        bool stretches;
    };
    const Case cases[] = {
        {"15 ms late", 15, false},
        {"45 ms late", 45, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SoundServer server = PumpedServer(1024);
        server.capacityPairs = 7 * kPairsPerFrame;
        // From 2 s on, one packet a second late: the fifth raises the target.
        const PullRun run = PullFromTheSink(0, 0, 12, 100, c.lateMs, server, 0, -1, 0, 50);
        const Played played = ReadTheRamp(run.left, run.right, 48000);
        if (c.stretches) {
            EXPECT_GT(run.stretchedFrames, 0u) << played.Describe();
        } else {
            EXPECT_EQ(run.serverUnderflows, 0);
            EXPECT_EQ(played.firstFault, "") << played.Describe();
            EXPECT_EQ(played.concealedLater, 0) << played.Describe();
            EXPECT_EQ(run.stretchedFrames, 0u) << played.Describe();
        }
    }
}

// A server that takes nothing for its first second after the sink filled it (PulseAudio's null
// sink): the packets of that second are not kept as latency. The ring keeps the newest kStallFill
// of them, enough to take the server back to kDeepFrames and a frame; it holds 3.9 frames on
// average from then on (a ring that kept a buffer's worth held 8.2, and up to 11).
TEST(AudioPlayerPull, AServersSlowStartLeavesNoBacklog)
{
    SoundServer server = PumpedServer(512);
    server.startsAtUs = 1000000;
    const PullRun run = PullFromTheSink(0, 0, 4, -1, 0, server);
    EXPECT_EQ(run.shortReads, 0) << run.firstShort;
    EXPECT_EQ(run.serverUnderflows, 0);
    const Played played = ReadTheRamp(run.left, run.right, 48000);
    EXPECT_EQ(played.concealedLater, 0) << played.Describe();
    ASSERT_GT(run.heldTicks, 0);
    EXPECT_NEAR(run.meanHeld(), 3.9, 0.05) << played.Describe() << "; trimmed " << run.trimmedFrames;
    EXPECT_EQ(run.mostHeld, QorDeviceAudioPlayer::kStallFill + 1);
}

// A server that keeps less than kDeepFrames for a second (its requests grown for a while): the ring
// builds the margin for that second, playing frames twice, and trims them again once the server
// has kept kDeepFrames for a whole window. The sink ends as far behind the device as it would have
// without the spell.
TEST(AudioPlayerPull, AShallowSpellsMarginGoesWithIt)
{
    const auto behind = [](const PullRun& run) {
        const Played played = ReadTheRamp(run.left, run.right, 48000);
        EXPECT_EQ(played.concealedLater, 0) << played.Describe();
        return run.sentPairs - 1 - played.lastPair;
    };
    const PullRun steady = PullFromTheSink(0, 0, 8, -1, 0, PumpedServer(512));
    SoundServer server = PumpedServer(512);
    server.deeperFromUs = 3000000;
    server.deeperUs = 1000000;
    server.deeperPairs = -5 * kPairsPerFrame;
    const PullRun spell = PullFromTheSink(0, 0, 8, -1, 0, server);
    EXPECT_EQ(spell.serverUnderflows, 0);
    EXPECT_EQ(spell.stretchedFrames, static_cast<uint64_t>(QorDeviceAudioPlayer::kJitterMargin));
    EXPECT_EQ(spell.trimmedFrames, spell.stretchedFrames);
    EXPECT_EQ(behind(spell), behind(steady));
}

// A sound card's clock is not the player's: a server that plays 0.5 % faster would run dry within
// seconds on a pump that hands it a frame per 10 ms of the player's clock. The pump hands it a
// frame more once a second while it has room to spare, and the ring plays twice what the clocks
// part by, staying where it was: in front of a server this deep the ring keeps no frame to spare,
// so each frame more is one played twice, joined to the next. A server 0.5 % slower sets the pace:
// its reads fall behind the clock, and the ring trims a frame each time they have fallen a spell's
// swing behind, so it holds up to that much more.
TEST(AudioPlayerPull, AServerOnAClockOfItsOwnSetsThePace)
{
    struct Case {
        const char* what;
        int ratePerMille;
        double heldFrames;  // what the ring holds on average
        int mostHeld;
    };
    const Case cases[] = {{"0.5 % faster", 1005, 1.5, 2}, {"0.5 % slower", 995, 4.3, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SoundServer server = PumpedServer(512);
        server.ratePerMille = c.ratePerMille;
        const PullRun run = PullFromTheSink(0, 0, 20, -1, 0, server);
        EXPECT_EQ(run.shortReads, 0) << run.firstShort;
        EXPECT_EQ(run.serverUnderflows, 0);
        // 20 s at 0.5 %: 10 frames apart, less what the ring holds more at the end.
        EXPECT_GE(run.trimmedFrames + run.stretchedFrames, 5u);
        EXPECT_EQ(c.ratePerMille > 1000 ? run.trimmedFrames : run.stretchedFrames, 0u);
        ASSERT_GT(run.heldTicks, 0);
        EXPECT_NEAR(run.meanHeld(), c.heldFrames, 0.05)
            << "trimmed " << run.trimmedFrames << ", played twice " << run.stretchedFrames;
        EXPECT_LE(run.mostHeld, c.mostHeld);
    }
}

// The sink's thread is held for 90 ms (just short of the stall rule's 100) and the server, with
// 75 ms, runs dry: it plays silence and takes the pump's frames that much behind the clock from
// then on, and what it went without stays in the ring as frames. Within three seconds they are
// trimmed, so the sink ends 4 frames behind the device at most (5 without a trim): the server's
// deeper reads before say nothing of it now.
TEST(AudioPlayerPull, AServerThatRanDryIsNotRememberedAsDeep)
{
    struct Case {
        const char* what;
        int periodPairs;
    };
    const Case cases[] = {{"15 ms periods", 720}, {"10.67 ms periods", 512}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SoundServer server = PumpedServer(c.periodPairs);
        server.missedAtUs = 3000000;
        server.missedUs = 90000;
        const PullRun run = PullFromTheSink(0, 0, 6, -1, 0, server);
        EXPECT_GT(run.serverUnderflows, 0);
        EXPECT_GE(run.trimmedFrames, 1u);
        const Played played = ReadTheRamp(run.left, run.right, 48000);
        // From the last pair played itself: a trim whose join blends across the ramp's wrap leaves
        // the walk through the ramp a whole ramp off.
        ASSERT_FALSE(run.left.empty());
        const int64_t behind = ((run.sentPairs - run.left.back()) % kRamp + kRamp) % kRamp;
        EXPECT_LE(behind, int64_t{4} * kPairsPerFrame)
            << played.Describe() << "; trimmed " << run.trimmedFrames << ", played twice " << run.stretchedFrames;
    }
}

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// A real-time sender's schedule and record, on its own thread's steady clock: when each packet was
// due and when it had left.
struct SendTimes {
    std::vector<SteadyTime> due, sent;
};

std::string Millis(std::chrono::steady_clock::duration d)
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return std::to_string(us / 1000) + "." + std::to_string(us % 1000 / 100) + " ms";
}

// Plays a 1 kHz Opus tone through the demultiplexer in real time, `ms` long, then `quiet_ms` of
// silence, with `preroll_ms` sent at once to absorb the sender's jitter. The packet of time
// `late_at` is due `late_ms` late, and those behind it wait for it, as on an ordered transport
// that resends it.
SendTimes PlayTone(TransStream& stream, int ms, int preroll_ms, const std::function<void(int)>& each = {},
                   int late_at = -1, int late_ms = 0, int quiet_ms = 0)
{
    using std::chrono::milliseconds;
    media_gen::OpusGenerator tone({.sample_rate = 48000, .channels = 2, .frame_ms = 20, .tone_hz = 1000});
    media_gen::OpusGenerator quiet({.sample_rate = 48000, .channels = 2, .frame_ms = 20, .tone_hz = 0});
    SendTimes times;
    const auto start = std::chrono::steady_clock::now();
    auto due = start;
    for (int t = 0; t < ms + quiet_ms; t += 20) {
        due = std::max(due, start + milliseconds(std::max(0, t - preroll_ms) + (t == late_at ? late_ms : 0)));
        std::this_thread::sleep_until(due);
        media_gen::AudioPacket packet = t < ms ? tone.Next() : quiet.Next();
        QorAudioParam param{t, 20, static_cast<int64_t>(packet.data.size())};
        stream.onAudio(&param, packet.data.data(), static_cast<int32_t>(packet.data.size()));
        times.due.push_back(due);
        times.sent.push_back(std::chrono::steady_clock::now());
        if (each) {
            each(t);
        }
    }
    return times;
}

// Peak of each 5 ms window of the left channel.
std::vector<int> Peaks(const std::vector<int16_t>& samples)
{
    std::vector<int> peaks;
    for (size_t i = 0; i + 480 <= samples.size(); i += 480) {
        int peak = 0;
        for (size_t k = i; k < i + 480; k += 2) {
            peak = std::max(peak, std::abs(static_cast<int>(samples[k])));
        }
        peaks.push_back(peak);
    }
    return peaks;
}

// A demultiplexer playing 48 kHz stereo into `sink`.
std::shared_ptr<TransStream> StereoStream(const std::shared_ptr<QorDeviceAudioDelegate>& sink)
{
    auto stream = TransStream::create();
    stream->setAudioDelegate(sink);
    QorStreamInfo info{};
    info.video.fps = 30;
    info.audio.channels = 2;
    info.audio.sample_rate = 48000;
    info.audio.samples = 960;
    info.audio.bit_per_sample = 16;
    stream->configSteamInfo(&info);
    stream->waitIdle();
    return stream;
}

// A 1 s tone (then silence) played through a demultiplexer and a player of their own into the sound
// server, recorded from its monitor; returns what is wrong with it, empty for nothing. Only what a
// busy machine cannot change is judged: the tone comes out, at its pitch (1 kHz: a sign change every
// 24 samples in its loud stretches, whatever gaps the server left). Gaps, losses, length and
// concealment are for AudioPlayerPull, which reads the player at a sink's pace on its own clock.
std::string ToneFault(const std::string& name, int late_at = -1, int late_ms = 0)
{
    auto player = QorDeviceAudioPlayer::create();
    std::shared_ptr<TransStream> stream = StereoStream(player);
    player->waitIdle();
    if (player->audioQueue() == nullptr) {
        return "no sink";
    }
    pulse_test::MonitorRecorder recorder(name);
    PlayTone(*stream, 1000, 60, {}, late_at, late_ms, 200);
    stream->waitIdle();
    std::vector<int16_t> samples = recorder.finish();
    stream->finish();
    const std::vector<int> peaks = Peaks(samples);
    auto loud = [&](size_t pair) { return pair / 240 < peaks.size() && peaks[pair / 240] > 2000; };
    std::vector<int64_t> halfPeriods;
    int64_t lastChange = -1;
    for (size_t pair = 1; pair < samples.size() / 2; ++pair) {
        if (!loud(pair) || !loud(pair - 1)) {
            lastChange = -1;
            continue;
        }
        if ((samples[2 * pair] < 0) != (samples[2 * pair - 2] < 0)) {
            if (lastChange >= 0) {
                halfPeriods.push_back(static_cast<int64_t>(pair) - lastChange);
            }
            lastChange = static_cast<int64_t>(pair);
        }
    }
    // A tenth of a second of the tone at least.
    if (halfPeriods.size() < 200) {
        return "nothing was played (" + std::to_string(halfPeriods.size()) + " half periods of a tone heard)";
    }
    std::nth_element(halfPeriods.begin(), halfPeriods.begin() + halfPeriods.size() / 2, halfPeriods.end());
    const int64_t median = halfPeriods[halfPeriods.size() / 2];
    if (std::abs(median - 24) > 1) {
        return "a half period of " + std::to_string(median) + " samples where 1 kHz has 24";
    }
    return "";
}

class AudioPlayerPlayback : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PULSE();
        qor_double::Reset();
        stream_ = StereoStream(player_);
    }
    void TearDown() override
    {
        if (stream_) {
            stream_->finish();
        }
    }
    std::shared_ptr<QorDeviceAudioPlayer> player_ = QorDeviceAudioPlayer::create();
    std::shared_ptr<TransStream> stream_;
};

}  // namespace

// GCC says it builds with ThreadSanitizer by a macro, clang by a feature.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define AUDIO_TEST_TSAN 1
#endif
#endif

TEST_F(AudioPlayerPlayback, ToneComesOutAtItsPitch)
{
#if defined(__SANITIZE_THREAD__) || defined(AUDIO_TEST_TSAN)
    GTEST_SKIP() << "a real-time sender cannot keep its pace under ThreadSanitizer";
#endif
    EXPECT_EQ(ToneFault("tone"), "");
}

// A packet 60 ms late, twice the ring's cushion: the decoder's concealment plays in its place and
// the tone goes on at its pitch.
TEST_F(AudioPlayerPlayback, ALatePacketLeavesTheToneAtItsPitch)
{
#if defined(__SANITIZE_THREAD__) || defined(AUDIO_TEST_TSAN)
    GTEST_SKIP() << "a real-time sender cannot keep its pace under ThreadSanitizer";
#endif
    EXPECT_EQ(ToneFault("late", 600, 60), "");
}

namespace {

// Waits up to 10 s for `done`.
bool WaitFor(const std::function<bool()>& done)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

// A reconnect or a size switch repeats the stream information: the sound goes on from the same
// sink and every frame written is played (none trimmed: the sender is never ahead).
TEST_F(AudioPlayerPlayback, RepeatedStreamInformationLosesNoFrame)
{
#if defined(__SANITIZE_THREAD__) || defined(AUDIO_TEST_TSAN)
    GTEST_SKIP() << "a real-time sender cannot keep its pace under ThreadSanitizer";
#endif
    player_->waitIdle();
    QAudioSink* sink = player_->audioQueue();
    ASSERT_NE(sink, nullptr);
    // The server reads a new stream's whole buffer at once and then may read nothing for a second,
    // during which the ring keeps only the newest frames: start once it reads steadily.
    const uint64_t silence0 = player_->silenceRefills();
    ASSERT_TRUE(WaitFor([&] { return player_->silenceRefills() - silence0 >= 30; }));
    const uint64_t played0 = player_->playedFrames();
    const uint64_t trimmed0 = player_->trimmedFrames();
    const uint64_t discarded0 = player_->discardedFrames();
    const uint64_t concealed0 = player_->concealedFrames();
    const uint64_t replaced0 = player_->replacedFrames();
    // The sent frames the sink has taken or the ring has let go. A concealed frame plays in the
    // place of a late one (left out when it comes) and, after the last packet, of one that never
    // comes: it is played, but it is none of the sent frames.
    auto accounted = [&] {
        return player_->playedFrames() - played0 + player_->trimmedFrames() - trimmed0 +
               player_->discardedFrames() - discarded0 + player_->replacedFrames() - replaced0 -
               (player_->concealedFrames() - concealed0);
    };
    QorStreamInfo info{};
    info.video.fps = 30;
    info.audio = {2, 48000, 960, 16, 0, nullptr, nullptr};
    int repeats = 0;
    PlayTone(*stream_, 1000, 0, [&](int t) {
        if (t % 200 == 100) {
            stream_->configSteamInfo(&info);
            ++repeats;
        }
    });
    stream_->waitIdle();
    player_->waitIdle();
    EXPECT_EQ(repeats, 5);
    // 50 packets of 20 ms are 100 frames of 10 ms.
    const bool drained = WaitFor([&] { return accounted() >= 100 || player_->audioQueue() != sink; });
    EXPECT_TRUE(drained);
    EXPECT_EQ(player_->audioQueue(), sink);
    // Every frame is played, unless the server paused for longer than the stall time on a loaded
    // machine: then the ring kept the newest and counted the rest. A rebuilt sink loses the
    // queued frames without counting them.
    // A frame concealed after the last packet counts before the sink has played it: wait that out.
    const bool exact = WaitFor([&] { return accounted() == 100; });
    const uint64_t played = player_->playedFrames() - played0;
    const uint64_t dropped = player_->trimmedFrames() - trimmed0 + player_->discardedFrames() - discarded0;
    const uint64_t concealed = player_->concealedFrames() - concealed0;
    const uint64_t replaced = player_->replacedFrames() - replaced0;
    EXPECT_TRUE(exact) << accounted() << " of 100: " << played << " played, " << dropped << " trimmed or discarded, " << concealed
                                 << " concealed, " << replaced << " left out";
    EXPECT_GE(played, 50u);
}

TEST_F(AudioPlayerPlayback, DestroyStopsPlaybackAlsoOnItsOwnThread)
{
    for (bool own_thread : {false, true}) {
        SCOPED_TRACE(own_thread);
        // A fresh format rebuilds the sink after the previous round's destroy.
        QorStreamInfo info{};
        info.audio = {2, 48000, 960, 16, 0, nullptr, nullptr};
        stream_->configSteamInfo(&info);
        stream_->waitIdle();
        player_->waitIdle();
        ASSERT_NE(player_->audioQueue(), nullptr);
        pulse_test::MonitorRecorder recorder(own_thread ? "destroy-own" : "destroy");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SteadyTime destroyed;
        const SendTimes times = PlayTone(*stream_, 800, 100, [&](int t) {
            if (t == 400) {
                if (own_thread) {
                    player_->runOnPlaybackThread([this] { player_->destroyAudioQueue(); }, true);
                } else {
                    player_->destroyAudioQueue();
                }
                destroyed = std::chrono::steady_clock::now();
                EXPECT_EQ(player_->audioQueue(), nullptr);
                EXPECT_TRUE(player_->isStop());
                EXPECT_FALSE(player_->gotDesc());
            }
        });
        stream_->waitIdle();
        std::vector<int> peaks = Peaks(recorder.finish());
        auto first = std::find_if(peaks.begin(), peaks.end(), [](int p) { return p > 2000; });
        ASSERT_NE(first, peaks.end());
        auto last = std::find_if(peaks.rbegin(), peaks.rend(), [](int p) { return p > 2000; }).base();
        // Destroyed 0.3 s after the first packet (later if the machine held the sender or the
        // playback thread back: as the sender's clock saw it): sound for at most that plus the
        // sink's buffer and 40 ms, then nothing while PCM kept coming for 0.4 s more. Counted in
        // 5 ms blocks that carry the tone, not as the span from the first to the last: a sound
        // server starved by a busy machine spreads the same sound over a longer span.
        const auto untilDestroyed = destroyed - times.sent.front();
        const auto playing = std::chrono::duration_cast<std::chrono::microseconds>(
            untilDestroyed + std::chrono::milliseconds(QorDeviceAudioPlayer::kBufferFrames * 10 + 40));
        const auto toneBlocks = std::count_if(first, last, [](int p) { return p > 2000; });
        EXPECT_LE(toneBlocks, playing.count() / 5000) << "destroyed " << Millis(untilDestroyed) << " after the first packet";
        EXPECT_GE(toneBlocks, 20);
    }
}

// Players made, played and destroyed in a row, the last reference dropped on the test's thread, on
// another thread, and after destroyAudioQueue on the playback thread itself. Each stops its sink
// and lets it go before its thread ends, so that the sound library's own thread has no stream
// left to dispatch to. QOR_AUDIO_TEARDOWN_ROUNDS sets the number of rounds (200).
TEST(AudioPlayerTeardown, PlayersMadePlayedAndDestroyedInARow)
{
    REQUIRE_PULSE();
    const char* env = std::getenv("QOR_AUDIO_TEARDOWN_ROUNDS");
    const int rounds = env != nullptr ? std::atoi(env) : 200;
    std::vector<uint8_t> tone(1920 * 4);
    for (size_t i = 0; i + 1 < tone.size(); i += 2) {
        const auto v = static_cast<int16_t>(i % 96 < 48 ? 8000 : -8000);
        std::memcpy(tone.data() + i, &v, 2);
    }
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        auto player = QorDeviceAudioPlayer::create();
        player->audioFormat(Pcm16(48000, 2));
        player->waitIdle();
        ASSERT_NE(player->audioQueue(), nullptr);
        player->audioSampleBuffer(tone, 0);
        // Playing: the sink has taken a frame of the tone from the ring.
        ASSERT_TRUE(WaitFor([&] { return player->playedFrames() > 0; }));
        switch (round % 3) {
        case 0:
            player.reset();
            break;
        case 1:
            std::thread([p = std::move(player)]() mutable { p.reset(); }).join();
            break;
        default:
            player->runOnPlaybackThread([&] { player->destroyAudioQueue(); }, true);
            EXPECT_EQ(player->audioQueue(), nullptr);
            player.reset();
            break;
        }
    }
}
