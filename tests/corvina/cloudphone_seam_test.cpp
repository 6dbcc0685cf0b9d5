// The seam into the device library: the recording fake's delivery rules, and the QorClient
// implementation's answers.
#include <thread>

#include <gtest/gtest.h>

#include "MainExecutor.h"
#include "QorCloudPhoneDeviceHandle.h"
#include "QorCloudPhoneLibrary.h"
#include "QorCloudPhoneVideoView.h"
#include "QorDevice.h"
#include "QorDeviceVideoView.h"
#include "main_pump.h"
#include "qor_sdk_double.h"
#include "recording_cloud_phone_library.h"

using testsupport::RecordingCloudPhoneLibrary;

namespace {

// Fills the four texts createDevice insists on with non-empty values, so a test can blank or drop
// one and know the refusal comes from that one. The id is left to the caller because the fake's
// device and emitEvent look a device up by it.
QorDeviceParamsObc Params(const std::string& id)
{
    QorDeviceParamsObc params;
    params.deviceID = id;
    params.ipAddress = "127.0.0.1";
    params.port = 9000;
    params.uid = "u";
    params.token = "t";
    return params;
}

// Keeps one text per event in order of arrival, so a single vector comparison checks both the
// content and the order. There is no lock around the members, so events must not arrive on several
// threads at once.
class EventRecorder : public QorDeviceDelegate {
public:
    void onKickout(const std::shared_ptr<QorDevice>& device, int64_t reason) override
    {
        // deviceID is an optional and is dereferenced unchecked, so the device must have been
        // created with an id, as Params does.
        lines.push_back("kickout " + *device->config().deviceID + " " + std::to_string(reason));
        // The flag is and-ed with its old value, so one kickout off the main thread keeps it false
        // through later ones. Only kickouts are checked; onReady leaves the flag alone.
        onMain = onMain && platform::MainExecutor::IsMainThread();
    }
    void onReady(const std::shared_ptr<QorDevice>& device) override
    {
        lines.push_back("ready " + *device->config().deviceID);
    }
    std::vector<std::string> lines;
    // Starts out true, so it says something only once lines shows that a kickout arrived.
    bool onMain = true;
};

}  // namespace

// Goes through refusal, delivery and closing in turn. Events are queued by the emit calls and run
// by PumpMainQueue, so each check before a pump shows that nothing ran early and each check after
// it shows what was delivered.
TEST(CloudPhoneSeam, FakeDeliversEventsOnTheMainQueueAndNothingAfterClose)
{
    RecordingCloudPhoneLibrary library;
    auto events = std::make_shared<EventRecorder>();
    QorError error;
    // Each turn starts from fresh, complete parameters and blanks one field. For "uid" the first
    // two comparisons below fail and the third picks params.uid; "token" is what remains when none
    // match.
    for (const char* field : {"deviceID", "ipAddress", "uid", "token"}) {
        auto params = Params("1");
        const std::string name = field;
        (name == "deviceID" ? params.deviceID : name == "ipAddress" ? params.ipAddress : name == "uid" ? params.uid : params.token) = "";
        EXPECT_FALSE(library.createDevice(params, events, &error)) << field;
        EXPECT_EQ(error.code, 2);
    }
    auto handle = library.createDevice(Params("1"), events, &error);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->device()->config().deviceID, "1");

    library.emitEvent("1", [](QorDeviceDelegate& d, const std::shared_ptr<QorDevice>& device) { d.onReady(device); });
    library.emitEvent("1", [](QorDeviceDelegate& d, const std::shared_ptr<QorDevice>& device) { d.onKickout(device, 3); });
    EXPECT_TRUE(events->lines.empty());  // never inside the call
    PumpMainQueue();
    EXPECT_EQ(events->lines, (std::vector<std::string>{"ready 1", "kickout 1 3"}));
    EXPECT_TRUE(events->onMain);

    struct PlayRecorder : QorDeviceRealPlayDelegate {
        void onRealPlayReady(const std::shared_ptr<QorDevice>&) override { ++ready; }
        int ready = 0;
    };
    auto play = std::make_shared<PlayRecorder>();
    // A plain pointer to the fake's own device object, which this test does not own. Its last use
    // comes before close.
    auto* recording = library.device("1").get();
    // The play delegate is separate from the one given to createDevice and has to be set before
    // emitPlay for the event to reach it.
    handle->setPlayDelegate(play);
    recording->emitPlay([](QorDeviceRealPlayDelegate& d, const std::shared_ptr<QorDevice>& device) { d.onRealPlayReady(device); });
    EXPECT_EQ(play->ready, 0);
    PumpMainQueue();
    EXPECT_EQ(play->ready, 1);

    int answers = 0;
    // Three kinds of delivery are now waiting: a play event, a command's answer and a device
    // event. Closing has to come after they are queued and before the pump, or the test would not
    // show that close drops what is already under way. The counts therefore stay at 0 answers, 1
    // ready and 2 lines.
    recording->emitPlay([](QorDeviceRealPlayDelegate& d, const std::shared_ptr<QorDevice>& device) { d.onRealPlayReady(device); });
    handle->sendAdbCommand("reboot", [&](std::optional<QorError>) { ++answers; });
    library.emitEvent("1", [](QorDeviceDelegate& d, const std::shared_ptr<QorDevice>& device) { d.onReady(device); });
    handle->close();
    PumpMainQueue();
    EXPECT_EQ(answers, 0);
    EXPECT_EQ(play->ready, 1);
    EXPECT_EQ(events->lines.size(), 2u);
    EXPECT_EQ(library.calls.back(), "close 1");
}

