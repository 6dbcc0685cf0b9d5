// Real play and the camera and microphone requests end to end: QorClient over the real
// libvelmo.so against the device simulator (H.264 pattern and Opus tone, camera and record
// requests, the client's 20002/20003 uplink recorded) and the backend simulator (event reports),
// with a private PulseAudio whose null sink plays the tone and whose monitor is the microphone.
#include <unistd.h>

#include <QApplication>
#include <QByteArray>
#include <QImage>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QorCamera.h"
#include "QorClient.h"
#include "QorDataReport.h"
#include "QorDeviceAudioPlayer.h"
#include "QorDeviceRealPlayDelegate.h"
#include "QorDeviceVideoView.h"
#include "QorMediaParamsObc.h"
#include "QorMic.h"
#include "VideoGenerator.h"
#include "e2e_backend.h"
#include "device_recorder.h"
#include "device_sim_process.h"
#include "main_pump.h"
#include "pattern_picture.h"
#include "pulse_server.h"
#include "test_http_server.h"

using namespace devicetest;
using namespace std::chrono_literals;
using platform::MainExecutor;
using nlohmann::json;

namespace {

// CameraStart {info {size {320, 240}, fps 15, codec "avc1"}} (front camera: type 0, left out), and
// RecordStart {info {channels 2, sample_rate 48000, samples 960, bits_per_sample 16}}, written by
// hand from the device's message definitions (sint32 fields are zigzag varints).
constexpr const char* kCameraStartFront = "0a100a0608800510e003181e220461766331";
constexpr const char* kRecordStart = "0a0b08041080ee0518800f2820";
// The simulator's notify command sends these to the client. The start requests carry a payload,
// while the stop requests go alone.
constexpr int kStartCamera = 40002;
constexpr int kStopCamera = 40003;
constexpr int kStartRecord = 4009;
constexpr int kStopRecord = 40010;

// Turns each callback into a line of text, so that a test can count events and compare their
// order. The list has no lock, because the callbacks are expected on the main thread, where the
// tests read it.
class PlayRecorder : public QorDeviceRealPlayDelegate {
public:
    void onRealPlayReady(const std::shared_ptr<QorDevice>&) override { add("ready"); }
    void onRealPlayStreamTimeout(const std::shared_ptr<QorDevice>&) override { add("timeout"); }
    void onRealPlayError(const std::shared_ptr<QorDevice>&, const QorError& e) override
    {
        add("error " + std::to_string(e.code));
    }
    void onRealPlayExceptionStatus(const std::shared_ptr<QorDevice>&, int64_t status,
                                   const std::optional<std::string>& msg) override
    {
        // An absent message is written as <null>, which keeps it apart from an empty one.
        add("status " + std::to_string(status) + " " + msg.value_or("<null>"));
    }
    size_t count(const std::string& line) const
    {
        return static_cast<size_t>(std::count(events.begin(), events.end(), line));
    }
    std::vector<std::string> events;
    std::vector<std::chrono::steady_clock::time_point> times;
    bool all_on_main = true;

private:
    void add(std::string line)
    {
        // Once a callback has come from another thread the flag stays false, so one check at the
        // end of a test covers every event.
        all_on_main = all_on_main && MainExecutor::IsMainThread();
        events.push_back(std::move(line));
        times.push_back(std::chrono::steady_clock::now());
    }
};

// Gives -1 when nothing has been painted yet, so the tests can poll until the number is 0 or more.
int NumberIn(const QImage& shown)
{
    if (shown.isNull()) {
        return -1;
    }
    // The reader takes one brightness byte per pixel. QImage may pad its rows, so the row length
    // is passed along with the width.
    QImage gray = shown.convertToFormat(QImage::Format_Grayscale8);
    return media_gen::VideoGenerator::ReadPatternNumber(gray.constBits(), static_cast<int>(gray.bytesPerLine()),
                                                        gray.width(), gray.height());
}

// The picture numbers of an H.264 Annex-B stream, each picture turned by 180° first when `turned`.
std::vector<int> DecodeNumbers(const std::string& bytes, bool turned)
{
    // The parser cuts the byte stream into pictures, the decoder turns them into frames, and the
    // number is read from the brightness plane of each frame.
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* pic = av_frame_alloc();
    std::vector<uint8_t> data(bytes.begin(), bytes.end());
    // Adds zeroed padding, because the decoder may read past the end of its input. The parser is
    // still given just the real length.
    data.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    std::vector<int> numbers;
    auto drain = [&] {
        // One packet can yield no frame or several, so this reads until the decoder has no more to
        // give.
        while (avcodec_receive_frame(ctx, pic) == 0) {
            std::vector<uint8_t> luma(static_cast<size_t>(pic->width * pic->height));
            for (int r = 0; r < pic->height; ++r) {
                for (int c = 0; c < pic->width; ++c) {
                    const uint8_t px = pic->data[0][r * pic->linesize[0] + c];
                    // Turning by 180° reverses both rows and columns: in a 320×240 picture the
                    // pixel at 0, 0 moves to index 239 × 320 + 319 = 76799, the last one. Either
                    // way the target has no row padding, so its row length equals the width.
                    const size_t at = turned ? static_cast<size_t>((pic->height - 1 - r) * pic->width + (pic->width - 1 - c))
                                             : static_cast<size_t>(r * pic->width + c);
                    luma[at] = px;
                }
            }
            numbers.push_back(media_gen::VideoGenerator::ReadPatternNumber(luma.data(), pic->width, pic->width, pic->height));
        }
    };
    const uint8_t* at = data.data();
    int left = static_cast<int>(bytes.size());
    while (left > 0) {
        // The parser takes what it can and leaves the packet empty until it has a whole picture,
        // so the position moves on even when nothing is decoded.
        const int used = av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, at, left, AV_NOPTS_VALUE,
                                          AV_NOPTS_VALUE, 0);
        at += used;
        left -= used;
        if (pkt->size > 0 && avcodec_send_packet(ctx, pkt) == 0) {
            drain();
        }
    }
    // The parser holds back the last picture until it sees the next one begin; an empty input
    // makes it release that picture.
    av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (pkt->size > 0 && avcodec_send_packet(ctx, pkt) == 0) {
        drain();
    }
    // A null packet tells the decoder that the stream has ended, so it hands out the frames it was
    // still holding.
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&pic);
    av_packet_free(&pkt);
    av_parser_close(parser);
    avcodec_free_context(&ctx);
    return numbers;
}

