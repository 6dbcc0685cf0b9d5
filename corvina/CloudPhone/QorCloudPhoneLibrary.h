#pragma once

#include <memory>

#include "CloudPhoneLibrary.h"

class QorClient;

// The seam over the real device library (QorClient). Calls the library does not offer yet are
// answered with QorCloudPhoneLibrary::unavailable (logged, and as the error of a completion),
// never as success.
class QorCloudPhoneLibrary : public CloudPhoneLibrary {
public:
    // Code of the error that a call the library does not offer completes with.
    static constexpr int64_t kUnavailableCode = -1;
    static QorError unavailable(const char* call);

    void sdkInit(const std::string& logPath) override;
    void sdkCleanup() override;
    void createClient(const QorClientParamsObc& params) override;
    void getDeviceParams(const std::string& deviceID, const std::string& uid, const std::string& token,
                         DeviceParamsCompletion completion) override;
    std::shared_ptr<CloudPhoneDeviceHandle> createDevice(const QorDeviceParamsObc& params,
                                                         std::weak_ptr<QorDeviceDelegate> delegate,
                                                         QorError* error) override;
    CloudPhoneVideoView* makeVideoView(QWidget* parent) override;
    std::shared_ptr<QorDeviceAudioDelegate> makeAudioPlayer() override;

private:
    std::shared_ptr<QorClient> client_;
};
