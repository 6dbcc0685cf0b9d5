#pragma once

#include <cstddef>
#include <functional>

namespace platform {

// The main queue: tasks run on the Qt main thread (the thread of the QCoreApplication), in the
// order they were posted from all threads together, each on a later turn of the event loop than
// its Post call - never inside it, also when the caller is the main thread itself.
//
// Tasks posted while no application object exists wait until one does and the next Post wakes it.
// A test pumps the queue by running the application's event loop (processEvents).
class MainExecutor {
public:
    using Task = std::function<void()>;

    static void Post(Task task);
    // Whether the caller runs on the application's main thread.
    static bool IsMainThread();
    // Tasks waiting to run.
    static std::size_t Pending();
    // Drops the tasks that have not run yet; called when the application shuts down.
    static void Shutdown();
};

}  // namespace platform
