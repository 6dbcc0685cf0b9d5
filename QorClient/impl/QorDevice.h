#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "QorDeviceParamsObc.h"
#include "QorDeviceTouchDelegate.h"
#include "QorError.h"
#include "QorGameInfoObc.h"
#include "QorGameSaveObc.h"
#include "QorImageObc.h"
#include "QorSensorDataObc.h"
#include "QorSizeObc.h"
#include "QorStreamVideoInfoObc.h"
#include "QorTransFileParamObc.h"
#include "QorTransFileStatusObc.h"
#include "qor_sdk_types.h"

class QorClient;
class QorDeviceDelegate;
class QorDeviceRealPlayDelegate;
class QorClientParamsObc;
class QorDeviceVideoView;
class QorDeviceVideoDelegate;
class QorDeviceAudioDelegate;
class QorMediaParamsObc;
class QorCamera;
class QorMic;
class QorCameraFrameSource;
class TransStream;

// What a device's app is doing with the host's camera or microphone. Requested: the device asked
// and waits (banned, or the device is closed); capturing: this device's request runs the shared
// capture.
enum class QorCaptureKind { Camera, Microphone };
enum class QorCaptureState { None, Requested, Capturing };

// A device's request kept past its callback: velmo's texts are valid only during the call, so the
// copy owns them and record() points into its own strings.
struct QorCachedCameraStart {
    QorCameraStart start{};
    std::string codec, primaries, transfer, matrix;
    explicit QorCachedCameraStart(const QorCameraStart& from);
    QorCameraStart record() const;
};
struct QorCachedRecordStart {
    QorRecordStart start{};
    std::string codec, channel_layout;
    explicit QorCachedRecordStart(const QorRecordStart& from);
    QorRecordStart record() const;
};

// One cloud phone. Lives in a std::shared_ptr; while it is open the callback registry holds it.
// The host calls it on the main thread; answers and events come back on the main queue.
class QorDevice : public std::enable_shared_from_this<QorDevice>, public QorDeviceTouchDelegate {
public:
    using Completion = std::function<void(std::optional<QorError>)>;
    using TextCompletion = std::function<void(std::optional<std::string>, std::optional<QorError>)>;
    // The one completion that takes the error first.
    using ResultCompletion = std::function<void(std::optional<QorError>, std::optional<std::string>)>;
    using DictCompletion = std::function<void(std::optional<nlohmann::json>, std::optional<QorError>)>;
    using PreviewCompletion = std::function<void(std::optional<QorImageObc>, std::optional<QorError>)>;
    using SizeCompletion = std::function<void(std::optional<QorSizeObc>, std::optional<QorError>)>;
    using TransFileStatusCompletion =
        std::function<void(std::optional<QorTransFileStatusObc>, std::optional<QorError>)>;

    QorDevice();
    virtual ~QorDevice();
    QorDevice(const QorDevice&) = delete;
    QorDevice& operator=(const QorDevice&) = delete;

    // ---- lifecycle and device events
    std::shared_ptr<QorDeviceDelegate> delegate() const;
    void setDelegate(std::weak_ptr<QorDeviceDelegate> delegate);
    std::shared_ptr<QorClient> client() const;
    void setClient(std::weak_ptr<QorClient> client);
    // Checks the parameters, registers the device and starts its velmo session, then asks once for
    // the screen size. nullopt on success; code 2 for missing parameters, else velmo's refusal.
    std::optional<QorError> create(const QorDeviceParamsObc& params);
    // Hands a new access token to the session; a refused token comes back as onError with code 3.
    void refreshToken(const std::optional<std::string>& token);
    // Stores the rotation and announces it, except -1 (none known).
    void setRotation(int64_t rotation);
    // The last rotation the device reported; 0 before the first report.
    int64_t rotation() const { return _rotation; }

    // ---- commands without an answer
    void touchBegin() override;
    // The first 10 touches at most; the last one sent carries the sync flag.
    void touchMove(const std::vector<QorTouchObc>& touches) override;
    void touchEnd() override;
    void sendFunctionKey(int64_t key, int64_t state);
    void sendSystemKey(int32_t key, int64_t state);
    void switchIme(int64_t type, const std::optional<std::string>& custemIME);
    void switchVideoQuality(int32_t bitrate);
    void switchVideoSize(const QorSizeObc& size);
    void mute(bool muted);
    bool playMuted() const { return _play_muted.load(std::memory_order_relaxed); }
    void shake();
    void kickoutOther();
    void sendSensor(const QorSensorDataObc& data);
    void sendText(const std::optional<std::string>& text);
    void sendClipdata(const std::optional<std::string>& text);
    void switchSystemLocale(const std::optional<std::string>& locale);
    void configGame(const QorGameInfoObc& info);
    void startGame(const QorGameInfoObc& info);
    void restartGame(const QorGameInfoObc& info);

