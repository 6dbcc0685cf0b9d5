// The real-play bridge and the camera and microphone requests of QorDevice over the recording
// double of velmo's C interface. Stream and notification callbacks are fired from threads of their
// own, as velmo's loops do; the camera takes generated pictures.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "QorCamera.h"
#include "QorDeviceRealPlayDelegate.h"
#include "QorDeviceVideoView.h"
#include "QorMediaParamsObc.h"
#include "QorMic.h"
#include "OpusGenerator.h"
#include "demux_support.h"
#include "device_fixture.h"
#include "pattern_picture.h"

using namespace devicetest;
using namespace std::chrono_literals;
using platform::MainExecutor;

namespace {

// Turns each play message into one text line, so a test can compare content and order with a plain
// list of strings. The list has no lock: it relies on messages arriving while the test thread
// pumps the main queue, and all_on_main records whether that held.
class PlayRecorder : public QorDeviceRealPlayDelegate {
public:
    using M = QorDeviceRealPlayDelegate::Method;
    // With an empty skipped set the recorder claims to take each message. A test adds an entry to
    // act as a delegate that lacks that method.
    bool implements(M m) const override { return !skipped.count(m); }
    void onRealPlayReady(const std::shared_ptr<QorDevice>&) override { add("ready"); }
    void onRealPlayStreamTimeout(const std::shared_ptr<QorDevice>&) override { add("timeout"); }
    void onRealPlayNoOpTimeout(const std::shared_ptr<QorDevice>&) override { add("noop"); }
    void onRealPlayNetStat(const std::shared_ptr<QorDevice>&, const nlohmann::json& stat) override
    {
        add("netstat " + stat.dump());
    }
    void onRealPlayError(const std::shared_ptr<QorDevice>&, const QorError& e) override
    {
        // A missing message prints as <null>, while an empty one prints as nothing after the
        // space. That keeps the two cases apart: "error 3 <null>" has no text, "error 3 " has an
        // empty text.
        add("error " + std::to_string(e.code) + " " + e.msg.value_or("<null>"));
    }
    void onRealPlayExceptionStatus(const std::shared_ptr<QorDevice>&, int64_t status,
                                   const std::optional<std::string>& msg) override
    {
        add("status " + std::to_string(status) + " " + msg.value_or("<null>"));
    }
    void onRealPlayNetworkStuck(const std::shared_ptr<QorDevice>&) override { add("stuck"); }

    std::vector<std::string> events;
    // Sticky: one message off the main thread turns it false for the rest of the test. It is also
    // true when nothing arrived, so it proves something only beside a check on events.
    bool all_on_main = true;
    std::set<M> skipped;

private:
    void add(std::string line)
    {
        all_on_main = all_on_main && MainExecutor::IsMainThread();
        events.push_back(std::move(line));
    }
};

// Parameters a start accepts. Both sizes are set because a start without clientSize is refused
// before velmo is called; tests copy this and change one field.
QorMediaParamsObc Sized()
{
    QorMediaParamsObc params;
    params.videoType = 0;
    params.captureSize = QorSizeObc(320, 240);
    params.clientSize = QorSizeObc(320, 240);
    params.fps = 30;
    return params;
}

// Allocated once and never deleted, so the pointer handed to the picture sources stays valid even
// for one that outlives its test. The counts run on across tests of this process, so a test must
// compare with a value read at its own start, not with zero.
PatternCameraSource::Counters& CameraCounters()
{
    static auto* counters = new PatternCameraSource::Counters;
    return *counters;
}

class RealPlayTest : public DeviceTest {
protected:
    static void SetUpTestSuite()
    {
        // The factory is set on the class, not on a device, so one call before the first test
        // covers devices opened later, including the second one in the takeover test. Each source
        // it makes reports into the same counters.
        QorDevice::setCameraSourceFactory([] { return std::make_unique<PatternCameraSource>(&CameraCounters(), 20ms); });
    }
    void SetUp() override
    {
        DeviceTest::SetUp();
        device = Open();
        device->setPlayDelegate(play);
    }
    void TearDown() override
    {
        DeviceTest::TearDown();
        // The camera is shared by all devices through a static accessor and works asynchronously.
        // Without this wait, work left by one test could still change the shared counters while
        // the next test reads its starting values.
        QorDevice::camera().waitIdle();
    }
    // Reads the table from the last recorded start, so it needs a successful Start() before it and
    // no Reset() of the double in between. Tests keep a copy, which goes on working after the
    // recorded call is gone.
    QorStreamNotifies Stream() { return LastCall("Device_StartRealPlay").stream; }
    void* StreamUser() { return LastCall("Device_StartRealPlay").user; }
    // Starts play into a recording sink.
    void Start(QorMediaParamsObc params = Sized())
    {
        // An empty result means success. A failed ASSERT leaves just this helper, not the calling
        // test, so the test body carries on after a refused start.
        ASSERT_FALSE(device->startRealPlay(params, video));
    }
    // Matches whole lines, not parts: "status 9003 " with its trailing space does not count
    // "status 9003 <null>".
    size_t Count(const std::string& line) const
    {
        return static_cast<size_t>(std::count(play->events.begin(), play->events.end(), line));
    }
    static std::vector<std::string> LinesWith(const std::string& part)
    {
        std::vector<std::string> out;
        for (const std::string& l : qor_double::LogLines()) {
            if (l.find(part) != std::string::npos) {
                out.push_back(l);
            }
        }
        return out;
    }

