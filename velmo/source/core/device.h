#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/sdk/protocol/pb_lite/qor_login.pb.h"
#include "qor_sdk.h"
#include "qor_sdk_types.h"
#include "source/transport/transport.h"
#include "source/transport/transport_manager.h"
#include "source/utils/sdk_error.h"

namespace orrin::core {

class BraskVersion;
class StreamPlayer;
struct MediaConnectData;

// The library's object for one opened cloud phone: its login snapshot, its links (through a
// transport manager), the caller's notification callbacks and the commands sent to it.
//
// Every handler the device installs holds a weak reference and does nothing once the device is
// gone, so no callback reaches the caller for a device that no longer exists.
// Lock order: stream_mutex_ before transport_mutex_. No lock of the device is held while a
// caller's callback runs, except by the caller's own thread of a public method.
class Device : public std::enable_shared_from_this<Device> {
public:
    using Completion = std::function<void(const SdkErrorPtr&)>;

    // The protocol version this client speaks, sent with every login.
    static constexpr uint32_t kProtocolBuild = 18;
    // Time-outs of the login on a connecting link and of a token refresh.
    static constexpr uint64_t kLoginTimeoutMs = 3000;
    // The media connect's retries while its link stays up: the link's own reconnect delays after
    // its immediate tries; a failure after the last is reported.
    static constexpr uint64_t kMediaConnectRetryDelaysMs[] = {1000, 2000, 4000};
    static constexpr uint64_t kRefreshTimeoutMs = 5123;
    static constexpr uint64_t kGameSaveTimeoutMs = 5000;

    // param must be valid; notifies may be null (no callback is then called).
    Device(const std::string& app_key, bool is_oversea, const QorDeviceParam* param, const QorDeviceNotifies* notifies,
           void* user);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Before Init: the maker of the links' transports (the library's own by default).
    void SetTransportFactory(TransportFactory factory) { factory_ = std::move(factory); }
    // Creates the links and starts the business link; called once, right after construction.
    void Init();
    // Ends the business link and drops the links; with wait, returns once the link has closed
    // (never with wait on a link's own loop thread).
    void Close(bool wait);

    // 0, 2 for a null token (nothing changes), 10009 after Close (the snapshot still takes it).
    int32_t UpdateToken(const char* token);

    // The login step on one link.
    void Auth(transport::LinkType link, Completion completion);
    void InternalUpdateToken(Completion completion);
    qor_protobuf::Login BuildLoginSnapshot(bool with_timestamp);

    // Reports the rotation to the caller when it differs from the last one reported.
    void SetRotation(QorRotationAngle angle);
    // Real play. RealPlay: 0 started, 10005 while a real play runs (or is being stopped), 10009
    // after Close, 2 for a null struct. The stream callbacks run on the media link's thread
    // (10010 on "timerthread") with no lock of the device held: they may stop real play (not
    // waiting) or delete the device. Nothing reaches them once StopRealPlay has returned.
    int32_t RealPlay(const QorRealPlayParam* param);
    // 0 stopped, 10006 when no real play runs. wait: returns once the media link has closed
    // (never with wait on that link's own thread).
    int32_t StopRealPlay(bool wait);
    // 0, or 10006 when no real play runs. 0 stops the no-video check; another value restarts it.
    int32_t UpdateStreamTimeout(uint64_t timeout_ms);
    // The stream player's no-operation clock restarts on user input.
    void UpdateOpTime();

    // Game commands. The first three return 7 when no link that could carry them is ready.
    int32_t ConfigGame(const QorGameInfo* info);
    int32_t RestartGame(const QorGameInfo* info);
    int32_t StartGame(const QorGameInfo* info);
    int32_t SaveGameSave(const QorGameSave* save, QorGameSaveResCb callback, void* user);
    int32_t LoadGameSave(const QorGameSaveLoad* load, QorGameSaveLoadResCb callback, void* user);

