// The client facade and the device's lifecycle and events, against the recording double of velmo's
// C interface: what each call hands to velmo, and what velmo's callbacks, fired from other threads,
// make reach the host on the main thread.
#include <cstring>

#include "device_fixture.h"

using namespace devicetest;
using platform::MainExecutor;
using R = QorCallbackRegistry;

namespace {

// The double keeps the callback under a general type. The cast must name the type it was
// registered with, because calling through a different function type is undefined.
QorAddressCb AddressCb(const qor_double::Call& c) { return reinterpret_cast<QorAddressCb>(c.callback); }

}  // namespace

// ---------------------------------------------------------------- library and client

TEST_F(DeviceTest, SdkInitAndBackgroundWriteTheirLinesIntoVelmosLog)
{
    QorClient::sdkInit("/var/log/qor");
    EXPECT_EQ(LastCall("Init").texts, (std::vector<std::string>{"/var/log/qor"}));
    EXPECT_EQ(qor_double::LogLines(2), (std::vector<std::string>{"QorClientVesion:1"}));
    auto line = LastCall("WriteLog_Direct");
    EXPECT_EQ(line.texts.at(0), "QorClient.cpp");  // base name, not the build path

    const std::size_t before = qor_double::Calls().size();
    QorClient::handleDidEnterBackground();
    auto calls = qor_double::Calls();
    ASSERT_EQ(calls.size(), before + 1);  // one line, nothing else
    // In a recorded log call, texts[0] is the source file's name and texts[2] is the message.
    EXPECT_EQ(calls.back().texts.at(2), "SDK into background, flush logs.");
    EXPECT_EQ(calls.back().numbers.at(1), 2);

    QorClient::logLevel(3);
    EXPECT_EQ(LastCall("SetLogLevel").numbers, (std::vector<int64_t>{3}));
}

TEST_F(DeviceTest, InitKeepsTheCallersOptionsAndFillsAMissingKeyOnThem)
{
    // SetUp has already made a client, and its Add call is on record. Clearing the record leaves
    // only the two calls made here, which is what the count of 2 below relies on.
    qor_double::Reset();
    auto options = std::make_shared<QorClientParamsObc>();
    options->isOversea = true;
    auto first = QorClient::init(options);
    EXPECT_EQ(options->appKey, "");  // on the caller's own object
    EXPECT_EQ(first->config(), options);
    auto second = QorClient::init(options);
    EXPECT_EQ(second->config(), first->config());
    auto adds = qor_double::Calls("Add");
    ASSERT_EQ(adds.size(), 2u);
    EXPECT_EQ(adds[0].texts, (std::vector<std::string>{""}));
    // isOversea set to true reaches velmo as the number 1.
    EXPECT_EQ(adds[0].numbers, (std::vector<int64_t>{1}));
    EXPECT_NE(first->getCtx(), nullptr);
    // Sharing one options object does not share a context: each init asks velmo for its own.
    EXPECT_NE(first->getCtx(), second->getCtx());

    // A refused Add still gives back a client object, so a caller learns of the failure from a
    // null getCtx, not from a null client.
    qor_double::Script("Add", 10000);  // before sdkInit
    EXPECT_EQ(QorClient::init(options)->getCtx(), nullptr);
    EXPECT_EQ(QorClient::init(nullptr)->getCtx(), nullptr);
    EXPECT_EQ(LastCall("Add").numbers, (std::vector<int64_t>{-1}));  // no options: a null struct
}

