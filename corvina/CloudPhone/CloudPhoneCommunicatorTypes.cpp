/*
 * Converts between the communicator's own types and what the library and the device exchange,
 * keeping no state between calls. Outgoing numbers are checked before they are narrowed, and
 * makeMediaParams and makePreviewRequest build on those checks, so one bad part rejects the whole
 * request. A rejected value comes back as std::nullopt, which callers must test before use.
 * Incoming data is read more leniently: keyboard fields of the wrong JSON type count as missing,
 * and unknown library codes fall back to a fixed value.
 */
#include "CloudPhoneCommunicatorTypes.h"

#include <array>
#include <cmath>
#include <limits>

#include "BoundedJson.h"
#include "FileLogger.h"
#include "QorDevice.h"

using Types = CloudPhoneCommunicatorTypes;

namespace {

void Refuse(const std::string& text) { LogVideo(text, LogLevel::error); }

// Accepts only ASCII letters, digits, '_', '.' and '$', because the text becomes part of a shell
// line where a space or ';' would change the command. "com.example.Main$Inner" passes; "a b" and
// an empty text do not.
bool IsPlainName(const std::string& text)
{
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '.' || c == '$';
        if (!plain) {
            return false;
        }
    }
    return true;
}

// Takes a JSON boolean or any number, where non-zero is true: 1 gives true and 0.0 gives false.
// Text such as "true" counts as missing.
std::optional<bool> ReadBool(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end()) {
        return std::nullopt;
    }
    if (it->is_boolean()) {
        return it->get<bool>();
    }
    if (it->is_number()) {
        return it->get<double>() != 0;
    }
    return std::nullopt;
}

// Accepts booleans as 1 or 0 and cuts fractions toward zero, so 3.9 gives 3 and -3.9 gives -3.
// Whatever does not fit int64_t counts as missing.
std::optional<int64_t> ReadInt(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end()) {
        return std::nullopt;
    }
    if (it->is_boolean()) {
        return it->get<bool>() ? 1 : 0;
    }
    // is_number_integer also holds for unsigned values, and one above INT64_MAX would turn
    // negative in the cast. Such a value goes on to the double branch, where 18446744073709551615
    // becomes 2^64 and is refused.
    if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
        return it->get<int64_t>();
    }
    if (it->is_number()) {
        const double value = std::trunc(it->get<double>());
        // 2^63 is the first double beyond int64_t.
        if (std::isfinite(value) && value >= -9223372036854775808.0 && value < 9223372036854775808.0) {
            return static_cast<int64_t>(value);
        }
    }
    return std::nullopt;
}

std::optional<std::string> ReadString(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

}  // namespace

// Stores the names unchecked; commandText tests them when the shell line is built.
Types::ADBCommand Types::ADBCommand::launchApp(std::string packageName, std::string activity)
{
    ADBCommand command;
    command.kind = Kind::launchApp;
    command.packageName = std::move(packageName);
    command.activity = std::move(activity);
    return command;
}

Types::ADBCommand Types::ADBCommand::custom(std::string text)
{
    ADBCommand command;
    command.kind = Kind::custom;
    command.text = std::move(text);
    return command;
}

// Sets the kind alone, enough for kinds whose shell line is fixed. launchApp and custom also need
// their text fields, so they have their own factories.
Types::ADBCommand Types::ADBCommand::of(Kind kind)
{
    ADBCommand command;
    command.kind = kind;
    return command;
}

// Turns the command into one shell line, or std::nullopt when it is refused. Package
// "com.example.app" with activity ".Main" gives "am start com.example.app/.Main".
std::optional<std::string> Types::ADBCommand::commandText() const
{
    switch (kind) {
    case Kind::launchApp:
        if (!IsPlainName(packageName) || !IsPlainName(activity)) {
            Refuse("launchApp refused: package and activity must be plain names");
            return std::nullopt;
        }
        return "am start " + packageName + "/" + activity;
    case Kind::custom:
        // Returned as given, also when empty: std::nullopt is kept for a refusal.
        return text;
    case Kind::reboot:
        return "reboot";
    case Kind::root:
        return "root";
    case Kind::home:
        return "am start -W -c android.intent.category.HOME -a android.intent.action.MAIN";
    case Kind::keyEventHome:
        return "input keyevent 3";
    case Kind::keyEventBack:
        return "input keyevent 4";
    case Kind::keyEventBrowser:
        return "input keyevent 64";
    case Kind::launchDocumentApp:
        return "am start com.google.android.apps.nbu.files/com.google.android.apps.nbu.files.home.HomeActivity";
    }
    return std::nullopt;
}