    // Device commands and queries. Each returns 0 once handed to the links, 10009 after Close (no
    // callback then) and 2 for a null struct or text (nothing sent). The commands without an
    // answer, except the sensor data, return 7 when no link that could carry them is ready.
    int32_t KickOutOther();
    int32_t GetPreview(const QorPreviewParam* param, QorPreviewCb callback, void* user);
    int32_t SendCameraData(const QorVideoParam* param, const uint8_t* data, uint32_t length);
    int32_t SendMicrophoneData(const QorAudioParam* param, const uint8_t* data, uint32_t length);
    int32_t TransferFile(const QorTransFileParam* param, QorCommonCb callback, void* user);
    int32_t AdbCommand(const char* command, QorCommonCb callback, void* user);
    int32_t GetPackages(QorPackageType type, QorPackagesCb callback, void* user);
    int32_t SendCameraStreamInfo(const QorStreamVideoInfo* info);
    int32_t SendMicrophoneStreamInfo(const QorStreamAudioInfo* info);
    int32_t SendSensorData(const QorSensorData* data);
    int32_t GetResourceDetail(QorResourceDetailCb callback, void* user);
    int32_t ConfigTombstonesObservation(int32_t level);
    int32_t SwitchSystemLocale(const char* locale);
    int32_t Shake();
    int32_t QueryScreen(QorQueryScreenCb callback, void* user);
    int32_t QueryDisk(QorQueryDiskResCb callback, void* user);
    int32_t QueryTransFileTask(const char* task_id, QorTransFileStatusCb callback, void* user);
    int32_t GetActivePackage();

    // Input: fire and forget, except the input-method query (3000 ms). 2 for a null struct or
    // text, or an input-method type outside 0..2; nothing is sent then.
    int32_t SendTouchEvent(const QorTouchEvent* event);
    int32_t SendMoveEvent(const QorMoveEvent* events, uint32_t count);
    int32_t SendFunctionKey(const QorFunctionKey* key);
    int32_t SendText(const char* text);
    int32_t ClipData(const char* text);
    int32_t SwitchIME(QorIMEType type, const char* name);
    int32_t QueryIme(QorIMEStatusCb callback, void* user);
    int32_t SendGamepadButton(const QorGamepadButton* button);
    int32_t SendJoystickAxis(const QorJoystickAxis* axis);
    int32_t GamepadConnect(int32_t player_id);
    int32_t GamepadDisconnect(int32_t player_id);
    static constexpr uint64_t kQueryImeTimeoutMs = 3000;

    // Stream controls, on the media link: 10006 when no real play runs.
    int32_t SwitchVideoQuality(int32_t bitrate);
    int32_t IDR();
    int32_t Mute(bool mute);
    int32_t SwitchVideoSize(const QorSize* size);

    static constexpr uint64_t kAdbTimeoutMs = 1000;
    static constexpr uint64_t kPreviewTimeoutMs = 15000;
    static constexpr uint64_t kInstallTimeoutMs = 240000;
    static constexpr uint64_t kTransferTimeoutMs = 60000;
    static constexpr uint64_t kQueryTimeoutMs = 1000;
    static constexpr uint64_t kScreenTimeoutMs = 5000;
    static constexpr uint64_t kTransferTaskTimeoutMs = 5000;
    static constexpr uint64_t kActivePackageTimeoutMs = 3000;

    // Test seam: every request's time-out is divided by this (1 normally), so the long ones can
    // be shown firing without waiting for them.
    static void SetTimeoutDivisorForTest(uint64_t divisor);

    const std::string& device_id() const { return device_id_; }

private:
    using State = TransportState::State;

    void OnBSState(State old_state, State new_state);
    // The login step of a link as its transport asks for it.
    void LinkAuth(transport::LinkType link, PBTransport::AuthCompletion done);
    void ReportWhenFirstConnect();
    void SendReport(const std::string& message);
    void OnRefreshDone(const SdkErrorPtr& error);
    // Sends a login message and reads its answer; the version is taken when take_version.
    void SendLogin(const transport::Request& request, bool take_version, Completion completion);

    void RegisterPBNotify();
    void OnKickOut(const char* data, size_t length);
    void OnServerMalfunction(const char* data, size_t length);
    void OnPushMsg(const char* data, size_t length);
    void OnRotation(const char* data, size_t length);

