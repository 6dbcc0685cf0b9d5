#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace orrin::core {

// The host process's background flag and the network's availability as one component follows
// them: registered with the two observers under the component's key, read at any time. The
// callbacks share the flags' storage, so a late call after Unfollow stores into live memory.
class HostFlags {
public:
    HostFlags() : flags_(std::make_shared<Flags>()) {}

    // Registers under key and reads the observers' current values.
    void Follow(uint64_t key);
    void Unfollow(uint64_t key);

    bool background() const { return flags_->background.load(); }
    bool network_available() const { return flags_->network_available.load(); }

private:
    struct Flags {
        std::atomic<bool> background{false};
        std::atomic<bool> network_available{true};
    };
    const std::shared_ptr<Flags> flags_;
};

}  // namespace orrin::core
