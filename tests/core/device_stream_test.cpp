// Real play against the device simulator, over KCP (media on P, business on P + 1) and WebSocket:
// the media connect and what it carries, the stream as the callbacks get it, the reports, the
// no-video and no-operation checks, reconnects and the switch, the stream controls and the stop.
#include <algorithm>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "media_wire.h"
#include "stream_fixture.h"

namespace orrin::core::devtest {
namespace {

using Clock = std::chrono::steady_clock;

std::string Hexed(const std::string& text) { return Hex(text); }

struct LinkCase {
    const char* name;
    int32_t transport;
    const char* media_link;  // as the simulator names the link the media came on
};

const LinkCase kLinks[] = {{"kcp", 2, "media"}, {"websocket", 1, "ws"}};

TEST_F(StreamTest, RealPlayConnectsOnceWithTheCallersFieldsAndDeliversTheStreamAsSent)
{
    for (const auto& link : kLinks) {
        SCOPED_TRACE(link.name);
        sim_->Command("media-trace on");
        sim_->Command("rotation 1");
        auto device = OpenStreamDevice(link.transport);
        auto& recorder = Recorder();
        auto param = Param(recorder);
        param.video_codec = 1;
        param.client_size = {0, 640};  // a zero side asks for the capture size
        std::string support = "h264,hevc,,av1";
        param.video_support = support.c_str();
        param.silence = true;
        param.bitrate_kbps = 2500;
        param.fps = 60;
        ASSERT_EQ(device->RealPlay(&param), 0);

        auto connect = sim_->WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "20004"; });
        ASSERT_TRUE(connect);
        EXPECT_EQ(connect->Text("link"), link.media_link);
        EXPECT_EQ(connect->Text("audio_type"), "0");
        EXPECT_EQ(connect->Text("video_type"), "1");
        EXPECT_EQ(connect->Text("capture"), "720x1280");
        EXPECT_EQ(connect->Text("client"), "720x1280");
        EXPECT_EQ(connect->Text("fps"), "60");
        EXPECT_EQ(connect->Text("video_support"), Hexed("h264") + "," + Hexed("hevc") + ",," + Hexed("av1"));
        EXPECT_EQ(connect->Text("support_count"), "4");
        EXPECT_EQ(connect->Text("silence"), "1");
        EXPECT_EQ(connect->Text("bitrate"), "2500");

        ASSERT_TRUE(recorder.lines.WaitFor("ready"));
        ASSERT_TRUE(recorder.lines.WaitFor("info"));
        EXPECT_EQ(recorder.lines.All()[1],
                  "info codec_id=0 fps=30 size=320x240 original=320x240 codec=h264 channels=2 rate=48000 "
                  "samples=960 bits=16 audio_codec_id=0 audio_codec=opus layout=stereo");
        ASSERT_TRUE(recorder.WaitVideo(12));
        ASSERT_TRUE(recorder.WaitAudio(12));

        // Every frame as the simulator sent it, head field by head field, in order.
        auto sent_video = sim_->TakeEvents("video");
        auto sent_audio = sim_->TakeEvents("audio");
        const auto video = recorder.Video();
        const auto audio = recorder.Audio();
        ASSERT_GE(sent_video.size(), 10u);
        ASSERT_GE(sent_audio.size(), 10u);
        for (size_t i = 0; i < 10; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(video[i].ts, static_cast<int64_t>(sent_video[i].Number("ts")));
            EXPECT_EQ(video[i].during, static_cast<int32_t>(sent_video[i].Number("during")));
            EXPECT_EQ(video[i].rotation, 1);
            EXPECT_EQ(video[i].idr, sent_video[i].Text("key") == "1");
            EXPECT_EQ(video[i].len, static_cast<int64_t>(sent_video[i].Number("len")));
            EXPECT_EQ(video[i].size, static_cast<int32_t>(sent_video[i].Number("len")));
            EXPECT_EQ(video[i].digest, sent_video[i].Number("digest"));
            EXPECT_EQ(audio[i].ts, static_cast<int64_t>(sent_audio[i].Number("ts")));
            EXPECT_EQ(audio[i].during, 20);
            EXPECT_EQ(audio[i].len, static_cast<int64_t>(sent_audio[i].Number("len")));
            EXPECT_EQ(audio[i].size, static_cast<int32_t>(sent_audio[i].Number("len")));
            EXPECT_EQ(audio[i].digest, sent_audio[i].Number("digest"));
        }
        EXPECT_TRUE(video[0].idr) << "the stream starts with a key frame";
        EXPECT_FALSE(video[1].idr);

        // One player handle throughout, not the device's; one connect, one ready; the rotation
        // reported once.
        const auto players = recorder.Players();
        ASSERT_EQ(players.size(), 1u);
        EXPECT_NE(*players.begin(), nullptr);
        EXPECT_NE(*players.begin(), static_cast<void*>(device.get()));
        EXPECT_EQ(Connects().size(), 0u);
        EXPECT_EQ(recorder.lines.Count("ready"), 1u);
        EXPECT_EQ(recorder.lines.Count("info"), 1u);
        EXPECT_TRUE(recorder.Exceptions().empty());
        EXPECT_EQ(calls_.Count("rotation 1"), 1u);

        ASSERT_EQ(device->StopRealPlay(false), 0);
        TearDown();
        SetUp();
        calls_.Clear();
    }
}

