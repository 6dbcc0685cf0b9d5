// The device's commands and queries against the recording double of velmo's C interface: which C
// function each one calls with what, and how every answer, refusal and bad argument completes.
#include "device_fixture.h"

using namespace devicetest;
using platform::MainExecutor;
using R = QorCallbackRegistry;
using Call = qor_double::Call;

namespace {

// No error prints as "ok" and a missing message as "<null>", so an expected line can tell an empty
// message from an absent one: code 10 with "" gives "error 10 " with a trailing blank.
std::string Str(const std::optional<QorError>& e)
{
    return e ? "error " + std::to_string(e->code) + " " + e->msg.value_or("<null>") : "ok";
}
// The quotes keep an empty string ("\"\"") apart from an absent one ("nil").
std::string Str(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "nil"; }
std::string Str(const std::optional<nlohmann::json>& j) { return j ? j->dump() : "nil"; }
std::string Str(const std::optional<QorSizeObc>& s)
{
    return s ? std::to_string(s->width) + "x" + std::to_string(s->height) : "nil";
}
// Puts every part of the image into one line, so that a single comparison covers format, size,
// bytes and both rotations. The bytes are printed as text, and imageData must be set whenever an
// image is given.
std::string Str(const std::optional<QorImageObc>& i)
{
    if (!i) {
        return "nil";
    }
    return "image fmt" + std::to_string(i->format) + " " + Str(i->size) + " " +
           std::string(i->imageData->begin(), i->imageData->end()) + " rot" + std::to_string(i->device_rotation) +
           "/" + std::to_string(i->rotation);
}
std::string Str(const std::optional<QorTransFileStatusObc>& s)
{
    return s ? "task " + s->taskID.value_or("nil") + " state " + std::to_string(s->state) : "nil";
}

// Every completion writes "<first argument> | <second argument>" and whether it ran on the main thread.
struct Outcomes {
    std::vector<std::string> lines;
    // Sticky: it starts true and one completion off the main thread turns it false for good. With
    // no completion it is still true, so check the number of lines as well.
    bool on_main = true;
    // The returned function keeps a pointer to this object, so the Outcomes must stay in place
    // until the completion has run or can no longer run. A and B cannot be deduced and have to be
    // spelled out by the caller.
    template <class A, class B>
    std::function<void(A, B)> two()
    {
        return [this](A a, B b) { add(Str(a) + " | " + Str(b)); };
    }
    QorDevice::Completion one()
    {
        return [this](std::optional<QorError> e) { add(Str(e)); };
    }
    void add(std::string line)
    {
        on_main = on_main && MainExecutor::IsMainThread();
        lines.push_back(std::move(line));
    }
};

// Turns the recorded callback back into its real type so that a test can play velmo's side. Cb
// must be the exact type that the C function c.fn takes, because calling through another function
// type is undefined behaviour.
template <class Cb>
Cb As(const Call& c)
{
    return reinterpret_cast<Cb>(c.callback);
}

// One asynchronous request: how to send it, what the C function must receive, how velmo would
// answer and what the completion must then write. The same rows drive the answered, the refused
// and the dictionary tests, so a new row is covered by the first two without more code.
struct RequestCase {
    const char* name;
    std::function<void(QorDevice&, Outcomes&)> send;
    const char* fn;
    std::vector<std::string> texts;
    std::vector<int64_t> numbers;
    // Answers with code 0 (and an answer struct) or with `code` and `msg`.
    std::function<void(const Call&, uint64_t code, const char* msg)> answer;
    // Null when the line is not compared as a whole. That holds for getResourceDetail and
    // queryDiskDetail, whose dictionaries are parsed in a test of their own.
    const char* success;  // the completion's line for the code-0 answer
    const char* failure;  // the line for an answer with code 7 "lost"
};

// Passed with the failure answer too, so the expected "nil | error 7 lost" shows that a status
// arriving with a nonzero code is dropped.
const QorTransFileStatus kStatus{"task-1", 2, 30, 0.5, 0};

std::vector<RequestCase> Requests()
{
    using O = Outcomes;
    // Shared by the three package queries. They call the same C function and differ in the number
    // they send, 1, 2 or 3, so the numbers column is what tells them apart.
    auto packages = [](const Call& c, uint64_t code, const char* msg) {
        As<QorPackagesCb>(c)(code, msg, 0, code == 0 ? "com.a,com.b" : nullptr, 11, c.user);
    };
    auto common = [](const Call& c, uint64_t code, const char* msg) { As<QorCommonCb>(c)(code, msg, 0, c.user); };
    // This and the two structs below are locals, and the rows run after this function has
    // returned. Their lambdas therefore capture them by copy; a reference would dangle.
    QorTransFileParamObc ex;
    ex.type = 1;
    ex.url = "http://127.0.0.1/a.apk";
    ex.originName = "a.apk";
    ex.filename = "b.apk";
    ex.taskID = "task-1";
    ex.timeoutMS = 5000;
    QorGameSaveObc save;
    save.name = "slot";
    QorGameSaveLoadObc load;
    load.path = "/sdcard/save";
    // The texts and numbers stand in the order in which the double records them, which need not be
    // the order of the device method: getPreview takes the size first, yet its row expects 80, 2
    // and then 1280, 720.
    return {
        {"getPreview",
         [](QorDevice& d, O& o) { d.getPreview(QorSizeObc(1280, 720), 80, 2, o.two<std::optional<QorImageObc>, std::optional<QorError>>()); },
         "Device_GetPreview", {}, {80, 2, 1280, 720},
         [](const Call& c, uint64_t code, const char* msg) {
             // The array is gone once this lambda returns, while the completion runs later from
             // the main queue. The device has to copy the bytes during the callback for "png" to
             // appear in the result.
             const uint8_t bytes[] = {'p', 'n', 'g'};
             As<QorPreviewCb>(c)(code, msg, 0, 2, 1280, 720, code == 0 ? bytes : nullptr, code == 0 ? 3 : 0, 1, 3, c.user);
         },
         "image fmt2 1280x720 png rot1/3 | ok", "nil | error 7 lost"},
        {"getAppForUninstall", [](QorDevice& d, O& o) { d.getAppForUninstall(o.two<std::optional<std::string>, std::optional<QorError>>()); },
         "Device_GetPackages", {}, {1}, packages, "\"com.a,com.b\" | ok", "nil | error 7 lost"},
        {"getAppForStart", [](QorDevice& d, O& o) { d.getAppForStart(o.two<std::optional<std::string>, std::optional<QorError>>()); },
         "Device_GetPackages", {}, {2}, packages, "\"com.a,com.b\" | ok", "nil | error 7 lost"},
        {"getActiveAppPackage", [](QorDevice& d, O& o) { d.getActiveAppPackage(o.two<std::optional<std::string>, std::optional<QorError>>()); },
         "Device_GetPackages", {}, {3}, packages, "\"com.a,com.b\" | ok", "nil | error 7 lost"},
        {"getResourceDetail", [](QorDevice& d, O& o) { d.getResourceDetail(o.two<std::optional<nlohmann::json>, std::optional<QorError>>()); },
         "Device_GetResourceDetail", {}, {},
         [](const Call& c, uint64_t code, const char* msg) {
             // The answer struct lives only as long as the callback, so its values must be taken
             // out before the callback returns. The disk, screen and game save answers below work
             // the same way.
             QorResourceDetail r{4096, 1024, 64, 32, 0.25f};
             As<QorResourceDetailCb>(c)(code, msg, 0, code == 0 ? &r : nullptr, c.user);
         },
         nullptr, "nil | error 7 lost"},
        {"queryDiskDetail", [](QorDevice& d, O& o) { d.queryDiskDetail(o.two<std::optional<nlohmann::json>, std::optional<QorError>>()); },
         "Device_Query_Disk", {}, {},
         [](const Call& c, uint64_t code, const char* msg) {
             QorQueryDiskRes r{true, 1.5f};
             As<QorQueryDiskResCb>(c)(code, msg, 0, code == 0 ? &r : nullptr, c.user);
         },
         nullptr, "nil | error 7 lost"},
        {"queryScreenSize", [](QorDevice& d, O& o) { d.queryScreenSize(o.two<std::optional<QorSizeObc>, std::optional<QorError>>()); },
         "Device_QueryScreen", {}, {},
         [](const Call& c, uint64_t code, const char* msg) {
             QorQueryScreen r{1080, 2400};
             As<QorQueryScreenCb>(c)(code, msg, 0, code == 0 ? &r : nullptr, c.user);
         },
         "1080x2400 | ok", "nil | error 7 lost"},
        {"installWithUrl empty url is sent", [](QorDevice& d, O& o) { d.installWithUrl("", o.one()); }, "Device_TransferFile",
         {""}, {1}, common, "ok", "error 7 lost"},
        {"transferWithUrl", [](QorDevice& d, O& o) { d.transferWithUrl("http://127.0.0.1/f", o.one()); },
         "Device_TransferFile", {"http://127.0.0.1/f"}, {0}, common, "ok", "error 7 lost"},
        {"transferFileEx", [ex](QorDevice& d, O& o) { d.transferFileEx(ex, o.one()); }, "Device_TransferFileEx",
         {"http://127.0.0.1/a.apk", "a.apk", "b.apk", "task-1"}, {1, 5000}, common, "ok", "error 7 lost"},
        {"queryTransFileTask", [](QorDevice& d, O& o) { d.queryTransFileTask("task-1", o.two<std::optional<QorTransFileStatusObc>, std::optional<QorError>>()); },
         "Device_QueryTransFileTask", {"task-1"}, {},
         [](const Call& c, uint64_t code, const char* msg) {
             As<QorTransFileStatusCb>(c)(code, msg, 0, &kStatus, c.user);
         },
         "task task-1 state 2 | ok", "nil | error 7 lost"},
        {"sendAdbCommand", [](QorDevice& d, O& o) { d.sendAdbCommand(std::optional<std::string>("ls /"), o.one()); },
         "Device_AdbCommand", {"ls /"}, {}, common, "ok", "error 7 lost"},
        {"sendAdbCommand with result, nil command",
         [](QorDevice& d, O& o) {
             // The result variant hands over the error first and the text second, the reverse of
             // two(), hence the handwritten lambda. Naming ResultCompletion selects the overload.
             // Its text comes through the callback's message: with code 0 "total 0" is the result,
             // with code 7 "lost" is the error message and the result is nil.
             d.sendAdbCommand(std::nullopt, QorDevice::ResultCompletion([&o](std::optional<QorError> e, std::optional<std::string> r) {
                                  o.add(Str(e) + " | " + Str(r));
                              }));
         },
         "Device_AdbCommand", {""}, {},
         [](const Call& c, uint64_t code, const char* msg) { As<QorCommonCb>(c)(code, code == 0 ? "total 0" : msg, 7, c.user); },
         "ok | \"total 0\"", "error 7 lost | nil"},
        {"saveGameSave", [save](QorDevice& d, O& o) { d.saveGameSave(save, o.two<std::optional<nlohmann::json>, std::optional<QorError>>()); },
         "Device_SaveGameSave", {"slot"}, {},
         [](const Call& c, uint64_t code, const char* msg) {
             // A null text inside an answer becomes an empty string in the dictionary, here for
             // "result" and in the load row for "error". The dump lists the keys in alphabetical
             // order, which the expected line relies on.
             QorGameSaveRes r{"disk full", nullptr};
             As<QorGameSaveResCb>(c)(code, msg, 0, code == 0 ? &r : nullptr, c.user);
         },
         "{\"error\":\"disk full\",\"result\":\"\"} | ok", "nil | error 7 lost"},
        {"loadGameSave", [load](QorDevice& d, O& o) { d.loadGameSave(load, o.two<std::optional<nlohmann::json>, std::optional<QorError>>()); },
         "Device_LoadGameSave", {"/sdcard/save"}, {},
         [](const Call& c, uint64_t code, const char* msg) {
             QorGameSaveLoadRes r{nullptr, "loaded"};
             As<QorGameSaveLoadResCb>(c)(code, msg, 0, code == 0 ? &r : nullptr, c.user);
         },
         "{\"error\":\"\",\"result\":\"loaded\"} | ok", "nil | error 7 lost"},
    };
}

}  // namespace