TEST(CloudPhoneSeam, FakeScriptsAnswers)
{
    RecordingCloudPhoneLibrary library;
    library.deviceAddress = "10.1.2.3:7000";
    std::optional<QorDeviceParamsObc> answered;
    library.getDeviceParams("42", "uid-1", "tok", [&](std::optional<QorDeviceParamsObc> params, std::optional<QorError> e) {
        answered = params;
        EXPECT_FALSE(e);
    });
    EXPECT_FALSE(answered);
    PumpMainQueue();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->ipAddress, "10.1.2.3");
    EXPECT_EQ(answered->port, 7000);
    EXPECT_EQ(answered->token, "tok");

    // Neither a delegate nor a place for the error is needed to create a device on the fake.
    auto handle = library.createDevice(Params("5"), {}, nullptr);
    auto* recording = library.device("5").get();
    // Scripted answers are keyed by the name of the handle's method: texts holds a successful
    // answer, failures an error.
    recording->texts["getActiveAppPackage"] = "com.example";
    recording->failures["getAppForStart"] = QorError::errorCode(7);
    std::vector<std::string> got;
    handle->getActiveAppPackage([&](std::optional<std::string> text, std::optional<QorError> e) {
        // A missing text becomes "-", so a success reads "com.example" and the scripted failure
        // below reads "- error 7".
        got.push_back(text.value_or("-") + (e ? " error" : ""));
    });
    handle->getAppForStart([&](std::optional<std::string> text, std::optional<QorError> e) {
        got.push_back(text.value_or("-") + (e ? " error " + std::to_string(e->code) : ""));
    });
    PumpMainQueue();
    EXPECT_EQ(got, (std::vector<std::string>{"com.example", "- error 7"}));
}