TEST_F(StreamTest, RefusalsLeaveARunningStreamAndCreateNoPlayer)
{
    auto device = OpenStreamDevice();
    auto& recorder = Recorder();
    auto param = Param(recorder);
    EXPECT_EQ(device->StopRealPlay(false), 10006);
    EXPECT_EQ(device->UpdateStreamTimeout(100), 10006);
    EXPECT_EQ(device->RealPlay(nullptr), 2);
    ASSERT_EQ(device->RealPlay(&param), 0);
    ASSERT_TRUE(recorder.WaitVideo(3));

    // The second one is refused and changes nothing: no second connect, the same player, frames
    // go on.
    auto& second = Recorder();
    auto other = Param(second);
    EXPECT_EQ(device->RealPlay(&other), 10005);
    ASSERT_TRUE(recorder.MoreVideo(5));
    EXPECT_EQ(Connects().size(), 1u);
    EXPECT_EQ(recorder.Players().size(), 1u);
    EXPECT_EQ(second.Players().size(), 0u);
    EXPECT_EQ(recorder.lines.Count("ready"), 1u);

    EXPECT_EQ(device->StopRealPlay(false), 0);
    EXPECT_EQ(device->StopRealPlay(false), 10006);

    // Closed: 10009, and no player is left behind to stop.
    device->Close(true);
    EXPECT_EQ(device->RealPlay(&param), 10009);
    EXPECT_EQ(device->StopRealPlay(false), 10006);
    EXPECT_EQ(device->UpdateStreamTimeout(0), 10006);
}

TEST_F(StreamTest, StopRealPlaySendsTheDisconnectClosesTheMediaLinkAndEndsEveryCallback)
{
    for (const auto& link : kLinks) {
        SCOPED_TRACE(link.name);
        sim_->Command("rotation 3");
        auto device = OpenStreamDevice(link.transport);
        auto& recorder = Recorder();
        auto param = Param(recorder, 200, 1);
        // A slow consumer: a frame is always in flight when the stop comes.
        recorder.OnVideo([] { std::this_thread::sleep_for(20ms); });
        ASSERT_EQ(device->RealPlay(&param), 0);
        ASSERT_TRUE(recorder.WaitVideo(5));
        ASSERT_TRUE(calls_.WaitFor("rotation 3"));
        sim_->TakeEvents("msg");

        ASSERT_EQ(device->StopRealPlay(false), 0);
        recorder.closed = true;
        EXPECT_EQ(calls_.All().back(), "rotation -1");
        auto disconnect = sim_->WaitEvent("msg", 5s, [](const auto& l) { return l.Text("sub_type") == "20007"; });
        ASSERT_TRUE(disconnect);
        EXPECT_EQ(disconnect->Text("link"), link.media_link);
        if (link.transport == kKcp) {
            // The media link says goodbye; the business link stays.
            EXPECT_TRUE(sim_->WaitEvent("msg", 5s, [](const auto& l) {
                return l.Text("sub_type") == "2" && l.Text("link") == "media";
            }));
        }
        Marker();
        EXPECT_EQ(device->IDR(), 10006);
        // Frames, the no-video time-out and the idle check all had their chance.
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(recorder.late, 0);
        for (const auto& e : sim_->TakeEvents("msg")) {
            EXPECT_NE(e.Text("sub_type"), "2") << "a quit on " << e.Text("link");
        }
        // And it starts again.
        auto& again = Recorder();
        auto next = Param(again);
        ASSERT_EQ(device->RealPlay(&next), 0);
        EXPECT_TRUE(again.WaitVideo(2));
        ASSERT_EQ(device->StopRealPlay(false), 0);
        TearDown();
        SetUp();
        calls_.Clear();
    }
}

TEST_F(StreamTest, AKilledMediaLinkReconnectsWithOneConnectAndReadyOnlyOnTheFirstReconnect)
{
    constexpr uint64_t kTimeout = 300;
    auto device = OpenStreamDevice();
    auto& recorder = Recorder();
    // The caller's text lives only during the call; every reconnect must still send it.
    auto* support = static_cast<char*>(std::malloc(16));
    std::strcpy(support, "hevc,h264");
    auto param = Param(recorder, kTimeout);
    param.video_support = support;
    ASSERT_EQ(device->RealPlay(&param), 0);
    std::memset(support, 'x', 9);
    std::free(support);
    ASSERT_TRUE(recorder.lines.WaitFor("ready"));
    ASSERT_TRUE(recorder.WaitVideo(3));
    ASSERT_EQ(Connects().size(), 1u);

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        // The answer waits: the link is back but the stream is not, for three time-outs.
        sim_->Command("hold 20004");
        // A slow start (a sanitizer build) may have raised one before the first frame.
        const size_t alarms = recorder.lines.Count("exception 10010");
        KillMedia();
        ASSERT_TRUE(recorder.lines.WaitFor("exception 9001", static_cast<size_t>(round)));
        auto connect = sim_->WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "20004"; });
        ASSERT_TRUE(connect);
        EXPECT_EQ(connect->Text("link"), "media");
        EXPECT_EQ(connect->Text("video_support"), Hexed("hevc") + "," + Hexed("h264"));
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * kTimeout));
        EXPECT_EQ(recorder.lines.Count("exception 10010"), alarms) << "no alarm while the stream is down";
        EXPECT_EQ(sim_->Command("release 20004").Text("sent"), "1");
        ASSERT_TRUE(recorder.lines.WaitFor("exception 9002", static_cast<size_t>(round)));
        ASSERT_TRUE(recorder.MoreVideo(3));
        EXPECT_EQ(Connects().size(), 0u) << "exactly one connect per reconnect";
    }
    auto exceptions = recorder.Exceptions();
    exceptions.erase(std::remove(exceptions.begin(), exceptions.end(), "exception 10010 ''"), exceptions.end());
    EXPECT_EQ(exceptions, (std::vector<std::string>{"exception 9001 ''", "exception 9002 ''", "exception 9001 ''",
                                                    "exception 9002 ''"}));
    // Ready: the first connect and the first reconnect only, each after its 9002.
    EXPECT_EQ(recorder.lines.Count("ready"), 2u);
    const auto lines = recorder.lines.All();
    const auto first_back = std::find(lines.begin(), lines.end(), "exception 9002 ''");
    ASSERT_NE(first_back, lines.end());
    EXPECT_EQ(std::find(first_back, lines.end(), "ready") - first_back, 1);
    EXPECT_EQ(recorder.Players().size(), 1u);
}