    // The fixture keeps its own references to the delegates, so they live until the test ends
    // whatever the device does with its own.
    std::shared_ptr<QorDevice> device;
    std::shared_ptr<PlayRecorder> play = std::make_shared<PlayRecorder>();
    std::shared_ptr<demux_test::RecordingVideo> video = std::make_shared<demux_test::RecordingVideo>();
};

}  // namespace

TEST_F(RealPlayTest, StartHandsTheParametersAndTheStreamTableToVelmo)
{
    Start();
    auto call = LastCall("Device_StartRealPlay");
    EXPECT_EQ(call.handle, device->deviceHandle());
    EXPECT_EQ(call.user, User()) << "the stream callbacks carry the device's key";
    const QorStreamNotifies s = call.stream;
    // The slots have different function types; casting them to one pointer type lets a single loop
    // check that none was left null.
    for (const void* slot : {(const void*)s.ready, (const void*)s.stream_info_callback, (const void*)s.video_callback,
                             (const void*)s.audio_callback, (const void*)s.exception_callback,
                             (const void*)s.network_stuck_notify, (const void*)s.net_statistic_notify,
                             (const void*)s.no_operation_notify}) {
        EXPECT_NE(slot, nullptr);
    }
    EXPECT_EQ(device->transStream()->videoDelegate(), video);
}

TEST_F(RealPlayTest, ARefusedStartReturnsVelmosCodeAndAMissingSizeTheParameterError)
{
    // The four refusals run on the same device, which also shows that a refused start does not
    // block the next attempt from reaching velmo.
    for (int code : {10005, 10009, 10002, 2}) {
        SCOPED_TRACE(code);
        qor_double::Script("Device_StartRealPlay", code);
        auto error = device->startRealPlay(Sized(), video);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, code);
        EXPECT_EQ(error->domain, "QorSDKDomain");
    }
    // Clears the calls recorded by the loop, which the empty-list check below depends on. That
    // check matters because the last scripted code, 2, equals the parameter error's code: the
    // number alone would not tell whether velmo or the device refused.
    qor_double::Reset();
    QorMediaParamsObc no_client = Sized();
    no_client.clientSize.reset();
    QorDeviceVideoView view;
    auto error = device->startRealPlay(no_client, view);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 2);
    EXPECT_TRUE(qor_double::Calls("Device_StartRealPlay").empty());
    // The render target keeps its duty.
    EXPECT_EQ(view.device(), device);
    EXPECT_EQ(device->transStream()->videoDelegate(), view.videoDelegate());
}

