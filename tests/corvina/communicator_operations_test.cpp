// Device operations: each call is one library call on the right device, logged, with the
// not-found answers of the missing-device paths.
#include <gtest/gtest.h>

#include <algorithm>

#include "communicator_fixture.h"
#include "recording_device_window.h"

using Types = CloudPhoneCommunicatorTypes;
using C = CloudPhoneCommunicator;

namespace {

// Devices 7 and 8 are both added but 7 alone plays at first, and 99 serves as an id that was not
// added. The operations tell these three states apart.
class OperationsTest : public testsupport::CommunicatorFixture {
public:
    OperationsTest()
    {
        configure();
        addDirect("7");
        addDirect("8");
        communicator->startRealTimePlay("7", {{720, 1280}}, window.events, window.stream, &container);
    }
    // The recorded text holds no device id. That an operation reached two devices shows as a count
    // of 2, and the count runs over all calls recorded so far, not just the latest ones.
    std::size_t count(const std::string& call) const
    {
        return static_cast<std::size_t>(std::count(library->calls.begin(), library->calls.end(), call));
    }

    QWidget container;
    testsupport::RecordingDeviceWindow window;
};

const std::string N = "CloudPhoneCommunicator.";

}  // namespace

TEST_F(OperationsTest, EachOperationIsOneLibraryCall)
{
    struct Row {
        const char* name;
        std::function<void(C&)> call;
        std::string libraryCall;
        std::string log;  // empty for none
    };
    // The expected text is taken from this same command, so the table does not depend on how a
    // reboot is spelled.
    const auto reboot = Types::ADBCommand::of(Types::ADBCommand::Kind::reboot);
    // The first number of sendFunctionKey is the key and the second the event: back is 1 and
    // keyboardDelete 14, downAndUp is 0 and up 2. An external keyboard is switchIme 0, the
    // built-in one 1. Text and clipboard content is logged by its length in characters, so the
    // first sample text counts 5 although it takes 6 bytes in UTF-8. The operations that need a
    // playing device run on 7, most of the others on 8, which is added but does not play.
    const std::vector<Row> rows = {
        {"back", [](C& c) { c.sendTouchEvent(Types::DeviceTouchName::back, Types::DeviceTouchEvent::downAndUp, "7"); },
         "sendFunctionKey 1 0",
         N + "sendTouchEvent(name:event:toDevice:)发送触碰事件:" + Types::displayName(Types::DeviceTouchName::back) +
             ",到设备:7"},
        {"delete up",
         [](C& c) { c.sendTouchEvent(Types::DeviceTouchName::keyboardDelete, Types::DeviceTouchEvent::up, "8"); },
         "sendFunctionKey 14 2", ""},
        {"text", [](C& c) { c.sendText("héllo", "8"); }, "sendText héllo",
         N + "sendText(_:toDevice:).文本:<5 字符>,到设备:8"},
        {"clipboard", [](C& c) { c.copyTextToPasteboard("secret", "7"); }, "sendClipdata secret",
         N + "copyTextToPasteboard(_:toDevice:).文本:<6 字符>,到设备:7"},
        {"quality", [](C& c) { c.setVideoQuality(Types::VideoQuality::p540, "7"); }, "switchVideoQuality 2048",
         N + "setVideoQuality(_:forDevice:).kbps:2048,到设备:7"},
        {"quality 1080", [](C& c) { c.setVideoQuality(Types::VideoQuality::p1080, "7"); }, "switchVideoQuality 4096", ""},
        {"keyboard external", [](C& c) { c.setKeyboard(Types::DeviceKeyboardType::external, "7"); }, "switchIme 0 <none>",
         N + "setKeyboard(kbType:forDevice:).设置键盘类型:原生,到设备:7"},
        {"keyboard built in", [](C& c) { c.setKeyboard(Types::DeviceKeyboardType::buildIn, "7"); }, "switchIme 1 <none>",
         N + "setKeyboard(kbType:forDevice:).设置键盘类型:内置,到设备:7"},
        {"mute", [](C& c) { c.disableAudioStream(true, "7"); }, "mute true", ""},
        {"language", [](C& c) { c.setLanguage("en-US", "7"); }, "switchSystemLocale en-US", ""},
        {"shake", [](C& c) { c.shakeDevice("7"); }, "shake", ""},
        {"transfer", [](C& c) { c.transferFile("http://127.0.0.1/a.apk", "8", nullptr); },
         "transferWithUrl http://127.0.0.1/a.apk", N + "transferFile(at:toDevice:completionHandler:).设备:8"},
        {"install", [](C& c) { c.installFile("http://127.0.0.1/a.apk", "8", nullptr); },
         "installWithUrl http://127.0.0.1/a.apk", N + "installFile(at:toDevice:completionHandler:).设备:8"},
        {"command", [reboot](C& c) { c.sendCommand(reboot, "8", nullptr); }, "sendAdbCommand " + *reboot.commandText(),
         N + "sendCommand(_:toDevice:completionHandler:).设备:8,cmd:" + *reboot.commandText()},
        {"command for result", [reboot](C& c) { c.sendCommandForResult(reboot, "8", nullptr); },
         "sendAdbCommandForResult " + *reboot.commandText(), ""},
        {"active package of an added device", [](C& c) { c.fetchActivePackageName("8", nullptr); },
         "getActiveAppPackage", N + "fetchActivePackageName(for:completionHandler:).设备:8"},
        {"launchable", [](C& c) { c.fetchLaunchableAppInfo("8", nullptr); }, "getAppForStart", ""},
        {"uninstallable", [](C& c) { c.fetchUninstallableAppInfo("8", nullptr); }, "getAppForUninstall", ""},
        {"resources", [](C& c) { c.fetchCloudPhoneResourceInfo("8", nullptr); }, "getResourceDetail", ""},
        {"disk", [](C& c) { c.fetchDiskInfo("8", nullptr); }, "queryDiskDetail", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The library's record and the log keep growing through the rows, so their sizes are noted
        // before the call and just what comes after is compared.
        const std::size_t from = library->calls.size();
        const std::size_t lines = messages().size();
        row.call(*communicator);
        EXPECT_EQ(callsSince(from), (std::vector<std::string>{row.libraryCall}));
        if (!row.log.empty()) {
            const auto now = messages();
            // The operation's own line is the first one after the call; more lines may follow it,
            // so the last one is not used. This check keeps the index in range.
            ASSERT_GT(now.size(), lines);
            EXPECT_EQ(now[lines], row.log);
        }
        // Answers that this row left on the main queue are delivered here; otherwise they could
        // add log lines during a later row.
        PumpMainQueue();
    }
    // This search comes after the last drain of the queue, so lines logged by late answers are
    // covered too. Neither sample text may occur in any line.
    for (const auto& line : messages()) {
        EXPECT_EQ(line.find("héllo"), std::string::npos) << line;
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
}

TEST_F(OperationsTest, MissingDevicesAreLoggedAndAnsweredWithTheNotFoundError)
{
    struct Row {
        const char* name;
        std::function<void(C&, std::vector<QorError>&)> call;
        std::string log;     // empty: nothing logged
        std::string domain;  // empty: no completion
    };
    const auto reboot = Types::ADBCommand::of(Types::ADBCommand::Kind::reboot);
    // Builds a completion that stores its error in the list of the current row. A completion
    // without an error is stored under the domain "none", so it fails the comparison below instead
    // of reading an empty optional. The list must still exist when the completion runs, so the
    // queue is drained within the same turn of the loop.
    const auto keep = [](std::vector<QorError>& errors) {
        return [&errors](std::optional<QorError> e) { errors.push_back(e.value_or(QorError{"none", 0, {}})); };
    };
    // As keep, for operations that answer with a text: a missing device must give an error and no
    // text.
    const auto keepText = [](std::vector<QorError>& errors) {
        return [&errors](std::optional<std::string> text, std::optional<QorError> e) {
            EXPECT_FALSE(text);
            errors.push_back(e.value_or(QorError{"none", 0, {}}));
        };
    };
    const auto keepDict = [](std::vector<QorError>& errors) {
        return [&errors](std::optional<nlohmann::json> dict, std::optional<QorError> e) {
            EXPECT_FALSE(dict);
            errors.push_back(e.value_or(QorError{"none", 0, {}}));
        };
    };
    // Id 99 is unknown, while 8 is added but does not play. Quality, keyboard, mute, language and
    // shake need a playing device and so fail on 8, with a message that says not connected in
    // place of not added. These and the key, text and clipboard operations take no completion, so
    // the log line is their whole answer.
    const std::vector<Row> rows = {
        {"key", [](C& c, auto&) { c.sendTouchEvent(Types::DeviceTouchName::home, Types::DeviceTouchEvent::down, "99"); },
         N + "sendTouchEvent(name:event:toDevice:), 设备99尚未没添加", ""},
        {"text", [](C& c, auto&) { c.sendText("x", "99"); }, N + "sendText(_:toDevice:), 设备99尚未添加", ""},
        {"clipboard", [](C& c, auto&) { c.copyTextToPasteboard("x", "99"); },
         N + "copyTextToPasteboard(_:toDevice:), 设备99尚未添加", ""},
        {"quality of an added device", [](C& c, auto&) { c.setVideoQuality(Types::VideoQuality::p240, "8"); },
         N + "setVideoQuality(_:forDevice:), 设备8未实时连接", ""},
        {"keyboard of an added device", [](C& c, auto&) { c.setKeyboard(Types::DeviceKeyboardType::buildIn, "8"); },
         N + "setKeyboard(kbType:forDevice:), 设备8未实时连接", ""},
        {"mute", [](C& c, auto&) { c.disableAudioStream(true, "8"); }, N + "disableAudioStream(_:forDevice:), 设备8未实时连接", ""},
        {"language", [](C& c, auto&) { c.setLanguage("fr", "8"); }, N + "setLanguage(_:forDevice:), 设备8未实时连接", ""},
        {"shake", [](C& c, auto&) { c.shakeDevice("8"); }, N + "shakeDevice(deviceID:), 设备8未实时连接", ""},
        {"transfer", [keep](C& c, auto& e) { c.transferFile("u", "99", keep(e)); },
         N + "transferFile(at:toDevice:completionHandler:), Device is null", "CloudPhoneCommunicator.transferFile"},
        {"install", [keep](C& c, auto& e) { c.installFile("u", "99", keep(e)); },
         N + "installFile(at:toDevice:completionHandler:), Device is null", "CloudPhoneCommunicator.installFile"},
        {"command", [keep, reboot](C& c, auto& e) { c.sendCommand(reboot, "99", keep(e)); }, "",
         "CloudPhoneCommunicator.sendCommand"},
        {"command for result", [keepText, reboot](C& c, auto& e) { c.sendCommandForResult(reboot, "99", keepText(e)); },
         "", "CloudPhoneCommunicator.sendCommandForResult"},
        {"active package", [keepText](C& c, auto& e) { c.fetchActivePackageName("99", keepText(e)); }, "",
         "CloudPhoneCommunicator.fetchActivePackageName"},
        {"launchable", [keepText](C& c, auto& e) { c.fetchLaunchableAppInfo("99", keepText(e)); },
         N + "fetchLaunchableAppInfo(for:completionHandler:), Device[99] is null",
         "CloudPhoneCommunicator.fetchLaunchableAppInfo"},
        {"uninstallable", [keepText](C& c, auto& e) { c.fetchUninstallableAppInfo("99", keepText(e)); },
         N + "fetchUninstallableAppInfo(for:completionHandler:), Device[99] is null",
         "CloudPhoneCommunicator.fetchUninstallableAppInfo"},
        {"resources", [keepDict](C& c, auto& e) { c.fetchCloudPhoneResourceInfo("99", keepDict(e)); },
         N + "fetchCloudPhoneResourceInfo(for:completionHandler:), Device[99] is null",
         "CloudPhoneCommunicator.fetchCloudPhoneResourceInfo"},
        {"disk", [keepDict](C& c, auto& e) { c.fetchDiskInfo("99", keepDict(e)); },
         N + "fetchDiskInfo(for:completionHandler:), Device[99] is null", "CloudPhoneCommunicator.fetchDiskInfo"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t from = library->calls.size();
        const std::size_t lines = messages().size();
        std::vector<QorError> errors;
        row.call(*communicator, errors);
        PumpMainQueue();
        EXPECT_TRUE(callsSince(from).empty());
        const auto now = messages();
        // Rows without a log text are checked for silence: the error passed to the completion is
        // then the sole report.
        if (row.log.empty()) {
            EXPECT_EQ(now.size(), lines);
        } else {
            ASSERT_EQ(now.size(), lines + 1);
            EXPECT_EQ(now.back(), row.log);
        }
        if (row.domain.empty()) {
            EXPECT_TRUE(errors.empty());
        } else {
            // Exactly one answer: with none a caller would wait for ever, with two it would act
            // twice.
            ASSERT_EQ(errors.size(), 1u);
            // The domain names the operation that failed; code -1 and the text are the same for
            // all of them.
            EXPECT_EQ(errors[0], (QorError{row.domain, -1, std::string("设备不存在。")}));
        }
    }
}

TEST_F(OperationsTest, AnswersPassTheLibraryResultThrough)
{
    // The recording device looks up its answer by the name of the library call: texts for a string
    // result, failures for an error, dictionaries for JSON.
    handle("7")->texts["getActiveAppPackage"] = "com.example.game";
    handle("7")->failures["getAppForUninstall"] = QorError::errorCode(8);
    handle("7")->dictionaries["queryDiskDetail"] = {{"total", 64}};
    handle("7")->texts["sendAdbCommandForResult"] = "ok";
    std::vector<std::string> answers;
    communicator->fetchActivePackageName("7", [&](std::optional<std::string> text, std::optional<QorError> error) {
        EXPECT_TRUE(platform::MainExecutor::IsMainThread());
        answers.push_back("package " + text.value_or("none") + " " + std::to_string(error.has_value()));
    });
    EXPECT_TRUE(answers.empty()) << "always later, on the main queue";
    communicator->fetchUninstallableAppInfo("7", [&](std::optional<std::string> text, std::optional<QorError> error) {
        // Code 0 stands for no error here, so the 8 in the expected list is the failure set above.
        answers.push_back("uninstall " + text.value_or("none") + " " + std::to_string(error ? error->code : 0));
    });
    communicator->fetchDiskInfo("7", [&](std::optional<nlohmann::json> info, std::optional<QorError>) {
        // A missing dictionary would turn into JSON null and be noted as "disk null", which the
        // comparison below would reject.
        answers.push_back("disk " + info.value_or(nullptr).dump());
    });
    communicator->sendCommandForResult(Types::ADBCommand::custom("ls"), "7",
                                       [&](std::optional<std::string> text, std::optional<QorError>) {
                                           answers.push_back("result " + text.value_or("none"));
                                       });
    PumpMainQueue();
    // The package name makes one more hop to the main queue than the answers passed on in place.
    EXPECT_EQ(answers, (std::vector<std::string>{"uninstall none 8", "disk {\"total\":64}", "result ok",
                                                 "package com.example.game 0"}));
    // The log of an answer writes nil for the side that is absent: the text after a failure, the
    // error after a success.
    EXPECT_TRUE(logged("CloudPhoneCommunicator.getAppForUninstall, device:7,msg:nil,error:QorSDKDomain 8"));
    EXPECT_TRUE(logged("CloudPhoneCommunicator.queryDiskDetail, device:7,Info:{\"total\":64},error:nil"));
}

TEST_F(OperationsTest, KeysAndTextsReachTheGroupOtherOperationsOnlyTheDevice)
{
    // Device 7 is the main device and 8 its group. The counts below are read without moving the
    // clock, so the replays must have run before each call returned.
    communicator->startInputSync("7", {"8"});
    communicator->sendTouchEvent(Types::DeviceTouchName::back, Types::DeviceTouchEvent::downAndUp, "7");
    communicator->sendText("abc", "7");
    communicator->copyTextToPasteboard("abc", "7");
    EXPECT_EQ(count("sendFunctionKey 1 0"), 2u);
    EXPECT_EQ(count("sendText abc"), 2u);
    EXPECT_EQ(count("sendClipdata abc"), 2u);
    // The operation's line, then one per device that receives the text.
    EXPECT_TRUE(logged(N + "sendText(_:toDevice:).文本:<3 字符>,到设备:8"));
    EXPECT_TRUE(logged(N + "copyTextToPasteboard(_:toDevice:).文本:<3 字符>,到设备:8"));
    // The replays' own lines keep the text out as well.
    for (const auto& line : messages()) {
        EXPECT_EQ(line.find("abc"), std::string::npos) << line;
    }
    // Quality and keyboard are not passed on to the group: a count of 1 leaves room for a single
    // receiving device.
    communicator->setVideoQuality(Types::VideoQuality::p720, "7");
    communicator->setKeyboard(Types::DeviceKeyboardType::buildIn, "7");
    EXPECT_EQ(count("switchVideoQuality 3072"), 1u);
    EXPECT_EQ(count("switchIme 1 <none>"), 1u);
}

TEST_F(OperationsTest, CurrentDeviceIsTheActivePlayingOneElseTheOnlyOneElseNone)
{
    // One playing device (7); the active window's device 8 does not play.
    active = 8;
    // The active device is 8, but it does not play, so the choice falls to 7, the sole device that
    // does.
    communicator->shakeDevice();
    EXPECT_EQ(count("shake"), 1u);
    EXPECT_EQ(communicator->currentDeviceID(), "7");

    communicator->startRealTimePlay("8", {{720, 1280}}, window.events, window.stream, &container);
    // Both devices play now, so the active one decides.
    EXPECT_EQ(communicator->currentDeviceID(), "8");
    communicator->sendText("hi");
    // The form without a device id logs under its own name, without toDevice, and states the
    // device it picked.
    EXPECT_TRUE(logged(N + "sendText(_:).文本:<2 字符>,到设备:8"));

    // Two playing and no active window among them: no guess.
    active.reset();
    EXPECT_EQ(communicator->currentDeviceID(), std::nullopt);
    // This mark stays in use until the end of the test, so the last comparison also shows that the
    // calls without a current device sent nothing.
    const std::size_t from = library->calls.size();
    std::vector<QorError> errors;
    communicator->setVideoQuality(Types::VideoQuality::p240);
    // No queue is drained before the errors are counted, so these completions must run before the
    // call returns. Reading the optional unchecked relies on an error being passed.
    communicator->transferFile("u", [&](std::optional<QorError> e) { errors.push_back(*e); });
    communicator->sendCommand(Types::ADBCommand::custom("ls"), [&](std::optional<QorError> e) { errors.push_back(*e); });
    EXPECT_TRUE(callsSince(from).empty());
    EXPECT_TRUE(logged(N + "setVideoQuality(_:), 没有实时连接的设备"));
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].domain, "CloudPhoneCommunicator.transferFile");
    EXPECT_EQ(errors[1].domain, "CloudPhoneCommunicator.sendCommand");

    active = 7;
    communicator->installFile("http://127.0.0.1/b.apk", nullptr);
    EXPECT_TRUE(logged(N + "installFile(at:completionHandler:).设备:7"));
    communicator->sendTouchEvent(Types::DeviceTouchName::home, Types::DeviceTouchEvent::down);
    communicator->setKeyboard(Types::DeviceKeyboardType::external);
    EXPECT_TRUE(logged(N + "setKeyboard(kbType:).设置键盘类型:原生,到设备:7"));
    // With 7 active again all three operations go out in call order. Home is key 2 and down is
    // event 1, against key 1 and event 0 for the back key pressed and released.
    EXPECT_EQ(callsSince(from), (std::vector<std::string>{"installWithUrl http://127.0.0.1/b.apk", "sendFunctionKey 2 1",
                                                          "switchIme 0 <none>"}));
}
