#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

class SignalSafeWriter;

// The newest breadcrumbs as JSON texts in fixed slots, so that a crash handler only copies bytes.
// One writer (the thread that owns the client); a reader in a signal handler on any thread.
class CrashBreadcrumbRing {
public:
    static constexpr std::size_t kSlots = 100;
    static constexpr std::size_t kSlotBytes = 2048;

    // Keeps the text when it fits a slot (false otherwise: the caller shortens it first).
    bool push(std::string_view json);
    // Signal-safe: writes the kept texts, oldest first, separated by commas.
    void writeTo(SignalSafeWriter& out) const;
    std::size_t size() const;
    void clear();

private:
    struct Slot {
        // 0 while the slot is being rewritten: a reader skips it rather than copy half a text.
        std::atomic<std::size_t> length{0};
        char text[kSlotBytes];
    };
    Slot slots_[kSlots];
    std::atomic<std::uint64_t> pushed_{0};
};

}  // namespace platform