    int32_t SendGameInfo(const QorGameInfo* info, uint64_t sub_type);
    // A request as every command builds it; the time-out goes through the test seam.
    static transport::Request MakeRequest(uint64_t sub_type, uint64_t timeout_ms,
                                          std::shared_ptr<const std::string> payload = nullptr,
                                          uint32_t link = transport::kLinkAny);
    template <typename Message>
    static std::shared_ptr<const std::string> SerializeMessage(const Message& message)
    {
        return std::make_shared<const std::string>(message.SerializeAsString());
    }
    // Under transport_mutex_: 10009 without links, else the request handed over and 0.
    int32_t Send(const transport::Request& request, PBTransport::ResponseCallback callback);
    // A command without an answer: 7 when no ready link could carry it, so it is never lost
    // silently.
    int32_t SendReadyOnly(const transport::Request& request);
    // An input event: handed over whatever the links' state (a link that is not ready drops it).
    int32_t SendInput(uint64_t sub_type, std::shared_ptr<const std::string> payload);
    // A stream control: 10006 without real play.
    int32_t SendStreamControl(uint64_t sub_type, std::shared_ptr<const std::string> payload);
    // The media-connect handshake of a real play, across reconnects and a transport switch.
    void SendMediaConnect(const std::shared_ptr<StreamPlayer>& player, const std::shared_ptr<MediaConnectData>& data,
                          bool reconnect);
    void OnMediaConnectAnswer(const std::shared_ptr<MediaConnectData>& data, uint32_t generation, bool reconnect,
                              const SdkErrorPtr& result);
    void OnMediaState(const std::shared_ptr<MediaConnectData>& data, State old_state, State new_state);
    // After a time-out or network error of the connect while the media link stays up.
    void ScheduleMediaConnectRetry(const std::shared_ptr<StreamPlayer>& player,
                                   const std::shared_ptr<MediaConnectData>& data, bool reconnect, uint64_t delay_ms);
    // Under stream_mutex_: the running player that data belongs to, or null.
    std::shared_ptr<StreamPlayer> PlayerOf(const MediaConnectData& data);

    void* handle() { return this; }

    const bool is_oversea_;
    const std::string device_id_;
    const std::string host_;
    const uint16_t port_;
    const std::string log_prefix_;

    std::mutex login_mutex_;
    qor_protobuf::Login login_;

    const int32_t requested_type_;

    // The caller's rotation callback runs with no lock held; changes made meanwhile (also by the
    // callback itself) are queued and delivered after it, in the order they were made.
    std::mutex rotation_mutex_;
    int32_t rotation_ = -1;
    std::deque<QorRotationAngle> rotation_pending_;
    bool rotation_delivering_ = false;

    // Written by the business link's state handler; after a switch from KCP to WebSocket the old
    // and the new link's threads may both report, hence atomic.
    std::atomic<bool> first_connect_{false};

    std::mutex kick_mutex_;
    std::atomic<bool> kicked_out_{false};

    QorDeviceNotifies notifies_{};
    void* const user_;

    TransportFactory factory_ = DefaultTransportFactory();
    std::recursive_mutex transport_mutex_;
    std::shared_ptr<TransportManager> transport_manager_;

    std::recursive_mutex stream_mutex_;
    std::shared_ptr<StreamPlayer> stream_player_;
    // StopRealPlay is tearing stream_player_ down (with no lock held, so that a stream callback
    // running meanwhile may call into the device): no second stop, no new real play meanwhile.
    bool stopping_ = false;

    std::shared_ptr<BraskVersion> peer_version_;
};

// The token as log lines show it: one under 16 characters is hidden entirely, a longer one keeps
// its first and last four characters. Same length as the token.
std::string log_token(const std::string& token);

// The shell command that gives a fetched file its own name in the device's download folder and
// lets the media scanner see both names; empty unless both names are given. Each path is one
// single-quoted shell word, whatever the names hold.
std::string GenerateRenameCmd(const char* origin_name, const char* file_name);

// The library's version text, as reported to the device server.
const char* SdkVersionText();

}  // namespace orrin::core