TEST_F(DeviceTest, AddressAnswersCompleteOnceOnTheMainThread)
{
    struct Got {
        int calls = 0;
        bool on_main = false;
        QorDeviceParamsObc params;
        std::optional<QorError> error;
    };
    // Starts one lookup and returns the recorded call, so that the test can answer it later
    // through its user pointer. The completion writes to got by reference, so got must live until
    // the main queue has been pumped.
    auto lookup = [&](Got& got) {
        client->getDeviceParams("dev-9", "user-9", "tok-9", [&got](const QorDeviceParamsObc& p, const std::optional<QorError>& e) {
            got.calls++;
            got.on_main = MainExecutor::IsMainThread();
            got.params = p;
            got.error = e;
        });
        return LastCall("Query_Device_Address");
    };

    // Both lookups are open at the same time and answered from one thread, so each answer has to
    // find its own completion through the user pointer it carries.
    Got ok, failed;
    auto ok_call = lookup(ok);
    EXPECT_EQ(ok_call.handle, client->getCtx());
    EXPECT_EQ(ok_call.texts, (std::vector<std::string>{"dev-9", "user-9", "tok-9"}));
    auto failed_call = lookup(failed);
    OnVelmoThread([&] {
        std::string ip = "10.1.2.3";
        AddressCb(ok_call)(0, "", 0, ip.c_str(), 41000, ok_call.user);
        ip = "overwritten";  // the text was copied on velmo's thread
        AddressCb(ok_call)(0, "", 0, "10.9.9.9", 1, ok_call.user);  // a second answer finds nothing
        // A failure brings no address: the text pointer is null and the port 0. The 14 matches the
        // length of "network error!" in bytes.
        AddressCb(failed_call)(7, "network error!", 14, nullptr, 0, failed_call.user);
    });
    // The answering thread has been joined, yet no completion has run, because answers wait for
    // the main queue.
    EXPECT_EQ(ok.calls, 0);
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(ok.calls, 1);
    EXPECT_TRUE(ok.on_main);
    EXPECT_FALSE(ok.error);
    EXPECT_EQ(ok.params.ipAddress, "10.1.2.3");
    EXPECT_EQ(ok.params.port, 41000);
    // The callback carries only the address and the port. The device ID and the token must
    // therefore come from the request, kept until the answer arrives.
    EXPECT_EQ(ok.params.deviceID, "dev-9");
    EXPECT_EQ(ok.params.token, "tok-9");

    EXPECT_EQ(failed.calls, 1);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->code, 7);
    EXPECT_EQ(failed.error->msg, "network error!");
    EXPECT_EQ(failed.error->domain, "QorSDKDomain");
    // On failure the completion still gets the request's own values, with the address absent and
    // the port 0, so a caller must look at the error before using the parameters.
    EXPECT_FALSE(failed.params.ipAddress);
    EXPECT_EQ(failed.params.port, 0);
    EXPECT_EQ(failed.params.uid, "user-9");
}

TEST_F(DeviceTest, ARefusedAddressLookupCompletesOnceWithVelmosCode)
{
    qor_double::Script("Query_Device_Address", 10000);
    int calls = 0;
    std::optional<QorError> error;
    client->getDeviceParams("d", "u", "t", [&](const QorDeviceParamsObc&, const std::optional<QorError>& e) {
        calls++;
        error = e;
        EXPECT_TRUE(MainExecutor::IsMainThread());
    });
    EXPECT_EQ(calls, 0);  // never inside the call
    // The refused lookup must already be out of the registry when the call returns. If it were
    // still there, the answer below would complete it a second time and calls would end at 2.
    auto call = LastCall("Query_Device_Address");
    AddressCb(call)(0, "", 0, "1.2.3.4", 5, call.user);  // a stray answer for it finds nothing
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 10000);
}

TEST_F(DeviceTest, CleanupDropsPendingLookupsAndAnswersWithoutCompletionCallNothing)
{
    int calls = 0;
    client->getDeviceParams("d", "u", "t", [&](const auto&, const auto&) { calls++; });
    auto pending = LastCall("Query_Device_Address");
    // An empty completion is allowed. The lookup is still sent to velmo, and its answer has
    // nothing to call.
    client->getDeviceParams("d", "u", "t", {});
    auto without = LastCall("Query_Device_Address");
    AddressCb(without)(0, "", 0, "1.2.3.4", 5, without.user);
    QorClient::sdkCleanup();
    EXPECT_EQ(qor_double::Calls("Cleanup").size(), 1u);
    // This answer comes after the cleanup with a user pointer from before it. It must no longer
    // lead to the completion, whose captured counter would otherwise become 1.
    AddressCb(pending)(0, "", 0, "1.2.3.4", 5, pending.user);
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(MainExecutor::Pending(), 0u);
}

