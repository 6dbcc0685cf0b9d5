// Device creation and the device functions of the C interface against the device simulator.
#include <atomic>
#include <functional>
#include <map>

#include "common/net/http_client.h"
#include "device_sim_process.h"
#include "sdk_fixture.h"

namespace sdktest {
namespace {

// Drives the device part of the C interface against a device simulator and, where services matter,
// the backend simulator of the base fixture. A table of function rows lets one test push the same
// bad handles and null arguments through the device calls, before and after clean-up. The other
// tests add devices with parameters built from the simulator's port, then watch callbacks,
// simulator events, the library's log or return codes. A test starts the library and adds a client
// before it adds a device. Callbacks run off the test's thread and report through atomics in small
// context structs that have to outlive them.
struct DeviceCall {
    const char* name;
    // With every argument valid.
    std::function<int(void*)> call;
    // With its struct or text null; empty for a function that takes none.
    std::function<int(void*)> null_call;
};

// Builds one row per function and pointer under test. A row's first callable gets good arguments,
// so a refusal can only come from the handle; its second spoils one pointer, so on a live device a
// refusal can only come from that pointer. A function with two pointers needs two rows, as one
// null per row shows which check answered.
std::vector<DeviceCall> AllDeviceFunctions()
{
    // The arguments are static because the callables run after this function has returned. Static
    // locals also need no capture, so the lambdas can name them directly; plain locals would not
    // compile here, and captured by reference they would dangle.
    static QorRealPlayParam play{};
    static QorTouchEvent touch{};
    static QorMoveEvent move{};
    static QorPreviewParam preview{};
    static QorFunctionKey key{};
    static QorStreamVideoInfo video_info{};
    static QorVideoParam video{};
    static QorStreamAudioInfo audio_info{};
    static QorAudioParam audio{};
    static QorTransFileParam file{0, "http://127.0.0.1/x", nullptr, nullptr, nullptr, 0};
    static QorSensorData sensor{};
    static QorGameInfo game{};
    static QorGameSave save{};
    static QorGameSaveLoad load{};
    static QorSize size{720, 1280};
    static QorGamepadButton button{};
    static QorJoystickAxis axis{};
    // Four bytes, matching the length of 4 the data rows pass. The null rows keep that length, so
    // they test a missing buffer and not an empty one.
    static const uint8_t data[4] = {1, 2, 3, 4};
    // An empty std::function converts to false, which is how the test tells rows without a pointer
    // argument and skips their null call.
    const auto none = std::function<int(void*)>();
    // Optional callbacks are passed as null even in the rows with good arguments, so a null
    // callback must not be what a row's result depends on. The null row of SendMoveEvent claims 3
    // entries for the same reason the data rows keep their length.
    return {
        {"UpdateToken", [](void* d) { return QOR_SDK_Device_UpdateToken(d, "tok2"); },
         [](void* d) { return QOR_SDK_Device_UpdateToken(d, nullptr); }},
        {"StartRealPlay", [](void* d) { return QOR_SDK_Device_StartRealPlay(d, &play); },
         [](void* d) { return QOR_SDK_Device_StartRealPlay(d, nullptr); }},
        {"StopRealPlay", [](void* d) { return QOR_SDK_Device_StopRealPlay(d); }, none},
        {"SendTouchEvent", [](void* d) { return QOR_SDK_Device_SendTouchEvent(d, &touch); },
         [](void* d) { return QOR_SDK_Device_SendTouchEvent(d, nullptr); }},
        {"SendMoveEvent", [](void* d) { return QOR_SDK_Device_SendMoveEvent(d, &move, 1); },
         [](void* d) { return QOR_SDK_Device_SendMoveEvent(d, nullptr, 3); }},
        {"GetPreview", [](void* d) { return QOR_SDK_Device_GetPreview(d, &preview, nullptr, nullptr); },
         [](void* d) { return QOR_SDK_Device_GetPreview(d, nullptr, nullptr, nullptr); }},
        {"SendFunctionKey", [](void* d) { return QOR_SDK_Device_SendFunctionKey(d, &key); },
         [](void* d) { return QOR_SDK_Device_SendFunctionKey(d, nullptr); }},
        {"SendCameraStreamInfo", [](void* d) { return QOR_SDK_Device_SendCameraStreamInfo(d, &video_info); },
         [](void* d) { return QOR_SDK_Device_SendCameraStreamInfo(d, nullptr); }},
        {"SendCameraData", [](void* d) { return QOR_SDK_Device_SendCameraData(d, &video, data, 4); },
         [](void* d) { return QOR_SDK_Device_SendCameraData(d, &video, nullptr, 4); }},
        {"SendCameraData param", [](void* d) { return QOR_SDK_Device_SendCameraData(d, &video, data, 4); },
         [](void* d) { return QOR_SDK_Device_SendCameraData(d, nullptr, data, 4); }},
        {"SendMicrophoneStreamInfo", [](void* d) { return QOR_SDK_Device_SendMicrophoneStreamInfo(d, &audio_info); },
         [](void* d) { return QOR_SDK_Device_SendMicrophoneStreamInfo(d, nullptr); }},
        {"SendMicrophoneData", [](void* d) { return QOR_SDK_Device_SendMicrophoneData(d, &audio, data, 4); },
         [](void* d) { return QOR_SDK_Device_SendMicrophoneData(d, &audio, nullptr, 4); }},
        {"SendMicrophoneData param", [](void* d) { return QOR_SDK_Device_SendMicrophoneData(d, &audio, data, 4); },
         [](void* d) { return QOR_SDK_Device_SendMicrophoneData(d, nullptr, data, 4); }},
        {"TransferFile", [](void* d) { return QOR_SDK_Device_TransferFile(d, 0, "http://127.0.0.1/x", nullptr, nullptr); },
         [](void* d) { return QOR_SDK_Device_TransferFile(d, 0, nullptr, nullptr, nullptr); }},
        {"TransferFileEx", [](void* d) { return QOR_SDK_Device_TransferFileEx(d, &file, nullptr, nullptr); },
         [](void* d) { return QOR_SDK_Device_TransferFileEx(d, nullptr, nullptr, nullptr); }},
        {"QueryTransFileTask", [](void* d) { return QOR_SDK_Device_QueryTransFileTask(d, "task", nullptr, nullptr); },
         [](void* d) { return QOR_SDK_Device_QueryTransFileTask(d, nullptr, nullptr, nullptr); }},
        {"AdbCommand", [](void* d) { return QOR_SDK_Device_AdbCommand(d, "ls", nullptr, nullptr); },
         [](void* d) { return QOR_SDK_Device_AdbCommand(d, nullptr, nullptr, nullptr); }},
        {"GetPackages", [](void* d) { return QOR_SDK_Device_GetPackages(d, 0, nullptr, nullptr); }, none},
        {"Switch_IME", [](void* d) { return QOR_SDK_Device_Switch_IME(d, 0, "ime"); },
         [](void* d) { return QOR_SDK_Device_Switch_IME(d, 0, nullptr); }},
        {"SendText", [](void* d) { return QOR_SDK_Device_SendText(d, "x"); },
         [](void* d) { return QOR_SDK_Device_SendText(d, nullptr); }},
        {"ClipData", [](void* d) { return QOR_SDK_Device_ClipData(d, "x"); },
         [](void* d) { return QOR_SDK_Device_ClipData(d, nullptr); }},
        {"SwitchVideoQuality", [](void* d) { return QOR_SDK_Device_SwitchVideoQuality(d, 1000); }, none},
        {"IDR", [](void* d) { return QOR_SDK_Device_IDR(d); }, none},
        {"SendSensorData", [](void* d) { return QOR_SDK_Device_SendSensorData(d, &sensor); },
         [](void* d) { return QOR_SDK_Device_SendSensorData(d, nullptr); }},
        {"GetResourceDetail", [](void* d) { return QOR_SDK_Device_GetResourceDetail(d, nullptr, nullptr); }, none},
        {"ConfigTombstonesObservation", [](void* d) { return QOR_SDK_Device_ConfigTombstonesObservation(d, 1); }, none},
        {"SwitchSystemLocale", [](void* d) { return QOR_SDK_Device_SwitchSystemLocale(d, "en_US"); },
         [](void* d) { return QOR_SDK_Device_SwitchSystemLocale(d, nullptr); }},
        {"Shake", [](void* d) { return QOR_SDK_Device_Shake(d); }, none},
        {"QueryScreen", [](void* d) { return QOR_SDK_Device_QueryScreen(d, nullptr, nullptr); }, none},
        {"ConfigGame", [](void* d) { return QOR_SDK_Device_ConfigGame(d, &game); },
         [](void* d) { return QOR_SDK_Device_ConfigGame(d, nullptr); }},
        {"StartGame", [](void* d) { return QOR_SDK_Device_StartGame(d, &game); },
         [](void* d) { return QOR_SDK_Device_StartGame(d, nullptr); }},
        {"RestartGame", [](void* d) { return QOR_SDK_Device_RestartGame(d, &game); },
         [](void* d) { return QOR_SDK_Device_RestartGame(d, nullptr); }},
        {"SaveGameSave", [](void* d) { return QOR_SDK_Device_SaveGameSave(d, &save, nullptr, nullptr); },
         [](void* d) { return QOR_SDK_Device_SaveGameSave(d, nullptr, nullptr, nullptr); }},
        {"LoadGameSave", [](void* d) { return QOR_SDK_Device_LoadGameSave(d, &load, nullptr, nullptr); },
         [](void* d) { return QOR_SDK_Device_LoadGameSave(d, nullptr, nullptr, nullptr); }},
        {"Query_Disk", [](void* d) { return QOR_SDK_Device_Query_Disk(d, nullptr, nullptr); }, none},
        {"Mute", [](void* d) { return QOR_SDK_Device_Mute(d, true); }, none},
        {"KickOutOther", [](void* d) { return QOR_SDK_Device_KickOutOther(d); }, none},
        {"SwitchVideoSize", [](void* d) { return QOR_SDK_Device_SwitchVideoSize(d, &size); },
         [](void* d) { return QOR_SDK_Device_SwitchVideoSize(d, nullptr); }},
        {"GetActivePackage", [](void* d) { return QOR_SDK_Device_GetActivePackage(d); }, none},
        {"UpdateStreamTimeout", [](void* d) { return QOR_SDK_Device_UpdateStreamTimeout(d, 5000); }, none},
        {"QueryIme", [](void* d) { return QOR_SDK_Device_QueryIme(d, nullptr, nullptr); }, none},
        {"GamepadConnect", [](void* d) { return QOR_SDK_Device_GamepadConnect(d, 1); }, none},
        {"GamepadDisconnect", [](void* d) { return QOR_SDK_Device_GamepadDisconnect(d, 1); }, none},
        {"SendGamepadButton", [](void* d) { return QOR_SDK_Device_SendGamepadButton(d, &button); },
         [](void* d) { return QOR_SDK_Device_SendGamepadButton(d, nullptr); }},
        {"SendJoystickAxis", [](void* d) { return QOR_SDK_Device_SendJoystickAxis(d, &axis); },
         [](void* d) { return QOR_SDK_Device_SendJoystickAxis(d, nullptr); }},
    };
}

// Gives each test its own simulator process beside the services of SdkTest. The base TearDown
// cleans the library up before the fixture's members are destroyed, so the simulator still runs
// while devices are being closed.
class SdkDevice : public SdkTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first; the simulator has to exist before Param is called,
        // since that reads its port.
        SdkTest::SetUp();
        sim_ = std::make_unique<devsim::DeviceSimProcess>();
    }
    // Valid parameters for a device on this test's simulator, for a test to use as they are or to
    // spoil in one field. The texts are literals, so the pointers in the returned struct stay good
    // after the copy.
    QorDeviceParam Param(QorTransportType transport = QOR_TRANSPORT_KCP)
    {
        return QorDeviceParam{"dev-7", "127.0.0.1", sim_->Port(), "user-42", "tok0123456789abcdef", 8, transport};
    }
    // Waits for the simulator's login from this device.
    bool LoggedIn()
    {
        // Waits up to 5 s and turns a time-out into false. The login is recognised by its sub_type
        // alone, not by device, so a test with earlier logins has to drop those events first.
        return sim_->WaitEvent("msg", 5s, [](const auto& l) { return l.Text("sub_type") == "1"; }).has_value();
    }
    std::unique_ptr<devsim::DeviceSimProcess> sim_;
};

