#pragma once

#include <atomic>
#include <cstdint>

namespace orrin::core {

// A key for the process and network observers (and other keyed registries): an id, never an
// address, since a freed object's address may come back for a newer one while a late removal of
// the old one is still due. Ids come in steps of two, so an owner may use key + 1 as well.
inline uint64_t NextObserverKey()
{
    static std::atomic<uint64_t> next{2};
    return next.fetch_add(2);
}

}  // namespace orrin::core