TEST_F(RealPlayTest, ExceptionCodesMapToTimeoutStatusOrError)
{
    Start();
    const QorStreamNotifies s = Stream();
    void* user = StreamUser();
    // The ends of both ranges are errors and what lies between is a status: 9000 and 9999 give an
    // error, 9001 and 9998 a status, and likewise for 20000 to 29999. A status drops the text, so
    // "m" goes in and <null> comes out. 10010 becomes the timeout message, and 3, outside the
    // ranges, is a plain error.
    const std::pair<uint64_t, std::string> cases[] = {
        {9000, "error 9000 m"},      {9999, "error 9999 m"},     {20000, "error 20000 m"},  {29999, "error 29999 m"},
        {9001, "status 9001 <null>"}, {9998, "status 9998 <null>"}, {20001, "status 20001 <null>"},
        {29998, "status 29998 <null>"}, {10010, "timeout"},      {3, "error 3 m"}};
    for (const auto& [code, line] : cases) {
        // A structured binding cannot be captured by name in C++17, so the code is copied into the
        // lambda through an initialiser.
        OnVelmoThread([&, code = code] { s.exception_callback(nullptr, code, "m", user); });
        PumpMainQueue();
        ASSERT_FALSE(play->events.empty()) << code;
        EXPECT_EQ(play->events.back(), line) << code;
    }
    // Looking at the last line alone would miss an extra message sent before it; the total of ten
    // lines for ten codes rules that out.
    EXPECT_EQ(play->events.size(), std::size(cases)) << "one message per exception";
    EXPECT_TRUE(play->all_on_main);
}

TEST_F(RealPlayTest, ReadyStuckNoOpAndNetStatReachThePlayDelegateOnTheMainQueue)
{
    Start();
    const QorStreamNotifies s = Stream();
    void* user = StreamUser();
    OnVelmoThread([&] {
        s.ready(nullptr, user);
        // Fired twice on purpose: the expected list holds "ready" two times, so repeated
        // notifications are passed on and not merged.
        s.ready(nullptr, user);
        s.network_stuck_notify(nullptr, user);
        s.no_operation_notify(nullptr, user);
        // The struct is gone when this lambda returns, before the main queue runs, so its values
        // must be taken during the callback. The middle value, 1.5, does not appear in the JSON,
        // and nlohmann::json sorts keys, which puts loss before rtt.
        QorNetworkStat stat{42, 1.5f, 2.5f};
        s.net_statistic_notify(nullptr, &stat, user);
    });
    EXPECT_TRUE(play->events.empty()) << "nothing on velmo's thread";
    PumpMainQueue();
    EXPECT_EQ(play->events, (std::vector<std::string>{"ready", "ready", "stuck", "noop",
                                                      R"(netstat {"loss":2.5,"rtt":42})"}));
    EXPECT_TRUE(play->all_on_main);

    // A delegate that leaves a message out is skipped; the others still arrive.
    play->skipped = {PlayRecorder::M::OnRealPlayReady};
    OnVelmoThread([&] {
        s.ready(nullptr, user);
        s.no_operation_notify(nullptr, user);
    });
    PumpMainQueue();
    EXPECT_EQ(play->events.back(), "noop");
    EXPECT_EQ(Count("ready"), 2u);
}

TEST_F(RealPlayTest, TheBadNetworkLineIsWrittenAboveFiveHundredMillisecondsOrTenPercent)
{
    Start();
    const QorStreamNotifies s = Stream();
    void* user = StreamUser();
    struct Case {
        int32_t rtt;
        float loss;
        // Both limits are exclusive: 500 with 10.0 writes nothing, while 501 alone or 10.01 alone
        // is enough. A round trip of -1 also writes a line although it is below the limit, but 0
        // does not. The loss is printed with two decimals.
        const char* line;  // null: no line
    } cases[] = {{500, 10.0f, nullptr},
                 {501, 0.0f, "[bad network]501, 0.00"},
                 {20, 10.01f, "[bad network]20, 10.01"},
                 {-1, 0.0f, "[bad network]-1, 0.00"},
                 {0, 0.0f, nullptr}};
    play->skipped = {PlayRecorder::M::OnRealPlayNetStat};  // written whether the delegate takes it or not
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rtt);
        // Empties the log so that each case sees just its own line. The table and user key were
        // copied before the loop, because the recorded start they come from is dropped here too.
        qor_double::Reset();
        OnVelmoThread([&] {
            // The middle value is 99 in each case, yet the first and last cases expect no line, so
            // it plays no part in the decision.
            QorNetworkStat stat{c.rtt, 99.0f, c.loss};
            s.net_statistic_notify(nullptr, &stat, user);
        });
        PumpMainQueue();
        auto lines = LinesWith("[bad network]");
        if (c.line == nullptr) {
            // The streamed text is evaluated only when the check fails, so front() is not called
            // on an empty vector.
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            EXPECT_EQ(lines, (std::vector<std::string>{c.line}));
        }
    }
}

