// Crash reporting against the recording client, with the user read from a real encrypted store.
#include <filesystem>

#include <gtest/gtest.h>

#include "Crypto.h"
#include "NotificationNames.h"
#include "PaskUserTool.h"
#include "RecordingCrashReportClient.h"
#include "SentryService.h"
#include "stdout_capture.h"
#include "test_files.h"
#include "user_store_test_keys.h"

namespace {

using Call = RecordingCrashReportClient::Call;

// A SentryService is run over a recording client, and the tests compare the options, tags, user
// and breadcrumbs that arrive there. SampleFacts supplies the machine facts from which the
// expected tags and identifiers are derived; a test alters its own copy to reach another case. The
// user is read from the store through a callback, and a login or logout notice on the shared
// notification center makes the service read it again. Nothing is forwarded until start() has run,
// so the tests call it before they expect output.
SentryService::Facts SampleFacts()
{
    SentryService::Facts facts;
    facts.dsn = "https://key@reports.invalid/7";
    facts.bundleId = "org.example.corvina";
    facts.appVersion = "2.0.15.108";
    facts.buildNumber = "311";
    facts.osVersion = "12.0.0";
    facts.cpuArch = "x86_64";
    facts.serialNumber = "PF2ABC12";
    facts.macAddress = "3c:ec:ef:00:00:02";
    return facts;
}

// Expected identifiers go through the platform's own hash, so the tests pin down which text is
// hashed, not the hash function.
std::string Sha256Hex(const std::string& text)
{
    return platform::crypto::HexEncode(platform::crypto::Sha256(text));
}

class CrashReporting : public ::testing::Test {
protected:
    SentryService Make(SentryService::Facts facts = SampleFacts())
    {
        // The user is loaded through tool_ whenever the service asks, so a later Save is seen. The
        // lambda captures the fixture, which outlives the service that a test keeps in a local
        // variable.
        return SentryService(client_, std::move(facts), [this] { return tool_.loadUser(); }, center_);
    }
    // A failed ASSERT_TRUE here leaves only this helper, not the calling test. Leaving the name
    // out stores a user without one.
    void Save(const std::string& uid, std::optional<std::string> name = std::nullopt)
    {
        QorDomesticUser user;
        user.uid = uid;
        user.token = "t";
        user.uname = std::move(name);
        user.email = "e@example.test";
        ASSERT_TRUE(tool_.saveUser(user));  // posts "user_login"
    }

    // Members are built from top to bottom and destroyed in reverse. The capture is therefore
    // active for the whole life of the store, the folder exists before manager_ uses its path, and
    // manager_ and center_ outlive tool_, which is built from them.
    testsupport::StdoutCapture quiet_;  // the store's own lines
    testsupport::TempDir root_;
    SecureStorageManager manager_{userstoretest::Options(root_.path().string())};
    NotificationCenter center_;
    PaskUserTool tool_{manager_, center_};
    // Shared with the service, so the test can read what was recorded while the service is still
    // running.
    std::shared_ptr<RecordingCrashReportClient> client_ = std::make_shared<RecordingCrashReportClient>();
};

}  // namespace

TEST_F(CrashReporting, StartsOnceWithOptionsAndTheSevenTagsInOrder)
{
    auto service = Make();
    // Before start nothing reaches the client, and nothing is replayed later.
    service.setActiveCloudDevice(5, "early");
    service.clearActiveCloudDevice(5);
    service.updateUser();
    service.addCloudPhoneBreadcrumb("c", "m", BreadcrumbLevel::info, {{"k", 1}}, "5");
    // A login notice before start must not cause a user update either.
    center_.post(NotificationNames::kUserLogin);
    EXPECT_TRUE(client_->calls.empty());
    EXPECT_FALSE(service.activeCloudDeviceID());

    service.start();
    // The second start must add nothing: one entry in starts, and a single "start" in the call
    // list below.
    service.start();
    ASSERT_EQ(client_->starts.size(), 1u);
    EXPECT_EQ(client_->starts[0].dsn, "https://key@reports.invalid/7");
    // The release name is the bundle identifier, "@", the version, "+" and the build number.
    EXPECT_EQ(client_->starts[0].releaseName, "org.example.corvina@2.0.15.108+311");
    EXPECT_EQ(client_->starts[0].environment, "release");
    EXPECT_FALSE(client_->starts[0].debug);

    const std::string deviceId = Sha256Hex("org.example.corvina\nPF2ABC12");
    // The complete list is compared, so an extra, missing or reordered call fails. Nobody was
    // saved, hence the empty setUser and the "anonymous" tag, which follow the seven tags.
    const std::vector<Call> expected = {
        {"start", "", ""},
        {"setTag", "app_device_id", deviceId},
        {"setTag", "bundle_id", "org.example.corvina"},
        {"setTag", "app_version", "2.0.15.108"},
        {"setTag", "build_version", "311"},
        {"setTag", "macos_version", "12.0.0"},
        {"setTag", "cpu_arch", "x86_64"},
        {"setTag", "window_context", "app_window"},
        {"setUser", "", ""},
        {"setTag", "user_id", "anonymous"},
    };
    EXPECT_EQ(client_->calls, expected);
}

