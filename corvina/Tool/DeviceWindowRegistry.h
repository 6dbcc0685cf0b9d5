#pragma once

#include <memory>
#include <vector>

// The open device windows in opening order. The shell's window manager appends each window it
// opens; a closing window takes itself out by identity. Input sync walks the list to refresh each
// window's input-sync button. Main thread only.
class DeviceWindowRegistry {
public:
    // What the registry's readers need of a device window.
    class Window {
    public:
        virtual ~Window() = default;
        virtual void updateInputSyncToolbarButton() {}
    };

    static DeviceWindowRegistry& shared();

    const std::vector<std::shared_ptr<Window>>& windows() const { return windows_; }
    void append(std::shared_ptr<Window> window);
    // Every entry that is this very window; other windows keep their order.
    void remove(const Window* window);

private:
    std::vector<std::shared_ptr<Window>> windows_;
};