// The backend lives for the whole suite, while each test gets its own client and devices. A test
// that cleans up the SDK early to read the log must initialize it again, because TearDown cleans
// it up once more.
class RealPlayEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Before anything opens a sound stream: Qt connects to the server once.
        pulse_test::PulseServer::Shared();
        // Replaces the camera before any test opens a device, so the frames sent are numbered
        // pictures that can be recognized at the far end.
        QorDevice::setCameraSourceFactory([] { return std::make_unique<PatternCameraSource>(); });
        env_.Start("qorclient-play", true);
    }
    static void TearDownTestSuite()
    {
        // Reports still queued are sent while the backend is there to take them.
        DataReportFlush();
        env_.Stop();
    }
    void SetUp() override
    {
        QorClient::sdkInit(logs_.string());
        auto options = std::make_shared<QorClientParamsObc>();
        options->appKey = "app-key-1";
        client_ = QorClient::init(options);
    }
    void TearDown() override
    {
        // The devices close first, then the camera finishes its work, and a short pump lets calls
        // already queued for the main thread run. Only then is the SDK taken down beneath them.
        for (auto& d : opened_) {
            d->close();
        }
        opened_.clear();
        QorDevice::camera().waitIdle();
        PumpUntil([] { return false; }, 100ms);
        QorClient::sdkCleanup();
    }

    // A device of `sim`, ready.
    std::shared_ptr<QorDevice> Open(const devsim::DeviceSimProcess& sim, const std::string& id, int64_t transport,
                                    const std::shared_ptr<Recorder>& recorder)
    {
        // Returns null if the device could not be created, which callers must check. A device that
        // never reports ready fails the test but is still returned.
        std::optional<QorError> error;
        auto device = client_->createDevice(e2e::SimParams(sim, id, transport), recorder, &error);
        EXPECT_TRUE(device) << (error ? error->code : 0);
        if (!device) {
            return nullptr;
        }
        opened_.push_back(device);
        recorder->expected_device = device;
        EXPECT_TRUE(PumpUntil([&] { return std::count(recorder->events.begin(), recorder->events.end(), "ready") > 0; },
                              15s));
        return device;
    }
    // The time-out is in seconds. With the default of 0 the player arms no no-video timer.
    static QorMediaParamsObc Params(int32_t stream_timeout_s = 0)
    {
        QorMediaParamsObc params;
        params.videoType = 0;
        params.captureSize = QorSizeObc(320, 240);
        params.clientSize = QorSizeObc(320, 240);
        params.fps = 30;
        params.bitrateKbps = 1000;
        params.noStreamTimeout = stream_timeout_s;
        return params;
    }
    // The media-connect reports that reached the backend so far (velmo's own reports aside).
    static std::vector<json> MediaConnectReports()
    {
        // Pushes out the reports still waiting in the client, so the reading below does not miss
        // one just made.
        DataReportFlush();
        std::vector<json> out;
        // Asking for zero requests with no waiting returns what has already arrived.
        for (const json& r : env_.sim->WaitForRequests(0, 0ms)) {
            // Other requests (velmo's service queries) carry no JSON body.
            const auto envelope = r.find("json");
            if (envelope != r.end() && envelope->is_object() &&
                envelope->value("event", "") == "sdk_report_media_connect_info") {
                // The data field is JSON text inside a JSON envelope, so it needs parsing a second
                // time.
                out.push_back(json::parse(envelope->value("data", "{}")));
            }
        }
        return out;
    }
    static uint64_t Uplink(devsim::DeviceSimProcess& sim, const std::string& kind, const std::string& field = "frames")
    {
        return sim.Command("uplink " + kind).Number(field);
    }
    // Each frame came after its head: from one reading, the heads are the frames, or one more
    // when a head has just arrived without its frame yet.
    static void ExpectAHeadPerFrame(devsim::DeviceSimProcess& sim, const std::string& kind)
    {
        const auto reply = sim.Command("uplink " + kind);
        const uint64_t heads = reply.Number("heads");
        const uint64_t frames = reply.Number("frames");
        EXPECT_TRUE(heads == frames || heads == frames + 1) << kind << ": " << heads << " heads, " << frames << " frames";
    }
    static std::vector<std::string> LogLinesWith(const std::string& part)
    {
        std::vector<std::string> out;
        // Searches every file below the log folder. Recent lines may be missing until sdkCleanup()
        // has flushed the log.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(logs_)) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                if (line.find(part) != std::string::npos) {
                    out.push_back(line);
                }
            }
        }
        return out;
    }

    // The no-video timer as the library's players armed it, in order: its due time and whether an
    // alarm had just been raised. Read after sdkCleanup(), which flushes the log.
    static std::vector<std::pair<int64_t, bool>> ArmedNoVideoMs()
    {
        const std::string marker = "no-video timer due in ";
        std::vector<std::pair<int64_t, bool>> out;
        for (const auto& line : LogLinesWith(marker)) {
            // The number is read from right after the marker up to the first character that is not
            // a digit. A line with "no-video timer due in 1000" and ", after an alarm" gives the
            // pair 1000, true.
            out.emplace_back(std::stoll(line.substr(line.find(marker) + marker.size())),
                             line.find(", after an alarm") != std::string::npos);
        }
        return out;
    }

    // Shared by all tests of the suite, so reports and log lines of earlier tests can still be
    // there. Tests that count them take a mark first.
    static inline e2e::Backend env_;
    static inline const std::filesystem::path& logs_ = env_.logs;
    std::shared_ptr<QorClient> client_;
    // Keeps each device so that TearDown closes it even when a failed assertion leaves the test
    // early.
    std::vector<std::shared_ptr<QorDevice>> opened_;
};

}  // namespace

