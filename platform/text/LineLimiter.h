#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Lets the lines of chatty sources through at a bounded rate, so that a script logging in a loop or
// another program connecting in one cannot fill the output. Each source has a key; a key gets at
// most `linesPerWindow` lines in a window of `window`, a window opening with the key's first line
// after its last window ended. The lines left out are counted and told once, after their window:
// with the key's next line that comes through, or when the owner asks at the time reportDue()
// names, also when the key never comes back. At most `maxKeys` keys are told apart at once (a
// key's record lasts while its window does, or until its left-out lines are told); beyond them
// lines count under one shared key, so that a source spread over many keys is bounded too.
// Decided on the clock it is given; one thread.
class LineLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    struct Limits {
        uint64_t linesPerWindow = 1;
        std::chrono::steady_clock::duration window{};
        size_t maxKeys = 1;
    };

    LineLimiter(Limits limits, Clock clock = [] { return std::chrono::steady_clock::now(); });

    struct Verdict {
        bool print = false;
        // Lines of the key left out in the window that ended before this line: told before it
        // (0: none).
        uint64_t leftOutBefore = 0;
        // The line was counted under the shared key, the keys apart being all taken.
        bool shared = false;
    };
    Verdict admit(const std::string& key = {});

    struct LeftOut {
        std::optional<std::string> key;  // none: the shared key
        uint64_t count = 0;
    };
    // The lines left out in windows that have ended, each key's told once; none while the windows
    // last or when nothing was left out. A key whose window has ended opens a new one with its next
    // line.
    std::vector<LeftOut> takeLeftOut();
    // When lines left out are next to be told (the end of the earliest window that left lines
    // out); none when there are none.
    std::optional<std::chrono::steady_clock::time_point> reportDue() const;

private:
    struct Window {
        std::chrono::steady_clock::time_point start;
        uint64_t printed = 0;
        uint64_t leftOut = 0;
    };
    Verdict admitTo(Window& window, std::chrono::steady_clock::time_point now);
    bool ended(const Window& window, std::chrono::steady_clock::time_point now) const;

    Limits limits_;
    Clock clock_;
    std::map<std::string, Window> keys_;
    std::optional<Window> shared_;
};
