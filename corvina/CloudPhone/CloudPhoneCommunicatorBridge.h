/*
 * Declares an adapter that lets users of ICloudPhoneCommunicator drive the communicator without
 * seeing its types. It holds nothing but a shared pointer to it, so calls depend on no earlier
 * call to the adapter, only on the communicator's own state.
 */
#pragma once

#include <memory>

#include "ICloudPhoneCommunicator.h"

class CloudPhoneCommunicator;

// The communicator as the web bridge and the key mapping see it (ICloudPhoneCommunicator):
// errors become texts, points become the touch view's points.
class CloudPhoneCommunicatorBridge : public ICloudPhoneCommunicator {
public:
    // The pointer must not be null: the methods use it without a check.
    explicit CloudPhoneCommunicatorBridge(std::shared_ptr<CloudPhoneCommunicator> communicator)
        : communicator_(std::move(communicator))
    {
    }

    void add(const std::string& deviceId, const std::optional<DeviceOptions>& options,
             const std::optional<std::string>& userId, const std::optional<std::string>& userToken,
             std::function<void(bool)> completion) override;
    void remove(const std::string& deviceId) override;
    void refreshUserToken() override;
    void closeAllDevicesIfNotPlaying() override;
    std::vector<std::string> deviceIds() const override;
    bool isPlaying(const std::string& deviceId) const override;
    // The error text is set whenever there is no picture, so the page can rely on one of the two
    // being present.
    void captureSnapshot(const std::string& deviceId, const SnapshotOptions& options,
                         std::function<void(std::optional<SnapshotInfo>, std::optional<std::string> error)>
                             completion) override;
    void copyTextToPasteboard(const std::string& text, const std::string& deviceId) override;
    void fetchActivePackageName(
        const std::string& deviceId,
        std::function<void(std::optional<std::string> package, std::optional<std::string> error)> completion) override;
    void transferFileEx(const std::string& deviceId, const TransferFileParams& params,
                        std::function<void(std::optional<DeviceError>)> completion) override;
    void queryTransFileTask(
        const std::string& deviceId, const std::string& taskId,
        std::function<void(std::optional<TransferFileStatus>, std::optional<DeviceError>)> completion) override;
    // The main device joins the group even when the list omits it, and duplicates collapse: main
    // "10" with {"9", "9"} gives "10" and "9". A new start replaces the former group.
    void startInputSync(const std::string& mainDeviceId, const std::vector<std::string>& group) override;
    // Has no effect until a group was started. Switching off keeps the group but drops its pending
    // replays.
    void setInputSyncEnabled(bool enabled) override;
    void stopInputSync() override;
    void simulateTap(const std::string& deviceId, double x, double y) override;
    void simulateTouchDown(const std::string& deviceId, double x, double y, int index) override;
    void simulateTouchMove(const std::string& deviceId, double x, double y, int index) override;
    void simulateTouchUp(const std::string& deviceId, double x, double y, int index) override;
    void cancelSimulatedTouches(const std::string& deviceId) override;

private:
    // Shared ownership keeps the communicator alive as long as this adapter. Completions capture
    // no adapter, so it may go before they answer.
    std::shared_ptr<CloudPhoneCommunicator> communicator_;
};