// The 44 device functions (Delete apart) with a handle that is unknown, deleted, valid with a
// null struct or text, and valid after cleanup.
TEST_F(SdkDevice, EveryDeviceFunctionGuardsItsHandleAndPointers)
{
    const auto calls = AllDeviceFunctions();
    void* sdk = StartWithClient();
    auto param = Param();
    void* device = nullptr;
    // This device stays valid until the clean-up, so the null-argument calls get past the handle
    // check and the last loop has a handle that was not deleted.
    ASSERT_EQ(QOR_SDK_Device_Add(sdk, &param, &device, nullptr, nullptr), 0);
    void* deleted = nullptr;
    // Added with the same parameters as the first, yet it is a handle of its own: deleting it must
    // leave the first one usable for the null-argument calls below.
    ASSERT_EQ(QOR_SDK_Device_Add(sdk, &param, &deleted, nullptr, nullptr), 0);
    EXPECT_EQ(QOR_SDK_Device_Delete(deleted), 0);
    EXPECT_EQ(QOR_SDK_Device_Delete(deleted), 0) << "a second delete does nothing";
    // Its address is a non-null pointer that no Add handed out, so a call has to recognise it as
    // unknown without treating the memory behind it as a device.
    int never = 0;
    size_t with_pointer = 0;
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        // Unknown, deleted and null handles all give 10002, the code for a handle without a
        // device, even though the other arguments are good.
        EXPECT_EQ(c.call(&never), 10002);
        EXPECT_EQ(c.call(deleted), 10002);
        EXPECT_EQ(c.call(nullptr), 10002);
        if (c.null_call) {
            ++with_pointer;
            // With a live handle the answer changes to 2, the code for bad parameters, which also
            // shows that deleting the other handle did not take this one along.
            EXPECT_EQ(c.null_call(device), 2);
        }
    }
    // Delete is lenient where the other functions are not: a handle it does not know still gives
    // 0.
    EXPECT_EQ(QOR_SDK_Device_Delete(&never), 0);
    // Cleaned up in the middle of the test so that the rows can run against a stopped library.
    // TearDown calls it once more, so a repeated clean-up has to be harmless.
    QOR_SDK_Cleanup();
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        // The same good arguments now give 2 instead of 10002, because the library itself is no
        // longer started.
        EXPECT_EQ(c.call(device), 2);
    }
    EXPECT_EQ(QOR_SDK_Device_Delete(device), 0);
    // 43 functions, the camera and microphone data with a row for each of their two pointers.
    EXPECT_EQ(calls.size(), 45u);
    // 16 of the 45 rows carry no null call, which leaves 29. A new row changes the count above,
    // and this one too if it takes a pointer; the check keeps a null call from being left out
    // unnoticed.
    EXPECT_EQ(with_pointer, 29u);
}

