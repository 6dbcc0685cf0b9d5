#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "DeviceWindowRegistry.h"

// What the window registry needs of a device window. The device window itself implements it; a
// window that closes (by any path) stops its device's play and takes itself out of the registry.
class DeviceWindowController : public DeviceWindowRegistry::Window {
public:
    virtual int64_t deviceID() const = 0;
    // False once the controller lost its window.
    virtual bool hasWindow() const = 0;
    virtual bool isMiniaturized() const = 0;
    virtual void deminiaturize() = 0;
    virtual bool isVisible() const = 0;
    // Activates the application ignoring the others, makes the window key and orders it front.
    virtual void bringToFront() = 0;
    virtual void centerOnScreen() = 0;
    virtual void showWindow() = 0;
    // The window's own close path.
    virtual void close() = 0;
};

// Makes the device window of one device (with its media controller on the shared communicator).
class DeviceWindowFactory {
public:
    virtual ~DeviceWindowFactory() = default;
    virtual std::shared_ptr<DeviceWindowController> makeWindow(int64_t deviceID, const std::string& name) = 0;
};