    // ---- requests: each completion runs once on the main queue, never after close(). A refused
    // argument completes with code 2 before the method returns and sends nothing.
    void getPreview(const QorSizeObc& size, int32_t quality, int64_t format, PreviewCompletion completion);
    void getCommonPackage(int32_t type, TextCompletion completion);
    void getAppForStart(TextCompletion completion);
    void getAppForUninstall(TextCompletion completion);
    void getActiveAppPackage(TextCompletion completion);
    void getResourceDetail(DictCompletion completion);
    void queryDiskDetail(DictCompletion completion);
    void queryScreenSize(SizeCompletion completion);
    void transferCommon(const std::optional<std::string>& url, Completion completion, bool isInstall);
    void installWithUrl(const std::optional<std::string>& url, Completion completion);
    void transferWithUrl(const std::optional<std::string>& url, Completion completion);
    void transferFileEx(const std::optional<QorTransFileParamObc>& param, Completion completion);
    void queryTransFileTask(const std::optional<std::string>& taskID, TransFileStatusCompletion completion);
    void sendAdbCommand(const std::optional<std::string>& command, Completion completion);
    void sendAdbCommand(const std::optional<std::string>& command, ResultCompletion result_completion);
    void saveGameSave(const QorGameSaveObc& save, DictCompletion result);
    void loadGameSave(const QorGameSaveLoadObc& load, DictCompletion result);

    // The device's key: the user pointer of all its velmo callbacks, the owner tag of its requests
    // and its key in the device registry. Drawn once, never reused by another device.
    uint64_t notifyCtx() const { return _notify_ctx; }
    // velmo's device handle; null until the device is created.
    void* deviceHandle() const { return _device.load(); }
    void setDeviceHandle(void* handle) { _device = handle; }

    // The device's own lock, taken after the registry lock: the stream callbacks hold it while they
    // work on velmo's media thread, start, stop and close hold it on the main thread.
    std::recursive_mutex& lock() const { return _lock; }
    const QorDeviceParamsObc& config() const { return _config; }
    void setConfig(QorDeviceParamsObc config) { _config = std::move(config); }
    // Read without a lock by the capture blocks; written under the device lock.
    bool isStop() const { return _isStop.load(); }
    void setStop(bool stop) { _isStop = stop; }
    std::shared_ptr<QorDeviceRealPlayDelegate> playDelegate() const;
    void setPlayDelegate(std::weak_ptr<QorDeviceRealPlayDelegate> delegate);
    // The configuration of the client that made the device; null for a device without a client.
    std::shared_ptr<const QorClientParamsObc> clientConfig() const;
    void setClientConfig(std::shared_ptr<const QorClientParamsObc> config);

    // Drops its pending requests and its registration (no callback block of it starts after
    // this returns), then deletes the velmo device session.
    void close();

    // ---- video stream description
    // The first description after each play start is only remembered; a later one that differs
    // from the one before is announced to the play delegate on the main queue.
    static QorStreamVideoInfoObc copyVideoStreamInfo(const QorStreamInfo* info);
    static bool isVideoStreamInfo(const QorStreamVideoInfoObc* a, const QorStreamVideoInfoObc* b);
    static std::string videoStreamInfoDescription(const QorStreamVideoInfoObc* info);
    // velmo's media thread, under the device lock.
    void notifyVideoStreamInfoIfChanged(const QorStreamInfo* info);
    void resetCachedVideoStreamInfo();
    // Under the device lock (start, stop, close): an announcement posted before is dropped.
    void invalidateCachedVideoStreamInfo();
    uint64_t videoStreamInfoGeneration() const { return _video_stream_info_generation; }

    // ---- real play (main thread)
    // Starts the stream into `render`. The render target keeps its duty even when the parameters
    // are refused. nullopt once velmo accepted the start; the parameter error without a capture or
    // client size; velmo's code when it refused the start (already playing, closed device).
    std::optional<QorError> startRealPlay(const QorMediaParamsObc& params, QorDeviceVideoView& render);
    std::optional<QorError> startRealPlay(const QorMediaParamsObc& params,
                                          const std::shared_ptr<QorDeviceVideoDelegate>& render);
    void stopRealPlay();
    void setAudioDelegate(std::weak_ptr<QorDeviceAudioDelegate> delegate);
    // The demultiplexer, made on first use.
    std::shared_ptr<TransStream> transStream();
    void setTransStream(std::shared_ptr<TransStream> stream);
    // The demultiplexer as it is (null after stopRealPlay); what the stream callbacks use.
    std::shared_ptr<TransStream> currentTransStream() const;
    void readyForStreamNotify();
    const QorStreamNotifies& streamNotifies() const { return _stream_notify; }
    // Reports the first outcome of a start ("sdk_report_media_connect_info"); main queue.
    void reportMediaConnectInfo(int32_t code);