TEST_F(SdkDevice, AddChecksItsParameters)
{
    // The log folder is shared by the tests of this process, and the test counts log lines, so
    // entries left by earlier tests have to go before the library opens its log.
    for (const auto& entry : std::filesystem::directory_iterator(log_dir_)) {
        std::filesystem::remove_all(entry.path());
    }
    void* sdk = StartWithClient();
    // One spoiled field per case: change edits a valid parameter set, code is what Add must
    // return, and logged says whether the refusal must leave a line in the log.
    struct Case {
        const char* name;
        std::function<void(QorDeviceParam&)> change;
        int code;
        bool logged;
    };
    // The port cases pin a boundary that depends on the transport. At 65535 the next port wraps to
    // 0 in 16 bits, so the KCP and automatic choices are refused, and so is the unknown value 7;
    // at 65534 the next port is 65535 and still fits. WebSocket takes 65535. Empty texts pass
    // where null ones do not.
    const std::vector<Case> cases = {
        {"port 0", [](QorDeviceParam& p) { p.port = 0; }, 2, true},
        {"no device id", [](QorDeviceParam& p) { p.device_id = nullptr; }, 2, true},
        {"no host", [](QorDeviceParam& p) { p.host = nullptr; }, 2, true},
        {"no uid", [](QorDeviceParam& p) { p.uid = nullptr; }, 2, true},
        {"no token", [](QorDeviceParam& p) { p.token = nullptr; }, 2, true},
        // The KCP media link would go to port 0.
        {"65535 auto", [](QorDeviceParam& p) { p.port = 65535, p.transport = QOR_TRANSPORT_AUTO; }, 2, true},
        {"65535 kcp", [](QorDeviceParam& p) { p.port = 65535, p.transport = QOR_TRANSPORT_KCP; }, 2, true},
        {"65535 other kcp", [](QorDeviceParam& p) { p.port = 65535, p.transport = 7; }, 2, true},
        {"65535 websocket", [](QorDeviceParam& p) { p.port = 65535, p.transport = QOR_TRANSPORT_WEBSOCKET; }, 0, false},
        {"65534 kcp", [](QorDeviceParam& p) { p.port = 65534; }, 0, false},
        {"empty texts", [](QorDeviceParam& p) { p.device_id = "", p.uid = "", p.token = ""; }, 0, false},
    };
    {
        // The library's log is open; each case is told apart by a marker line before it.
        const QorLogLocation loc{"t.c", 1, "t"};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // The marker goes through the library's own log, so it lands in order with the line
            // that Add may write after it.
            QOR_SDK_WriteLog_Direct(&loc, 4, (std::string("case: ") + c.name).c_str());
            auto param = Param();
            c.change(param);
            void* device = nullptr;
            EXPECT_EQ(QOR_SDK_Device_Add(sdk, &param, &device, nullptr, nullptr), c.code);
            // A handle is given out exactly when Add succeeds; after a refusal the pointer keeps
            // the null it started with.
            EXPECT_EQ(device != nullptr, c.code == 0);
            // Runs for refused cases too, where the handle is null, and ends accepted devices
            // before the next case.
            QOR_SDK_Device_Delete(device);
        }
        // Closes the last case, so that anything the clean-up logs is not counted for it.
        QOR_SDK_WriteLog_Direct(&loc, 4, "case: end");
        // Must come before the files are read: only warnings and worse are on disk at once, and
        // the markers may still be buffered until the log is closed.
        QOR_SDK_Cleanup();
        std::map<std::string, int> logged;
        std::string current;
        for (const auto& line : LibraryLogLines()) {
            if (const auto at = line.find("case: "); at != std::string::npos) {
                // Skips the six characters of the marker's prefix, so a line ending in "case: port
                // 0" gives the key "port 0". This relies on the message being the last thing on
                // its line.
                current = line.substr(at + 6);
            } else if (line.find("Invalid parameters") != std::string::npos) {
                logged[current]++;
            }
        }
        for (const auto& c : cases) {
            // Indexing creates a missing entry as 0, so a case without a logged refusal compares
            // with 0. A refusal has to be logged once, not merely at least once.
            EXPECT_EQ(logged[c.name], c.logged ? 1 : 0) << c.name;
        }
    }
    // From here the lines are taken from a capture, which can be read while the library is still
    // running.
    testsupport::LogCapture log;
    sdk = StartWithClient();
    auto param = Param();
    void* device = nullptr;
    int unregistered = 0;
    // The three refusals return the same code, but differ in the log: an unknown client handle and
    // a missing place for the result stay silent.
    EXPECT_EQ(QOR_SDK_Device_Add(&unregistered, &param, &device, nullptr, nullptr), 2);
    EXPECT_EQ(QOR_SDK_Device_Add(sdk, nullptr, &device, nullptr, nullptr), 2);
    EXPECT_EQ(QOR_SDK_Device_Add(sdk, &param, nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(log.Matching({"Invalid parameters"}).size(), 1u) << "only the null param is logged";
}

// Passed as the user pointer of the ready callback. The callback stores the handle before it
// raises the count, so a test that has seen the count may read the handle.
struct Ready {
    std::atomic<int> count{0};
    std::atomic<void*> device{nullptr};
};

TEST_F(SdkDevice, AddedDevicesLogInOverKcpAndWebSocketAndWithoutNotifies)
{
    void* sdk = StartWithClient();
    for (const auto transport : {QOR_TRANSPORT_KCP, QOR_TRANSPORT_WEBSOCKET}) {
        SCOPED_TRACE(transport);
        // New for each transport, so the count starts at 0 again. It lives on this pass's stack,
        // which is why the device is deleted before the pass ends.
        Ready ready;
        QorDeviceNotifies notifies{};
        // The C interface takes a plain function pointer, so the lambda captures nothing and gets
        // its state through the user pointer.
        notifies.ready_notify = [](void* d, void* u) {
            static_cast<Ready*>(u)->device = d;
            static_cast<Ready*>(u)->count++;
        };
        auto param = Param(transport);
        void* device = nullptr;
        ASSERT_EQ(QOR_SDK_Device_Add(sdk, &param, &device, &notifies, &ready), 0);
        // Add returns before the device is connected; the ready callback tells when there is a
        // link to send on.
        ASSERT_TRUE(Eventually([&] { return ready.count.load() == 1; }));
        EXPECT_EQ(ready.device.load(), device);
        EXPECT_EQ(QOR_SDK_Device_SendText(device, "hi"), 0);
        auto e = sim_->WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "10004"; });
        ASSERT_TRUE(e);
        // The simulator reports the content as hex: 'h' is 0x68 and 'i' is 0x69, so "hi" arrives
        // as 6869.
        EXPECT_EQ(e->Text("content"), "6869");
        EXPECT_EQ(QOR_SDK_Device_Delete(device), 0);
        EXPECT_EQ(QOR_SDK_Device_SendText(device, "hi"), 10002);
    }
    // Without notifies the device still logs in.
    sim_->TakeEvents("msg");
    auto param = Param();
    void* device = nullptr;
    ASSERT_EQ(QOR_SDK_Device_Add(sdk, &param, &device, nullptr, nullptr), 0);
    // With no callback to wait for, the login is seen from the simulator's side. The events of the
    // two devices above were dropped first, so their logins cannot satisfy this.
    EXPECT_TRUE(LoggedIn());
}