TEST_F(DeviceTest, PingResultsArriveOnTheMainThreadAndStopEndsThem)
{
    std::vector<std::string> got;
    bool on_main = true;
    const uint64_t ping = QorClient::pingStart("127.0.0.1", 7000, 64, 100, [&](const auto& ip, int32_t seq, int32_t rtt) {
        on_main = on_main && MainExecutor::IsMainThread();
        got.push_back(ip.value_or("-") + "/" + std::to_string(seq) + "/" + std::to_string(rtt));
    });
    auto start = LastCall("Start_Ping");
    EXPECT_EQ(start.texts, (std::vector<std::string>{"127.0.0.1"}));
    EXPECT_EQ(start.numbers, (std::vector<int64_t>{7000, 64, 100}));
    ASSERT_NE(ping, 0u);
    auto cb = reinterpret_cast<QorPingCb>(start.callback);
    // pingStart returns a number, while velmo's side uses a pointer. ToUser converts one to the
    // other, and Stop_Ping is expected to receive this same pointer further down.
    void* handle = QorUserKey::ToUser(ping);
    OnVelmoThread([&] {
        cb(handle, "127.0.0.1", 1, 12, start.user);
        // A null address arrives as an empty optional, which the callback above prints as "-",
        // giving "-/2/13".
        cb(handle, nullptr, 2, 13, start.user);
    });
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.1/1/12", "-/2/13"}));
    EXPECT_TRUE(on_main);

    QorClient::pingStop(ping);
    EXPECT_EQ(LastCall("Stop_Ping").handle, handle);
    // A result can still be under way when a ping is stopped. The same callback and user pointer
    // are fired again, and got must stay at its two entries.
    cb(handle, "127.0.0.1", 3, 14, start.user);
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(got.size(), 2u);

    // velmo refuses a probe (port 0, say): handle 0, no block kept, and stopping it asks nothing.
    qor_double::Script("Start_Ping", 2);
    int refused_calls = 0;
    EXPECT_EQ(QorClient::pingStart("127.0.0.1", 0, 64, 100, [&](const auto&, int32_t, int32_t) { refused_calls++; }), 0u);
    auto refused = LastCall("Start_Ping");
    // Even if the callback given to the refused probe is fired, it must find nothing to run.
    reinterpret_cast<QorPingCb>(refused.callback)(nullptr, "x", 1, 1, refused.user);
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(refused_calls, 0);
    // The first ping has already put a Stop_Ping on record, so the test compares the count before
    // and after instead of expecting zero.
    const std::size_t stops = qor_double::Calls("Stop_Ping").size();
    QorClient::pingStop(0);
    EXPECT_EQ(qor_double::Calls("Stop_Ping").size(), stops);
}

// ---------------------------------------------------------------- device creation

TEST_F(DeviceTest, CreateStartsTheSessionThenReportsReadyAndTheScreenSize)
{
    // The registry's count is static and not tied to one client, so tests measure the change from
    // a starting value.
    const std::size_t devices = R::deviceCount();
    auto device = Open();
    ASSERT_TRUE(device);
    EXPECT_EQ(R::deviceCount(), devices + 1);
    auto add = LastCall("Device_Add");
    EXPECT_EQ(add.handle, client->getCtx());
    EXPECT_EQ(add.texts, (std::vector<std::string>{"dev-1", "127.0.0.1", "user-7", "secret-token-123"}));
    EXPECT_EQ(add.numbers.at(0), 9000);
    EXPECT_EQ(add.numbers.at(2), 1);  // transport
    EXPECT_EQ(add.user, QorUserKey::ToUser(device->notifyCtx()));
    const QorDeviceNotifies& n = add.notifies;
    // The slots have different function types. Casting them to void* gives the list one element
    // type to loop over.
    for (auto slot : {(void*)n.ready_notify, (void*)n.kick_out_notify, (void*)n.ime_status_notify,
                      (void*)n.clip_data_notify, (void*)n.orientation_change_notify, (void*)n.screen_change_notify,
                      (void*)n.exception_status_notify, (void*)n.server_push_msg_notify, (void*)n.active_package_notify}) {
        EXPECT_NE(slot, nullptr);
    }
    EXPECT_EQ(device->config().deviceID, "dev-1");
    EXPECT_FALSE(device->isStop());

    // The screen query is already on record although ready has not been fired, so creation sends
    // it without waiting for velmo's notification.
    auto screen = LastCall("Device_QueryScreen");
    EXPECT_EQ(screen.handle, device->deviceHandle());
    // The query travels with the same user pointer as the notifications, so its answer finds the
    // device the same way they do.
    EXPECT_EQ(screen.user, add.user);
    EXPECT_EQ(qor_double::LogLines(2).back(), "QueryScreen");

    OnVelmoThread([&] {
        n.ready_notify(device->deviceHandle(), add.user);
        // This struct is gone before the main queue is pumped, so the callback has to copy the
        // size while it runs on velmo's thread.
        QorQueryScreen answer{1080, 1920};
        reinterpret_cast<QorQueryScreenCb>(screen.callback)(0, "", 0, &answer, screen.user);
        // This answer is both a second one and a failed one. It must add neither another screen
        // line nor an error line.
        reinterpret_cast<QorQueryScreenCb>(screen.callback)(6, "timeout", 7, nullptr, screen.user);  // ignored
    });
    EXPECT_TRUE(recorder->events.empty());  // nothing before the main queue runs
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"ready", "screen 1080x1920"}));
    EXPECT_TRUE(recorder->all_on_main);
}