// The double records each C call by name with its handle, texts, callback and user pointer. The
// test then plays velmo's part by casting the recorded callback to its real type and calling it
// with the recorded user pointer.
TEST(CloudPhoneSeam, RealLibraryDrivesTheDeviceLibraryThroughVelmosCInterface)
{
    // The counts and the at(0) lookups below hold only if no calls are left over from another
    // test.
    qor_double::Reset();
    QorCloudPhoneLibrary library;
    QorError error;
    EXPECT_FALSE(library.createDevice(Params("1"), {}, &error));  // no client yet
    EXPECT_EQ(error.code, QorCloudPhoneLibrary::kUnavailableCode);

    library.sdkInit("/tmp/corvina-logs");
    EXPECT_EQ(qor_double::Calls("Init").size(), 1u);
    library.createClient(QorClientParamsObc());
    ASSERT_EQ(qor_double::Calls("Add").size(), 1u);
    EXPECT_EQ(qor_double::Calls("Add")[0].texts, (std::vector<std::string>{""}));  // no key: the empty one

    auto incomplete = Params("1");
    // The token is absent here, not empty, and is refused with code 2 before Device_Add is
    // reached.
    incomplete.token.reset();
    EXPECT_FALSE(library.createDevice(incomplete, {}, &error));
    EXPECT_EQ(error.code, 2);
    EXPECT_TRUE(qor_double::Calls("Device_Add").empty());

    // The address lookup answers on velmo's thread and completes on the main queue.
    std::vector<std::string> answers;
    library.getDeviceParams("1", "u", "t", [&](std::optional<QorDeviceParamsObc> params, std::optional<QorError> e) {
        // Packs the whole answer into one text: address and port or "nil", then "ok" or the error
        // code.
        answers.push_back(params ? params->ipAddress.value_or("-") + ":" + std::to_string(params->port) : "nil");
        answers.back() += e ? " error " + std::to_string(e->code) : " ok";
    });
    auto lookup = qor_double::Calls("Query_Device_Address").at(0);
    std::thread([&] { reinterpret_cast<QorAddressCb>(lookup.callback)(0, "", 0, "10.0.0.5", 4000, lookup.user); }).join();
    ASSERT_TRUE(PumpUntil([&] { return !answers.empty(); }));
    EXPECT_EQ(answers, (std::vector<std::string>{"10.0.0.5:4000 ok"}));

    auto handle = library.createDevice(Params("9"), {}, &error);
    ASSERT_TRUE(handle);
    auto add = qor_double::Calls("Device_Add").at(0);
    EXPECT_EQ(add.texts.at(0), "9");
    EXPECT_EQ(handle->config().deviceID, "9");
    EXPECT_EQ(handle->rotation(), 0);
    void* velmo_device = handle->device()->deviceHandle();

    std::vector<int64_t> codes;
    // No error is stored as 0, so a single 0 in codes means the command was answered once and
    // succeeded.
    handle->sendAdbCommand("reboot", [&](std::optional<QorError> e) { codes.push_back(e ? e->code : 0); });
    auto adb = qor_double::Calls("Device_AdbCommand").at(0);
    EXPECT_EQ(adb.handle, velmo_device);
    EXPECT_EQ(adb.texts, (std::vector<std::string>{"reboot"}));
    std::thread([&] { reinterpret_cast<QorCommonCb>(adb.callback)(0, "", 0, adb.user); }).join();
    // Begin and end share Device_SendTouchEvent, which gives two calls; the move has its own
    // function and gives one.
    handle->touchBegin();
    handle->touchMove({QorTouchObc()});
    handle->touchEnd();
    handle->sendText("hi");
    EXPECT_EQ(qor_double::Calls("Device_SendTouchEvent").size(), 2u);
    EXPECT_EQ(qor_double::Calls("Device_SendMoveEvent").size(), 1u);
    EXPECT_EQ(qor_double::Calls("Device_SendText").at(0).texts, (std::vector<std::string>{"hi"}));
    PumpMainQueue();
    EXPECT_EQ(codes, (std::vector<int64_t>{0}));

    // Real play reaches velmo with the device's handle; a refused start is reported with velmo's code.
    QorCloudPhoneVideoView render;
    EXPECT_EQ(handle->startRealPlay(QorMediaParamsObc(), render)->code, 2);  // no sizes
    EXPECT_TRUE(qor_double::Calls("Device_StartRealPlay").empty());
    QorMediaParamsObc sized;
    sized.captureSize = QorSizeObc(720, 1280);
    sized.clientSize = QorSizeObc(720, 1280);
    // The result is an optional error, so false means that the start succeeded.
    EXPECT_FALSE(handle->startRealPlay(sized, render));
    EXPECT_EQ(qor_double::Calls("Device_StartRealPlay").at(0).handle, velmo_device);
    // Starting real play also ties the device to the view that draws it.
    EXPECT_EQ(render.qorView().device(), handle->device());
    qor_double::Script("Device_StartRealPlay", 10005);
    EXPECT_EQ(handle->startRealPlay(sized, render)->code, 10005);
    handle->stopRealPlay();
    EXPECT_EQ(qor_double::Calls("Device_StopRealPlay").at(0).handle, velmo_device);

    // This request is left open across close, and its answer is then delivered by hand after
    // Device_Delete. The user pointer must still be usable at that point, and the answer must be
    // dropped: codes keeps the one entry from the adb command.
    handle->getResourceDetail([&](std::optional<nlohmann::json>, std::optional<QorError>) { codes.push_back(1); });
    handle->close();
    EXPECT_EQ(qor_double::Calls("Device_Delete").at(0).handle, velmo_device);
    auto detail = qor_double::Calls("Device_GetResourceDetail").at(0);
    reinterpret_cast<QorResourceDetailCb>(detail.callback)(0, "", 0, nullptr, detail.user);
    PumpMainQueue();
    EXPECT_EQ(codes.size(), 1u);  // nothing after close

    library.sdkCleanup();
    EXPECT_EQ(qor_double::Calls("Cleanup").size(), 1u);
}

TEST(CloudPhoneSeam, RealVideoViewTurnsByQuarterTurnsCounterClockwise)
{
    QorCloudPhoneVideoView view;
    // The angle is negated and brought into 0 to 359: 90 becomes -90, thus 270, and 450 becomes
    // -450, thus 270 as well. 45 is no quarter turn and gives 0. rotationDegrees still returns the
    // angle exactly as it was set.
    const std::pair<double, int> cases[] = {{90, 270}, {-90, 90}, {-270, 270}, {180, 180}, {0, 0}, {45, 0}, {450, 270}};
    for (const auto& [angle, clockwise] : cases) {
        view.setRotationDegrees(angle);
        EXPECT_EQ(view.qorView().rotation(), clockwise) << angle;
        EXPECT_EQ(view.rotationDegrees(), angle);
    }
    view.resize(120, 240);
    view.show();
    // The inner view takes on the new size only while events are processed, so the test pumps
    // until it has.
    ASSERT_TRUE(PumpUntil([&] { return view.qorView().size() == QSize(120, 240); }));
    EXPECT_EQ(view.qorView().size(), QSize(120, 240));
}