// One counter for callbacks of every kind in the clean-up test. Which one fired does not matter
// there, only whether the sum still moves after the clean-up.
struct Counted {
    std::atomic<int> calls{0};
};

// Clean-up with devices that are playing, mid-query and reconnecting (to a port where nothing
// listens) and an address query in flight: bounded, and nothing is called back afterwards.
TEST_F(SdkDevice, CleanupWithBusyDevicesIsBoundedAndSilentAfterwards)
{
    void* sdk = StartWithClient();
    Counted counted;
    QorDeviceNotifies notifies{};
    notifies.ready_notify = [](void*, void* u) { static_cast<Counted*>(u)->calls++; };
    notifies.exception_status_notify = [](void*, uint64_t, const char*, void* u) { static_cast<Counted*>(u)->calls++; };
    auto param = Param();
    void* connected = nullptr;
    ASSERT_EQ(QOR_SDK_Device_Add(sdk, &param, &connected, &notifies, &counted), 0);
    ASSERT_TRUE(Eventually([&] { return counted.calls.load() >= 1; }));
    // The stream plays.
    QorRealPlayParam play{};
    play.capture_size = {720, 1280};
    play.fps = 30;
    play.user = &counted;
    play.notifies.video_callback = [](const QorVideoParam*, void*, const uint8_t*, int32_t, void* u) {
        static_cast<Counted*>(u)->calls++;
    };
    // The counter already holds ready and perhaps exception callbacks, so playing is judged by
    // growth. From a value of 1, the wait below ends at 5, that is after four more callbacks.
    const int before_play = counted.calls.load();
    ASSERT_EQ(QOR_SDK_Device_StartRealPlay(connected, &play), 0);
    ASSERT_TRUE(Eventually([&] { return counted.calls.load() > before_play + 3; }));
    // The simulator holds the screen query unanswered.
    sim_->Command("answer 40015 silent");
    // Left open on purpose: with the answer withheld, this query is still pending when the
    // clean-up starts.
    ASSERT_EQ(QOR_SDK_Device_QueryScreen(
                  connected, [](uint64_t, const char*, int32_t, const QorQueryScreen*, void* u) { static_cast<Counted*>(u)->calls++; },
                  &counted),
              0);
    auto nowhere = Param(QOR_TRANSPORT_AUTO);
    nowhere.port = 9;  // discard: nothing answers
    void* reconnecting = nullptr;
    ASSERT_EQ(QOR_SDK_Device_Add(sdk, &nowhere, &reconnecting, &notifies, &counted), 0);
    // The service's answer is held back for 2000 ms, so the address query made next is still in
    // flight at the clean-up.
    env_->sim().Script("/sdk/v1/auth/access", nlohmann::json::array({{{"delay_ms", 2000}}}));
    ASSERT_EQ(QOR_SDK_Query_Device_Address(
                  sdk, "d", "u", "t",
                  [](int32_t, const char*, int32_t, const char*, uint16_t, void* u) { static_cast<Counted*>(u)->calls++; },
                  &counted),
              0);
    // Gives the query and the failing connection time to get under way, while staying far below
    // the 2000 ms of the delayed answer.
    std::this_thread::sleep_for(300ms);
    const auto start = std::chrono::steady_clock::now();
    QOR_SDK_Cleanup();
    const auto took = std::chrono::steady_clock::now() - start;
    // A hang bound: nothing after the return calls back (below), whatever a busy machine made of
    // the clean-up's own time.
    EXPECT_LT(took, 10s);
    // Read after the return, not before the call: callbacks made during the clean-up are allowed,
    // later ones are not.
    const int at_return = counted.calls.load();
    // Long enough for the held answer to fall due: about 300 ms of its 2000 had passed before the
    // clean-up, so a late callback would show within these 2500.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(counted.calls.load(), at_return) << "no callback after clean-up returned";
    // The address query's thread must have ended with the clean-up and not merely have lost its
    // callback.
    EXPECT_EQ(CountThreads("query_dns"), 0u);
    EXPECT_EQ(QOR_SDK_Device_SendText(connected, "x"), 2);
    EXPECT_EQ(QOR_SDK_Device_Delete(reconnecting), 0);
}

