#pragma once

#include <memory>
#include <string>

class CloudPhoneCommunicator;
class CloudPhonePlayerView;

// How a device window reaches the communicator.
class CloudPhoneMediaControlling {
public:
    virtual ~CloudPhoneMediaControlling() = default;
    virtual CloudPhoneCommunicator& communicator() const = 0;
};

class CloudPhoneMediaController final : public CloudPhoneMediaControlling {
public:
    explicit CloudPhoneMediaController(std::shared_ptr<CloudPhoneCommunicator> communicator);

    CloudPhoneCommunicator& communicator() const override { return *communicator_; }
    // The device's player view while it plays, else null.
    CloudPhonePlayerView* playerView(const std::string& deviceID) const;

private:
    std::shared_ptr<CloudPhoneCommunicator> communicator_;
};
