#include "common/uvw2/uuid.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

namespace orrin::uvw2 {

uuid::random_enginer::random_enginer()
    : dist_(0, std::numeric_limits<uint32_t>::max())
{
    // A full mt19937 state worth of entropy, so ids of different processes do not collide. Read
    // with getrandom(2), not through a descriptor: no descriptor to run out of or to lose to
    // another thread's close, and nothing thrown into a caller of the C interface.
    std::vector<uint32_t> seed(std::mt19937::state_size);
    auto* bytes = reinterpret_cast<unsigned char*>(seed.data());
    size_t filled = 0;
    const size_t wanted = seed.size() * sizeof(uint32_t);
    while (filled < wanted) {
        const ssize_t got = getrandom(bytes + filled, wanted - filled, 0);
        if (got > 0) {
            filled += static_cast<size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            break;
        }
    }
    if (filled < wanted) {
        // Without the kernel's entropy: the clock and this object's address still tell processes apart.
        const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        seed[0] ^= static_cast<uint32_t>(now);
        seed[1] ^= static_cast<uint32_t>(now >> 32);
        seed[2] ^= static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
        seed[3] ^= static_cast<uint32_t>(getpid());
    }
    std::seed_seq seq(seed.begin(), seed.end());
    engine_.seed(seq);
}

uuid& uuid::operator()()
{
    for (int word = 0; word < 4; ++word) {
        const uint32_t v = engine_();
        for (int b = 0; b < 4; ++b) {
            bytes_[word * 4 + b] = static_cast<uint8_t>(v >> (8 * b));
        }
    }
    bytes_[6] = static_cast<uint8_t>((bytes_[6] & 0x4F) | 0x40);
    bytes_[8] = static_cast<uint8_t>((bytes_[8] & 0xBF) | 0x80);
    return *this;
}

std::string uuid::str(bool upper, bool dashes) const
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (uint8_t byte : bytes_) {
        for (int nibble : {byte >> 4, byte & 0x0F}) {
            if (dashes && (out.size() == 8 || out.size() == 13 || out.size() == 18 || out.size() == 23)) {
                out.push_back('-');
            }
            out.push_back(digits[nibble]);
        }
    }
    return out;
}

}  // namespace orrin::uvw2
