// The user's presses that let a web page open in the browser, decided on a test clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "UserActivation.h"

namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;
using Input = UserActivation::Input;
using Asker = UserActivation::Asker;

// One step of a case: the clock moves on by `after`, then the user presses, or someone asks to
// open a page and is told `opens`.
struct Step {
    std::chrono::milliseconds after;
    enum What { pointer, key, page, frame } what;
    bool opens;
};
Step pointer(std::chrono::milliseconds after) { return {after, Step::pointer, false}; }
Step key(std::chrono::milliseconds after) { return {after, Step::key, false}; }
Step page(std::chrono::milliseconds after, bool opens) { return {after, Step::page, opens}; }
Step frame(std::chrono::milliseconds after, bool opens) { return {after, Step::frame, opens}; }

struct Case {
    const char* name;
    std::vector<Step> steps;
};

TEST(UserActivation, OnePressOpensOnePageWithinItsLifespanAndAKeyNoneOfAFrame)
{
    static_assert(UserActivation::kLifespan == 1000ms);
    const std::vector<Case> cases = {
        {"nothing pressed", {page(0ms, false), frame(0ms, false)}},
        {"a press is used up by its opening",
         {pointer(0ms), frame(0ms, true), frame(0ms, false), page(0ms, false)}},
        {"a key is used up by the page's opening", {key(0ms), page(0ms, true), page(0ms, false)}},
        {"a new press opens again",
         {pointer(0ms), page(10ms, true), pointer(10ms), page(10ms, true)}},
        {"a press opens the page's link at the end of its lifespan", {pointer(0ms), page(1000ms, true)}},
        {"a press opens a frame's window at the end of its lifespan", {pointer(0ms), frame(1000ms, true)}},
        {"a press is over just after its lifespan", {pointer(0ms), frame(1001ms, false)}},
        {"a key opens the page's link at the end of its lifespan", {key(0ms), page(1000ms, true)}},
        {"a key is over just after its lifespan", {key(0ms), page(1001ms, false)}},
        {"a key opens no frame's window", {key(0ms), frame(0ms, false)}},
        {"a key after a press opens no frame's window", {pointer(0ms), key(10ms), frame(0ms, false)}},
        {"a frame refused after a key uses the key up",
         {key(0ms), frame(0ms, false), page(0ms, false)}},
        {"a press after a key opens a frame's window", {key(0ms), pointer(10ms), frame(0ms, true)}},
        {"a press's lifespan starts again with a key", {pointer(0ms), key(900ms), page(1000ms, true)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Time now = Time(100s);
        UserActivation activation([&now] { return now; });
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            now += step.after;
            switch (step.what) {
            case Step::pointer:
                activation.press(Input::pointer);
                break;
            case Step::key:
                activation.press(Input::key);
                break;
            case Step::page:
                EXPECT_EQ(activation.take(Asker::page), step.opens) << "step " << i;
                break;
            case Step::frame:
                EXPECT_EQ(activation.take(Asker::frame), step.opens) << "step " << i;
                break;
            }
        }
    }
}

}  // namespace
