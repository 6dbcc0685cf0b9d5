/*
 * Tracks which device's window was last active, from Qt's focus changes or from direct calls. A
 * focus change looks up the device id stored as a property on the window or its widget, and
 * setActiveDevice records it. Windows without an id leave the record as it is.
 */
#include "WindowActiveManager.h"

#include <QApplication>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include "FileLogger.h"

namespace {

std::optional<int> deviceIdIn(const QObject* object)
{
    if (object == nullptr) {
        return std::nullopt;
    }
    const QVariant value = object->property(WindowActiveManager::kDeviceIdProperty);
    bool ok = false;
    // toInt also converts a numeric text, so "7" counts as 7.
    const int id = value.toInt(&ok);
    return value.isValid() && ok ? std::optional<int>(id) : std::nullopt;
}

}  // namespace

WindowActiveManager& WindowActiveManager::shared()
{
    static WindowActiveManager* const instance = new WindowActiveManager();
    return *instance;
}

WindowActiveManager::WindowActiveManager()
{
    // Connected only if the application object already exists, and not tried again later, so the
    // first call of shared() has to come after it is created.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::focusWindowChanged, this, &WindowActiveManager::windowDidBecomeKey);
    }
}

void WindowActiveManager::setActiveDevice(int deviceID)
{
    activeDeviceID_ = deviceID;
    QorLog("✅ 当前活动设备: " + std::to_string(deviceID), LogTag::window, LogLevel::info);
}

void WindowActiveManager::clearActiveDevice(int deviceID)
{
    // A late clear must not undo a newer choice: after a switch from 3 to 5, clearing 3 leaves 5
    // active.
    if (activeDeviceID_ != deviceID) {
        return;
    }
    activeDeviceID_.reset();
    QorLog("⚠️ 清除活动设备: " + std::to_string(deviceID), LogTag::window, LogLevel::warning);
}

std::optional<int> WindowActiveManager::deviceIdOf(QWindow* window)
{
    if (window == nullptr) {
        return std::nullopt;
    }
    if (const auto id = deviceIdIn(window)) {
        return id;
    }
    // The property may sit on the QWidget instead of its native window. Widgets can be listed only
    // under a QApplication, hence the cast.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr) {
        for (const QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->windowHandle() == window) {
                return deviceIdIn(widget);
            }
        }
    }
    return std::nullopt;
}

void WindowActiveManager::windowDidBecomeKey(QWindow* window)
{
    const auto id = deviceIdOf(window);
    // Qt reports a null window when the application loses focus; the last device then stays
    // active.
    if (!id) {
        return;
    }
    setActiveDevice(*id);
    QorLog("🔄 自动切换到设备: " + std::to_string(*id), LogTag::window, LogLevel::info);
}
