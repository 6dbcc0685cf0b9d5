// The communicator's device registry and lifecycle, against the recording device library.
#include <gtest/gtest.h>

#include <algorithm>

#include "CloudPhoneCommunicatorBridge.h"
#include "CloudPhoneDeviceHandle.h"
#include "StoredUserIdentity.h"
#include "communicator_fixture.h"

using testsupport::CommunicatorFixture;
using testsupport::FixedIdentity;
using Types = CloudPhoneCommunicatorTypes;

namespace {

// One row of the add table: the state to prepare, the arguments of the add, and what must be seen
// afterwards.
struct AddCase {
    const char* name;
    // Runs before the counters are read, so calls and devices it makes are not charged to the add
    // under test. A null function leaves the communicator unconfigured.
    std::function<void(CommunicatorFixture&)> setup;
    // Without a value the add has no direct address and must use the cache or ask the library for
    // parameters.
    std::optional<Types::DeviceOptions> options;
    std::optional<std::string> uid;
    std::optional<std::string> token;
    bool result;
    const char* logLine;       // a message that must appear; empty for none
    bool requests;             // the parameter request was made
    // Also filled for a refused duplicate, where the device from the earlier add stays and keeps
    // its token.
    const char* deviceToken;   // the token the device got; empty when no device
};

// A fixture that can be built by hand. The empty TestBody makes the class concrete, so the table
// can create a new communicator for each row inside a single test. The test framework does not run
// SetUp or TearDown for such an object.
class Registry : public CommunicatorFixture {
public:
    Registry() = default;
    void TestBody() override {}
    // Performs one add for device 7 and compares the answer, log, library calls and device with
    // the row. The call position and device count are taken after setup, so the comparisons cover
    // the add alone.
    void run(const AddCase& c)
    {
        if (c.setup) {
            c.setup(*this);
        }
        const std::size_t from = library->calls.size();
        const std::size_t devicesBefore = communicator->deviceCount();
        // A list instead of a single flag, so that a completion that runs twice is caught as well
        // as one that does not run.
        std::vector<bool> answers;
        communicator->add("7", c.options, c.uid, c.token, [&](bool ok) { answers.push_back(ok); });
        // A parameter request is answered through the main queue, so the completion may not have
        // run when add returns.
        PumpMainQueue();
        ASSERT_EQ(answers.size(), 1u) << "each add completes exactly once";
        EXPECT_EQ(answers[0], c.result);
        // Tests the first character: an empty string means that the row makes no demand on the
        // log.
        if (*c.logLine) {
            EXPECT_TRUE(logged(c.logLine)) << c.logLine;
        }
        const auto calls = callsSince(from);
        const bool requested = std::any_of(calls.begin(), calls.end(),
                                           [](const std::string& s) { return s.rfind("getDeviceParams", 0) == 0; });
        EXPECT_EQ(requested, c.requests);
        if (*c.deviceToken) {
            ASSERT_TRUE(communicator->device("7"));
            // Checks which token won: one passed to add goes before the identity's, as in the row
            // where "given" replaces "tok".
            EXPECT_EQ(communicator->device("7")->config().token, c.deviceToken);
        } else {
            // Compared with the earlier count rather than with zero, so the check holds whatever
            // setup added.
            EXPECT_EQ(communicator->deviceCount(), devicesBefore) << "no device made";
        }
    }
};

class CommunicatorRegistryTest : public CommunicatorFixture {};

// Complete direct address, host and port both present. A host without a port does not count as
// one, and the table has a row where that leads to a parameter request.
const Types::DeviceOptions kDirect{"127.0.0.1", 9000, Types::DeviceConnectType::tcp};

}  // namespace

