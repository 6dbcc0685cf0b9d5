#pragma once

// Counts the process's heap allocations for the benchmarks that report allocations per operation.
// Replaces the global operator new: include it in exactly one source file of a benchmark program.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace benchstats {
inline std::atomic<uint64_t> g_allocations{0};
// The calling thread's own, for a caller-side figure while other threads allocate too.
inline thread_local uint64_t t_allocations = 0;

// Every thread's count, readable from any thread: a slot per thread (by kernel id) in the order the
// threads first allocated; threads past the last slot share it. Taking a slot allocates nothing.
constexpr int kThreadSlots = 256;
inline std::atomic<uint64_t> g_thread_allocations[kThreadSlots];
inline std::atomic<int> g_thread_ids[kThreadSlots];
inline std::atomic<int> g_used_slots{0};
inline thread_local int t_slot = -1;

inline void CountThreadAllocation()
{
    if (t_slot < 0) {
        t_slot = std::min(g_used_slots.fetch_add(1), kThreadSlots - 1);
        g_thread_ids[t_slot].store(static_cast<int>(::gettid()), std::memory_order_relaxed);
    }
    g_thread_allocations[t_slot].fetch_add(1, std::memory_order_relaxed);
}
}  // namespace benchstats

void* operator new(size_t size)
{
    benchstats::g_allocations.fetch_add(1, std::memory_order_relaxed);
    ++benchstats::t_allocations;
    benchstats::CountThreadAllocation();
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
// GCC takes the free of an inlined delete for a mismatch with the library's own new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