struct AnswerCase {
    const char* name;
    const char* answer;  // the simulator's "answer 20004 ..." mode
    bool retried;  // retried while the link stays up, reported once the retries are used up
    std::vector<std::string> reported;  // exceptions of a first answer so (after its retries)
};

// The connect's retries while the link stays up: each leaves this long after the answer before it
// (the link's own reconnect delays); the answer to the last is reported.
constexpr int64_t kRetryDelaysMs[] = {1000, 2000, 4000};

// The connect retries the device armed, in order, as their timers held them on the loop: judged
// instead of the simulator's receive times, which a busy machine moves either way.
std::vector<int64_t> ArmedRetriesMs(testsupport::LogCapture& log)
{
    const std::string marker = "stream connect retry due in ";
    std::vector<int64_t> out;
    for (const auto& line : log.Matching({marker})) {
        out.push_back(std::stoll(line.substr(line.find(marker) + marker.size())));
    }
    return out;
}

// The no-video timer as the player armed it, in order: its due time and whether an alarm had
// just been raised.
std::vector<std::pair<int64_t, bool>> ArmedNoVideoMs(testsupport::LogCapture& log)
{
    const std::string marker = "no-video timer due in ";
    std::vector<std::pair<int64_t, bool>> out;
    for (const auto& line : log.Matching({marker})) {
        out.emplace_back(std::stoll(line.substr(line.find(marker) + marker.size())),
                         line.find(", after an alarm") != std::string::npos);
    }
    return out;
}

// The next media connect the simulator decodes, and when (CLOCK_MONOTONIC ms, the steady clock's).
std::optional<int64_t> NextConnectMs(devsim::DeviceSimProcess& sim, std::chrono::milliseconds within)
{
    auto connect = sim.WaitEvent("request", within, [](const auto& l) { return l.Text("sub_type") == "20004"; });
    if (!connect || !connect->Has("rx_ns")) {
        return std::nullopt;
    }
    return static_cast<int64_t>(connect->Number("rx_ns") / 1000000);
}

// What each media-connect answer does, first and at a reconnect. A time-out or network error while
// the link stays up is retried after 1, 2 and 4 s and then reported, so the caller never waits for a
// stream nobody asks for; a server refusal or garbled answer is reported at once; a cancel by a
// closing link is the link's matter. Every one is sent again at the next login of the media link.
TEST_F(StreamTest, MediaConnectAnswersAreAbsorbedRetriedOrReported)
{
    const AnswerCase cases[] = {
        {"time-out", "code 6", true, {"exception 6 'refused'"}},
        {"network", "code 7", true, {"exception 7 'refused'"}},
        {"server", "code 5", false, {"exception 5 'refused'"}},
        {"garbled", "garble", false, {"exception 10 'parse media res fail'"}},
        {"cancelled", "code 10014", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        sim_->Command(std::string("answer 20004 ") + c.answer);
        auto device = OpenStreamDevice();
        auto& recorder = Recorder();
        auto param = Param(recorder, 200);
        ASSERT_EQ(device->RealPlay(&param), 0);
        ASSERT_TRUE(NextConnectMs(*sim_, 5s));
        if (c.retried) {
            for (const int64_t delay : kRetryDelaysMs) {
                SCOPED_TRACE(delay);
                // Only the answer to the last retry is reported.
                EXPECT_TRUE(recorder.Exceptions().empty()) << "reported before the last retry";
                ASSERT_TRUE(NextConnectMs(*sim_, std::chrono::milliseconds(delay + 10000))) << "no retry";
            }
            ASSERT_TRUE(recorder.lines.WaitFor(c.reported.front()));
        }
        Marker("media");
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(recorder.Exceptions(), c.reported);
        EXPECT_EQ(recorder.lines.Count("ready"), 0u);
        // No timer without a successful connect, and after the report no connect while the link
        // stays up: a retry would come after 1 s.
        std::this_thread::sleep_for(1200ms);
        EXPECT_EQ(recorder.lines.Count("exception 10010"), 0u);
        EXPECT_EQ(Connects().size(), 0u);

        // The next login of the media link: a connect again (the link was lost, whatever the
        // answer), answered the same way; a retried one is retried again after 1 s.
        KillMedia();
        ASSERT_TRUE(recorder.lines.WaitFor("exception 9001"));
        ASSERT_TRUE(NextConnectMs(*sim_, 5s));
        Marker("media");
        std::this_thread::sleep_for(100ms);
        auto expected = c.reported;
        expected.push_back("exception 9001 ''");
        if (!c.retried) {
            expected.insert(expected.end(), c.reported.begin(), c.reported.end());
        }
        EXPECT_EQ(recorder.Exceptions(), expected);
        if (c.retried) {
            ASSERT_TRUE(NextConnectMs(*sim_, 10s)) << "no retry of the reconnect";
            EXPECT_EQ(recorder.Exceptions(), expected);
        }

        // Answered now: the stream comes back, with ready as the first one; a retry still waiting
        // sends nothing once the new link has its stream.
        sim_->Command("answer 20004 default");
        KillMedia();
        ASSERT_TRUE(recorder.lines.WaitFor("exception 9001", 2));
        ASSERT_TRUE(recorder.lines.WaitFor("exception 9002"));
        ASSERT_TRUE(recorder.lines.WaitFor("ready"));
        EXPECT_TRUE(recorder.WaitVideo(2));
        if (c.retried) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kRetryDelaysMs[1]));
        }
        EXPECT_EQ(Connects().size(), 1u) << "one more connect, the one answered";
        // Each retry armed at its own step of the table, counted from the answer before it; the
        // reconnect's starts the table again. A retry armed early, late or at another step fails.
        const auto armed = ArmedRetriesMs(log);
        if (c.retried) {
            ASSERT_GE(armed.size(), 4u) << ::testing::PrintToString(armed);
            EXPECT_EQ(std::vector<int64_t>(armed.begin(), armed.begin() + 4),
                      (std::vector<int64_t>{kRetryDelaysMs[0], kRetryDelaysMs[1], kRetryDelaysMs[2], kRetryDelaysMs[0]}));
        } else {
            EXPECT_THAT(armed, ::testing::IsEmpty());
        }
        ASSERT_EQ(device->StopRealPlay(false), 0);
        TearDown();
        SetUp();
    }
}