// Clean-up replaces the HTTP client of the loop threads, and the next start makes a new one; a
// device of the second cycle reaches the services through it.
TEST_F(SdkDevice, CleanupReplacesTheHttpClientAndTheNextStartMakesANewOne)
{
    // Counts the region requests the backend simulator has recorded so far. The count is not reset
    // between cycles, so it is compared with the cycle number: 1 after the first device, 2 after
    // the second.
    const auto probes = [&] {
        size_t n = 0;
        for (const auto& r : env_->sim().Requests()) {
            n += r["target"] == "/api/rest/sys/ip/region" ? 1 : 0;
        }
        return n;
    };
    // Keeps the first cycle's client alive into the second. Without that its memory could be
    // reused and a new client could have the old address, which would spoil the comparison. In the
    // first cycle it is null, so the same check proves that a client exists.
    std::shared_ptr<orrin::net::HttpClient> previous;
    for (size_t cycle = 1; cycle <= 2; ++cycle) {
        SCOPED_TRACE(cycle);
        void* sdk = StartWithClient();
        auto client = orrin::net::GetHttpClient();
        EXPECT_NE(client, previous);
        previous = client;
        auto param = Param();
        void* device = nullptr;
        ASSERT_EQ(QOR_SDK_Device_Add(sdk, &param, &device, nullptr, nullptr), 0);
        EXPECT_TRUE(Eventually([&] { return probes() == cycle; }));
        QOR_SDK_Cleanup();
        // Compared while this scope still holds the old client, so a different pointer means a
        // replacement and not a reused address.
        EXPECT_NE(orrin::net::GetHttpClient(), client) << "the client of the loop threads is gone";
    }
}