TEST_F(RealPlayEndToEnd, PaintsThePatternPlaysTheToneAndReportsEachStartOnce)
{
    REQUIRE_PULSE();
    // Marks how many reports earlier tests left, so that only this test's own are judged.
    const size_t reports_before = MediaConnectReports().size();
    devsim::DeviceSimProcess sim;
    auto recorder = std::make_shared<Recorder>();
    auto device = Open(sim, "dev-play", 2, recorder);  // KCP
    ASSERT_TRUE(device);
    QorDeviceVideoView view;
    view.resize(320, 240);
    view.show();
    auto player = QorDeviceAudioPlayer::create();
    auto play = std::make_shared<PlayRecorder>();
    device->setAudioDelegate(player);
    device->setPlayDelegate(play);

    // Recording begins before the play does, so the start of the tone is not missed.
    pulse_test::MonitorRecorder tone("play-tone");
    // startRealPlay returns an error when it refuses, so an empty result means the start was
    // accepted.
    ASSERT_FALSE(device->startRealPlay(Params(), view));
    ASSERT_TRUE(PumpUntil([&] { return NumberIn(view.currentFrame()) >= 0; }, 20s)) << "no pattern painted";
    ASSERT_TRUE(PumpUntil([&] { return play->count("ready") == 1; }, 5s));
    PumpUntil([] { return false; }, 1500ms);
    const std::vector<int16_t> samples = tone.finish();
    size_t loud = 0;  // 10 ms windows with a peak above 2000
    for (size_t i = 0; i + 960 <= samples.size(); i += 960) {
        int peak = 0;
        for (size_t k = i; k < i + 960; ++k) {
            peak = std::max(peak, std::abs(static_cast<int>(samples[k])));
        }
        loud += peak > 2000;
    }
    // Thirty loud windows are 300 ms of tone, well below the 1500 ms pumped above, which leaves
    // room for a slow start.
    EXPECT_GE(loud, 30u) << "the tone did not reach the sink";

    // A second start while playing is refused with velmo's code, and not reported.
    auto refused = device->startRealPlay(Params(), view);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 10005);

    device->stopRealPlay();
    // The stream must be gone as soon as the stop returns, without any pumping.
    EXPECT_EQ(device->currentTransStream(), nullptr);
    ASSERT_FALSE(device->startRealPlay(Params(), view));
    ASSERT_TRUE(PumpUntil([&] { return play->count("ready") == 2; }, 15s));
    device->stopRealPlay();
    // Gives a late or doubled ready time to arrive before the exact count is checked.
    PumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(play->count("ready"), 2u) << "one ready per start";
    EXPECT_TRUE(play->all_on_main);

    const std::vector<json> reports = MediaConnectReports();
    // Three starts were tried and one was refused, so two reports are expected.
    ASSERT_EQ(reports.size() - reports_before, 2u) << "one report per accepted start";
    for (size_t i = reports_before; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i]["error_code"], 0);
        EXPECT_EQ(reports[i]["transport_type"], 2);
        EXPECT_EQ(reports[i]["device_id"], "dev-play");
    }
}