// Covers the commands that have no completion. Each row must cause exactly one C call on this
// device's handle and leave nothing registered to wait for an answer.
TEST_F(DeviceTest, CommandsCallTheirCFunctionWithTheirArguments)
{
    auto device = Open();
    QorSensorDataObc sensor;
    sensor.type = 1;
    QorGameInfoObc game;
    game.game_name = "chess";
    struct Case {
        const char* name;
        std::function<void(QorDevice&)> send;
        const char* fn;
        std::vector<std::string> texts;
        std::vector<int64_t> numbers;
    };
    // Function and system keys share one C function, with the action first and then a slot for
    // each kind: sendFunctionKey(5, 1) gives 1, 5, 0 and sendSystemKey(5, 2) gives 2, 0, 5. A
    // 64-bit key is cut to 32 bits, so 0x100000004 arrives as 4. Nil texts are sent as empty
    // strings.
    const Case cases[] = {
        {"touchBegin", [](QorDevice& d) { d.touchBegin(); }, "Device_SendTouchEvent", {}, {1}},
        {"touchEnd", [](QorDevice& d) { d.touchEnd(); }, "Device_SendTouchEvent", {}, {2}},
        {"sendFunctionKey", [](QorDevice& d) { d.sendFunctionKey(5, 1); }, "Device_SendFunctionKey", {}, {1, 5, 0}},
        {"sendFunctionKey keeps the low 32 bits", [](QorDevice& d) { d.sendFunctionKey(0x100000004LL, 0); },
         "Device_SendFunctionKey", {}, {0, 4, 0}},
        {"sendSystemKey", [](QorDevice& d) { d.sendSystemKey(5, 2); }, "Device_SendFunctionKey", {}, {2, 0, 5}},
        {"switchIme custom", [](QorDevice& d) { d.switchIme(2, "my.ime"); }, "Device_Switch_IME", {"my.ime"}, {2}},
        {"switchIme nil name", [](QorDevice& d) { d.switchIme(1, std::nullopt); }, "Device_Switch_IME", {""}, {1}},
        {"switchVideoQuality", [](QorDevice& d) { d.switchVideoQuality(2500); }, "Device_SwitchVideoQuality", {}, {2500}},
        {"switchVideoSize", [](QorDevice& d) { d.switchVideoSize(QorSizeObc(720, 1280)); }, "Device_SwitchVideoSize", {}, {720, 1280}},
        {"mute", [](QorDevice& d) { d.mute(true); }, "Device_Mute", {}, {1}},
        {"shake", [](QorDevice& d) { d.shake(); }, "Device_Shake", {}, {}},
        {"kickoutOther", [](QorDevice& d) { d.kickoutOther(); }, "Device_KickOutOther", {}, {}},
        {"sendSensor", [&](QorDevice& d) { d.sendSensor(sensor); }, "Device_SendSensorData", {}, {1}},
        {"sendText", [](QorDevice& d) { d.sendText("héllo"); }, "Device_SendText", {"héllo"}, {}},
        {"sendText nil sends empty", [](QorDevice& d) { d.sendText(std::nullopt); }, "Device_SendText", {""}, {}},
        {"sendClipdata", [](QorDevice& d) { d.sendClipdata("clip"); }, "Device_ClipData", {"clip"}, {}},
        {"sendClipdata nil", [](QorDevice& d) { d.sendClipdata(std::nullopt); }, "Device_ClipData", {""}, {}},
        {"switchSystemLocale", [](QorDevice& d) { d.switchSystemLocale("fr-FR"); }, "Device_SwitchSystemLocale", {"fr-FR"}, {}},
        {"switchSystemLocale nil", [](QorDevice& d) { d.switchSystemLocale(std::nullopt); }, "Device_SwitchSystemLocale", {""}, {}},
        {"configGame", [&](QorDevice& d) { d.configGame(game); }, "Device_ConfigGame", {"chess"}, {}},
        {"startGame", [&](QorDevice& d) { d.startGame(game); }, "Device_StartGame", {"chess"}, {}},
        {"restartGame", [&](QorDevice& d) { d.restartGame(game); }, "Device_RestartGame", {"chess"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one device and one call log, so each is measured by how much the log
        // grows. The check has to be an ASSERT, as back() would otherwise read an older row's
        // call, or an empty log.
        const std::size_t before = qor_double::Calls().size();
        c.send(*device);
        auto calls = qor_double::Calls();
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back().fn, c.fn);
        EXPECT_EQ(calls.back().handle, device->deviceHandle());
        EXPECT_EQ(calls.back().texts, c.texts);
        EXPECT_EQ(calls.back().numbers, c.numbers);
    }
    // Left by the "mute" row above: the device remembers the setting as well as sending it.
    EXPECT_TRUE(device->playMuted());
    EXPECT_EQ(R::queryCount(), 0u);
}

TEST_F(DeviceTest, TouchMoveSendsTenPointsAtMostWithSyncOnTheLast)
{
    auto device = Open();
    // Two points more than one move event carries, so points 10 and 11 must be dropped.
    std::vector<QorTouchObc> points(12);
    for (int i = 0; i < 12; ++i) {
        points[i].index = 256 + i;  // only the low 8 bits reach the device
        // x rises while y falls, so mixed-up coordinates or a shifted point would show: point 3
        // has x 0.15 and y 0.85.
        points[i].x = 0.05f * static_cast<float>(i);
        points[i].y = 1.0f - 0.05f * static_cast<float>(i);
    }
    device->touchMove(points);
    auto call = LastCall("Device_SendMoveEvent");
    EXPECT_EQ(call.numbers.at(0), 10);
    ASSERT_EQ(call.moves.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(call.moves[i].index, i);
        EXPECT_FLOAT_EQ(call.moves[i].x, 0.05f * static_cast<float>(i));
        EXPECT_FLOAT_EQ(call.moves[i].y, 1.0f - 0.05f * static_cast<float>(i));
        EXPECT_EQ(call.moves[i].timestamp, 0);
        // The mark belongs to the last point sent, index 9, and not to the last point given, index
        // 11, which never leaves the device.
        EXPECT_EQ(call.moves[i].sync, i == 9);
    }

    // A lone point is also the last one, so it carries the mark. Its index 259 arrives as 3.
    device->touchMove({points[3]});
    call = LastCall("Device_SendMoveEvent");
    ASSERT_EQ(call.moves.size(), 1u);
    EXPECT_TRUE(call.moves[0].sync);
    EXPECT_EQ(call.moves[0].index, 3);

    // An empty list makes no C call at all, rather than one with a count of 0.
    const std::size_t sent = qor_double::Calls("Device_SendMoveEvent").size();
    device->touchMove({});
    EXPECT_EQ(qor_double::Calls("Device_SendMoveEvent").size(), sent);
}

// Follows each request through its whole life: sent and registered, answered on another thread,
// completed from the main queue and then gone from the registry.
TEST_F(DeviceTest, EveryRequestCompletesOnceOnTheMainThreadWithItsAnswer)
{
    auto device = Open();
    for (const RequestCase& c : Requests()) {
        // Success and failure run one after the other on the same open device, so a failed request
        // must not disturb the next one.
        for (uint64_t code : {uint64_t{0}, uint64_t{7}}) {
            SCOPED_TRACE(std::string(c.name) + " code " + std::to_string(code));
            Outcomes out;
            const std::size_t before = qor_double::Calls().size();
            c.send(*device, out);
            auto calls = qor_double::Calls();
            ASSERT_EQ(calls.size(), before + 1);
            const Call call = calls.back();
            EXPECT_EQ(call.fn, c.fn);
            EXPECT_EQ(call.handle, device->deviceHandle());
            EXPECT_EQ(call.texts, c.texts);
            EXPECT_EQ(call.numbers, c.numbers);
            EXPECT_EQ(R::queryCount(), 1u);
            OnVelmoThread([&] {
                c.answer(call, code, code == 0 ? "" : "lost");
                c.answer(call, 0, "");  // a second answer for the same request finds nothing
            });
            // The answer may only queue the completion. Nothing runs until the main queue is
            // pumped, and a line here would mean that the completion ran on velmo's thread.
            EXPECT_TRUE(out.lines.empty());
            ASSERT_TRUE(PumpMainQueue());
            // Exactly one line, although two answers were given. In the code 7 round the second
            // answer reports success, so letting it through would also contradict the first.
            ASSERT_EQ(out.lines.size(), 1u);
            EXPECT_TRUE(out.on_main);
            if (code != 0) {
                EXPECT_EQ(out.lines[0], c.failure);
            } else if (c.success != nullptr) {
                EXPECT_EQ(out.lines[0], c.success);
            }
            EXPECT_EQ(R::queryCount(), 0u);
        }
    }
}

TEST_F(DeviceTest, ResourceAndDiskAnswersBecomeTheirDictionaries)
{
    auto device = Open();
    Outcomes out;
    for (const RequestCase& c : Requests()) {
        // The names are C strings, so they are turned into std::string to compare their text
        // instead of their addresses.
        if (std::string(c.name) == "getResourceDetail" || std::string(c.name) == "queryDiskDetail") {
            c.send(*device, out);
            c.answer(qor_double::Calls().back(), 0, "");
        }
    }
    // One pump delivers both completions in the order of their answers, which is the table's
    // order: resource first, disk second.
    ASSERT_TRUE(PumpMainQueue());
    ASSERT_EQ(out.lines.size(), 2u);
    // The part before " | " is the dictionary and the rest is the error. The checks look at the
    // number of entries and at sample values, so the key names are not pinned here.
    auto resource = nlohmann::json::parse(out.lines[0].substr(0, out.lines[0].find(" | ")));
    EXPECT_EQ(resource.size(), 5u) << resource;
    EXPECT_TRUE(resource.dump().find("4096") != std::string::npos) << resource;
    auto disk = nlohmann::json::parse(out.lines[1].substr(0, out.lines[1].find(" | ")));
    EXPECT_TRUE(disk.dump().find("true") != std::string::npos) << disk;
}

TEST_F(DeviceTest, ARequestVelmoRefusesCompletesOnceOnTheMainQueueWithItsCode)
{
    auto device = Open();
    for (const RequestCase& c : Requests()) {
        SCOPED_TRACE(c.name);
        // Makes the C function return a refusal. The device then has to undo its registration and
        // report the code itself, still through the main queue, so that callers never see a
        // completion run inside their own call.
        qor_double::Script(c.fn, 10002);
        Outcomes out;
        c.send(*device, out);
        EXPECT_TRUE(out.lines.empty()) << "completed inside the call";
        EXPECT_EQ(R::queryCount(), 0u);  // taken back out: no answer will come for it
        c.answer(qor_double::Calls().back(), 0, "");  // a stray answer finds nothing
        ASSERT_TRUE(PumpMainQueue());
        ASSERT_EQ(out.lines.size(), 1u);
        EXPECT_TRUE(out.on_main);
        // Searches for the code alone: the message is not fixed, and in most rows the line begins
        // with "nil | ".
        EXPECT_NE(out.lines[0].find("error 10002"), std::string::npos) << out.lines[0];
        // Scripts belong to the C function, not to the row, so the refusal is lifted before later
        // calls use the same function.
        qor_double::Script(c.fn, 0);
    }
    // A refusal whose completion has not run yet when the device closes never completes.
    qor_double::Script("Device_QueryScreen", 2);
    Outcomes late;
    device->queryScreenSize(late.two<std::optional<QorSizeObc>, std::optional<QorError>>());
    // The close has to come between the refused call and the pump, while the completion is still
    // waiting in the queue.
    device->close();
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_TRUE(late.lines.empty());
}

// Arguments that the device itself rejects complete inside the call, unlike a refusal by velmo,
// which is queued. Callers must therefore expect a completion to run before the method returns.
TEST_F(DeviceTest, RefusedArgumentsCompleteAtOnceWithCode2AndSendNothing)
{
    auto device = Open();
    QorTransFileParamObc no_url;
    QorTransFileParamObc empty_url;
    empty_url.url = "";
    // An empty URL is refused by transferFileEx but not by installWithUrl, which sends it on as
    // its request row shows. For the plain install and transfer calls only nil is listed here.
    const std::pair<const char*, std::function<void(Outcomes&)>> cases[] = {
        {"install nil url", [&](Outcomes& o) { device->installWithUrl(std::nullopt, o.one()); }},
        {"transfer nil url", [&](Outcomes& o) { device->transferWithUrl(std::nullopt, o.one()); }},
        {"transferFileEx nil", [&](Outcomes& o) { device->transferFileEx(std::nullopt, o.one()); }},
        {"transferFileEx nil url", [&](Outcomes& o) { device->transferFileEx(no_url, o.one()); }},
        {"transferFileEx empty url", [&](Outcomes& o) { device->transferFileEx(empty_url, o.one()); }},
        {"queryTransFileTask nil",
         [&](Outcomes& o) { device->queryTransFileTask(std::nullopt, o.two<std::optional<QorTransFileStatusObc>, std::optional<QorError>>()); }},
        {"queryTransFileTask empty",
         [&](Outcomes& o) { device->queryTransFileTask("", o.two<std::optional<QorTransFileStatusObc>, std::optional<QorError>>()); }},
    };
    for (const auto& [name, send] : cases) {
        SCOPED_TRACE(name);
        const std::size_t before = qor_double::Calls().size();
        Outcomes out;
        send(out);
        ASSERT_EQ(out.lines.size(), 1u);  // before the method returned
        EXPECT_NE(out.lines[0].find("error 2"), std::string::npos) << out.lines[0];
        // A printed status would start with "task", so this shows that the status argument is nil.
        // It also means that the error message must not contain that word.
        EXPECT_EQ(out.lines[0].find("task"), std::string::npos) << "no status with the error";
        EXPECT_EQ(qor_double::Calls().size(), before);
        EXPECT_EQ(R::queryCount(), 0u);
        // The completion has already run; pumping shows that no second one was queued behind it.
        ASSERT_TRUE(PumpMainQueue());
        EXPECT_EQ(out.lines.size(), 1u);
    }
    // A nil completion is accepted on both paths.
    device->installWithUrl(std::nullopt, {});
    device->sendAdbCommand(std::optional<std::string>("id"), QorDevice::Completion());
    auto call = LastCall("Device_AdbCommand");
    As<QorCommonCb>(call)(0, "", 0, call.user);
    ASSERT_TRUE(PumpMainQueue());
}

// Code 0 promises a status, so a null one is turned into error 10 instead of a success without a
// value. The expected line ends in a blank because the message is empty, not absent.
TEST_F(DeviceTest, ATransferStatusAnswerWithoutStatusIsAnError)
{
    auto device = Open();
    Outcomes out;
    device->queryTransFileTask("task-1", out.two<std::optional<QorTransFileStatusObc>, std::optional<QorError>>());
    auto call = LastCall("Device_QueryTransFileTask");
    OnVelmoThread([&] { As<QorTransFileStatusCb>(call)(0, "", 0, nullptr, call.user); });
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(out.lines, (std::vector<std::string>{"nil | error 10 "}));
}

// A refused save or load is an error, and the device's texts come with it; a failure that
// carried no answer (a time-out, a lost link) has none.
TEST_F(DeviceTest, ARefusedGameSaveKeepsTheDevicesTexts)
{
    auto device = Open();
    Outcomes out;
    device->saveGameSave(QorGameSaveObc(), out.two<std::optional<nlohmann::json>, std::optional<QorError>>());
    auto call = LastCall("Device_SaveGameSave");
    QorGameSaveRes refused{"quota exceeded", "kept 3 saves"};
    // Here a nonzero code comes with an answer struct, and the completion gets both the dictionary
    // and the error. A transfer status, in contrast, is dropped when the code is nonzero.
    OnVelmoThread([&] { As<QorGameSaveResCb>(call)(4, "server refused", 14, &refused, call.user); });
    device->loadGameSave(QorGameSaveLoadObc(), out.two<std::optional<nlohmann::json>, std::optional<QorError>>());
    call = LastCall("Device_LoadGameSave");
    OnVelmoThread([&] { As<QorGameSaveLoadResCb>(call)(6, "timeout", 7, nullptr, call.user); });
    ASSERT_TRUE(PumpMainQueue());
    // The lines follow the order of the answers. The load had a null answer, so its dictionary is
    // nil and not one with two empty texts.
    EXPECT_EQ(out.lines, (std::vector<std::string>{
                             "{\"error\":\"quota exceeded\",\"result\":\"kept 3 saves\"} | error 4 server refused",
                             "nil | error 6 timeout"}));
}

TEST_F(DeviceTest, AdbResultWithoutTextIsNilAndNil)
{
    auto device = Open();
    Outcomes out;
    device->sendAdbCommand("true", QorDevice::ResultCompletion([&](std::optional<QorError> e, std::optional<std::string> r) {
                               out.add(Str(e) + " | " + Str(r));
                           }));
    auto call = LastCall("Device_AdbCommand");
    // A null message with code 0 is a success without output: the result stays nil and is not
    // turned into an empty string.
    As<QorCommonCb>(call)(0, nullptr, 0, call.user);
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(out.lines, (std::vector<std::string>{"ok | nil"}));
}

// Catches two requests at different stages: the preview has no answer yet, while the adb answer
// has arrived and its completion is waiting in the main queue. Closing must silence both.
TEST_F(DeviceTest, CloseWithTwoRequestsPendingNeverCompletesThem)
{
    auto device = Open();
    Outcomes out;
    device->getPreview(QorSizeObc(10, 10), 50, 0, out.two<std::optional<QorImageObc>, std::optional<QorError>>());
    auto preview = LastCall("Device_GetPreview");
    device->sendAdbCommand(std::optional<std::string>("id"), out.one());
    auto adb = LastCall("Device_AdbCommand");
    // One answer is already on its way to the main queue when close comes.
    As<QorCommonCb>(adb)(0, "", 0, adb.user);
    device->close();
    EXPECT_EQ(R::queryCount(), 0u);
    // velmo may still answer after the close. The callback must then find no entry for
    // preview.user and must not reach the closed device.
    OnVelmoThread([&] {
        As<QorPreviewCb>(preview)(0, "", 0, 0, 10, 10, nullptr, 0, 0, 0, preview.user);
    });
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_TRUE(out.lines.empty());
}

TEST_F(DeviceTest, ACompletionMaySendAnotherRequestAndCloseTheDevice)
{
    auto device = Open();
    Outcomes out;
    // Runs from inside the device's own completion, so the device must allow new requests and its
    // own closing at that point. The request comes first, because it needs a device that is still
    // open.
    device->queryScreenSize([&](std::optional<QorSizeObc>, std::optional<QorError>) {
        device->sendAdbCommand(std::optional<std::string>("next"), out.one());
        device->close();
    });
    auto call = LastCall("Device_QueryScreen");
    QorQueryScreen s{1, 1};
    OnVelmoThread([&] { As<QorQueryScreenCb>(call)(0, "", 0, &s, call.user); });
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(LastCall("Device_AdbCommand").texts, (std::vector<std::string>{"next"}));
    // Exactly one delete, although the close came from within a completion. The "next" request was
    // never answered, so the empty registry below shows that closing took it out.
    EXPECT_EQ(qor_double::Calls("Device_Delete").size(), 1u);
    EXPECT_EQ(R::queryCount(), 0u);
}
