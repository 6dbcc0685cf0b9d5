// The page's console lines at a bounded rate, decided on a test clock.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "ConsoleLineLimits.h"
#include "LineLimiter.h"

namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

struct Fixture {
    Time now = Time(100s);
    LineLimiter limiter{kConsoleLineLimits, [this] { return now; }};

    // The lines left out that are told now, once.
    uint64_t takeLeftOut()
    {
        uint64_t told = 0;
        for (const auto& leftOut : limiter.takeLeftOut()) {
            EXPECT_EQ(leftOut.key, std::optional<std::string>("")) << "the pages are one source";
            told += leftOut.count;
        }
        return told;
    }

    // Lines at the current time: how many were printed and what was told before them.
    uint64_t admit(int lines, uint64_t* toldBefore = nullptr)
    {
        uint64_t printed = 0;
        for (int i = 0; i < lines; ++i) {
            const auto verdict = limiter.admit();
            printed += verdict.print ? 1 : 0;
            if (toldBefore) *toldBefore += verdict.leftOutBefore;
        }
        return printed;
    }
};

}  // namespace

// Fifty lines a window of one second, the window opening with its first line: the 51st line of a
// window and any line before its second is over are left out and told once, with the first line
// of the next window.
TEST(ConsoleLines, FiftyLinesInTheSecondFromTheFirstLine)
{
    Fixture f;
    const Time start = f.now;
    EXPECT_EQ(f.admit(49), 49u);
    f.now = start + 999ms;
    uint64_t told = 0;
    EXPECT_EQ(f.admit(1, &told), 1u);   // the 50th
    EXPECT_EQ(f.admit(1, &told), 0u);   // the 51st
    f.now = start + 1s - 1ns;
    EXPECT_EQ(f.admit(3, &told), 0u);
    EXPECT_EQ(told, 0u);
    f.now = start + 1s;
    EXPECT_EQ(f.admit(1, &told), 1u);
    EXPECT_EQ(told, 4u);
    // Told once: the lines after it belong to the new window.
    told = 0;
    EXPECT_EQ(f.admit(49, &told), 49u);
    EXPECT_EQ(told, 0u);
    EXPECT_EQ(f.admit(1, &told), 0u);
}

// A window opens with the first line after a quiet spell, not on a grid of whole seconds.
TEST(ConsoleLines, AWindowOpensWithTheFirstLineAfterTheLastEnded)
{
    Fixture f;
    const Time start = f.now;
    EXPECT_EQ(f.admit(1), 1u);
    f.now = start + 1200ms;
    EXPECT_EQ(f.admit(50), 50u);
    f.now = start + 2199ms;
    EXPECT_EQ(f.admit(1), 0u);
    f.now = start + 2200ms;
    uint64_t told = 0;
    EXPECT_EQ(f.admit(1, &told), 1u);
    EXPECT_EQ(told, 1u);
}

// Lines left out with nothing after them are told when their window ends (due exactly then), once.
TEST(ConsoleLines, LeftOutLinesAreDueAtTheWindowsEndAndToldOnce)
{
    Fixture f;
    const Time start = f.now;
    f.admit(50);
    EXPECT_EQ(f.limiter.reportDue(), std::nullopt) << "nothing was left out";
    f.now = start + 300ms;
    f.admit(7);
    EXPECT_EQ(f.limiter.reportDue(), start + 1s);
    f.now = start + 1s - 1ns;
    EXPECT_EQ(f.takeLeftOut(), 0u);
    f.now = start + 1s;
    EXPECT_EQ(f.takeLeftOut(), 7u);
    EXPECT_EQ(f.takeLeftOut(), 0u);
    EXPECT_EQ(f.limiter.reportDue(), std::nullopt);
    // The next line opens a new window, with nothing more to tell.
    f.now = start + 1500ms;
    uint64_t told = 0;
    EXPECT_EQ(f.admit(50, &told), 50u);
    EXPECT_EQ(told, 0u);
    EXPECT_EQ(f.admit(1), 0u);
    EXPECT_EQ(f.limiter.reportDue(), start + 2500ms);
}

// A flood of 5,000 lines over 2.5 s, one every half millisecond: 50 lines a window, the rest
// told, every line either printed or counted.
TEST(ConsoleLines, AFloodIsCutToFiftyLinesASecondAndEveryLineIsAccountedFor)
{
    Fixture f;
    const Time start = f.now;
    std::vector<uint64_t> printedPerSecond(3, 0);
    uint64_t told = 0;
    for (int i = 0; i < 5000; ++i) {
        f.now = start + i * 500us;
        const auto verdict = f.limiter.admit();
        told += verdict.leftOutBefore;
        if (verdict.print) ++printedPerSecond[static_cast<size_t>((f.now - start) / 1s)];
    }
    EXPECT_EQ(printedPerSecond, (std::vector<uint64_t>{50, 50, 50}));
    f.now = start + 3s;
    told += f.takeLeftOut();
    EXPECT_EQ(told, 5000u - 150u);
}