TEST_F(RealPlayEndToEnd, StoppedVideoTimesOutAndAKilledLinkReportsReconnectingThenBack)
{
    devsim::DeviceSimProcess sim;
    auto recorder = std::make_shared<Recorder>();
    auto device = Open(sim, "dev-link", 1, recorder);  // WebSocket
    ASSERT_TRUE(device);
    QorDeviceVideoView view;
    auto play = std::make_shared<PlayRecorder>();
    device->setPlayDelegate(play);
    const size_t armed_before = ArmedNoVideoMs().size();  // earlier tests' players arm no timer, but a repeat does
    ASSERT_FALSE(device->startRealPlay(Params(1), view));
    ASSERT_TRUE(PumpUntil([&] { return play->count("ready") == 1; }, 15s));
    ASSERT_TRUE(PumpUntil([&] { return NumberIn(view.currentFrame()) >= 0; }, 20s));
    const size_t early = play->count("timeout");  // a slow sanitizer start may have raised one

    // Holds back the video while the connection stays up, so that the no-video alarm has to come
    // from the missing frames.
    sim.Command("video-hold on");
    // Ten times the time-out only ends a stream that never times out: how late past 1 s the alarm
    // reaches this thread is the machine's say, and the time-out itself is judged from the timers
    // the player armed, below.
    ASSERT_TRUE(PumpUntil([&] { return play->count("timeout") > early; }, 10s));
    sim.Command("video-hold off");

    // The video flows again by now, so the status events that follow belong to the closed
    // connection.
    sim.Command("ws close 1001");
    ASSERT_TRUE(PumpUntil([&] { return play->count("status 9002 <null>") == 1; }, 20s))
        << ::testing::PrintToString(play->events);
    // Waiting for the return first means that both events are in the list, and comparing their
    // positions then proves the order.
    const auto down = std::find(play->events.begin(), play->events.end(), "status 9001 <null>");
    const auto back = std::find(play->events.begin(), play->events.end(), "status 9002 <null>");
    ASSERT_NE(down, play->events.end());
    EXPECT_LT(down, back);
    EXPECT_TRUE(play->all_on_main);
    device->stopRealPlay();

    // The 1 s the caller gave, as the player armed it: whole at the start and after each alarm,
    // never more while frames flow (the rest of it since the last frame). The alarm above came
    // from one of these timers, so a time-out shorter or longer than asked for fails here, however
    // late a busy machine delivered it.
    device->close();
    // The device is already closed, so it is dropped here to keep TearDown from closing it again.
    opened_.clear();
    QorClient::sdkCleanup();  // flushes the log
    auto armed = ArmedNoVideoMs();
    QorClient::sdkInit(logs_.string());
    ASSERT_GE(armed.size(), armed_before);
    // Cuts off the timers that were in the log before this test, so the first one left is the one
    // armed at this start.
    armed.erase(armed.begin(), armed.begin() + static_cast<std::ptrdiff_t>(armed_before));
    ASSERT_FALSE(armed.empty());
    EXPECT_EQ(armed.front(), std::make_pair(int64_t{1000}, false));
    size_t alarms = 0;
    for (size_t i = 0; i < armed.size(); ++i) {
        // A timer armed while frames flow covers just the rest of the second: 300 ms after the
        // last frame, 700 ms remain. Zero or less would mean that the alarm was already due.
        EXPECT_GT(armed[i].first, 0) << i;
        EXPECT_LE(armed[i].first, 1000) << i;
        if (armed[i].second) {
            EXPECT_EQ(armed[i].first, 1000) << i;
            ++alarms;
        }
    }
    // Each alarm arms a new full timer, so the log must show the alarms from before the hold and
    // at least the one that the hold caused.
    EXPECT_GE(alarms, early + 1) << ::testing::PrintToString(armed);
}