TEST_F(CrashReporting, DeviceIdentifierHashesTheSerialElseTheMac)
{
    auto facts = SampleFacts();
    // The identifier is available without start().
    EXPECT_EQ(Make(facts).deviceIdentifier(), Sha256Hex("org.example.corvina\nPF2ABC12"));
    // An empty serial number counts as absent, and the address takes its place in the hashed text.
    facts.serialNumber = "";
    EXPECT_EQ(Make(facts).deviceIdentifier(), Sha256Hex("org.example.corvina\n3c:ec:ef:00:00:02"));
    facts.bundleId = "org.example.other";  // another application: another identifier
    EXPECT_EQ(Make(facts).deviceIdentifier(), Sha256Hex("org.example.other\n3c:ec:ef:00:00:02"));
    facts.serialNumber.reset();
    facts.macAddress = "";
    // With neither value there is nothing to hash, and the fixed text is returned as it stands.
    EXPECT_EQ(Make(facts).deviceIdentifier(), "unknown-mac-device");
}

TEST_F(CrashReporting, FollowsTheStoredUserAtEverySignInAndOut)
{
    // Saved before the service exists, so start() itself has to read the store.
    Save("u-1", "Ann");
    auto service = Make();
    service.start();
    ASSERT_TRUE(client_->user);
    EXPECT_EQ(*client_->user, (CrashReportUser{"u-1", "Ann", "e@example.test"}));
    EXPECT_EQ(client_->tag("user_id"), "u-1");

    Save("u-2");  // "user_login": the file is read again
    // The second user has no name, and "Ann" must not linger from the first.
    EXPECT_EQ(*client_->user, (CrashReportUser{"u-2", std::nullopt, "e@example.test"}));
    EXPECT_EQ(client_->tag("user_id"), "u-2");

    Save("");  // an empty uid is anonymous
    EXPECT_FALSE(client_->user);
    EXPECT_EQ(client_->tag("user_id"), "anonymous");

    // Signing in again gives the logout something to clear, since the empty uid has already made
    // the user anonymous.
    Save("u-3");
    // Removing the file directly posts no notice, so the service learns of it only from the logout
    // posted next.
    std::filesystem::remove(std::filesystem::path(manager_.storageDirectory()) / tool_.userDataFile);
    center_.post(NotificationNames::kUserLogout);
    EXPECT_FALSE(client_->user);
    EXPECT_EQ(client_->tag("user_id"), "anonymous");
}

TEST_F(CrashReporting, TheLastActivatedDeviceWindowNamesTheContext)
{
    auto service = Make();
    service.start();
    service.setActiveCloudDevice(101, "Phone A");
    service.setActiveCloudDevice(202, "");  // an empty name removes A's
    EXPECT_EQ(client_->tag("window_context"), "cloud_phone_window");
    EXPECT_EQ(client_->tag("cloud_device_id"), "202");
    EXPECT_FALSE(client_->tag("cloud_device_name"));

    service.setActiveCloudDevice(202, "Phone B");
    // Window 101 may close after 202 has become active, and its late clear must not wipe the tags
    // of 202.
    service.clearActiveCloudDevice(101);  // not the active one: nothing changes
    EXPECT_EQ(client_->tag("window_context"), "cloud_phone_window");
    EXPECT_EQ(client_->tag("cloud_device_id"), "202");
    EXPECT_EQ(client_->tag("cloud_device_name"), "Phone B");
    // The identifier goes in as a number and comes back as text.
    EXPECT_EQ(service.activeCloudDeviceID(), "202");

    // Clearing the active device removes both device tags and returns the context to the value set
    // at start.
    service.clearActiveCloudDevice(202);
    EXPECT_EQ(client_->tag("window_context"), "app_window");
    EXPECT_FALSE(client_->tag("cloud_device_id"));
    EXPECT_FALSE(client_->tag("cloud_device_name"));
    EXPECT_FALSE(service.activeCloudDeviceID());
}

TEST_F(CrashReporting, BreadcrumbsCarryTheEventsAndTheActiveDevice)
{
    auto service = Make();
    service.start();
    service.addCloudPhoneBreadcrumb("connection", "plain", BreadcrumbLevel::info, nlohmann::json::object(), "");
    service.setActiveCloudDevice(202, "B");
    // The event concerns 101 while 202 is active. Both identifiers are merged with the caller's
    // data, giving rotation 90, device_id 101 and active_cloud_device_id 202.
    service.addCloudPhoneBreadcrumb("video", "first frame", BreadcrumbLevel::warning, {{"rotation", 90}}, "101");
    service.addCloudPhoneBreadcrumb("video", "active only", BreadcrumbLevel::error, nlohmann::json::object(), "");

    ASSERT_EQ(client_->breadcrumbs.size(), 3u);
    EXPECT_TRUE(client_->breadcrumbs[0].data.is_null());  // nothing to attach
    const auto& second = client_->breadcrumbs[1];
    EXPECT_EQ(second.category, "video");
    EXPECT_EQ(second.message, "first frame");
    EXPECT_EQ(second.level, BreadcrumbLevel::warning);
    EXPECT_EQ(second.data, (nlohmann::json{{"rotation", 90}, {"device_id", "101"}, {"active_cloud_device_id", "202"}}));
    // An empty device identifier leaves the device_id key out instead of storing an empty text.
    EXPECT_EQ(client_->breadcrumbs[2].data, (nlohmann::json{{"active_cloud_device_id", "202"}}));
}