// A request lost with its link (the transport fails it as a network error just before the link goes
// Lost) is sent again by the link's next login, not also by a retry.
TEST_F(StreamTest, AConnectLostWithItsLinkIsSentOnceByTheNextLogin)
{
    sim_->Command("hold 20004");
    auto device = OpenStreamDevice();
    auto& recorder = Recorder();
    auto param = Param(recorder, 200);
    ASSERT_EQ(device->RealPlay(&param), 0);
    ASSERT_TRUE(NextConnectMs(*sim_, 5s));
    KillMedia();
    ASSERT_TRUE(recorder.lines.WaitFor("exception 9001"));
    ASSERT_TRUE(NextConnectMs(*sim_, 5s)) << "the next login sends it";
    sim_->Command("release 20004");
    ASSERT_TRUE(recorder.lines.WaitFor("ready"));
    EXPECT_TRUE(recorder.WaitVideo(2));
    // Past the first retry's time: no third connect on the link that has its stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryDelaysMs[0] + kRetryDelaysMs[0] / 2));
    EXPECT_EQ(Connects().size(), 0u);
    for (const auto& line : recorder.Exceptions()) {
        EXPECT_TRUE(line.rfind("exception 9", 0) == 0 || line == "exception 10010 ''") << line;
    }
    ASSERT_EQ(device->StopRealPlay(false), 0);
}

int64_t Between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// A callback reaches the recorder some time after the library acted: on a loaded machine up to a
// scheduling delay or two. A lower bound measured from a callback's time (which lags the moment
// it reports) allows that much; one measured from an event the test caused itself, or from the
// simulator's send stamp, does not need to.
constexpr int64_t kDelivery = 100;

// When the simulator sent a frame: its head's CLOCK_MONOTONIC milliseconds, the steady clock's.
Clock::time_point SentAt(int64_t stamp_ms) { return Clock::time_point(std::chrono::milliseconds(stamp_ms)); }

