#pragma once

#include <QObject>
#include <optional>

class QWindow;

// Knows the device of the window the user works with: device windows input keys, key mapping and
// commands only while their device is the active one. It follows the focused window (a device
// window carries its device id in the property kDeviceIdProperty, on its QWindow or on its
// top-level widget) and is told when a device window opens, gains focus or closes. Main thread
// only.
class WindowActiveManager : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kDeviceIdProperty = "deviceID";

    static WindowActiveManager& shared();

    // Follows QGuiApplication's focus window when an application object exists.
    WindowActiveManager();

    std::optional<int> activeDeviceID() const { return activeDeviceID_; }
    void setActiveDevice(int deviceID);
    // Clears only when `deviceID` is the active one; otherwise nothing changes and nothing is
    // logged.
    void clearActiveDevice(int deviceID);
    // A window gained focus: a device window becomes the active one, any other window leaves the
    // active device as it is.
    void windowDidBecomeKey(QWindow* window);

    // The device id a window carries, none for a window that is no device window.
    static std::optional<int> deviceIdOf(QWindow* window);

private:
    std::optional<int> activeDeviceID_;
};
