/*
 * Draws process-wide unique keys from one atomic counter.
 */
#include "QorUserKey.h"

#include <atomic>

namespace QorUserKey {

uint64_t Next()
{
    // Starts at 1 because 0 would turn into a null user pointer.
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace QorUserKey