TEST_F(StreamTest, NoVideoRaises10010OncePerTimeOutUntilFramesComeOrTheTimeOutChanges)
{
    constexpr int64_t kT = 400;
    // The link is up and audio flows; video never comes after the connect.
    sim_->Command("video-hold on");
    auto device = OpenStreamDevice();
    auto& recorder = Recorder();
    auto param = Param(recorder, kT);
    testsupport::LogCapture log;
    const auto call = Clock::now();
    ASSERT_EQ(device->RealPlay(&param), 0);
    ASSERT_TRUE(recorder.lines.WaitFor("exception 10010", 3));
    EXPECT_GT(recorder.AudioCount(), 0u);
    EXPECT_EQ(recorder.VideoCount(), 0u);
    auto times = recorder.Times("exception 10010");
    // Counted from the connect (after the call), then once per time-out: never sooner. That it is
    // never later is judged from the timer as the player armed it (at the end).
    EXPECT_GE(Between(call, times[0]), kT - 2);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_GE(Between(times[i - 1], times[i]), kT - kDelivery) << i;
    }

    // Frames again: no alarm while they flow.
    sim_->Command("video-hold off");
    ASSERT_TRUE(recorder.WaitVideo(3));
    auto count = recorder.lines.Count("exception 10010");
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kT));
    EXPECT_EQ(recorder.lines.Count("exception 10010"), count);

    // Withheld again: the first alarm one time-out after the last frame.
    sim_->Command("video-hold on");
    ASSERT_TRUE(recorder.lines.WaitFor("exception 10010", count + 1));
    const auto last_frame = recorder.Video().back();
    const auto alarm = recorder.Times("exception 10010").back();
    EXPECT_GE(Between(SentAt(last_frame.ts), alarm), kT - 5);

    // 0 stops it; a new value restarts it at once, with its own period.
    ASSERT_EQ(device->UpdateStreamTimeout(0), 0);
    std::this_thread::sleep_for(50ms);
    count = recorder.lines.Count("exception 10010");
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kT));
    EXPECT_EQ(recorder.lines.Count("exception 10010"), count);
    constexpr int64_t kT2 = 250;
    const auto update = Clock::now();
    ASSERT_EQ(device->UpdateStreamTimeout(kT2), 0);
    ASSERT_TRUE(recorder.lines.WaitFor("exception 10010", count + 2));
    times = recorder.Times("exception 10010");
    EXPECT_GE(Between(update, times[count]), kT2 - 5);
    EXPECT_GE(Between(times[count], times[count + 1]), kT2 - kDelivery);
    ASSERT_EQ(device->UpdateStreamTimeout(0), 0);

    // The timer as armed: the time-out at the start and after every alarm, never more while
    // frames flow (the rest of the time-out since the last one), and the new value from the
    // update on. A timer armed later than its time-out fails here, however the machine ran.
    const auto armed = ArmedNoVideoMs(log);
    ASSERT_FALSE(armed.empty());
    EXPECT_EQ(armed.front(), std::make_pair(kT, false));
    // The update's start is the last timer armed with the new value before its first alarm (one
    // armed for the rest of a time-out while frames flowed may come to the same number).
    const auto first_new_alarm = std::find(armed.begin(), armed.end(), std::make_pair(kT2, true));
    ASSERT_NE(first_new_alarm, armed.end()) << "no alarm with the new time-out";
    const auto update_from_end = std::find(std::make_reverse_iterator(first_new_alarm), armed.rend(), std::make_pair(kT2, false));
    ASSERT_NE(update_from_end, armed.rend()) << "no timer armed with the new time-out";
    const auto update_at = std::prev(update_from_end.base());
    size_t alarms_before = 0;
    size_t alarms_after = 0;
    for (auto it = armed.begin(); it != armed.end(); ++it) {
        const int64_t limit = it < update_at ? kT : kT2;
        EXPECT_GT(it->first, 0) << it - armed.begin();
        EXPECT_LE(it->first, limit) << it - armed.begin();
        if (it->second) {
            EXPECT_EQ(it->first, limit) << it - armed.begin();
            ++(it < update_at ? alarms_before : alarms_after);
        }
    }
    EXPECT_EQ(alarms_before, count);
    // The last alarm's own re-arming may come after the log was read; the one before it may not.
    EXPECT_GE(alarms_after, 1u) << ::testing::PrintToString(armed);
}

// A stream whose connect answer comes late: the no-video clock starts at the answer, not at the
// call.
TEST_F(StreamTest, TheNoVideoClockStartsAtTheConnectAnswer)
{
    constexpr int64_t kT = 300;
    sim_->Command("video-hold on");
    auto device = OpenStreamDevice();
    auto& recorder = Recorder();
    sim_->Command("delay 700");
    auto param = Param(recorder, kT);
    testsupport::LogCapture log;
    const auto start = Clock::now();
    ASSERT_EQ(device->RealPlay(&param), 0);
    // Two alarms: the second one shows the timer re-armed after the first.
    ASSERT_TRUE(recorder.lines.WaitFor("exception 10010", 2));
    const auto ready = recorder.Times("ready").at(0);
    const auto alarm = recorder.Times("exception 10010").at(0);
    EXPECT_GE(Between(start, ready), 650);
    EXPECT_GE(Between(ready, alarm), kT - kDelivery);
    // Armed at the answer with the whole time-out, and again with it after the alarm.
    const auto armed = ArmedNoVideoMs(log);
    ASSERT_GE(armed.size(), 2u);
    EXPECT_EQ(armed[0], std::make_pair(kT, false));
    EXPECT_EQ(armed[1], std::make_pair(kT, true));
}

TEST_F(StreamTest, VideoReportsLeaveAtMostOncePer200MsWithTheHeadTimestamp)
{
    TestClock clock;
    auto device = OpenStreamDevice();
    auto& recorder = Recorder();
    auto param = Param(recorder);
    ASSERT_EQ(device->RealPlay(&param), 0);
    ASSERT_TRUE(recorder.WaitVideo(3));
    // Everything the client sent so far is at the simulator once a request behind it is.
    auto barrier = [&] {
        EXPECT_EQ(device->IDR(), 0);
        EXPECT_TRUE(sim_->WaitEvent("msg", 5s, [](const auto& l) { return l.Text("sub_type") == "20002"; }));
    };
    auto frames_at = [&](uint64_t offset) {
        clock.Set(TestClock::kStart + offset);
        ASSERT_TRUE(recorder.MoreVideo(3));
    };
    // Counted from the start of play: 150 and exactly 200 ms later send none, 201 sends one.
    frames_at(150);
    frames_at(200);
    barrier();
    EXPECT_TRUE(sim_->TakeEvents("report").empty());
    const size_t before = recorder.VideoCount();
    frames_at(201);
    barrier();
    auto reports = sim_->TakeEvents("report");
    ASSERT_EQ(reports.size(), 1u) << "one per window, however many frames came";
    EXPECT_EQ(reports[0].Number("timestamp"), TestClock::kStart + 201);
    EXPECT_EQ(reports[0].Text("link"), "media");
    // The head's timestamp of the frame that sent it: the first one after the clock moved.
    const auto video = recorder.Video();
    ASSERT_GT(video.size(), before);
    EXPECT_EQ(static_cast<int64_t>(reports[0].Number("video_timestamp")), video[before].ts);

    // And from that report on.
    frames_at(401);
    barrier();
    EXPECT_TRUE(sim_->TakeEvents("report").empty());
    frames_at(402);
    barrier();
    reports = sim_->TakeEvents("report");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Number("timestamp"), TestClock::kStart + 402);
}

