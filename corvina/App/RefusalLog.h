#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

// Which refusal lines get written: for each peer (a key naming its address and account) the first
// refusal, then none until `window` has passed on `clock` since the last line written, whose
// successor says how many were left out. Another account connecting in a loop would otherwise fill
// the log. At most `maxPeers` peers are told apart; beyond them every refusal counts under one
// shared key, so that a peer spread over many addresses is limited too. One thread.
class RefusalLog {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    RefusalLog(std::chrono::milliseconds window, size_t maxPeers, Clock clock);

    // A refusal of `peer`: the count of its refusals left out since its last line when this one is
    // to be written, none when it is left out.
    std::optional<uint64_t> admit(const std::string& peer);

private:
    struct Entry {
        std::chrono::steady_clock::time_point written;
        uint64_t leftOut = 0;
    };
    std::chrono::milliseconds window_;
    size_t maxPeers_;
    Clock clock_;
    std::map<std::string, Entry> peers_;
};
