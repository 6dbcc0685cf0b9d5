/*
 * Keeps the latest JSON texts in a fixed ring and writes them out as a comma-separated run. An
 * ever-growing push count picks the slot to overwrite and tells the reader where the oldest text
 * sits. A slot's length doubles as its validity mark.
 */
#include "CrashBreadcrumbRing.h"

#include <cstring>

#include "SignalSafeWriter.h"

namespace platform {

bool CrashBreadcrumbRing::push(std::string_view json)
{
    // An empty text is refused because length 0 means "skip this slot".
    if (json.empty() || json.size() > kSlotBytes) {
        return false;
    }
    const std::uint64_t index = pushed_.load(std::memory_order_relaxed);
    Slot& slot = slots_[index % kSlots];
    slot.length.store(0, std::memory_order_release);
    std::memcpy(slot.text, json.data(), json.size());
    slot.length.store(json.size(), std::memory_order_release);
    // Advanced last, so a reader that sees the new count also sees the finished slot.
    pushed_.store(index + 1, std::memory_order_release);
    return true;
}

void CrashBreadcrumbRing::writeTo(SignalSafeWriter& out) const
{
    const std::uint64_t pushed = pushed_.load(std::memory_order_acquire);
    // After 250 pushes this is 150: slots 50 to 99, then 0 to 49.
    const std::uint64_t first = pushed > kSlots ? pushed - kSlots : 0;
    bool comma = false;
    for (std::uint64_t i = first; i < pushed; ++i) {
        const Slot& slot = slots_[i % kSlots];
        const std::size_t length = slot.length.load(std::memory_order_acquire);
        if (length == 0) {
            continue;
        }
        // Tied to texts written, not to the index, so a skipped slot leaves no stray comma.
        if (comma) {
            out.text(",", 1);
        }
        out.text(slot.text, length);
        comma = true;
    }
}

std::size_t CrashBreadcrumbRing::size() const
{
    const std::uint64_t pushed = pushed_.load(std::memory_order_acquire);
    return static_cast<std::size_t>(pushed > kSlots ? kSlots : pushed);
}

void CrashBreadcrumbRing::clear()
{
    for (Slot& slot : slots_) {
        slot.length.store(0, std::memory_order_release);
    }
    pushed_.store(0, std::memory_order_release);
}

}  // namespace platform
