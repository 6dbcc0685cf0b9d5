#pragma once

#include <cstdint>

// The user pointers QorClient hands to velmo's C callbacks are keys, never addresses: each is a
// 64-bit number drawn once per process and never reused. An address can come back for a new
// object after the old one is freed, and a late callback of the old one would then reach the new
// one; a drawn number cannot.
namespace QorUserKey {

// A fresh key, never 0 and never given out before.
uint64_t Next();
inline void* ToUser(uint64_t key) { return reinterpret_cast<void*>(static_cast<uintptr_t>(key)); }
inline uint64_t FromUser(void* user) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user)); }

}  // namespace QorUserKey
