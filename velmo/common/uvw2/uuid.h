#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>

namespace orrin::uvw2 {

// Random (version 4) uuid. One object is used by one thread at a time.
class uuid {
public:
    class random_enginer {
    public:
        random_enginer();
        uint32_t operator()() { return dist_(engine_); }

    private:
        std::mt19937 engine_;
        std::uniform_int_distribution<uint32_t> dist_;
    };

    uuid() = default;
    // Draws new bytes and returns *this.
    uuid& operator()();
    std::string str(bool upper = false, bool dashes = true) const;
    const std::array<uint8_t, 16>& bytes() const { return bytes_; }

private:
    std::array<uint8_t, 16> bytes_{};
    random_enginer engine_;
};

}  // namespace orrin::uvw2