TEST_F(RealPlayTest, MuteDropsAudioOnlyAndFramesAfterStopMakeNoDemultiplexer)
{
    auto audio = std::make_shared<demux_test::RecordingAudio>();
    device->setAudioDelegate(audio);
    QorMediaParamsObc params = Sized();
    // Muting travels with the start parameters here; later mute(false) changes the running stream
    // without a new start.
    params.mute = true;
    Start(params);
    const QorStreamNotifies s = Stream();
    void* user = StreamUser();
    const QorStreamInfo info = demux_test::Info(0);
    media_gen::VideoGenerator video_gen({});
    media_gen::OpusGenerator audio_gen({});
    // Sends n pictures and n audio packets in turn, so the expected counts equal n. The generators
    // live outside the lambda, so a second call continues the same stream instead of beginning
    // again; the stream info is repeated at the head of each batch.
    auto feed = [&](int n) {
        OnVelmoThread([&] {
            s.stream_info_callback(&info, nullptr, user);
            for (int i = 0; i < n; ++i) {
                const media_gen::VideoFrame v = video_gen.Next();
                QorVideoParam vp{};
                vp.idr = v.key;
                vp.len = static_cast<int64_t>(v.annexb.size());
                s.video_callback(&vp, nullptr, v.annexb.data(), static_cast<int32_t>(v.annexb.size()), user);
                const media_gen::AudioPacket a = audio_gen.Next();
                QorAudioParam ap{};
                ap.len = static_cast<int64_t>(a.data.size());
                s.audio_callback(&ap, nullptr, a.data.data(), static_cast<int32_t>(a.data.size()), user);
            }
        });
    };
    feed(5);
    // The callbacks return before the demultiplexer has finished, so the sinks may be counted only
    // after this wait.
    device->transStream()->waitIdle();
    EXPECT_EQ(video->takeSamples().size(), 5u);
    {
        // The recorder's buffers are filled from another thread, so they are read under its own
        // mutex.
        std::lock_guard lock(audio->mutex_);
        EXPECT_TRUE(audio->buffers.empty()) << "muted";
    }

    // Unmuted, the same stream's audio arrives.
    device->mute(false);
    feed(3);
    device->transStream()->waitIdle();
    // takeSamples() removes what it returns, hence 3 and not 8. The audio list is never emptied,
    // so its count of 3 below also shows that the five muted packets were not held back and
    // delivered late.
    EXPECT_EQ(video->takeSamples().size(), 3u);
    {
        std::lock_guard lock(audio->mutex_);
        EXPECT_EQ(audio->buffers.size(), 3u);
    }

    device->stopRealPlay();
    EXPECT_EQ(qor_double::Calls("Device_StopRealPlay").size(), 1u);
    EXPECT_EQ(device->currentTransStream(), nullptr);
    // Uses the table and user key copied before the stop, as a callback already on its way would.
    // The stream must still be null afterwards and the sink must have received nothing.
    feed(3);
    EXPECT_EQ(device->currentTransStream(), nullptr) << "a late frame made a demultiplexer";
    EXPECT_TRUE(video->take().empty());
}