// Never fails: a status that is not an object gives the default state, and each field is read on
// its own, so one bad field does not cost the others.
Types::DeviceKeyboardState Types::DeviceKeyboardState::fromImeStatus(const nlohmann::json& imeStatus)
{
    DeviceKeyboardState state;
    if (!imeStatus.is_object()) {
        return state;
    }
    state.imeActive = ReadBool(imeStatus, "ime_active").value_or(false);
    state.show = ReadBool(imeStatus, "soft").value_or(false);
    state.type = ReadString(imeStatus, "type");
    state.action = ReadString(imeStatus, "action");
    state.description = ReadString(imeStatus, "desc");

    // "desc" may be an object or JSON text inside a string, and both end up here. The raw text is
    // also kept in description, which stays unset when "desc" is an object. Anything else leaves
    // the three detail fields unset.
    nlohmann::json detail;
    if (const auto desc = imeStatus.find("desc"); desc != imeStatus.end()) {
        if (desc->is_object()) {
            detail = *desc;
        } else if (desc->is_string()) {
            detail = BoundedJson::parse(desc->get<std::string>());
        }
    }
    if (detail.is_object()) {
        state.imeIsActive = ReadBool(detail, "IMEIsActive");
        state.inputType = ReadInt(detail, "inputType");
        state.imeOptions = ReadInt(detail, "imeOptions");
    }
    return state;
}

// A preview without a size gets the default QorSizeObc. Format 1 becomes webP and 2 becomes png;
// every other number is taken as jpeg.
Types::SnapshotInfo Types::snapshotInfoFromPreview(const QorImageObc& preview)
{
    const QorSizeObc size = preview.size.value_or(QorSizeObc());
    LogVideo("obj.rotation:" + std::to_string(preview.rotation) +
                 ", deviceOrientation:" + std::to_string(preview.device_rotation),
             LogLevel::info);
    SnapshotInfo info;
    info.data = preview.imageData;
    info.options.size = Size{static_cast<double>(size.width), static_cast<double>(size.height)};
    // Fixed: no quality is read from the preview.
    info.options.quality = -1;
    info.options.format = preview.format == 1 ? ImageFormat::webP
                          : preview.format == 2 ? ImageFormat::png
                                                : ImageFormat::jpeg;
    info.rotation = preview.rotation;
    info.deviceOrientation = preview.device_rotation;
    return info;
}

// The labels follow the numeric order of DeviceTouchName. A new name needs its label too: an
// unfilled slot of the array is a null pointer, from which std::string cannot be built. at()
// throws for a value beyond the table.
std::string Types::displayName(DeviceTouchName name)
{
    static const std::array<const char*, kDeviceTouchNameCount> kLabels = {
        "返回", "主页", "概览", "音量-", "音量+", "电源", "静音",
        "按键上", "按键下", "按键左", "按键右", "按键退格", "按键回车", "按键删除"};
    return kLabels.at(static_cast<size_t>(name));
}

// Numbers 0 to 4 are cast as they are, so the matching enum values must keep the library's
// numbers. A 5 or a -1 gives unknown.
Types::TerminatedReason Types::terminatedReason(int64_t kickoutReason)
{
    if (kickoutReason < 0 || kickoutReason > 4) {
        return TerminatedReason::unknown;
    }
    return static_cast<TerminatedReason>(kickoutReason);
}

Types::MediaCaptureKind Types::mediaCaptureKind(QorCaptureKind kind)
{
    return kind == QorCaptureKind::Camera ? MediaCaptureKind::camera : MediaCaptureKind::microphone;
}

// A value outside the three cases also ends as none, so it raises no capture question.
Types::MediaCaptureState Types::mediaCaptureState(QorCaptureState state)
{
    switch (state) {
    case QorCaptureState::Requested: return MediaCaptureState::requested;
    case QorCaptureState::Capturing: return MediaCaptureState::capturing;
    case QorCaptureState::None: break;
    }
    return MediaCaptureState::none;
}

// Uses p1080 as the upper bound, so it must stay the last quality; one added after it would be
// refused here.
std::optional<Types::VideoQuality> Types::videoQuality(int64_t raw)
{
    if (raw < 0 || raw > static_cast<int64_t>(VideoQuality::p1080)) {
        return std::nullopt;
    }
    return static_cast<VideoQuality>(raw);
}

