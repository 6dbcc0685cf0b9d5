#pragma once

#include <string>

namespace orrin::uvw2 {

class PlatformThread {
public:
    // Linux keeps at most 15 bytes of a thread name: longer names are cut, never refused.
    static constexpr std::size_t kMaxNameLength = 15;

    static void SetName(const std::string& name);
    // The calling thread's name as the system holds it.
    static std::string GetName();
};

}  // namespace orrin::uvw2
