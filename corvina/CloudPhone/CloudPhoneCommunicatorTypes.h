#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CloudPhoneValueTypes.h"
#include "QorClientParamsObc.h"
#include "QorImageObc.h"
#include "QorMediaParamsObc.h"
#include "QorSizeObc.h"

enum class QorCaptureKind;
enum class QorCaptureState;

// The value types callers speak to the communicator in, and their pure conversions to and from
// the device library's parameter and answer objects. The communicator derives from this, so the
// types read as CloudPhoneCommunicator::DeviceOptions and so on.
//
// Numbers arrive here from the page and the key mapping as 64-bit integers and doubles; a value
// that does not fit the library's field (u32 sizes, u16 ports, i32 quality, fps and time-outs) is
// refused with a log line instead of being cast into some other value.
struct CloudPhoneCommunicatorTypes : CloudPhoneValueTypes {
    enum class Area { domestic, international };

    struct ClientInitOptions {
        std::optional<std::string> appKey;
        Area area = Area::domestic;
    };

    enum class VideoQuality { p240 = 0, p360, p480, p540, p720, p1080 };
    enum class CodecFormat { H264 = 0, H265 = 1 };

    struct DeviceRealTimeOptions {
        Size displaySize;
        VideoQuality videoQuality = VideoQuality::p720;
        CodecFormat codecFormat = CodecFormat::H264;
        int64_t fps = 30;
        int64_t streamTimeout = 0;     // seconds; 0 or less keeps the library's default
        int64_t operationTimeout = 0;  // seconds; 0 or less keeps the library's default
        DeviceConnectType connectType = DeviceConnectType::udp;
        bool muted = false;
    };

    static SnapshotInfo snapshotInfoFromPreview(const QorImageObc& preview);

    // What getPreview takes, from a snapshot request.
    struct PreviewRequest {
        QorSizeObc size;
        int32_t quality = 0;
        int32_t format = 0;
    };

    struct ADBCommand {
        enum class Kind {
            launchApp, custom, reboot, root, home, keyEventHome, keyEventBack, keyEventBrowser, launchDocumentApp
        };
        Kind kind = Kind::reboot;
        std::string packageName;  // launchApp
        std::string activity;     // launchApp
        std::string text;         // custom

        static ADBCommand launchApp(std::string packageName, std::string activity);
        static ADBCommand custom(std::string text);
        static ADBCommand of(Kind kind);

        // The shell line sent to the device. launchApp is refused (none, with a log line) unless
        // the package and the activity are plain names ([A-Za-z0-9_.$]+): they come from the page
        // and would otherwise become part of a shell line.
        std::optional<std::string> commandText() const;
    };

    enum class DeviceKeyboardType { external = 0, buildIn = 1 };

    struct DeviceKeyboardState {
        bool imeActive = false;
        bool show = false;
        std::optional<std::string> type;
        std::optional<std::string> action;
        std::optional<std::string> description;
        std::optional<bool> imeIsActive;
        std::optional<int64_t> inputType;
        std::optional<int64_t> imeOptions;
        bool operator==(const DeviceKeyboardState&) const = default;

        static DeviceKeyboardState fromImeStatus(const nlohmann::json& imeStatus);
    };

    enum class DeviceTouchName {
        back, home, overview, volumeDown, volumeUp, power, mute, keyboardUp, keyboardDown, keyboardLeft,
        keyboardRight, keyboardBackSpace, keyboardEnter, keyboardDelete
    };
    static constexpr int kDeviceTouchNameCount = 14;
    static int32_t functionKeyCode(DeviceTouchName name) { return static_cast<int32_t>(name) + 1; }
    static std::string displayName(DeviceTouchName name);

    enum class DeviceTouchEvent { downAndUp = 0, down = 1, up = 2 };

    enum class TerminatedReason { unknown, duplicatedChannel, invalidAuthorization, restartingUnavailable, occupied };
    // Kick-out reasons 0-4 in the order of the cases; anything else is unknown.
    static TerminatedReason terminatedReason(int64_t kickoutReason);

    enum class DeviceTimeoutReason { stream, inactivity };
    // The host's camera and microphone as a device's apps ask for them: nothing asked, asked and
    // waiting for the user's consent, capturing.
    enum class MediaCaptureKind { camera, microphone };
    enum class MediaCaptureState { none, requested, capturing };
    static MediaCaptureKind mediaCaptureKind(QorCaptureKind kind);
    static MediaCaptureState mediaCaptureState(QorCaptureState state);

    // Raw values: none outside the cases.
    static std::optional<VideoQuality> videoQuality(int64_t raw);
    static std::optional<ImageFormat> imageFormat(int64_t raw);
    static int32_t bitrateKbps(VideoQuality quality);

    static QorClientParamsObc makeClientParams(const ClientInitOptions& options);
    // None (logged) when fps, a time-out or the display size does not fit.
    static std::optional<QorMediaParamsObc> makeMediaParams(const DeviceRealTimeOptions& options);
    // Truncated toward zero; none (logged) unless both are finite, above -1 and below 2^32.
    static std::optional<QorSizeObc> makeSizeParams(double width, double height);
    // None (logged) when the size or the quality does not fit.
    static std::optional<PreviewRequest> makePreviewRequest(const SnapshotOptions& options);
    // None (logged) outside 0-65535, and for an absent port.
    static std::optional<uint16_t> devicePort(const DeviceOptions& options);
    // None (logged, naming `what`) outside the signed 32-bit range.
    static std::optional<int32_t> checkedInt32(int64_t value, const char* what);
};
