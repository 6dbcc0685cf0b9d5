/*
 * Opens, finds, raises and closes device windows on top of the registry, which is the one place
 * where they are kept. Lookups go through windows(), which builds a fresh list from the registry
 * on each call, so callers can close windows while walking it. New windows come from the factory
 * and are registered before they are shown.
 */
#include "WindowManager.h"

#include <algorithm>

WindowManager& WindowManager::shared()
{
    // Starts without a factory, so openWindow and newWindow return null for new windows until
    // setFactory has been called.
    static WindowManager manager(DeviceWindowRegistry::shared(), nullptr);
    return manager;
}

WindowManager::WindowManager(DeviceWindowRegistry& registry, std::shared_ptr<DeviceWindowFactory> factory)
    : registry_(registry), factory_(std::move(factory))
{
}

std::vector<std::shared_ptr<DeviceWindowController>> WindowManager::windows() const
{
    std::vector<std::shared_ptr<DeviceWindowController>> out;
    for (const auto& window : registry_.windows()) {
        if (auto controller = std::dynamic_pointer_cast<DeviceWindowController>(window)) {
            out.push_back(std::move(controller));
        }
    }
    return out;
}

std::shared_ptr<DeviceWindowController> WindowManager::find(int64_t deviceID) const
{
    for (const auto& controller : windows()) {
        if (controller->deviceID() == deviceID) {
            return controller;
        }
    }
    return nullptr;
}

std::shared_ptr<DeviceWindowController> WindowManager::createWindow(int64_t deviceID, const std::string& name)
{
    if (!factory_) {
        return nullptr;
    }
    auto controller = factory_->makeWindow(deviceID, name);
    if (!controller) {
        return nullptr;
    }
    // Registered first, so find already knows the window while it is being centred and shown.
    registry_.append(controller);
    controller->centerOnScreen();
    controller->showWindow();
    return controller;
}

std::shared_ptr<DeviceWindowController> WindowManager::newWindow() { return createWindow(0, "null"); }

std::shared_ptr<DeviceWindowController> WindowManager::openWindow(int64_t deviceID, const std::string& name)
{
    if (auto found = find(deviceID)) {
        activateWindow(deviceID);
        return found;
    }
    return createWindow(deviceID, name);
}

bool WindowManager::activateWindow(int64_t deviceID)
{
    auto controller = find(deviceID);
    if (!controller || !controller->hasWindow()) {
        return false;
    }
    // Restored before the visibility test below, which closes a window that is not visible.
    if (controller->isMiniaturized()) {
        controller->deminiaturize();
    }
    if (controller->isVisible()) {
        controller->bringToFront();
        return true;
    }
    // A window ordered out would otherwise keep its device playing with no way back to it.
    controller->close();
    registry_.remove(controller.get());
    return false;
}

void WindowManager::closeAllWindows()
{
    for (const auto& controller : windows()) {
        controller->close();
    }
    // A copy, because remove changes the registry during the loop.
    const auto remaining = registry_.windows();
    for (const auto& window : remaining) {
        registry_.remove(window.get());
    }
}

void WindowManager::closeWindows(const std::vector<int64_t>& deviceIDs)
{
    auto listed = [&deviceIDs](int64_t id) { return std::find(deviceIDs.begin(), deviceIDs.end(), id) != deviceIDs.end(); };
    std::vector<std::shared_ptr<DeviceWindowController>> closing;
    for (const auto& controller : windows()) {
        if (listed(controller->deviceID())) {
            closing.push_back(controller);
        }
    }
    for (const auto& controller : closing) {
        controller->close();
    }
    // Asks the registry again: windows that left it while closing are gone from this list, and
    // just the listed ones still registered are removed.
    for (const auto& controller : windows()) {
        if (listed(controller->deviceID())) {
            registry_.remove(controller.get());
        }
    }
}
