#pragma once

#include <memory>
#include <mutex>

// The process-wide implementation of a service interface that another part of the application
// provides (installed at start-up, or a test's recording fake). Until one is installed, callers
// get the interface's do-nothing default, so nothing needs a null check.
template <typename Interface>
class InstalledService {
public:
    static std::shared_ptr<Interface> get()
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (!slot()) {
            slot() = std::make_shared<Interface>();
        }
        return slot();
    }
    // Null puts the do-nothing default back.
    static void install(std::shared_ptr<Interface> implementation)
    {
        std::lock_guard<std::mutex> lock(mutex());
        slot() = std::move(implementation);
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::shared_ptr<Interface>& slot()
    {
        static std::shared_ptr<Interface> s;
        return s;
    }
};