struct InputCase {
    const char* name;
    std::function<int32_t(Device&)> send;
    bool resets;  // counts as a user operation
};

TEST_F(StreamTest, NoOperationNotifyComesWhileVideoFlowsAndTouchMoveAndKeysResetIt)
{
    constexpr uint64_t kIdle = 60000;
    TestClock clock;
    auto device = OpenStreamDevice();
    auto& recorder = Recorder();
    auto param = Param(recorder, 0, kIdle);
    ASSERT_EQ(device->RealPlay(&param), 0);
    ASSERT_TRUE(recorder.WaitVideo(3));
    auto frames_at = [&](uint64_t at) {
        clock.Set(at);
        ASSERT_TRUE(recorder.MoreVideo(3));
    };
    frames_at(TestClock::kStart + kIdle);
    EXPECT_EQ(recorder.lines.Count("noop"), 0u) << "exactly the time-out is not yet idle";
    frames_at(TestClock::kStart + kIdle + 1);
    EXPECT_EQ(recorder.lines.Count("noop"), 1u);
    frames_at(TestClock::kStart + kIdle + 1);
    EXPECT_EQ(recorder.lines.Count("noop"), 1u) << "the next one a full time-out later";
    uint64_t last = TestClock::kStart + kIdle + 1;

    const InputCase cases[] = {
        {"touch", [](Device& d) { QorTouchEvent t{}; return d.SendTouchEvent(&t); }, true},
        {"move", [](Device& d) { QorMoveEvent m{}; return d.SendMoveEvent(&m, 1); }, true},
        {"key", [](Device& d) { QorFunctionKey k{}; return d.SendFunctionKey(&k); }, true},
        {"text", [](Device& d) { return d.SendText("t"); }, false},
        {"clipboard", [](Device& d) { return d.ClipData("c"); }, false},
        {"gamepad", [](Device& d) { return d.GamepadConnect(1); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t seen = recorder.lines.Count("noop");
        clock.Set(last + kIdle / 2);
        ASSERT_EQ(c.send(*device), 0);
        frames_at(last + kIdle + 1);
        if (!c.resets) {
            EXPECT_EQ(recorder.lines.Count("noop"), seen + 1);
            last += kIdle + 1;
            continue;
        }
        EXPECT_EQ(recorder.lines.Count("noop"), seen);
        frames_at(last + kIdle / 2 + kIdle);
        EXPECT_EQ(recorder.lines.Count("noop"), seen);
        frames_at(last + kIdle / 2 + kIdle + 1);
        EXPECT_EQ(recorder.lines.Count("noop"), seen + 1);
        last += kIdle / 2 + kIdle + 1;
    }
}

TEST_F(StreamTest, StreamControlsReachTheMediaLinkAndActOnTheStream)
{
    for (const auto& link : kLinks) {
        SCOPED_TRACE(link.name);
        testsupport::LogCapture log;
        auto device = OpenStreamDevice(link.transport);
        auto& recorder = Recorder();
        auto param = Param(recorder);
        ASSERT_EQ(device->RealPlay(&param), 0);
        ASSERT_TRUE(recorder.WaitVideo(5));
        ASSERT_TRUE(recorder.WaitAudio(5));
        auto request = [&](const char* sub_type) {
            auto e = sim_->WaitEvent("msg", 5s, [&](const auto& l) { return l.Text("sub_type") == sub_type; });
            EXPECT_TRUE(e);
            if (e) {
                EXPECT_EQ(e->Text("link"), link.media_link) << sub_type;
            }
        };
        auto key_frames = [&] {
            size_t n = 0;
            for (const auto& v : recorder.Video()) {
                n += v.idr ? 1 : 0;
            }
            return n;
        };

        // 20002: the next frame is a key frame (the stream has none other after its first).
        EXPECT_EQ(key_frames(), 1u);
        ASSERT_EQ(device->IDR(), 0);
        request("20002");
        // Frames sent before the request was read may still be on their way: wait for the key
        // frame itself, then for a few more, which must not be key frames.
        ASSERT_TRUE(recorder.WaitVideoUntil([](const std::vector<VideoSeen>& seen) {
            return std::count_if(seen.begin(), seen.end(), [](const VideoSeen& v) { return v.idr; }) >= 2;
        }));
        ASSERT_TRUE(recorder.MoreVideo(3));
        EXPECT_EQ(key_frames(), 2u);

        // 20003: audio stops, and comes back.
        ASSERT_EQ(device->Mute(true), 0);
        auto mute = sim_->WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "20003"; });
        ASSERT_TRUE(mute);
        EXPECT_EQ(mute->Text("mute"), "1");
        auto muted = sim_->WaitEvent("muted", 5s);
        ASSERT_TRUE(muted);
        const auto muted_at = static_cast<int64_t>(muted->Number("at_ms"));
        // A video frame stamped after the mute follows every sound frame sent before it.
        ASSERT_TRUE(recorder.WaitVideoUntil([&](const std::vector<VideoSeen>& seen) {
            return std::any_of(seen.begin(), seen.end(), [&](const VideoSeen& v) { return v.ts > muted_at; });
        }));
        const size_t audio = recorder.AudioCount();
        ASSERT_TRUE(recorder.MoreVideo(10));
        EXPECT_EQ(recorder.AudioCount(), audio);
        for (const auto& a : recorder.Audio()) {
            EXPECT_LE(a.ts, muted_at) << "a sound frame sent while muted";
        }
        ASSERT_EQ(device->Mute(false), 0);
        EXPECT_TRUE(recorder.WaitAudio(audio + 3));

        // 20006: a new size, announced by a new stream information.
        const QorSize size{640, 480};
        ASSERT_EQ(device->SwitchVideoSize(&size), 0);
        auto resize = sim_->WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "20006"; });
        ASSERT_TRUE(resize);
        EXPECT_EQ(resize->Text("width"), "640");
        EXPECT_EQ(resize->Text("height"), "480");
        ASSERT_TRUE(recorder.lines.WaitFor("info", 2)) << testing::PrintToString(recorder.lines.All()) << "\n"
                                                       << testing::PrintToString(log.Lines());
        EXPECT_THAT(recorder.lines.All().back(), testing::HasSubstr("size=640x480 original=640x480"));

        // 20001: the bitrate as given.
        ASSERT_EQ(device->SwitchVideoQuality(4321), 0);
        auto quality = sim_->WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "20001"; });
        ASSERT_TRUE(quality);
        EXPECT_EQ(quality->Text("bitrate"), "4321");
        EXPECT_EQ(quality->Text("link"), link.media_link);

        // Stream information that does not parse is logged and never handed out.
        sim_->Command("notify media 20001 ffffffff0f");
        Marker("media");
        EXPECT_EQ(recorder.lines.Count("info"), 2u);
        EXPECT_EQ(log.Matching({"Parse qor_protobuf.StreamInfo error"}).size(), 1u);
        ASSERT_EQ(device->StopRealPlay(false), 0);
        TearDown();
        SetUp();
    }
}