TEST_F(DeviceTest, AMissingParameterGivesCode2AndOneLogLineAndRegistersNothing)
{
    using Field = std::optional<std::string> QorDeviceParamsObc::*;
    // Pointers to members let one loop body blank a different field on each pass.
    const std::pair<const char*, Field> fields[] = {{"uid", &QorDeviceParamsObc::uid},
                                                    {"token", &QorDeviceParamsObc::token},
                                                    {"deviceID", &QorDeviceParamsObc::deviceID},
                                                    {"ipAddress", &QorDeviceParamsObc::ipAddress}};
    for (const auto& [name, field] : fields) {
        // Absent and empty count as the same mistake. Four fields with two values each make 8
        // refused creations.
        for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
            SCOPED_TRACE(std::string(name) + (value ? " empty" : " absent"));
            // Each pass starts from an empty record, so "no Device_Add" and "exactly one log line"
            // hold for that pass alone.
            qor_double::Reset();
            const std::size_t devices = R::deviceCount();
            QorDeviceParamsObc params = Params();
            params.*field = value;
            std::optional<QorError> error;
            EXPECT_FALSE(client->createDevice(params, recorder, &error));
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, 2);
            EXPECT_TRUE(qor_double::Calls("Device_Add").empty());
            EXPECT_EQ(R::deviceCount(), devices);
            auto lines = qor_double::LogLines(4);
            ASSERT_EQ(lines.size(), 1u);
            // rfind with position 0 can match only at the start of the string, so this tests the
            // prefix. The rest of the line varies with the parameters.
            EXPECT_EQ(lines[0].rfind("error param {", 0), 0u) << lines[0];
            EXPECT_EQ(lines[0].find("secret-token-123"), std::string::npos) << "token in the clear: " << lines[0];
        }
    }
}

TEST_F(DeviceTest, ARefusedSessionReturnsVelmosCodeAndLeavesTheRegistry)
{
    for (int code : {2, 10000, 10002}) {
        qor_double::Reset();
        qor_double::Script("Device_Add", code);
        const std::size_t devices = R::deviceCount();
        std::optional<QorError> error;
        std::weak_ptr<QorDevice> weak;
        {
            // The device is built by hand here because createDevice would return nothing on
            // failure, leaving no object to watch.
            auto device = std::make_shared<QorDevice>();
            device->setClient(client);
            // When the inner scope ends, the local reference is gone. If the weak pointer has not
            // expired by then, someone else still holds the device.
            weak = device;
            error = device->create(Params());
        }
        ASSERT_TRUE(error) << code;
        EXPECT_EQ(error->code, code);
        EXPECT_EQ(R::deviceCount(), devices);
        EXPECT_TRUE(weak.expired()) << "the registry still holds a device that never connected";
        EXPECT_TRUE(qor_double::Calls("Device_QueryScreen").empty());

        // The scripted code is still in force, so the same refusal is now seen through the client,
        // which reports it in the out parameter.
        EXPECT_FALSE(client->createDevice(Params(), recorder, &error));
        EXPECT_EQ(error->code, code);
    }
}

// ---------------------------------------------------------------- device events

