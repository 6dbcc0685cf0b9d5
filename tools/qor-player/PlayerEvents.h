#pragma once

// What the player hears of its device: the device's and the stream's delegate messages, kept as
// state for the status line and reported as one line each.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QorDevice.h"
#include "QorDeviceDelegate.h"
#include "QorDeviceRealPlayDelegate.h"

class PlayerEvents : public QorDeviceDelegate, public QorDeviceRealPlayDelegate {
public:
    struct State {
        bool ready = false;  // the device
        bool playing = false;  // the stream's ready
        std::optional<double> rtt;   // ms
        std::optional<double> loss;  // as the library reports it
        std::optional<int64_t> exception;  // the latest exception status (9001 link lost, 9002 back, ...)
        std::optional<std::string> error;
        QorCaptureState camera = QorCaptureState::None;
        QorCaptureState microphone = QorCaptureState::None;
    };
    // `line` gets "<what> key=value ..." per message; `fatal` a reason the device is gone for good.
    PlayerEvents(std::function<void(const std::string&)> line, std::function<void(const std::string&)> fatal);

    const State& state() const { return _state; }

    void onKickout(const std::shared_ptr<QorDevice>& device, int64_t reason) override;
    void onReady(const std::shared_ptr<QorDevice>& device) override;
    void onError(const std::shared_ptr<QorDevice>& device, const QorError& error) override;
    void onExceptionStatus(const std::shared_ptr<QorDevice>& device, int64_t status,
                           const std::optional<std::string>& msg) override;
    void onCaptureState(const std::shared_ptr<QorDevice>& device, QorCaptureKind kind, QorCaptureState state) override;

    void onRealPlayReady(const std::shared_ptr<QorDevice>& device) override;
    void onRealPlayStreamTimeout(const std::shared_ptr<QorDevice>& device) override;
    void onRealPlayNetStat(const std::shared_ptr<QorDevice>& device, const nlohmann::json& stat) override;
    void onRealPlayError(const std::shared_ptr<QorDevice>& device, const QorError& error) override;
    void onRealPlayExceptionStatus(const std::shared_ptr<QorDevice>& device, int64_t status,
                                   const std::optional<std::string>& msg) override;
    void onRealPlayNetworkStuck(const std::shared_ptr<QorDevice>& device) override;

    // Both bases answer for every message.
    using QorDeviceDelegate::implements;
    using QorDeviceRealPlayDelegate::implements;

private:
    void exception(const char* source, int64_t status, const std::optional<std::string>& msg);
    static std::string describe(const QorError& error);

    State _state;
    std::function<void(const std::string&)> _line;
    std::function<void(const std::string&)> _fatal;
};