// Covers the ways an add can go: refused at once, made from the direct address, made from cached
// parameters, or made after a request. The rows share no state, as each gets its own communicator
// and library.
TEST(CommunicatorRegistry, AddTable)
{
    // Supplies an identity and the address the library gives when asked. Its port, 9100, differs
    // from the 9000 of kDirect.
    const auto configured = [](CommunicatorFixture& f) {
        f.communicator->configClient({std::nullopt, Types::Area::international},
                                     std::make_shared<FixedIdentity>("u1", "tok"));
        f.library->deviceAddress = "127.0.0.1:9100";
    };
    const std::vector<AddCase> cases = {
        {"duplicate",
         [configured](CommunicatorFixture& f) {
             configured(f);
             // The first add takes the id, so the one under test is refused without a request and
             // the first device remains.
             f.communicator->add("7", kDirect, std::nullopt, std::nullopt, nullptr);
         },
         kDirect, std::nullopt, std::nullopt, false, ",设备7已存在。", false, "tok"},
        {"no identity", nullptr, kDirect, std::nullopt, std::nullopt, false, ",用户身份信息错误", false, ""},
        {"direct address", configured, kDirect, "u9", "given", true, "", false, "given"},
        {"cache",
         [configured](CommunicatorFixture& f) {
             configured(f);
             // Adding and then removing leaves the parameters in the cache but no device. The add
             // under test passes no options and must succeed from the cache, without a request.
             f.communicator->add("7", kDirect, std::nullopt, std::nullopt, nullptr);
             f.communicator->remove("7");
         },
         std::nullopt, std::nullopt, std::nullopt, true, "CloudPhoneCommunicator.addDevice,设备:7,使用缓存配置", false,
         "tok"},
        {"request answered", configured, std::nullopt, std::nullopt, std::nullopt, true,
         "CloudPhoneCommunicator.addDevice,设备:7,请求配置", true, "tok"},
        {"host without port requests",
         configured, Types::DeviceOptions{"127.0.0.1", std::nullopt, Types::DeviceConnectType::tcp}, std::nullopt,
         std::nullopt, true, ",请求配置", true, "tok"},
        {"request error",
         [configured](CommunicatorFixture& f) {
             configured(f);
             // The request goes out and comes back with an error, so the row expects both a
             // request and a false answer.
             f.library->deviceParamsError = QorError::errorCode(9);
         },
         std::nullopt, std::nullopt, std::nullopt, false, "Optional<CloudPhoneCommunicator>.loadDeviceInfo,error:", true,
         ""},
        {"request answered with nothing",
         [configured](CommunicatorFixture& f) {
             configured(f);
             // An answer with neither parameters nor an error has to end like a failed request,
             // not leave the caller waiting.
             f.library->deviceParamsEmpty = true;
         },
         std::nullopt, std::nullopt, std::nullopt, false, "Optional<CloudPhoneCommunicator>.loadDeviceInfo,error:", true,
         ""},
        {"no client", nullptr, std::nullopt, "u", "t", false, ",请求配置", false, ""},
        {"device refused",
         [configured](CommunicatorFixture& f) {
             configured(f);
             // The direct address is good but the library will not create the device. The add
             // fails there and does not go on to request parameters.
             f.library->createDeviceError = QorError::errorCode(5);
         },
         kDirect, std::nullopt, std::nullopt, false, "CloudPhoneCommunicator.createDeviceWithInfo(_:),error:", false, ""},
        {"after destroy",
         [configured](CommunicatorFixture& f) {
             configured(f);
             // An add after destroy still has to answer, once and with false.
             f.communicator->destroy();
         },
         kDirect, std::nullopt, std::nullopt, false, "", false, ""},
        {"port out of range", configured, Types::DeviceOptions{"127.0.0.1", 70000, {}}, std::nullopt, std::nullopt,
         false, "", false, ""},
    };
    for (const auto& c : cases) {
        // Puts the row's name into each failure message, since all rows fail at the same lines of
        // run().
        SCOPED_TRACE(c.name);
        Registry fixture;
        // A failed ASSERT inside run() returns from run() alone, so the remaining rows are still
        // tried.
        fixture.run(c);
    }
}

TEST_F(CommunicatorRegistryTest, DirectAddressGivesTheDeviceItsAddressAndTransport)
{
    configure();
    // With a direct address the device exists as soon as add returns, so no queue has to be pumped
    // before it is read.
    addDirect("7");
    const auto& config = communicator->device("7")->config();
    EXPECT_EQ(config.ipAddress, "127.0.0.1");
    EXPECT_EQ(config.port, 9000);
    EXPECT_EQ(config.uid, "u1");
    // The direct add gives transport 0; a change to tcp in the update test gives 1.
    EXPECT_EQ(config.transport, 0);
    EXPECT_FALSE(logged("请求配置"));
}