TEST_F(DeviceTest, NotificationsReachTheDelegateAsTheirMessages)
{
    auto device = Open();
    const QorDeviceNotifies n = Notifies();
    void* user = User();
    void* h = device->deviceHandle();
    // fire runs on a foreign thread; expected is the full list of lines it must cause, so an empty
    // list demands silence.
    struct Case {
        const char* name;
        std::function<void()> fire;
        std::vector<std::string> expected;
    };
    // The codes 9000 and 9999 count as errors, while 9001 and 9998 just inside them are statuses
    // and lose their text. Codes 3 and 20001 outside that range are errors too. A null error text
    // becomes an empty string, hence the trailing blank in "error 20001 ". The kick-out reason
    // 0xFFFFFFFF is -1 as an int32_t and must be widened as unsigned to give 4294967295. A push
    // text ends at its first NUL although its length is 11, but a package name is cut by length: 5
    // bytes of "com.a#garbage" give "com.a".
    const Case cases[] = {
        {"kick-out reason stays unsigned", [&] { QorKickOut k{static_cast<int32_t>(0xFFFFFFFFu)}; n.kick_out_notify(h, &k, user); },
         {"kickout 4294967295"}},
        {"kick-out", [&] { QorKickOut k{2}; n.kick_out_notify(h, &k, user); }, {"kickout 2"}},
        {"9000 is an error", [&] { n.exception_status_notify(h, 9000, "edge", user); }, {"error 9000 edge"}},
        {"9999 is an error", [&] { n.exception_status_notify(h, 9999, "edge", user); }, {"error 9999 edge"}},
        {"9001 is a status without text", [&] { n.exception_status_notify(h, 9001, "linking", user); }, {"status 9001 <null>"}},
        {"9998 is a status", [&] { n.exception_status_notify(h, 9998, "x", user); }, {"status 9998 <null>"}},
        {"token refused", [&] { n.exception_status_notify(h, 3, "auth failed", user); }, {"error 3 auth failed"}},
        {"malfunction", [&] { n.exception_status_notify(h, 20001, nullptr, user); }, {"error 20001 "}},
        {"push cut at NUL", [&] { n.server_push_msg_notify(h, "hello\0world", 11, user); }, {"push hello"}},
        {"active package exactly len bytes", [&] { n.active_package_notify(h, "com.a#garbage", 5, user); }, {"package com.a"}},
        {"active package not UTF-8", [&] { n.active_package_notify(h, "\xff\xfe", 2, user); }, {"package "}},
        {"clipboard", [&] { QorClipData c{"copied", 5}; n.clip_data_notify(h, &c, user); }, {"clip copied"}},
        {"screen change", [&] { QorSize s{720, 1280}; n.screen_change_notify(h, &s, user); }, {"screen 720x1280"}},
        {"input method",
         [&] {
             // The numbers 1 and 6 come out as the words "number" and "search", and "com.pkg" is
             // not passed on. nlohmann::json sorts object keys, so the expected text does not
             // depend on the order in which they were set.
             QorIMEStatus s{true, 1, 6, "com.pkg", "typed", true};
             n.ime_status_notify(h, &s, user);
         },
         {"ime {\"action\":\"search\",\"desc\":\"typed\",\"ime_active\":true,\"soft\":true,\"type\":\"number\"}"}},
        {"rotation -1 is not announced", [&] { n.orientation_change_notify(h, -1, user); }, {}},
        {"rotation", [&] { n.orientation_change_notify(h, 1, user); }, {"rotation 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, lines from earlier cases would remain and the exact comparison below would
        // fail.
        recorder->events.clear();
        OnVelmoThread(c.fire);
        ASSERT_TRUE(PumpMainQueue());
        EXPECT_EQ(recorder->events, c.expected);
    }
    EXPECT_TRUE(recorder->all_on_main);

    // The table ends with rotation 1, so reading -1 afterwards shows that the stored value really
    // changed.
    OnVelmoThread([&] { n.orientation_change_notify(h, -1, user); });
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(device->rotation(), -1);  // stored, though not announced
}

TEST_F(DeviceTest, ADelegateWithoutOptionalMessagesGetsOnlyTheKickout)
{
    using M = QorDeviceDelegate::Method;
    // Kick-out is the one method left out of this set, so it is the only message the delegate
    // claims to take.
    recorder->skipped = {M::OnReady, M::OnError, M::OnExceptionStatus, M::OnScreenSize, M::OnRotation,
                         M::OnIMEStatus, M::OnClipData, M::OnPushMsg, M::OnFrontPackage};
    auto device = Open();
    const QorDeviceNotifies n = Notifies();
    void* user = User();
    OnVelmoThread([&] {
        QorKickOut k{3};
        QorSize s{1, 2};
        QorClipData c{"x", 0};
        QorIMEStatus ime{};
        // The handle is null in each of these calls, so the device has to be found through the
        // user pointer alone.
        n.ready_notify(nullptr, user);
        n.screen_change_notify(nullptr, &s, user);
        n.orientation_change_notify(nullptr, 2, user);
        // 9500 takes the status path and 5 the error path, so both optional methods are tried.
        n.exception_status_notify(nullptr, 9500, "s", user);
        n.exception_status_notify(nullptr, 5, "e", user);
        n.clip_data_notify(nullptr, &c, user);
        n.ime_status_notify(nullptr, &ime, user);
        n.server_push_msg_notify(nullptr, "p", 1, user);
        n.active_package_notify(nullptr, "a", 1, user);
        // Fired last, so its line shows that the nine notifications before it were passed over and
        // that the device still works afterwards.
        n.kick_out_notify(nullptr, &k, user);
    });
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"kickout 3"}));
    // The device keeps the rotation even when the delegate does not want to hear of it.
    EXPECT_EQ(device->rotation(), 2);
}

