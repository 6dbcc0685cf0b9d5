// The communicator's option types and their conversions to the device library's objects.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CloudPhoneCommunicatorTypes.h"
#include "deep_json.h"
#include "stdout_capture.h"

using T = CloudPhoneCommunicatorTypes;

namespace {

// Ends the capture before reading it, so call it after the code under test and use a new capture
// for each check. The text may stand anywhere in a line.
bool Logged(testsupport::StdoutCapture& out, const std::string& text)
{
    out.Stop();
    for (const auto& line : out.Lines()) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

// A missing key becomes an empty text, so the optional in the result can be read in both cases.
// The area decides isOversea.
TEST(CloudPhoneTypes, ClientParamsCarryKeyAndRegion)
{
    const auto none = T::makeClientParams({std::nullopt, T::Area::domestic});
    ASSERT_TRUE(none.appKey.has_value());  // "" rather than absent
    EXPECT_EQ(*none.appKey, "");
    EXPECT_FALSE(none.isOversea);
    const auto keyed = T::makeClientParams({"k-1", T::Area::international});
    EXPECT_EQ(*keyed.appKey, "k-1");
    EXPECT_TRUE(keyed.isOversea);
}

TEST(CloudPhoneTypes, MediaParamsFollowTheOptions)
{
    struct Case {
        T::VideoQuality quality;
        int32_t bitrate;
    };
    // Neighbouring qualities share a bitrate: 240 and 360 give 1024, 480 and 540 give 2048. Only
    // 720 and 1080 have one of their own.
    const Case cases[] = {{T::VideoQuality::p240, 1024}, {T::VideoQuality::p360, 1024}, {T::VideoQuality::p480, 2048},
                          {T::VideoQuality::p540, 2048}, {T::VideoQuality::p720, 3072}, {T::VideoQuality::p1080, 4096}};
    for (const auto& c : cases) {
        T::DeviceRealTimeOptions options;
        options.videoQuality = c.quality;
        options.displaySize = {720, 1280.9};
        const auto params = T::makeMediaParams(options);
        ASSERT_TRUE(params);
        EXPECT_EQ(params->bitrateKbps, c.bitrate) << static_cast<int>(c.quality);
    }

    T::DeviceRealTimeOptions options;
    // The one display size fills both the capture size and the client size, with fractions cut
    // off: 1280.9 becomes 1280.
    options.displaySize = {720, 1280.9};
    options.codecFormat = T::CodecFormat::H265;
    options.fps = 60;
    options.muted = true;
    options.streamTimeout = 1;
    options.operationTimeout = 300;
    const auto params = T::makeMediaParams(options);
    ASSERT_TRUE(params);
    EXPECT_EQ(params->videoType, 1);
    EXPECT_EQ(params->fps, 60);
    EXPECT_TRUE(params->mute);
    EXPECT_EQ(params->noStreamTimeout, 1);
    EXPECT_EQ(params->noOpTimeout, 300);
    ASSERT_TRUE(params->captureSize && params->clientSize);
    EXPECT_EQ(*params->captureSize, QorSizeObc(720, 1280));
    EXPECT_EQ(*params->clientSize, QorSizeObc(720, 1280));

    // 0 and below keep the library's own default (its "unset" 0); H264 is type 0.
    for (const int64_t timeout : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
        options.codecFormat = T::CodecFormat::H264;
        options.streamTimeout = timeout;
        options.operationTimeout = timeout;
        const auto unset = T::makeMediaParams(options);
        ASSERT_TRUE(unset);
        EXPECT_EQ(unset->videoType, 0);
        EXPECT_EQ(unset->noStreamTimeout, QorMediaParamsObc().noStreamTimeout);
        EXPECT_EQ(unset->noOpTimeout, QorMediaParamsObc().noOpTimeout);
    }
}

// In C++, converting a double that does not fit the target integer is undefined, so the range has
// to be checked before the cast. The refused input gives no value, and for sizes, stream timeouts
// and ports the test also expects a log line.
TEST(CloudPhoneTypes, NumbersThatDoNotFitAreRefusedNotCast)
{
    // Two to the 32nd, the first whole number that no longer fits a 32-bit unsigned size. A double
    // holds it exactly.
    const double u32 = 4294967296.0;
    struct SizeCase {
        double w, h;
        bool fits;
    };
    // What counts is the value after the fraction is cut off, so everything above -1 and below
    // 4294967296 fits: -0.9 becomes 0, while -1 is refused. NAN compares false with every bound,
    // so a check has to ask whether a value is inside the range, not whether it is outside.
    const SizeCase sizes[] = {{720, 1280.9, true},   {-0.9, 0, true},   {u32 - 1, 1, true}, {-1, 10, false},
                              {u32, 10, false},      {10, NAN, false},  {INFINITY, 1, false}};
    for (const auto& c : sizes) {
        // A new capture for each case, so a line logged by an earlier case cannot count for this
        // one.
        testsupport::StdoutCapture out;
        const auto size = T::makeSizeParams(c.w, c.h);
        EXPECT_EQ(size.has_value(), c.fits) << c.w << " x " << c.h;
        EXPECT_EQ(Logged(out, "size out of range"), !c.fits);
    }
    // 4294967295.5 is cut to 4294967295, the largest 32-bit value, and not rounded up past it.
    EXPECT_EQ(T::makeSizeParams(-0.9, u32 - 0.5)->height, 4294967295u);
    EXPECT_EQ(T::makeSizeParams(-0.9, 1)->width, 0u);

    // The limits are held as 64-bit values so that adding or subtracting 1 below does not
    // overflow.
    const int64_t i32max = std::numeric_limits<int32_t>::max();
    const int64_t i32min = std::numeric_limits<int32_t>::min();
    T::DeviceRealTimeOptions media;
    media.displaySize = {720, 1280};
    // Only the 32-bit range is checked, so even the negative limit passes as a frame rate. The
    // first entry spells out std::pair because the element type of the list is deduced from it.
    for (const auto& [fps, ok] : {std::pair{i32max, true}, {i32max + 1, false}, {i32min, true}, {i32min - 1, false}}) {
        media.fps = fps;
        EXPECT_EQ(T::makeMediaParams(media).has_value(), ok) << fps;
    }
    // Each value goes back to a valid one before the next is tested, so a refusal can only come
    // from the member being varied.
    media.fps = 30;
    for (const auto& [timeout, ok] : {std::pair{i32max, true}, {i32max + 1, false}}) {
        media.streamTimeout = timeout;
        testsupport::StdoutCapture out;
        EXPECT_EQ(T::makeMediaParams(media).has_value(), ok);
        EXPECT_EQ(Logged(out, "streamTimeout out of range"), !ok);
    }
    media.streamTimeout = 0;
    media.displaySize = {u32, 10};
    EXPECT_FALSE(T::makeMediaParams(media));

    // Ports 0 and 65535 are both accepted. A missing port is treated like one out of range, with
    // the same log line. The full pair type is needed here because one entry holds nullopt.
    for (const auto& [port, ok] : {std::pair<std::optional<int64_t>, bool>{0, true}, {65535, true}, {65536, false},
                                   {-1, false}, {std::nullopt, false}}) {
        testsupport::StdoutCapture out;
        const auto checked = T::devicePort({"10.0.0.1", port, T::DeviceConnectType::tcp});
        EXPECT_EQ(checked.has_value(), ok);
        EXPECT_EQ(Logged(out, "port out of range"), !ok);
        if (ok) {
            EXPECT_EQ(*checked, *port);
        }
    }

    // A preview request carries size, quality and format number, with png as 2. Quality is held to
    // the 32-bit range and the size to the same rule as above; either one failing refuses the
    // whole request.
    T::SnapshotOptions snapshot{{1080, 1920}, 80, T::ImageFormat::png};
    const auto request = T::makePreviewRequest(snapshot);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->size, QorSizeObc(1080, 1920));
    EXPECT_EQ(request->quality, 80);
    EXPECT_EQ(request->format, 2);
    snapshot.quality = i32max + 1;
    EXPECT_FALSE(T::makePreviewRequest(snapshot));
    snapshot.quality = 80;
    snapshot.size = {-1, 1};
    EXPECT_FALSE(T::makePreviewRequest(snapshot));
}

// Checks the last valid number and the first one past it at each end: 0 to 5 for the video
// quality, 0 to 2 for the image format. A number outside gives no value instead of an enum value
// without a name.
TEST(CloudPhoneTypes, RawValuesOutsideTheCasesGiveNone)
{
    EXPECT_EQ(T::videoQuality(0), T::VideoQuality::p240);
    EXPECT_EQ(T::videoQuality(5), T::VideoQuality::p1080);
    EXPECT_FALSE(T::videoQuality(6));
    EXPECT_FALSE(T::videoQuality(-1));
    EXPECT_EQ(T::imageFormat(2), T::ImageFormat::png);
    EXPECT_FALSE(T::imageFormat(3));
    EXPECT_FALSE(T::imageFormat(-1));
}

TEST(CloudPhoneTypes, ImeStatus)
{
    struct Case {
        const char* name;
        nlohmann::json status;
        // The members stand in this order: ime_active, soft, type, action and the text of desc,
        // then the three values read from inside desc. The two leading flags are plain and default
        // to false; the others may be absent.
        T::DeviceKeyboardState expected;
    };
    const std::string desc = R"({"IMEIsActive": 1, "inputType": 1, "imeOptions": 6})";
    // The device's text is read only within the shared nesting limit (the object is one level).
    const std::string atLimit = R"({"IMEIsActive": 1, "x": )" + testsupport::NestedArrays(255) + "}";
    // 256 arrays inside the object make 257 levels, one too many; the 255 above make 256 and are
    // still read.
    const std::string tooDeep = R"({"IMEIsActive": 1, "x": )" + testsupport::NestedArrays(256) + "}";
    // Flags take booleans and numbers, so 1 is true and 0 is false. Numbers lose their fraction,
    // as 2.9 gives 2, but a number written as text, "6", is not converted. "[1]" is valid JSON yet
    // no object, so its text is kept and nothing is read from it.
    const Case cases[] = {
        {"desc as JSON text",
         {{"ime_active", true}, {"soft", 1}, {"type", "t"}, {"action", "a"}, {"desc", desc}},
         {true, true, "t", "a", desc, true, 1, 6}},
        {"desc not JSON keeps its text", {{"ime_active", 1}, {"desc", "not json"}},
         {true, false, std::nullopt, std::nullopt, "not json", std::nullopt, std::nullopt, std::nullopt}},
        {"number 0 is false, soft missing", {{"ime_active", 0}}, {}},
        {"desc as a dictionary is read in place, but is no text",
         {{"desc", {{"IMEIsActive", false}, {"inputType", 2.9}, {"imeOptions", "6"}}}},
         {false, false, std::nullopt, std::nullopt, std::nullopt, false, 2, std::nullopt}},
        {"mistyped values are absent", {{"ime_active", "yes"}, {"soft", nullptr}, {"type", 3}, {"desc", "[1]"}},
         {false, false, std::nullopt, std::nullopt, "[1]", std::nullopt, std::nullopt, std::nullopt}},
        {"not a dictionary at all", nlohmann::json::array({1, 2}), {}},
        {"desc nested to the limit", {{"desc", atLimit}},
         {false, false, std::nullopt, std::nullopt, atLimit, true, std::nullopt, std::nullopt}},
        {"desc nested beyond the limit keeps only its text", {{"desc", tooDeep}},
         {false, false, std::nullopt, std::nullopt, tooDeep, std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(T::DeviceKeyboardState::fromImeStatus(c.status), c.expected) << c.name;
    }
}

TEST(CloudPhoneTypes, SnapshotFromPreview)
{
    QorImageObc image;
    image.size = QorSizeObc(1080, 1920);
    image.rotation = 90;
    image.device_rotation = 270;
    image.imageData = std::vector<uint8_t>{1, 2, 3};
    // Formats 0, 1 and 2 have their own cases; unknown numbers such as 7 and -1 fall back to jpeg
    // instead of failing.
    for (const auto& [format, expected] : {std::pair{int64_t{0}, T::ImageFormat::jpeg}, {1, T::ImageFormat::webP},
                                           {2, T::ImageFormat::png}, {7, T::ImageFormat::jpeg},
                                           {-1, T::ImageFormat::jpeg}}) {
        image.format = format;
        testsupport::StdoutCapture out;
        const auto info = T::snapshotInfoFromPreview(image);
        EXPECT_EQ(info.options.format, expected) << format;
        EXPECT_EQ(info.options.size, (T::Size{1080, 1920}));
        // The image is given no quality in this test, and the snapshot reports -1 for it.
        EXPECT_EQ(info.options.quality, -1);
        EXPECT_EQ(info.rotation, 90);
        EXPECT_EQ(info.deviceOrientation, 270);
        EXPECT_EQ(info.data, image.imageData);
        EXPECT_TRUE(Logged(out, "obj.rotation:90, deviceOrientation:270"));
    }
    // An image without data still gives a snapshot, only with its data absent.
    image.imageData.reset();
    EXPECT_FALSE(T::snapshotInfoFromPreview(image).data);
}

TEST(CloudPhoneTypes, CommandTexts)
{
    using K = T::ADBCommand::Kind;
    // launchApp joins package and activity with a slash and accepts dots, "$", "_" and digits in
    // the names. A custom command is passed on unchanged, including its ";".
    const std::pair<T::ADBCommand, const char*> cases[] = {
        {T::ADBCommand::launchApp("com.example.app", "com.example.app.Main$Inner_1"),
         "am start com.example.app/com.example.app.Main$Inner_1"},
        {T::ADBCommand::custom("ls -l /sdcard; echo x"), "ls -l /sdcard; echo x"},
        {T::ADBCommand::of(K::reboot), "reboot"},
        {T::ADBCommand::of(K::root), "root"},
        {T::ADBCommand::of(K::home), "am start -W -c android.intent.category.HOME -a android.intent.action.MAIN"},
        {T::ADBCommand::of(K::keyEventHome), "input keyevent 3"},
        {T::ADBCommand::of(K::keyEventBack), "input keyevent 4"},
        {T::ADBCommand::of(K::keyEventBrowser), "input keyevent 64"},
        {T::ADBCommand::of(K::launchDocumentApp),
         "am start com.google.android.apps.nbu.files/com.google.android.apps.nbu.files.home.HomeActivity"},
    };
    for (const auto& [command, text] : cases) {
        EXPECT_EQ(command.commandText(), std::optional<std::string>(text));
    }
}

// The names become part of a command line, where "com.x; reboot" would add a second command, so an
// unfit name yields no command text at all. Each pair has one bad part, in the package or in the
// activity, which shows that both are checked. Empty names, spaces, line breaks, slashes and
// non-ASCII letters are refused too.
TEST(CloudPhoneTypes, LaunchAppTakesOnlyPlainNames)
{
    const std::pair<std::string, std::string> refused[] = {
        {"com.x; reboot", "Main"}, {"com.x", "Main && rm -rf /"}, {"", "Main"}, {"com.x", ""},
        {"com.x", "Main\n"},       {"com x", "Main"},             {"com.x/y", "Main"}, {"com.x", "`id`"},
        {"com.x", "a|b"},          {"包名", "Main"}};
    for (const auto& [package, activity] : refused) {
        testsupport::StdoutCapture out;
        EXPECT_FALSE(T::ADBCommand::launchApp(package, activity).commandText()) << package << " " << activity;
        EXPECT_TRUE(Logged(out, "launchApp refused"));
    }
}

TEST(CloudPhoneTypes, FunctionKeysReasonsAndEnums)
{
    // Must list the labels in the order of the enum and hold kDeviceTouchNameCount entries,
    // because the loop below uses the enum value as the index. A new key needs its label here as
    // well.
    const char* labels[] = {"返回", "主页", "概览", "音量-", "音量+", "电源", "静音",
                            "按键上", "按键下", "按键左", "按键右", "按键退格", "按键回车", "按键删除"};
    for (int i = 0; i < T::kDeviceTouchNameCount; ++i) {
        const auto name = static_cast<T::DeviceTouchName>(i);
        // Key codes start at 1 while the enum starts at 0, so keyboardDelete, at position 13, has
        // code 14.
        EXPECT_EQ(T::functionKeyCode(name), i + 1);
        EXPECT_EQ(T::displayName(name), labels[i]);
    }
    EXPECT_EQ(T::functionKeyCode(T::DeviceTouchName::keyboardDelete), 14);

    // The position in this array is the reason number the device library reports, so the order
    // matters.
    const T::TerminatedReason reasons[] = {T::TerminatedReason::unknown, T::TerminatedReason::duplicatedChannel,
                                           T::TerminatedReason::invalidAuthorization,
                                           T::TerminatedReason::restartingUnavailable, T::TerminatedReason::occupied};
    for (int64_t reason = 0; reason <= 4; ++reason) {
        EXPECT_EQ(T::terminatedReason(reason), reasons[reason]);
    }
    // 4294967295 would turn into -1 if cut to 32 bits; it has to be compared at full width and,
    // like the others here, gives unknown.
    for (const int64_t other : {int64_t{7}, int64_t{-1}, int64_t{5}, int64_t{4294967295}}) {
        EXPECT_EQ(T::terminatedReason(other), T::TerminatedReason::unknown) << other;
    }
    // Pins the numbers behind these enum values, so reordering the cases shows up as a failure
    // here.
    EXPECT_EQ(static_cast<int>(T::DeviceTouchEvent::up), 2);
    EXPECT_EQ(static_cast<int>(T::DeviceKeyboardType::buildIn), 1);
    EXPECT_EQ(static_cast<int>(T::DeviceConnectType::tcp), 1);
}
