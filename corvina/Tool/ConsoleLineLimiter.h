#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

// Lets a chatty source's lines through at a bounded rate: at most `linesPerWindow` lines in a
// window of `window`, a window opening with the first line after the last one ended. The lines
// left out are counted and told once, after their window: with the next line that comes through,
// or when the owner asks at the time reportDue() names. Decided on the clock it is given; one
// thread.
class ConsoleLineLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr uint64_t kLinesPerWindow = 50;
    static constexpr std::chrono::milliseconds kWindow{1000};

    explicit ConsoleLineLimiter(Clock clock = [] { return std::chrono::steady_clock::now(); },
                                uint64_t linesPerWindow = kLinesPerWindow,
                                std::chrono::steady_clock::duration window = kWindow);

    struct Verdict {
        bool print = false;
        // Lines left out in the window that ended before this line: told before it (0: none).
        uint64_t leftOutBefore = 0;
    };
    Verdict admit();
    // The lines left out in a window that has ended, told once; 0 while it lasts or when none were.
    uint64_t takeLeftOut();
    // When lines left out are to be told (the end of their window); none when there are none.
    std::optional<std::chrono::steady_clock::time_point> reportDue() const;

private:
    Clock clock_;
    uint64_t linesPerWindow_;
    std::chrono::steady_clock::duration window_;
    std::optional<std::chrono::steady_clock::time_point> windowStart_;
    uint64_t printed_ = 0;
    uint64_t leftOut_ = 0;
};