TEST_F(CommunicatorRegistryTest, AppKeyIgnoresTheDirectAddressAndCombinesTheToken)
{
    configure("app-key");
    library->deviceAddress = "127.0.0.1:9100";
    bool result = false;
    // The direct host is deliberately different from the one the library answers with, so the
    // device's address shows which of the two was used.
    communicator->add("42", Types::DeviceOptions{"10.9.9.9", 1, Types::DeviceConnectType::tcp}, std::nullopt,
                      std::nullopt, [&](bool ok) { result = ok; });
    PumpMainQueue();
    ASSERT_TRUE(result);
    EXPECT_NE(std::find(library->calls.begin(), library->calls.end(), "getDeviceParams 42 u1"), library->calls.end());
    const auto& config = communicator->device("42")->config();
    EXPECT_EQ(config.ipAddress, "127.0.0.1") << "the direct address was not used";
    EXPECT_EQ(config.transport, 1);
    // With an app key the device token is a JSON text holding the device id, user token and user
    // id. It is parsed before comparing, so the order of the keys does not matter.
    const auto token = nlohmann::json::parse(*config.token);
    EXPECT_EQ(token, (nlohmann::json{{"deviceId", "42"}, {"token", "tok"}, {"uid", "u1"}}));
    EXPECT_EQ(token.size(), 3u);
    // The app key never reaches the log.
    EXPECT_FALSE(logged("app-key"));
}

TEST_F(CommunicatorRegistryTest, ResolvedTokenWithoutUserIdFallsBackToThePlainToken)
{
    configure("k");
    // With an app key the user id is a required part of the combined token, so without one there
    // is no token at all. The plain token comes back only in the last check, after configuring
    // without a key.
    EXPECT_EQ(communicator->resolvedDeviceToken("5", std::nullopt, "plain"), std::nullopt);
    EXPECT_TRUE(logged("CloudPhoneCommunicator.resolvedDeviceToken(deviceID:userID:userToken:), VIZ 设备[5] 缺少 userID，无法组装组合 token"));
    // The byte 0xff is not valid UTF-8, and the JSON library throws when it has to write such a
    // string. The error must end as a log line and an empty result, not escape to the caller.
    EXPECT_EQ(communicator->resolvedDeviceToken("5", std::string("\xff"), "plain"), std::nullopt);
    EXPECT_TRUE(logged("] 组合 token 序列化失败: "));
    configure();
    EXPECT_EQ(communicator->resolvedDeviceToken("5", std::nullopt, "plain"), "plain");
}

TEST_F(CommunicatorRegistryTest, UpdateDeviceRecreatesOnlyForAnotherConnectType)
{
    configure();
    addDirect("7");
    // Keeps the first handle alive past its replacement. Its closed state can then be checked, and
    // the new handle cannot turn up at the same address and pass for the old one.
    const auto first = communicator->device("7");
    QWidget container;
    communicator->startRealTimePlay("7", {{720, 1280}}, nullptr, nullptr, &container);
    std::vector<bool> answers;
    // addDirect leaves the device on udp, so asking for udp changes nothing and answers false, as
    // an unknown id does. The switch to tcp is the one that makes a new device.
    communicator->updateDevice("7", Types::DeviceConnectType::udp, [&](bool ok) { answers.push_back(ok); });
    communicator->updateDevice("nope", Types::DeviceConnectType::tcp, [&](bool ok) { answers.push_back(ok); });
    EXPECT_EQ(communicator->device("7"), first);
    communicator->updateDevice("7", Types::DeviceConnectType::tcp, [&](bool ok) { answers.push_back(ok); });
    EXPECT_EQ(answers, (std::vector<bool>{false, false, true}));
    ASSERT_TRUE(communicator->device("7"));
    EXPECT_NE(communicator->device("7"), first);
    EXPECT_EQ(communicator->device("7")->config().transport, 1);
    EXPECT_EQ(communicator->deviceCount(), 1u);
    // Play belonged to the replaced device and is not carried over to the new one.
    EXPECT_TRUE(communicator->isNotPlaying("7"));
    EXPECT_FALSE(first->device() == communicator->device("7")->device());
    // The old device has to be closed, not merely dropped from the registry.
    EXPECT_FALSE(std::static_pointer_cast<testsupport::RecordingDeviceHandle>(first)->isOpen());
    EXPECT_TRUE(logged("CloudPhoneCommunicator.udpdateDevice,deviceID:7,connectType:tcp"));
}