TEST_F(RealPlayTest, KeyFrameRequestsReachVelmoAndDecoderTroubleBecomesStatus9003)
{
    Start();
    // The sink reports an earlier picture failed: the demultiplexer reports it, waits for a key
    // frame and asks the device for one.
    video->answer({QorDeviceVideoDelegate::kEarlierFailed});
    const QorStreamNotifies s = Stream();
    void* user = StreamUser();
    const QorStreamInfo info = demux_test::Info(0);
    media_gen::VideoGenerator gen({});
    OnVelmoThread([&] {
        s.stream_info_callback(&info, nullptr, user);
        for (int i = 0; i < 3; ++i) {
            const media_gen::VideoFrame v = gen.Next();
            QorVideoParam vp{};
            vp.idr = v.key;
            s.video_callback(&vp, nullptr, v.annexb.data(), static_cast<int32_t>(v.annexb.size()), user);
        }
    });
    device->transStream()->waitIdle();
    // Read before the main queue is pumped: the key frame request goes to velmo without it,
    // whereas the status message for the play delegate needs the pump below.
    auto idr = qor_double::Calls("Device_IDR");
    ASSERT_FALSE(idr.empty());
    EXPECT_EQ(idr.front().handle, device->deviceHandle());
    PumpMainQueue();
    // The trailing space stands for a message that is present but empty. Three frames were fed,
    // yet the trouble is reported once.
    EXPECT_EQ(Count("status 9003 "), 1u) << ::testing::PrintToString(play->events);
    EXPECT_TRUE(play->all_on_main);
}

TEST_F(RealPlayTest, StreamCallbacksOfAClosedDeviceAreDropped)
{
    Start();
    const QorStreamNotifies s = Stream();
    void* user = StreamUser();
    device->close();
    // The old user key is still passed after the close, as a late callback would do. Pumping
    // afterwards matters: a message wrongly queued for the main thread would show up only then.
    OnVelmoThread([&] {
        s.ready(nullptr, user);
        s.exception_callback(nullptr, 3, "x", user);
        const QorStreamInfo info = demux_test::Info(0);
        s.stream_info_callback(&info, nullptr, user);
    });
    PumpMainQueue();
    EXPECT_TRUE(play->events.empty());
}

// ---------------------------------------------------------------- camera and microphone

namespace {

// CameraStart {info {320x240, 15 fps, "avc1"}, type}, the codec text in a buffer freed after the call.
void FireCameraStart(const QorDeviceNotifies& n, void* handle, void* user, int32_t type)
{
    char* codec = static_cast<char*>(std::malloc(8));
    std::strcpy(codec, "avc1");
    QorCameraStart start{};
    start.info.fps = 15;
    start.info.video_size = {320, 240};
    start.info.original_size = {320, 240};
    start.info.codec = codec;
    start.type = type;
    OnVelmoThread([&] { n.camera_start_notify(handle, &start, user); });
    // Overwrites the text before freeing it, so code that kept the pointer instead of copying the
    // codec during the callback would read "xxxx" rather than by luck still find "avc1".
    std::memset(codec, 'x', 4);
    std::free(codec);
}

// Records capture states as text such as "mic requested". It is set as the device's general
// delegate, not as its play delegate, and like the play recorder has no lock, so on_main tells
// whether the states came on the main thread.
class CaptureRecorder : public Recorder {
public:
    void onCaptureState(const std::shared_ptr<QorDevice>&, QorCaptureKind kind, QorCaptureState state) override
    {
        states.push_back(std::string(kind == QorCaptureKind::Camera ? "camera " : "mic ") +
                         (state == QorCaptureState::None        ? "none"
                          : state == QorCaptureState::Requested ? "requested"
                                                                : "capturing"));
        on_main = on_main && MainExecutor::IsMainThread();
    }
    std::vector<std::string> states;
    bool on_main = true;
};

}  // namespace

