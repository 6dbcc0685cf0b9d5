// Many sources' lines at a bounded rate, each key on its own and the keys apart capped, decided on a
// test clock: the shape of the image server's refusal lines (one line a key in 10 s, 256 keys).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "LineLimiter.h"

namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

constexpr size_t kKeys = 256;

struct Fixture {
    Time now = Time(100s);
    LineLimiter limiter{{1, 10s, kKeys}, [this] { return now; }};

    std::map<std::string, uint64_t> takeLeftOut()
    {
        std::map<std::string, uint64_t> told;
        for (const auto& leftOut : limiter.takeLeftOut()) {
            EXPECT_FALSE(told.contains(leftOut.key.value_or("shared")));
            told[leftOut.key.value_or("shared")] = leftOut.count;
        }
        return told;
    }
};

std::string Key(size_t i) { return "127.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + " (uid 65534)"; }

}  // namespace

// One line a key in its window, its own window for each key; the count told with the key's next
// line or at its window's end, once.
TEST(LineLimiter, EachKeyHasItsOwnWindowAndItsCountIsToldOnce)
{
    Fixture f;
    const Time start = f.now;
    EXPECT_TRUE(f.limiter.admit("z").print);
    EXPECT_FALSE(f.limiter.admit("z").print);
    f.now = start + 4s;
    EXPECT_TRUE(f.limiter.admit("b").print);
    EXPECT_FALSE(f.limiter.admit("b").print);
    EXPECT_FALSE(f.limiter.admit("b").print);
    // The earliest window's end, whatever the keys' order.
    EXPECT_EQ(f.limiter.reportDue(), start + 10s);
    f.now = start + 10s - 1ns;
    EXPECT_TRUE(f.takeLeftOut().empty());
    EXPECT_FALSE(f.limiter.admit("z").print);
    f.now = start + 10s;
    EXPECT_EQ(f.takeLeftOut(), (std::map<std::string, uint64_t>{{"z", 2}}));
    EXPECT_EQ(f.limiter.reportDue(), start + 14s);
    // "b" comes back after its window: its count comes with the line, and not again.
    f.now = start + 14s;
    const auto verdict = f.limiter.admit("b");
    EXPECT_TRUE(verdict.print);
    EXPECT_EQ(verdict.leftOutBefore, 2u);
    EXPECT_EQ(f.limiter.reportDue(), std::nullopt);
    f.now = start + 30s;
    EXPECT_TRUE(f.takeLeftOut().empty());
    // "z" was told at its window's end: its next line opens a window with nothing before it.
    EXPECT_EQ(f.limiter.admit("z").leftOutBefore, 0u);
}

// 256 keys are told apart; those beyond share one key and one line a window, until a key's window
// has ended with nothing to tell and makes room. Every line is printed or counted.
TEST(LineLimiter, KeysBeyondTheCapShareOneKey)
{
    Fixture f;
    const Time start = f.now;
    uint64_t printed = 0;
    uint64_t sharedLines = 0;
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < 300; ++i) {
            const auto verdict = f.limiter.admit(Key(i));
            printed += verdict.print ? 1 : 0;
            EXPECT_EQ(verdict.shared, i >= kKeys) << i;
            sharedLines += verdict.shared ? 1 : 0;
        }
    }
    EXPECT_EQ(printed, kKeys + 1);
    EXPECT_EQ(sharedLines, 3 * (300 - kKeys));
    f.now = start + 10s;
    const auto told = f.takeLeftOut();
    ASSERT_EQ(told.size(), kKeys + 1);
    EXPECT_EQ(told.at(Key(0)), 2u);
    EXPECT_EQ(told.at(Key(kKeys - 1)), 2u);
    EXPECT_FALSE(told.contains(Key(kKeys)));
    EXPECT_EQ(told.at("shared"), 3 * (300 - kKeys) - 1);
    // Told and gone: the keys beyond the first 256 have room of their own now.
    EXPECT_TRUE(f.limiter.admit(Key(299)).print);
    EXPECT_FALSE(f.limiter.admit(Key(299)).shared);

    // A key whose window ended with nothing left out makes room for a new one at once; one with a
    // count still to tell keeps its place until it is told.
    Fixture g;
    for (size_t i = 0; i < kKeys; ++i) {
        g.limiter.admit(Key(i));
    }
    g.limiter.admit(Key(0));
    g.now += 10s;
    EXPECT_FALSE(g.limiter.admit(Key(kKeys)).shared);
    for (size_t i = kKeys + 1; i < 2 * kKeys - 1; ++i) {
        EXPECT_FALSE(g.limiter.admit(Key(i)).shared) << i;
    }
    EXPECT_TRUE(g.limiter.admit(Key(2 * kKeys - 1)).shared);
    EXPECT_EQ(g.takeLeftOut(), (std::map<std::string, uint64_t>{{Key(0), 1}}));
}