TEST_F(StreamTest, AMultimediaKickOutStopsTheStreamAndKeepsTheBusinessLink)
{
    auto device = OpenStreamDevice();
    auto& recorder = Recorder();
    auto param = Param(recorder);
    ASSERT_EQ(device->RealPlay(&param), 0);
    ASSERT_TRUE(recorder.WaitVideo(3));
    sim_->Command("kickout 1");
    ASSERT_TRUE(calls_.WaitFor("kick 1"));
    recorder.closed = true;
    EXPECT_TRUE(sim_->WaitEvent("msg", 5s, [](const auto& l) {
        return l.Text("sub_type") == "20007" && l.Text("link") == "media";
    }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder.late, 0);
    EXPECT_EQ(device->StopRealPlay(false), 10006);
    Marker();
    // The device carries on: a new real play starts.
    auto& again = Recorder();
    auto next = Param(again);
    ASSERT_EQ(device->RealPlay(&next), 0);
    EXPECT_TRUE(again.WaitVideo(3));
}

// Runs work on a thread of its own; a call that does not return in time is a deadlock, and the
// test process ends at once rather than hanging the suite.
void WithinOrAbort(std::chrono::milliseconds limit, const char* what, std::function<void()> work)
{
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    std::thread([done, work = std::move(work)] {
        work();
        done->set_value();
    }).detach();
    if (future.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: %s did not return\n", what);
        std::abort();
    }
}

struct ReentryCase {
    const char* name;
    bool from_ready;  // else from a video frame, or (no_video) from the 10010 alarm
    bool no_video;
    bool delete_device;
};

// What a host does through the C interface from inside a stream callback: stop real play (not
// waiting) or delete the device. Nothing locks up, and no callback comes once the call returned.
TEST_F(StreamTest, AStreamCallbackMayStopRealPlayOrDeleteTheDevice)
{
    const ReentryCase cases[] = {
        {"stop from a frame", false, false, false},
        {"delete from a frame", false, false, true},
        {"stop from ready", true, false, false},
        {"stop from the no-video alarm", false, true, false},
        {"delete from the no-video alarm", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.no_video) {
            sim_->Command("video-hold on");
        }
        auto device = OpenStreamDevice();
        auto holder = std::make_shared<std::shared_ptr<Device>>(device);
        if (c.delete_device) {
            devices_.clear();
        }
        auto& recorder = Recorder();
        auto done = std::make_shared<std::promise<int32_t>>();
        auto once = std::make_shared<std::atomic<bool>>(false);
        auto act = [&recorder, holder, done, once, c] {
            if (once->exchange(true)) {
                return;
            }
            std::shared_ptr<Device> target = *holder;
            const int32_t stopped = target->StopRealPlay(false);
            if (c.delete_device) {
                target->Close(false);
                holder->reset();
                target.reset();  // the last reference: the device goes here, on the link's thread
            }
            recorder.closed = true;
            done->set_value(stopped);
        };
        if (c.from_ready) {
            recorder.OnReady(act);
        } else if (c.no_video) {
            recorder.OnException([act](uint64_t code) {
                if (code == 10010) {
                    act();
                }
            });
        } else {
            recorder.OnVideo(act);
        }
        auto param = Param(recorder, c.no_video ? 100 : 0, 1);
        ASSERT_EQ(device->RealPlay(&param), 0);
        std::weak_ptr<Device> weak = device;
        device.reset();
        auto result = done->get_future();
        // An upper bound only: the first frame or alarm after a KCP login, on a loaded machine
        // under ThreadSanitizer, may take well over the usual second.
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(result.get(), 0);
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(recorder.late, 0);
        EXPECT_EQ(weak.expired(), c.delete_device);
        if (!c.from_ready && !c.no_video) {
            // From ready or an early alarm the media link may still be logging in (the connect
            // leaves before the login and is answered first), and a disconnect leaves only on a
            // ready link.
            EXPECT_TRUE(sim_->WaitEvent("msg", 5s, [](const auto& l) { return l.Text("sub_type") == "20007"; }));
        }
        TearDown();
        SetUp();
    }
}

// The caller stops real play while a frame callback on the link's thread calls into the device
// (a key-frame request, the stream time-out, a touch, a stop of its own).
TEST_F(StreamTest, StopRealPlayWhileAFrameCallbackCallsIntoTheDeviceDoesNotLockUp)
{
    auto device = OpenStreamDevice();
    std::weak_ptr<Device> weak = device;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto& recorder = Recorder();
        auto inside = std::make_shared<std::promise<void>>();
        auto once = std::make_shared<std::atomic<bool>>(false);
        recorder.OnVideo([weak, inside, once] {
            auto d = weak.lock();
            if (!d) {
                return;
            }
            if (!once->exchange(true)) {
                inside->set_value();
            }
            std::this_thread::sleep_for(30ms);  // the stop comes meanwhile
            d->IDR();
            d->UpdateStreamTimeout(500);
            QorTouchEvent touch{};
            d->SendTouchEvent(&touch);
            d->StopRealPlay(false);
        });
        auto param = Param(recorder, 300, 1000);
        // The frame callback's own stop of the last round may still be finishing.
        int32_t started = 0;
        for (int i = 0; i < 200 && (started = device->RealPlay(&param)) == 10005; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(started, 0);
        ASSERT_EQ(inside->get_future().wait_for(10s), std::future_status::ready);
        WithinOrAbort(5s, "StopRealPlay", [&] { device->StopRealPlay(false); });
        recorder.closed = true;
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(recorder.late, 0);
        EXPECT_EQ(device->StopRealPlay(false), 10006);
    }
}

// An automatic device whose media link cannot log in over KCP switches to WebSocket while the
// first media connect waits for its answer: that answer belongs to the old link and is dropped;
// the new link sends exactly one connect of its own, and the stream comes on WebSocket.
TEST_F(StreamTest, AConnectAnswerHeldAcrossTheSwitchIsIgnoredAndTheNewLinkConnectsOnce)
{
    testsupport::LogCapture log;
    sim_->Command("media-login refuse 4");
    sim_->Command("hold 20004");
    auto device = OpenStreamDevice(kAuto);
    auto& recorder = Recorder();
    auto param = Param(recorder, 5000);
    ASSERT_EQ(device->RealPlay(&param), 0);
    auto first = sim_->WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "20004"; });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Text("link"), "media");
    auto second = sim_->WaitEvent("request", 10s, [](const auto& l) { return l.Text("sub_type") == "20004"; });
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Text("link"), "ws");
    sim_->Command("release 20004");
    ASSERT_TRUE(recorder.lines.WaitFor("ready"));
    ASSERT_TRUE(recorder.WaitVideo(3));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Connects().size(), 0u);
    EXPECT_EQ(recorder.lines.Count("ready"), 1u);
    // The media link failed once before the switch (9001 when it retried), and the stream came
    // back on the new link (9002); nothing of the old answer reached the caller.
    EXPECT_EQ(recorder.Exceptions(), (std::vector<std::string>{"exception 9001 ''", "exception 9002 ''"}));
    EXPECT_EQ(log.Matching({"|dev-7| ", "ignore old transport MediaConnect response"}).size(), 1u);
}