TEST_F(RealPlayTest, ACameraRequestWaitsForConsentAndBanningAgainStopsTheCaptureButKeepsIt)
{
    auto events = std::make_shared<CaptureRecorder>();
    device->setDelegate(events);
    auto& cam = CameraCounters();
    // Starting value for the shared counter; the checks below are written as starts plus the
    // captures this test has caused so far.
    const int starts = cam.starts.load();
    EXPECT_TRUE(device->banCamera());
    EXPECT_TRUE(device->banRecord());

    void* handle = device->deviceHandle();
    FireCameraStart(Notifies(), handle, User(), 0);
    // The request is logged as ignored but still remembered: the state is Requested, not None, and
    // that is what lets consent alone start the capture later.
    EXPECT_EQ(device->cameraState(), QorCaptureState::Requested);
    EXPECT_EQ(LinesWith("ignore camera start notify"),
              (std::vector<std::string>{"ignore camera start notify, banCamera:1 isStop:0"}));
    QorDevice::camera().waitIdle();
    EXPECT_EQ(cam.starts.load(), starts) << "captured without consent";
    EXPECT_TRUE(qor_double::Calls("Device_SendCameraStreamInfo").empty());

    // Consent: the cached request starts the front camera for this device's handle.
    device->setBanCamera(false);
    // The state changes before setBanCamera() returns, while the capture itself starts on the
    // camera's own time. That is why the state is checked at once and the start count after
    // waitIdle().
    EXPECT_EQ(device->cameraState(), QorCaptureState::Capturing);
    QorDevice::camera().waitIdle();
    EXPECT_EQ(cam.starts.load(), starts + 1);
    EXPECT_TRUE(cam.last_front.load());
    ASSERT_EQ(qor_double::Calls("Device_SendCameraStreamInfo").size(), 1u);
    EXPECT_EQ(qor_double::Calls("Device_SendCameraStreamInfo")[0].handle, handle);
    ASSERT_TRUE(PumpUntil([] { return !qor_double::Calls("Device_SendCameraData").empty(); }, 10s));

    // Banned again: the capture stops, the request stays.
    device->setBanCamera(true);
    QorDevice::camera().waitIdle();
    EXPECT_EQ(cam.running.load(), 0);
    EXPECT_EQ(device->cameraState(), QorCaptureState::Requested);
    // No new request is fired here; the remembered one starts the camera a second time, giving
    // starts + 2.
    device->setBanCamera(false);
    QorDevice::camera().waitIdle();
    EXPECT_EQ(cam.starts.load(), starts + 2);

    // The device's stop empties the cache: lifting a ban later starts nothing.
    OnVelmoThread([&] { Notifies().camera_stop_notify(handle, nullptr, User()); });
    QorDevice::camera().waitIdle();
    EXPECT_EQ(cam.running.load(), 0);
    EXPECT_EQ(device->cameraState(), QorCaptureState::None);
    device->setBanCamera(true);
    device->setBanCamera(false);
    QorDevice::camera().waitIdle();
    EXPECT_EQ(cam.starts.load(), starts + 2);

    // A back-camera request with consent given starts at once, facing false.
    FireCameraStart(Notifies(), handle, User(), 1);
    QorDevice::camera().waitIdle();
    EXPECT_EQ(cam.starts.load(), starts + 3);
    EXPECT_FALSE(cam.last_front.load());

    PumpMainQueue();
    // One entry per change: request, consent, ban, consent, stop, and the back-camera request,
    // which goes straight to capturing because no ban is in force. Toggling the ban after the stop
    // adds no entry, as there is no request left to act on.
    EXPECT_EQ(events->states,
              (std::vector<std::string>{"camera requested", "camera capturing", "camera requested", "camera capturing",
                                        "camera none", "camera capturing"}));
    EXPECT_TRUE(events->on_main);
    // Play was never started in this test, so the capture ends here without depending on a running
    // stream.
    device->stopRealPlay();
    QorDevice::camera().waitIdle();
    EXPECT_EQ(cam.running.load(), 0) << "stopRealPlay ends the owner's capture";
    EXPECT_EQ(device->cameraState(), QorCaptureState::None);
}

