/*
 * Keeps one process-wide list that shares ownership of its windows, so a window lives at least
 * until it is removed. Null is never added.
 */
#include "DeviceWindowRegistry.h"

#include <algorithm>

DeviceWindowRegistry& DeviceWindowRegistry::shared()
{
    static DeviceWindowRegistry registry;
    return registry;
}

void DeviceWindowRegistry::append(std::shared_ptr<Window> window)
{
    if (window) {
        windows_.push_back(std::move(window));
    }
}

void DeviceWindowRegistry::remove(const Window* window)
{
    std::erase_if(windows_, [window](const std::shared_ptr<Window>& entry) { return entry.get() == window; });
}