struct StatCase {
    uint64_t at;  // ms after the first sample
    int32_t rtt;
    float loss;
    float peer_loss;
    bool delivered;
};

// The media link's statistics: the first sample opens a 2000 ms quiet window; samples inside it
// are dropped, later ones reach the caller as the link gave them.
TEST_F(StreamTest, StatisticsInsideTheQuietWindowAreDroppedAndLaterOnesPassUnchanged)
{
    TestClock clock;
    auto media = std::make_shared<MediaWire>();
    auto device = Make(kKcp);
    TransportFactory factory = DefaultTransportFactory();
    factory.kcp = [media](bool oversea, const std::string& id, bool is_av) -> std::shared_ptr<PBTransport> {
        if (is_av) {
            return media;
        }
        return std::make_shared<KCPTransport>(oversea, id, false);
    };
    device->SetTransportFactory(factory);
    device->Init();
    ASSERT_TRUE(calls_.WaitFor("ready"));
    auto& recorder = Recorder();
    auto param = Param(recorder);
    ASSERT_EQ(device->RealPlay(&param), 0);
    ASSERT_TRUE(recorder.lines.WaitFor("ready"));

    const StatCase cases[] = {
        {0, 10, 1.0f, 2.0f, false},  {1000, 11, 1.0f, 2.0f, false}, {1999, 12, 1.0f, 2.0f, false},
        {2000, 37, 1.5f, 2.5f, true}, {2500, 40, 0.0f, 0.25f, true}, {90000, -1, 100.0f, 0.0f, true},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        clock.Set(TestClock::kStart + 10 + c.at);
        media->Stat(c.rtt, c.loss, c.peer_loss);
        if (c.delivered) {
            expected.push_back("stat " + std::to_string(c.rtt) + " " + std::to_string(c.loss) + " " +
                               std::to_string(c.peer_loss));
        }
        std::vector<std::string> seen;
        for (auto& line : recorder.lines.All()) {
            if (line.rfind("stat", 0) == 0) {
                seen.push_back(line);
            }
        }
        EXPECT_EQ(seen, expected) << c.at;
    }
    ASSERT_EQ(device->StopRealPlay(false), 0);
    media->Stat(50, 1.0f, 1.0f);
    EXPECT_EQ(recorder.lines.Count("stat"), expected.size());
}

}  // namespace
}  // namespace orrin::core::devtest
