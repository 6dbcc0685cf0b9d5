#pragma once

#include <memory>
#include <string>
#include <vector>

#include "DeviceWindowController.h"
#include "DeviceWindowRegistry.h"

// The device windows in opening order, over the shared DeviceWindowRegistry (which input sync
// walks too). Windows come from the installed factory; a closing window leaves the registry by
// itself. Main thread only.
class WindowManager {
public:
    static WindowManager& shared();
    WindowManager(DeviceWindowRegistry& registry, std::shared_ptr<DeviceWindowFactory> factory);

    void setFactory(std::shared_ptr<DeviceWindowFactory> factory) { factory_ = std::move(factory); }

    // Registered controllers in opening order (entries that are no device windows are left out).
    std::vector<std::shared_ptr<DeviceWindowController>> windows() const;

    // A new window for device 0 named "null", also when one exists.
    std::shared_ptr<DeviceWindowController> newWindow();
    // The device's registered window (brought forward), else a new one. Null when there is no
    // factory.
    std::shared_ptr<DeviceWindowController> openWindow(int64_t deviceID, const std::string& name);
    // False when the device has no registered window, the window is gone, or it was no longer
    // visible: then it is closed through its own path (its play stops) and leaves the registry.
    bool activateWindow(int64_t deviceID);
    void closeAllWindows();
    void closeWindows(const std::vector<int64_t>& deviceIDs);

private:
    std::shared_ptr<DeviceWindowController> createWindow(int64_t deviceID, const std::string& name);
    std::shared_ptr<DeviceWindowController> find(int64_t deviceID) const;

    DeviceWindowRegistry& registry_;
    std::shared_ptr<DeviceWindowFactory> factory_;
};