TEST_F(RealPlayEndToEnd, ACameraRequestWaitsForConsentAndTheDeviceReceivesThePattern)
{
    devsim::DeviceSimProcess sim;
    auto recorder = std::make_shared<Recorder>();
    auto device = Open(sim, "dev-cam", 2, recorder);
    ASSERT_TRUE(device);
    // The camera is banned from the start, so a device gets no picture until the user of the
    // library allows it.
    EXPECT_TRUE(device->banCamera());

    sim.Command(std::string("notify bs ") + std::to_string(kStartCamera) + " " + kCameraStartFront);
    ASSERT_TRUE(PumpUntil([&] { return device->cameraState() == QorCaptureState::Requested; }, 5s));
    // Leaves time for a frame to slip out, since an immediate check would pass even if the capture
    // had begun.
    PumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(Uplink(sim, "camera", "heads"), 0u) << "captured without consent";

    device->setBanCamera(false);
    // Lifting the ban acts on the remembered request at once: the state has changed before any
    // event is pumped.
    EXPECT_EQ(device->cameraState(), QorCaptureState::Capturing);
    // The client answers with the format it will send, which must be the size the device asked
    // for.
    auto info = sim.WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "40007"; });
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Text("width"), "320");
    EXPECT_EQ(info->Text("height"), "240");
    ASSERT_TRUE(PumpUntil([&] { return Uplink(sim, "camera") >= 15; }, 15s));
    ExpectAHeadPerFrame(sim, "camera");

    // Banned again: the capture ends, the request stays.
    device->setBanCamera(true);
    // Waits until the camera has finished its current work. The pump after it lets frames already
    // sent reach the simulator, so the count taken next is final.
    QorDevice::camera().waitIdle();
    EXPECT_EQ(device->cameraState(), QorCaptureState::Requested);
    PumpUntil([] { return false; }, 200ms);
    const uint64_t stopped_at = Uplink(sim, "camera");
    // In 400 ms a source still running would make about twelve pictures, so an unchanged count
    // shows that it has stopped.
    PumpUntil([] { return false; }, 400ms);
    EXPECT_EQ(Uplink(sim, "camera"), stopped_at);

    const std::filesystem::path dump = logs_ / "camera.h264";
    // With a path the same command also writes the received video to that file, so what the device
    // got can be decoded.
    sim.Command("uplink camera " + dump.string());
    std::ifstream in(dump, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<int> numbers = DecodeNumbers(bytes, true);  // the front camera's picture is turned
    ASSERT_GE(numbers.size(), 10u);
    // A number of -1 is a picture that could not be read, so every picture received must be
    // intact.
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), -1), 0) << ::testing::PrintToString(numbers);
    // Dropped pictures leave gaps, which are allowed, but the numbers must not go backwards.
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << ::testing::PrintToString(numbers);

    // The device's stop empties the cache: consent later starts nothing.
    sim.Command(std::string("notify bs ") + std::to_string(kStopCamera));
    ASSERT_TRUE(PumpUntil([&] { return device->cameraState() == QorCaptureState::None; }, 5s));
    // Consent alone must not start the camera, because the request it would have answered has been
    // withdrawn.
    device->setBanCamera(false);
    PumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(Uplink(sim, "camera"), stopped_at);

    device->close();
    opened_.clear();
    QorClient::sdkCleanup();  // flushes the log
    // The first search shows that one request was ignored in all, the second that the ban was the
    // reason. The later stop and consent must not have logged another.
    EXPECT_EQ(LogLinesWith("ignore camera start notify").size(), 1u);
    EXPECT_EQ(LogLinesWith("ignore camera start notify, banCamera:1 isStop:0").size(), 1u);
    // Starts the SDK again, so that the cleanup in TearDown has something to end.
    QorClient::sdkInit(logs_.string());
}