TEST_F(RealPlayTest, TheLaterRequesterGetsTheCameraAndAnotherDevicesStopLeavesItRunning)
{
    auto& cam = CameraCounters();
    auto first = device;
    // Table and user key are taken before the second Open(), because the same helpers are asked
    // again afterwards for the second device's values.
    const QorDeviceNotifies first_notifies = Notifies();
    void* first_user = User();
    QorDeviceParamsObc params = Params();
    params.deviceID = "dev-2";
    auto second = Open(params);
    const QorDeviceNotifies second_notifies = Notifies();
    void* second_user = User();
    first->setBanCamera(false);
    second->setBanCamera(false);

    FireCameraStart(first_notifies, first->deviceHandle(), first_user, 0);
    QorDevice::camera().waitIdle();
    EXPECT_EQ(first->cameraState(), QorCaptureState::Capturing);
    FireCameraStart(second_notifies, second->deviceHandle(), second_user, 0);
    QorDevice::camera().waitIdle();
    EXPECT_EQ(second->cameraState(), QorCaptureState::Capturing);
    // The loser falls back to Requested rather than None: its request is still remembered although
    // the other device holds the camera.
    EXPECT_EQ(first->cameraState(), QorCaptureState::Requested) << "taken over";

    // The first device's stop and ban clear only its own request.
    OnVelmoThread([&] { first_notifies.camera_stop_notify(first->deviceHandle(), nullptr, first_user); });
    first->setBanCamera(true);
    first->stopRealPlay();
    QorDevice::camera().waitIdle();
    EXPECT_EQ(cam.running.load(), 1);
    EXPECT_EQ(first->cameraState(), QorCaptureState::None);
    EXPECT_EQ(second->cameraState(), QorCaptureState::Capturing);

    // Frames go to the second device only.
    qor_double::Reset();
    ASSERT_TRUE(PumpUntil([] { return qor_double::Calls("Device_SendCameraData").size() >= 3; }, 10s));
    for (const auto& c : qor_double::Calls("Device_SendCameraData")) {
        EXPECT_EQ(c.handle, second->deviceHandle());
    }

    // Closing the owner while frames flow: its blocks read isStop as the close writes it.
    second->close();
    QorDevice::camera().waitIdle();
    EXPECT_EQ(cam.running.load(), 0);
}

TEST_F(RealPlayTest, AMicrophoneRequestWaitsForConsentLikeTheCamera)
{
    auto events = std::make_shared<CaptureRecorder>();
    device->setDelegate(events);
    void* handle = device->deviceHandle();
    // Like the codec text of the camera request, the layout lives just as long as the callback and
    // is freed straight after it, so it must be copied if it is needed at consent.
    char* layout = static_cast<char*>(std::malloc(8));
    std::strcpy(layout, "stereo");
    QorRecordStart start{};
    start.info = {2, 48000, 960, 16, 1, "pcm", layout};
    OnVelmoThread([&] { Notifies().record_start_notify(handle, &start, User()); });
    std::free(layout);
    EXPECT_EQ(device->recordState(), QorCaptureState::Requested);
    EXPECT_EQ(LinesWith("ignore record start notify"),
              (std::vector<std::string>{"ignore record start notify, banRecord:1 isStop:0"}));
    EXPECT_TRUE(qor_double::Calls("Device_SendMicrophoneStreamInfo").empty());

    device->setBanRecord(false);
    EXPECT_EQ(device->recordState(), QorCaptureState::Capturing);
    // Read without a wait, unlike the camera checks: the microphone has started by the time
    // setBanRecord() returns, and the ban below has stopped it in the same way.
    EXPECT_FALSE(QorDevice::mic().isStop());
    auto infos = qor_double::Calls("Device_SendMicrophoneStreamInfo");
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos.front().handle, handle);

    device->setBanRecord(true);
    EXPECT_TRUE(QorDevice::mic().isStop());
    EXPECT_EQ(device->recordState(), QorCaptureState::Requested);

    OnVelmoThread([&] { Notifies().record_stop_notify(handle, nullptr, User()); });
    EXPECT_EQ(device->recordState(), QorCaptureState::None);
    device->setBanRecord(false);
    EXPECT_TRUE(QorDevice::mic().isStop()) << "a stopped request started again";
    PumpMainQueue();
    // Four entries for request, consent, ban and stop. The last lifting of the ban adds none,
    // which matches the microphone staying stopped.
    EXPECT_EQ(events->states,
              (std::vector<std::string>{"mic requested", "mic capturing", "mic requested", "mic none"}));
}