// The same bound check, with png as the highest format accepted.
std::optional<Types::ImageFormat> Types::imageFormat(int64_t raw)
{
    if (raw < 0 || raw > static_cast<int64_t>(ImageFormat::png)) {
        return std::nullopt;
    }
    return static_cast<ImageFormat>(raw);
}

int32_t Types::bitrateKbps(VideoQuality quality)
{
    switch (quality) {
    case VideoQuality::p240:
    case VideoQuality::p360:
        return 1024;
    case VideoQuality::p480:
    case VideoQuality::p540:
        return 2048;
    case VideoQuality::p720:
        return 3072;
    case VideoQuality::p1080:
        return 4096;
    }
    // Reached only by a value outside the enum, which then gets the rate of p720.
    return 3072;
}

QorClientParamsObc Types::makeClientParams(const ClientInitOptions& options)
{
    QorClientParamsObc params;
    params.appKey = options.appKey.value_or("");
    params.isOversea = options.area == Area::international;
    return params;
}

// Guards the narrowing cast: 2147483647 passes, 2147483648 is logged under the given name and
// refused.
std::optional<int32_t> Types::checkedInt32(int64_t value, const char* what)
{
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        Refuse(std::string(what) + " out of range: " + std::to_string(value));
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

std::optional<QorSizeObc> Types::makeSizeParams(double width, double height)
{
    // The cast to uint32_t cuts toward zero, so -0.5 still becomes 0 and the lower bound is -1,
    // not 0. From 2^32 up, or for NaN and infinity, the cast would be undefined.
    const auto fits = [](double v) { return std::isfinite(v) && v > -1.0 && v < 4294967296.0; };
    if (!fits(width) || !fits(height)) {
        Refuse("size out of range: " + std::to_string(width) + " x " + std::to_string(height));
        return std::nullopt;
    }
    QorSizeObc size;
    size.height = static_cast<uint32_t>(height);
    size.width = static_cast<uint32_t>(width);
    return size;
}

std::optional<QorMediaParamsObc> Types::makeMediaParams(const DeviceRealTimeOptions& options)
{
    const auto fps = checkedInt32(options.fps, "fps");
    // A timeout of zero or less skips the range check and holds 0 as a filler, so the joint test
    // below passes. The filler is not sent: with operationTimeout -5, noOpTimeout keeps its
    // default.
    const auto noOp = options.operationTimeout > 0 ? checkedInt32(options.operationTimeout, "operationTimeout")
                                                   : std::optional<int32_t>(0);
    const auto noStream = options.streamTimeout > 0 ? checkedInt32(options.streamTimeout, "streamTimeout")
                                                    : std::optional<int32_t>(0);
    const auto captureSize = makeSizeParams(options.displaySize.width, options.displaySize.height);
    // Tested only after all four conversions ran, so each value out of range leaves its own log
    // line in a single call.
    if (!fps || !noOp || !noStream || !captureSize) {
        return std::nullopt;
    }
    QorMediaParamsObc params;
    params.videoType = static_cast<int64_t>(options.codecFormat);
    params.bitrateKbps = bitrateKbps(options.videoQuality);
    params.fps = *fps;
    params.captureSize = captureSize;
    // The same numbers already passed for captureSize, so this second conversion cannot come back
    // empty.
    params.clientSize = makeSizeParams(options.displaySize.width, options.displaySize.height);
    params.mute = options.muted;
    // Zero is the library's own "not set": its default applies.
    if (options.operationTimeout > 0) {
        params.noOpTimeout = *noOp;
    }
    if (options.streamTimeout > 0) {
        params.noStreamTimeout = *noStream;
    }
    return params;
}

// Size and quality are both converted before the test, so both can be logged as out of range in
// one call.
std::optional<Types::PreviewRequest> Types::makePreviewRequest(const SnapshotOptions& options)
{
    const auto size = makeSizeParams(options.size.width, options.size.height);
    const auto quality = checkedInt32(options.quality, "quality");
    if (!size || !quality) {
        return std::nullopt;
    }
    return PreviewRequest{*size, *quality, static_cast<int32_t>(options.format)};
}

// Accepts 0 to 65535, the range of uint16_t. A missing port is refused like 65536 and logged as
// "none"; it is tested first because the comparisons read the value.
std::optional<uint16_t> Types::devicePort(const DeviceOptions& options)
{
    if (!options.port || *options.port < 0 || *options.port > 65535) {
        Refuse("port out of range: " + (options.port ? std::to_string(*options.port) : std::string("none")));
        return std::nullopt;
    }
    return static_cast<uint16_t>(*options.port);
}