TEST_F(CommunicatorRegistryTest, RemoveStopsPlayAndInputSyncAndKeepsTheCache)
{
    configure();
    addDirect("7");
    addDirect("8");
    QWidget container;
    communicator->startRealTimePlay("7", {{720, 1280}}, nullptr, nullptr, &container);
    // Device 7 leads the input group and 8 follows, so removing 7 must end both its play and the
    // group.
    communicator->startInputSync("7", {"8"});
    communicator->remove("7");
    EXPECT_FALSE(communicator->device("7"));
    EXPECT_TRUE(communicator->isNotPlaying("7"));
    EXPECT_FALSE(communicator->inputSyncMainDeviceID());
    EXPECT_EQ(page.fake->states, (std::vector<int>{1, 2}));
    EXPECT_FALSE(handle("7")->isOpen());
    // Both ids stay cached although only 8 is still a device. addAgain below depends on this.
    EXPECT_EQ(communicator->cachedParamsCount(), 2u);
    EXPECT_EQ(players(container), 0);
    communicator->remove("7");
    EXPECT_TRUE(logged("CloudPhoneCommunicator.remove(deviceID:),设备7不存在。"));

    // The cache brings a removed device back with its address; one never added does not come.
    std::vector<std::string> added;
    // Three outcomes in order: 7 returns from the cache, 70 has no cached parameters, and the
    // second 7 is refused because the device is back. The answers come without pumping the queue.
    communicator->addAgain("7", [&](bool ok) { added.push_back(ok ? "7 added" : "7 refused"); });
    communicator->addAgain("70", [&](bool ok) { added.push_back(ok ? "70 added" : "70 refused"); });
    communicator->addAgain("7", [&](bool ok) { added.push_back(ok ? "7 added" : "7 refused"); });
    EXPECT_EQ(added, (std::vector<std::string>{"7 added", "70 refused", "7 refused"}));
    ASSERT_TRUE(communicator->device("7"));
    EXPECT_EQ(handle("7")->config().ipAddress.value_or(""), "127.0.0.1");
    EXPECT_EQ(handle("7")->config().port, 9000);
    communicator->remove("7");

    // A group member leaves the group only.
    communicator->startInputSync("8", {"9"});
    communicator->remove("9");
    communicator->remove("8");
    EXPECT_FALSE(communicator->inputSyncMainDeviceID());
}

TEST_F(CommunicatorRegistryTest, CloseAllOnlyWhenNothingPlays)
{
    configure();
    addDirect("7");
    addDirect("8");
    QWidget container;
    communicator->startRealTimePlay("7", {{720, 1280}}, nullptr, nullptr, &container);
    // One playing device protects them all: 8 is idle but stays open because 7 plays.
    communicator->closeAllDevicesIfNotPlaying();
    EXPECT_EQ(communicator->deviceCount(), 2u);
    communicator->stopRealTimePlay("7");
    // With nothing playing both devices are closed and leave the registry, yet their parameters
    // remain cached, unlike after destroy().
    communicator->closeAllDevicesIfNotPlaying();
    EXPECT_EQ(communicator->deviceCount(), 0u);
    EXPECT_TRUE(communicator->deviceIDs().empty());
    EXPECT_FALSE(handle("7")->isOpen());
    EXPECT_FALSE(handle("8")->isOpen());
    EXPECT_EQ(communicator->cachedParamsCount(), 2u);
}

TEST_F(CommunicatorRegistryTest, RefreshUserTokenSendsEachDeviceItsToken)
{
    // Before a client is configured there is no user token, so the refresh has nothing to send and
    // just logs that.
    communicator->refreshUserToken();
    EXPECT_TRUE(logged("CloudPhoneCommunicator.refreshUserToken(),userToken 为空"));
    configure("k");
    library->deviceAddress = "127.0.0.1:9100";
    communicator->add("3", std::nullopt, std::nullopt, std::nullopt, nullptr);
    // Added without an address, so the device does not exist until the parameter answer has come
    // through the queue.
    PumpMainQueue();
    const std::size_t from = library->calls.size();
    communicator->refreshUserToken();
    const auto calls = callsSince(from);
    // Stops the test before calls[0] is read from an empty list.
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].rfind("refreshToken ", 0), 0u);
    // "refreshToken " is 13 characters long, so the rest of the entry is the token. It is the
    // combined JSON with this device's own id, not the bare "tok".
    EXPECT_EQ(nlohmann::json::parse(calls[0].substr(13)),
              (nlohmann::json{{"deviceId", "3"}, {"token", "tok"}, {"uid", "u1"}}));
    EXPECT_TRUE(logged("CloudPhoneCommunicator.refreshUserToken(),更新UserToken"));
}