TEST_F(RealPlayEndToEnd, AMicrophoneRequestWaitsForConsentAndTheDeviceReceivesPackets)
{
    REQUIRE_PULSE();
    devsim::DeviceSimProcess sim;
    auto recorder = std::make_shared<Recorder>();
    auto device = Open(sim, "dev-mic", 2, recorder);
    ASSERT_TRUE(device);
    // The request arrives while recording is still banned, so it is remembered and no sound may be
    // sent.
    sim.Command(std::string("notify bs ") + std::to_string(kStartRecord) + " " + kRecordStart);
    ASSERT_TRUE(PumpUntil([&] { return device->recordState() == QorCaptureState::Requested; }, 5s));
    PumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(Uplink(sim, "mic", "heads"), 0u);

    device->setBanRecord(false);
    // Lifting the ban makes the client announce its sound format, which must match the request,
    // before the packets are counted.
    auto info = sim.WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "40008"; });
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Text("channels"), "2");
    EXPECT_EQ(info->Text("sample_rate"), "48000");
    ASSERT_TRUE(PumpUntil([&] { return Uplink(sim, "mic") >= 5; }, 15s));
    ExpectAHeadPerFrame(sim, "mic");

    device->setBanRecord(true);
    EXPECT_EQ(device->recordState(), QorCaptureState::Requested);
    // Lets packets already on their way arrive before the count is taken, as the second wait must
    // then add none.
    PumpUntil([] { return false; }, 300ms);
    const uint64_t stopped_at = Uplink(sim, "mic");
    PumpUntil([] { return false; }, 400ms);
    EXPECT_EQ(Uplink(sim, "mic"), stopped_at);

    // The device's own stop clears the request that the ban had left standing.
    sim.Command(std::string("notify bs ") + std::to_string(kStopRecord));
    ASSERT_TRUE(PumpUntil([&] { return device->recordState() == QorCaptureState::None; }, 5s));
}

