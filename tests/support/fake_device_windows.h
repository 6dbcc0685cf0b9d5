/*
 * The factory hands out windows that write their actions to the same list as the factory itself,
 * so a test can check the order of calls across several windows. State queries are answered from
 * public fields that the test may set beforehand, and they leave no line. The list and the
 * registry are held as plain pointers and must outlive the windows.
 */
#pragma once

// Device windows for the window registry's tests: each call is one line ("window.<call> <id>")
// in a shared list, and close() runs the window's own close path (it leaves the registry).

#include <memory>
#include <string>
#include <vector>

#include "DeviceWindowController.h"
#include "DeviceWindowRegistry.h"

namespace testsupport {

class FakeDeviceWindow : public DeviceWindowController {
public:
    FakeDeviceWindow(int64_t id, std::string name, std::vector<std::string>* log, DeviceWindowRegistry* registry)
        : id_(id), name_(std::move(name)), log_(log), registry_(registry)
    {
    }
    int64_t deviceID() const override { return id_; }
    bool hasWindow() const override { return window; }
    bool isMiniaturized() const override { return miniaturized; }
    void deminiaturize() override { add("deminiaturize"); miniaturized = false; }
    bool isVisible() const override { return visible; }
    void bringToFront() override { add("bringToFront"); }
    void centerOnScreen() override { add("center"); }
    void showWindow() override { add("show"); visible = true; }
    void close() override
    {
        add("close");
        visible = false;
        closed = true;
        // Comes last, so the registry sees the window already hidden and closed. The share in the
        // factory's `made` keeps the window alive when the registry lets go of it, so the test can
        // still read `closed`.
        registry_->remove(this);
    }
    const std::string& name() const { return name_; }

    bool window = true;
    bool miniaturized = false;
    bool visible = false;
    bool closed = false;

private:
    // Showing window 7 gives "window.show 7".
    void add(const std::string& call) { log_->push_back("window." + call + " " + std::to_string(id_)); }
    int64_t id_;
    std::string name_;
    std::vector<std::string>* log_;
    DeviceWindowRegistry* registry_;
};

class FakeDeviceWindowFactory : public DeviceWindowFactory {
public:
    FakeDeviceWindowFactory(std::vector<std::string>* log, DeviceWindowRegistry* registry) : log_(log), registry_(registry) {}
    std::shared_ptr<DeviceWindowController> makeWindow(int64_t deviceID, const std::string& name) override
    {
        // Unlike the windows' own lines, this one also carries the name: "window.make 7 Phone".
        log_->push_back("window.make " + std::to_string(deviceID) + " " + name);
        auto window = std::make_shared<FakeDeviceWindow>(deviceID, name, log_, registry_);
        made.push_back(window);
        return window;
    }
    std::vector<std::shared_ptr<FakeDeviceWindow>> made;

private:
    std::vector<std::string>* log_;
    DeviceWindowRegistry* registry_;
};

}  // namespace testsupport