TEST_F(CommunicatorRegistryTest, CaptureSnapshot)
{
    configure();
    std::vector<std::string> answers;
    // An unknown device is answered before the call returns, with code -1 and the id that was
    // asked for; there is no pump before the check.
    communicator->captureSnapshot("9", {{100, 200}, 80, Types::ImageFormat::webP},
                                  [&](std::optional<Types::SnapshotInfo> info, const std::string& id,
                                      std::optional<QorError> error) {
                                      // ASSERT leaves just the lambda here. The entry would then
                                      // be missing from answers, and the comparison below stops
                                      // the test.
                                      ASSERT_TRUE(error);
                                      EXPECT_FALSE(info);
                                      answers.push_back(id + " " + error->domain + " " + std::to_string(error->code));
                                  });
    ASSERT_EQ(answers, (std::vector<std::string>{"9 CloudPhoneCommunicator.loadDeviceSnapshot -1"}));
    EXPECT_TRUE(messages().empty() || !logged("captureSnapshot"));

    addDirect("7");
    QorImageObc image;
    image.imageData = std::vector<uint8_t>{1, 2, 3};
    // The image the recording handle returns for the next preview.
    handle("7")->preview = image;
    std::optional<Types::SnapshotInfo> got;
    communicator->captureSnapshot("7", {{100, 200}, 80, Types::ImageFormat::webP},
                                  [&](std::optional<Types::SnapshotInfo> info, const std::string&,
                                      std::optional<QorError> error) {
                                      EXPECT_FALSE(error);
                                      got = info;
                                  });
    // For a known device the result arrives through the main queue, so it cannot be read before
    // this.
    PumpMainQueue();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, (std::vector<uint8_t>{1, 2, 3}));
    // The size 100 by 200 and the value 80 reach the library as they were given.
    EXPECT_EQ(library->calls.back(), "getPreview 100x200 80 1");
    EXPECT_TRUE(logged("CloudPhoneCommunicator.captureSnapshot,设备:7,配置:"));

    // An error from the library must reach the caller with its own code, 4, and not as the -1 used
    // for an unknown device.
    handle("7")->failures["getPreview"] = QorError::errorCode(4);
    std::optional<QorError> failed;
    communicator->captureSnapshot("7", {{1, 1}, 1, Types::ImageFormat::png},
                                  [&](std::optional<Types::SnapshotInfo> info, const std::string&,
                                      std::optional<QorError> error) {
                                      EXPECT_FALSE(info);
                                      failed = error;
                                  });
    PumpMainQueue();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, 4);
}

TEST_F(CommunicatorRegistryTest, DestroyEmptiesEverythingAndCleansTheLibraryUpLast)
{
    configure();
    addDirect("7");
    addDirect("8");
    QWidget container;
    communicator->startRealTimePlay("7", {{720, 1280}}, nullptr, nullptr, &container);
    communicator->startInputSync("7", {"8"});
    // Set to a real function so that its removal by destroy() can be seen.
    communicator->authenticationFailureHandler = [](const std::string&) {};
    communicator->destroy();
    // The library is cleaned up after every other recorded call, so stopping play and closing
    // devices still happen while it is initialised.
    EXPECT_EQ(library->calls.back(), "sdkCleanup");
    EXPECT_EQ(communicator->deviceCount(), 0u);
    EXPECT_TRUE(communicator->deviceIDs().empty());
    EXPECT_TRUE(communicator->realTimeDeviceIDs().empty());
    // destroy() drops the cache too, whereas remove() and closing all devices keep it.
    EXPECT_EQ(communicator->cachedParamsCount(), 0u);
    EXPECT_TRUE(communicator->isNotPlaying("7"));
    EXPECT_FALSE(communicator->hasHandlers("7"));
    EXPECT_FALSE(communicator->hasForwarder("7"));
    EXPECT_FALSE(communicator->hasDelegates());
    EXPECT_FALSE(communicator->authenticationFailureHandler);
    EXPECT_FALSE(communicator->inputSyncMainDeviceID());
    EXPECT_FALSE(handle("7")->isOpen());
    EXPECT_FALSE(handle("8")->isOpen());
    EXPECT_TRUE(logged("destory"));
}