TEST_F(DeviceTest, ADelegateMayCloseFromInsideAMessageAndNothingArrivesAfterClose)
{
    auto device = Open();
    const QorDeviceNotifies n = Notifies();
    void* user = User();
    void* handle = device->deviceHandle();
    // The device is closed while one of its own messages is being delivered, so delivery must cope
    // with the session ending under it.
    recorder->on_ready = [](const std::shared_ptr<QorDevice>& d) { d->close(); };
    OnVelmoThread([&] {
        n.ready_notify(handle, user);
        QorSize s{1, 2};
        n.screen_change_notify(handle, &s, user);  // already queued when the delegate closes
    });
    // One pump handles both notifications. The first closes the device, so the second must be
    // checked against the device's state when it is delivered, not when it was queued.
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"ready"}));
    auto deletes = qor_double::Calls("Device_Delete");
    // Closing hands the session back to velmo exactly once, with the handle it had while open.
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].handle, handle);
    EXPECT_TRUE(device->isStop());

    OnVelmoThread([&] {
        QorKickOut k{2};
        n.kick_out_notify(handle, &k, user);
    });
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(recorder->events.size(), 1u);

    // The registry let the device go: the host's reference is the last one.
    opened.clear();
    // Open stored references in opened and in the recorder. Both must go, or the weak pointer
    // could not expire whatever the registry did.
    recorder->expected_device.reset();
    std::weak_ptr<QorDevice> weak = device;
    device.reset();
    EXPECT_TRUE(weak.expired());
}

TEST_F(DeviceTest, ARecreatedDeviceNeverHearsItsFormerSession)
{
    auto device = Open();
    // Saved before the second create, because User reads the last Device_Add call and would then
    // return the new pointer.
    void* old_user = User();
    const QorDeviceNotifies n = Notifies();
    device->close();
    // create returns an empty optional on success, so a closed device can be started again with
    // the same object.
    ASSERT_FALSE(device->create(Params()));
    void* new_user = User();
    // The two calls below pass a null handle and reach the same device object, so only the user
    // pointer tells the old session from the new one. Reusing it would let the late kick-out
    // through.
    EXPECT_NE(new_user, old_user);
    EXPECT_FALSE(device->isStop());
    OnVelmoThread([&] {
        QorKickOut k{2};
        n.kick_out_notify(nullptr, &k, old_user);  // a late event of the closed session
        n.ready_notify(nullptr, new_user);
    });
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"ready"}));
}

TEST_F(DeviceTest, RefreshTokenHandsTheTokenToTheSession)
{
    auto device = Open();
    device->refreshToken("fresh-token");
    auto call = LastCall("Device_UpdateToken");
    // The new token is addressed to the open session by its handle, so the device must have been
    // created first.
    EXPECT_EQ(call.handle, device->deviceHandle());
    EXPECT_EQ(call.texts, (std::vector<std::string>{"fresh-token"}));
}