    // ---- camera and microphone requests of the device's apps
    // Both start banned: a request waits in the cache until the host lifts the ban, which is the
    // user's consent. Banning again stops a capture this device runs and keeps the request.
    bool banCamera() const;
    void setBanCamera(bool ban);
    bool banRecord() const;
    void setBanRecord(bool ban);
    QorCaptureState cameraState() const;
    QorCaptureState recordState() const;
    // velmo's business thread, inside the registry lock.
    void cacheAndStartRecordIfNeeded(const QorRecordStart* start, void* context);
    void startRecordWithCachedInfo(const QorRecordStart* start, void* context);
    void clearCachedRecordStart();
    void cacheAndStartCameraIfNeeded(const QorCameraStart* start, void* context);
    void startCameraWithCachedInfo(const QorCameraStart* start, void* context);
    void clearCachedCameraStart();
    // The stop notifications: the cache goes, the capture stops when this device runs it.
    void onRecordStop();
    void onCameraStop();
    // The process-wide capture objects, made on first use.
    static QorMic& mic();
    static QorCamera& camera();
    // Where the shared camera takes its pictures from; only before its first use (tests and
    // machines without a camera). Null: the machine's camera.
    static void setCameraSourceFactory(std::function<std::unique_ptr<QorCameraFrameSource>()> factory);
    // Called by the shared capture when another device took it over.
    void captureTakenOver(QorCaptureKind kind);

private:
    std::optional<QorError> startRealPlayWith(const QorMediaParamsObc& params,
                                              const std::shared_ptr<QorDeviceVideoDelegate>& render,
                                              const char* render_class);
    // Under the device lock: the state that the cache, the ban and the ownership give, announced
    // when it differs from the one before.
    void updateCaptureState(QorCaptureKind kind);
    void stopOwnedCapture(QorCaptureKind kind);
    std::string logDeviceId() const;
    void readyForNotify();
    void readyForInput();
    void readyForSimulation();
    // Parks the completion, makes the call with the request's user pointer and, when velmo refuses
    // the call at once, completes it with velmo's code on the main queue.
    template <class... Args, class Call>
    void sendQuery(std::function<void(Args...)> completion, Call call);
    template <class... Args>
    static void completeNow(const std::function<void(Args...)>& completion, const QorError& error);

    uint64_t _notify_ctx;
    bool _created_once = false;
    QorDeviceNotifies _notify{};
    std::weak_ptr<QorDeviceDelegate> _delegate;
    std::weak_ptr<QorClient> _client;
    int64_t _rotation = 0;
    std::atomic<bool> _play_muted{false};
    // Counts closes: a refusal answer posted before a close is dropped after it.
    std::shared_ptr<std::atomic<uint64_t>> _close_generation = std::make_shared<std::atomic<uint64_t>>(0);
    std::atomic<void*> _device{nullptr};
    mutable std::recursive_mutex _lock;
    QorDeviceParamsObc _config;
    std::atomic<bool> _isStop{false};
    mutable std::mutex _delegate_mutex;
    std::weak_ptr<QorDeviceRealPlayDelegate> _playDelegate;
    std::shared_ptr<const QorClientParamsObc> _clientConfig;

    bool _has_last_video_stream_info = false;
    std::shared_ptr<QorStreamVideoInfoObc> _last_video_stream_info;
    uint64_t _video_stream_info_generation = 0;

    // Real play: the stream table, the demultiplexer (device lock), the report flag (main thread).
    QorStreamNotifies _stream_notify{};
    std::shared_ptr<TransStream> _trans_stream;
    bool _need_report_media_connect = false;

    // Camera and microphone requests, under the device lock.
    std::optional<QorCachedRecordStart> _cached_record_start;
    std::optional<QorCachedCameraStart> _cached_camera_start;
    bool _banRecord = true;
    bool _banCamera = true;
    QorCaptureState _record_state = QorCaptureState::None;
    QorCaptureState _camera_state = QorCaptureState::None;
};
