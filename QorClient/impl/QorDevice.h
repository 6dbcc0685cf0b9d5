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
    void* deviceHandle() const { return _device; }
    void setDeviceHandle(void* handle) { _device = handle; }

    // The device's own lock, taken after the registry lock: the stream callbacks hold it while they
    // work on velmo's media thread, start, stop and close hold it on the main thread.
    std::recursive_mutex& lock() const { return _lock; }
    const QorDeviceParamsObc& config() const { return _config; }
    void setConfig(QorDeviceParamsObc config) { _config = std::move(config); }
    // Under the device lock.
    bool isStop() const { return _isStop; }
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

private:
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
    void* _device = nullptr;
    mutable std::recursive_mutex _lock;
    QorDeviceParamsObc _config;
    bool _isStop = false;
    mutable std::mutex _delegate_mutex;
    std::weak_ptr<QorDeviceRealPlayDelegate> _playDelegate;
    std::shared_ptr<const QorClientParamsObc> _clientConfig;

    bool _has_last_video_stream_info = false;
    std::shared_ptr<QorStreamVideoInfoObc> _last_video_stream_info;
    uint64_t _video_stream_info_generation = 0;
};