TEST_F(CommunicatorRegistryTest, RevokeAndSimulatedTouchesNeedTheDevice)
{
    configure();
    communicator->revokeOtherUsersAccess("4");
    EXPECT_TRUE(logged("CloudPhoneCommunicator.revokeOtherUsersAccess(for:), Device[4] is null"));
    // A simulated tap acts through the player, and its log line names the missing player. Revoking
    // access needs just the device, so it works further down once 4 is added, without play.
    communicator->simulateTap("4", {1, 1});
    EXPECT_TRUE(logged("CloudPhoneCommunicator.simulateTap(onDevice:at:)设备4渲染代理不存在"));
    addDirect("4");
    communicator->revokeOtherUsersAccess("4");
    EXPECT_EQ(library->calls.back(), "kickoutOther");
}

TEST_F(CommunicatorRegistryTest, TheBridgeTurnsErrorsIntoTexts)
{
    // The bridge wraps the same communicator, so configuring that one also serves adds made
    // through the bridge.
    CloudPhoneCommunicatorBridge bridge(communicator);
    configure();
    std::vector<bool> added;
    bridge.add("7", DeviceOptions{"127.0.0.1", 9000, {}}, std::nullopt, std::nullopt, [&](bool ok) { added.push_back(ok); });
    EXPECT_EQ(added, (std::vector<bool>{true}));
    EXPECT_EQ(bridge.deviceIds(), (std::vector<std::string>{"7"}));
    EXPECT_FALSE(bridge.isPlaying("7"));
    std::optional<std::string> snapshotError;
    bridge.captureSnapshot("8", {}, [&](std::optional<SnapshotInfo> info, std::optional<std::string> error) {
        EXPECT_FALSE(info);
        snapshotError = error;
    });
    // The error's domain and code are joined by a space into one text.
    EXPECT_EQ(snapshotError, "CloudPhoneCommunicator.loadDeviceSnapshot -1");
    std::optional<std::string> packageError;
    bridge.fetchActivePackageName("8", [&](std::optional<std::string>, std::optional<std::string> error) {
        packageError = error;
    });
    // Here the text is the message alone, without domain or code.
    EXPECT_EQ(packageError, "设备不存在。");
}

TEST_F(CommunicatorRegistryTest, TheStoredUserIsTheIdentityAndIsReadAgainEachTime)
{
    std::optional<QorDomesticUser> stored;
    // The lambda reads the local variable by reference, so a later change to stored is seen
    // without configuring the client again. While no user is stored, id and token are empty
    // strings rather than missing values.
    auto identity = std::make_shared<StoredUserIdentity>([&] { return stored; });
    EXPECT_EQ(identity->userID(), "");
    EXPECT_EQ(identity->userToken(), "");
    communicator->configClient({}, identity);
    // The provider's empty values are taken as they are.
    bool added = false;
    // This add fails and leaves no device behind, so the second add of the same id is not a
    // duplicate. The only difference between them is the user stored in between.
    communicator->add("7", DeviceOptions{"127.0.0.1", 9000, {}}, std::nullopt, std::nullopt, [&](bool ok) { added = ok; });
    EXPECT_FALSE(added) << "the fake library refuses an empty uid";
    stored = QorDomesticUser();
    stored->uid = "u5";
    stored->token = "t5";
    communicator->add("7", DeviceOptions{"127.0.0.1", 9000, {}}, std::nullopt, std::nullopt, [&](bool ok) { added = ok; });
    EXPECT_TRUE(added);
    EXPECT_EQ(communicator->device("7")->config().uid, "u5");
    EXPECT_EQ(communicator->device("7")->config().token, "t5");
}

TEST(DeviceWindowRegistryTest, KeepsOpeningOrderAndRemovesByIdentity)
{
    DeviceWindowRegistry registry;
    auto a = std::make_shared<testsupport::RecordingWindow>();
    auto b = std::make_shared<testsupport::RecordingWindow>();
    registry.append(a);
    registry.append(b);
    // Appending a second time, and appending null, must leave no trace: after four appends and one
    // removal of a, b alone remains.
    registry.append(a);
    registry.append(nullptr);
    registry.remove(a.get());
    ASSERT_EQ(registry.windows().size(), 1u);
    EXPECT_EQ(registry.windows()[0], b);
    // Removing a window that is no longer listed changes nothing.
    registry.remove(a.get());
    EXPECT_EQ(registry.windows().size(), 1u);
}
