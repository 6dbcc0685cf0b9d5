#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// The loaded modules (program, libraries, vDSO) with their address ranges and build ids, kept
// where a signal handler can read them: the loader's own list may not be walked there (it takes
// the loader's lock, which the crashing thread may hold). Two copies: refresh() rewrites the one
// not in use and then switches, so a reader sees a whole snapshot.
class CrashModuleSnapshot {
public:
    static constexpr std::size_t kMaxModules = 1024;
    static constexpr std::size_t kMaxImageJson = 640;

    struct Module {
        std::uintptr_t start = 0;  // the lowest mapped address (the module's image address)
        std::uintptr_t end = 0;
        // The module as a debug image, pre-serialised: {"code_file", "image_addr", "image_size",
        // "image_vmaddr", "code_id"} (code_id: the GNU build id in hex, "" when it has none).
        char imageJson[kMaxImageJson];
        std::size_t imageJsonLength = 0;
    };

    // Not signal-safe: walks the loader's list. Cheap when nothing was loaded or unloaded since
    // the last refresh (the loader's counters say so).
    static void refresh();
    // Signal-safe: the module holding `address` in the current snapshot and its index there,
    // nullptr when none does.
    static const Module* find(std::uintptr_t address, std::size_t* index);
    static const Module* at(std::size_t index);
    static std::size_t count();
};

}  // namespace platform