TEST_F(RealPlayEndToEnd, TheLaterRequesterGetsTheCameraAndTheOthersStopLeavesItRunning)
{
    // Each device has its own simulator, so the frames that reach one can be counted apart from
    // the other's.
    devsim::DeviceSimProcess sim_a;
    devsim::DeviceSimProcess sim_b;
    auto rec_a = std::make_shared<Recorder>();
    auto rec_b = std::make_shared<Recorder>();
    auto a = Open(sim_a, "dev-a", 2, rec_a);
    auto b = Open(sim_b, "dev-b", 2, rec_b);
    ASSERT_TRUE(a && b);
    // Consent is given before any request here, so each request may start the camera without
    // waiting.
    a->setBanCamera(false);
    b->setBanCamera(false);
    sim_a.Command(std::string("notify bs ") + std::to_string(kStartCamera) + " " + kCameraStartFront);
    ASSERT_TRUE(PumpUntil([&] { return Uplink(sim_a, "camera") >= 5; }, 15s));
    sim_b.Command(std::string("notify bs ") + std::to_string(kStartCamera) + " " + kCameraStartFront);
    ASSERT_TRUE(PumpUntil([&] { return Uplink(sim_b, "camera") >= 5; }, 15s));
    // The first device loses the camera but keeps its request, so it goes back to Requested and
    // not to None.
    EXPECT_EQ(a->cameraState(), QorCaptureState::Requested);
    EXPECT_EQ(b->cameraState(), QorCaptureState::Capturing);
    const uint64_t a_frames = Uplink(sim_a, "camera");
    PumpUntil([] { return false; }, 300ms);
    // Frames for the second device must not reach the first one too, so its count stays still
    // while the camera runs.
    EXPECT_EQ(Uplink(sim_a, "camera"), a_frames) << "the earlier requester still receives";

    // The first device's stop clears only its own request.
    sim_a.Command(std::string("notify bs ") + std::to_string(kStopCamera));
    ASSERT_TRUE(PumpUntil([&] { return a->cameraState() == QorCaptureState::None; }, 5s));
    const uint64_t b_frames = Uplink(sim_b, "camera");
    // Counts on from a fresh mark: five more frames after the other device's stop can only come
    // from a camera that is still running.
    ASSERT_TRUE(PumpUntil([&] { return Uplink(sim_b, "camera") >= b_frames + 5; }, 10s)) << "stopped by the other";
    EXPECT_EQ(b->cameraState(), QorCaptureState::Capturing);
}
