/*
 * Lets an aspect-ratio window serve as the device window controller kept in the registry, and
 * builds such windows. The factory creates the window with its media services and wraps it; the
 * adapter then watches it through an event filter. Once a close has really hidden the window,
 * closed() stops the play and takes the adapter out of the registry.
 */
#include "DeviceWindowAdapter.h"

#include <limits>

#include <QAction>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>

#include "AspectRatioWindowController.h"
#include "CloudPhoneCommunicator.h"
#include "CloudPhoneMediaController.h"
#include "CommunicatorMediaConsent.h"
#include "DeviceWindowRegistry.h"
#include "FileLogger.h"

// The id is read before the window pointer is moved away. Members initialise in declaration order,
// so deviceID_ must stay declared before window_.
DeviceWindowAdapter::DeviceWindowAdapter(std::shared_ptr<AspectRatioWindowController> window,
                                         DeviceWindowRegistry& registry)
    : deviceID_(window->deviceID()), window_(std::move(window)), registry_(registry)
{
    window_->installEventFilter(this);
}

DeviceWindowAdapter::~DeviceWindowAdapter()
{
    if (window_) {
        window_->removeEventFilter(this);
    }
}

bool DeviceWindowAdapter::isMiniaturized() const { return window_ && window_->isMinimized(); }

void DeviceWindowAdapter::deminiaturize()
{
    if (window_) {
        window_->showNormal();
    }
}

bool DeviceWindowAdapter::isVisible() const { return window_ && window_->isVisible(); }

void DeviceWindowAdapter::bringToFront()
{
    if (window_) {
        window_->show();
        window_->raise();
        window_->activateWindow();
    }
}

void DeviceWindowAdapter::centerOnScreen()
{
    if (!window_) {
        return;
    }
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // With the area's centre at (960, 520) and a window of 400 by 800, the corner goes to
        // (760, 120).
        window_->move(area.center() - QPoint(window_->width() / 2, window_->height() / 2));
    }
}

void DeviceWindowAdapter::showWindow() { bringToFront(); }

void DeviceWindowAdapter::close()
{
    if (window_) {
        window_->close();
    }
}

void DeviceWindowAdapter::updateInputSyncToolbarButton()
{
    if (window_) {
        window_->updateInputSyncToolbarButton();
    }
}

bool DeviceWindowAdapter::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window_.get() && event->type() == QEvent::Close) {
        // After the window's own handling; a refused close keeps everything as it is.
        QMetaObject::invokeMethod(this, [self = weak_from_this()] {
            // The adapter may be gone when the queued call runs, so it is held only weakly until
            // then.
            if (auto adapter = self.lock(); adapter && adapter->window_ && !adapter->window_->isVisible()) {
                adapter->closed();
            }
        }, Qt::QueuedConnection);
    }
    // The event is only observed; returning true would keep the close from reaching the window.
    return false;
}

void DeviceWindowAdapter::closed()
{
    // The registry may hold the last reference, and removal would then destroy the adapter inside
    // its own method.
    auto keep = shared_from_this();
    window_->communicator().stopRealTimePlay(window_->deviceIDText());
    registry_.remove(this);
}

std::shared_ptr<DeviceWindowController> AspectRatioWindowFactory::makeWindow(int64_t deviceID, const std::string& name)
{
    // The window takes an int. Cut to 32 bits, 5000000000 would become 705032704, another device's
    // id, so callers get null instead.
    if (deviceID < std::numeric_limits<int>::min() || deviceID > std::numeric_limits<int>::max()) {
        LogWarning("⚠️ 设备 ID 超出范围，不打开窗口", LogTag::window);
        return nullptr;
    }
    auto communicator = CloudPhoneCommunicator::shared().shared_from_this();
    auto services = AspectRatioWindowController::Services::shared();
    services.mediaConsent = std::make_shared<CommunicatorMediaConsent>(communicator);
    auto media = std::make_shared<CloudPhoneMediaController>(communicator);
    auto window = AspectRatioWindowController::make(static_cast<int>(deviceID), name, std::move(media), std::move(services));
    for (QAction* action : actions_) {
        // Adding an action makes its shortcut work in this window too; the window does not take
        // ownership of it.
        if (action) window->addAction(action);
    }
    return std::make_shared<DeviceWindowAdapter>(std::move(window), registry_);
}
