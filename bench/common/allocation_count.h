#pragma once

// Counts the process's heap allocations for the benchmarks that report allocations per operation.
// Replaces the global operator new: include it in exactly one source file of a benchmark program.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace benchstats {
inline std::atomic<uint64_t> g_allocations{0};
// The calling thread's own, for a caller-side figure while other threads allocate too.
inline thread_local uint64_t t_allocations = 0;
}

void* operator new(size_t size)
{
    benchstats::g_allocations.fetch_add(1, std::memory_order_relaxed);
    ++benchstats::t_allocations;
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
