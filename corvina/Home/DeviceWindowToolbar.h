#pragma once

#include <functional>
#include <string>

#include <QColor>
#include <QAction>
#include <QPointer>
#include <QPushButton>
#include <QToolBar>

#include "CommandProcessor.h"

class QLabel;
class QToolButton;

// The fixed bar above a device window's picture: the device's name and id, a pin that keeps the
// window above the others and, only on the window of the input-sync main device, a pause/resume
// and close control for input sync (placed just before the pin), and at the end a menu of the
// aspect ratios, the application menu's command for this window alone (a desktop without a global
// menu bar shows the application menu only on the main window). The window decides; the bar shows.
class DeviceWindowToolbar : public QToolBar {
public:
    static constexpr const char* kToolbarIdentifier = "VideoPlayerToolbarV3";
    static constexpr const char* kDeviceNameItem = "DeviceName";
    static constexpr const char* kPinWindowItem = "PinWindow";
    static constexpr const char* kInputSyncToggleItem = "InputSyncToggle";
    static constexpr const char* kAspectRatioItem = "AspectRatio";
    // The name and id column is at most this wide; longer texts end in "…" (the tooltip is whole).
    static constexpr int kDeviceNameMaxWidth = 240;
    // Pause shows on a running sync, Start on a paused one.
    static QColor inputSyncColor(bool on);

    struct Actions {
        std::function<QString(const std::string& key)> localized;
        std::function<void()> togglePin;
        std::function<void()> toggleInputSync;
        std::function<void()> closeInputSync;
        std::function<void(CommandProcessor::AspectRatio)> aspectRatio;
    };

    DeviceWindowToolbar(int deviceID, const std::string& deviceName, Actions actions, QWidget* parent);

    QLabel* deviceNameLabel() const { return nameLabel_; }
    QLabel* deviceIdLabel() const { return idLabel_; }
    QToolButton* pinButton() const { return pinButton_; }
    // Opens the menu of the aspect ratios (in menu order, each item's data its ratio's text).
    QToolButton* aspectRatioButton() const { return ratioButton_; }
    // The pause/resume button while the input-sync item is in the bar, else null.
    QPushButton* inputSyncToolbarButton() const { return inputSyncButton_; }
    QAction* inputSyncToolbarItem() const { return inputSyncItem_; }

    // The pin shows `pinned`; a click only asks the window, which answers with showPinned.
    void showPinned(bool pinned);
    // The pin's and the input-sync close button's texts in the current language (the pause
    // button's follow with showInputSyncState).
    void refreshLocalizedTexts();
    void setInputSyncToolbarItemVisible(bool show);
    void showInputSyncState(bool on);

private:
    QString localized(const std::string& key) const;

    Actions actions_;
    QLabel* nameLabel_ = nullptr;
    QLabel* idLabel_ = nullptr;
    QToolButton* pinButton_ = nullptr;
    QAction* pinItem_ = nullptr;
    QToolButton* ratioButton_ = nullptr;
    bool pinned_ = false;
    QPointer<QAction> inputSyncItem_;
    QPointer<QPushButton> inputSyncButton_;
};