// A device call and a delete of the same handle from two threads: the call keeps the device alive.
TEST_F(SdkDevice, CallsRacingADeleteStaySafe)
{
    void* sdk = StartWithClient();
    // The outcome depends on timing, so the race is run several times, each with a device of its
    // own.
    for (int round = 0; round < 5; ++round) {
        auto param = Param();
        void* device = nullptr;
        ASSERT_EQ(QOR_SDK_Device_Add(sdk, &param, &device, nullptr, nullptr), 0);
        std::atomic<bool> go{false};
        std::thread caller([&] {
            // Spins instead of sleeping, so that the first calls start as close to the delete as
            // possible.
            while (!go) {
            }
            for (int i = 0; i < 200; ++i) {
                const int r = QOR_SDK_Device_SendText(device, "x");
                // Other codes are accepted, as the device may not be connected yet. Once the
                // handle is gone it stays gone, so the loop can stop; if the delete comes late, it
                // ends after 200 calls.
                if (r == 10002) {
                    break;
                }
            }
        });
        go = true;
        EXPECT_EQ(QOR_SDK_Device_Delete(device), 0);
        // Joined before the handle and the flag go out of scope, since the thread uses both by
        // reference. Afterwards the delete is surely over, so the last call has one possible
        // answer.
        caller.join();
        EXPECT_EQ(QOR_SDK_Device_SendText(device, "x"), 10002);
    }
}

}  // namespace
}  // namespace sdktest
