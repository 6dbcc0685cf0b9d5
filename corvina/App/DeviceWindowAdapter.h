#pragma once

#include <memory>

#include <QList>
#include <QObject>

#include "DeviceWindowController.h"

class AspectRatioWindowController;
class QAction;
class CloudPhoneCommunicator;
class DeviceWindowRegistry;

// Puts the device window (a QMainWindow of its own) into the registry's terms: whichever way the
// window closes, its device's play stops and the entry leaves the registry.
class DeviceWindowAdapter : public QObject,
                            public DeviceWindowController,
                            public std::enable_shared_from_this<DeviceWindowAdapter> {
public:
    DeviceWindowAdapter(std::shared_ptr<AspectRatioWindowController> window, DeviceWindowRegistry& registry);
    ~DeviceWindowAdapter() override;

    int64_t deviceID() const override { return deviceID_; }
    bool hasWindow() const override { return window_ != nullptr; }
    bool isMiniaturized() const override;
    void deminiaturize() override;
    bool isVisible() const override;
    void bringToFront() override;
    void centerOnScreen() override;
    void showWindow() override;
    void close() override;
    void updateInputSyncToolbarButton() override;

    AspectRatioWindowController* window() const { return window_.get(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void closed();

    int64_t deviceID_;
    std::shared_ptr<AspectRatioWindowController> window_;
    DeviceWindowRegistry& registry_;
};

// Makes the device windows of the application on the shared communicator.
class AspectRatioWindowFactory : public DeviceWindowFactory {
public:
    explicit AspectRatioWindowFactory(DeviceWindowRegistry& registry) : registry_(registry) {}
    std::shared_ptr<DeviceWindowController> makeWindow(int64_t deviceID, const std::string& name) override;
    // Actions of the application menu added to every device window made from now on, so their
    // shortcuts also work there (a shortcut needs a visible window that carries it).
    void setWindowActions(QList<QAction*> actions) { actions_ = std::move(actions); }

private:
    DeviceWindowRegistry& registry_;
    QList<QAction*> actions_;
};
