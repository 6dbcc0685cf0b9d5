#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QFrame>

#include "DeviceMediaConsent.h"

class QCheckBox;
class QLabel;
class QPushButton;
class SettingsManager;

// The small question a device window shows when its device asks for the host's camera or
// microphone: Allow or Deny, and whether to remember the choice. A remembered choice lives in the
// settings "can-open-camera" / "can-open-microphone" ("true" or "false"; unset asks). Only Allow
// lifts the ban; a device that asks again while the question is open gets the same question.
// While the device captures, a small indicator shows over the picture.
class MediaConsentPrompt : public QFrame {
public:
    using Kind = DeviceMediaConsent::Kind;

    MediaConsentPrompt(QWidget& picture, std::string deviceID, std::shared_ptr<DeviceMediaConsent> consent,
                       SettingsManager* settings, std::function<QString(const std::string&)> localized);

    // The device asked: answered from the settings, else by the user.
    void deviceRequested(Kind kind);
    void setCapturing(Kind kind, bool capturing);
    // The device library's report of a request: asked (answered as above), capturing (the
    // indicator), or withdrawn (an open question about it goes away).
    void captureStateChanged(Kind kind, DeviceMediaConsent::State state);

    // The remembered choice: none when the user is to be asked.
    std::optional<bool> rememberedChoice(Kind kind) const;
    std::optional<Kind> pendingKind() const { return pending_; }
    QPushButton* allowButton() const { return allow_; }
    QPushButton* denyButton() const { return deny_; }
    QCheckBox* rememberBox() const { return remember_; }
    QLabel* captureIndicator() const { return indicator_; }

private:
    void answer(bool allowed);
    void refreshIndicator();

    std::string deviceID_;
    std::shared_ptr<DeviceMediaConsent> consent_;
    SettingsManager* settings_;
    std::function<QString(const std::string&)> localized_;
    std::optional<Kind> pending_;
    bool capturingCamera_ = false;
    bool capturingMicrophone_ = false;
    QLabel* question_ = nullptr;
    QPushButton* allow_ = nullptr;
    QPushButton* deny_ = nullptr;
    QCheckBox* remember_ = nullptr;
    QLabel* indicator_ = nullptr;
};
