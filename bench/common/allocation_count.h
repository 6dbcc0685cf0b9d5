#pragma once

// Counts the process's heap allocations for the benchmarks that report allocations per operation.
// Replaces the global operator new: include it in exactly one source file of a benchmark program.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace benchstats {
inline std::atomic<uint64_t> g_allocations{0};
}

void* operator new(size_t size)
{
    benchstats::g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
