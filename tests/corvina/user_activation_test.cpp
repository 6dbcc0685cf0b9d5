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
using Place = UserActivation::Place;

// One step of a case: the clock moves on by `after`, then the user presses (on the page or in a
// frame of another origin) or types, or someone asks to open a page and is told `opens`.
struct Step {
    std::chrono::milliseconds after;
    enum What { pointer, inFrame, placedLate, key, page, frame } what;
    bool opens;
    std::chrono::milliseconds told{0};
};
Step pointer(std::chrono::milliseconds after) { return {after, Step::pointer, false}; }
Step inFrame(std::chrono::milliseconds after) { return {after, Step::inFrame, false}; }
Step key(std::chrono::milliseconds after) { return {after, Step::key, false}; }
// A press in a frame whose place is told `told` after it came.
Step placedLate(std::chrono::milliseconds after, std::chrono::milliseconds told)
{
    return {after, Step::placedLate, false, told};
}
Step page(std::chrono::milliseconds after, bool opens) { return {after, Step::page, opens}; }
Step frame(std::chrono::milliseconds after, bool opens) { return {after, Step::frame, opens}; }

struct Case {
    const char* name;
    std::vector<Step> steps;
};

TEST(UserActivation, OnePressOpensOnePageWithinItsLifespanAndOnlyAPressInAFrameOpensAFramesWindow)
{
    static_assert(UserActivation::kLifespan == 1000ms);
    const std::vector<Case> cases = {
        {"nothing pressed", {page(0ms, false), frame(0ms, false)}},
        {"a press in a frame is used up by its opening",
         {inFrame(0ms), frame(0ms, true), frame(0ms, false), page(0ms, false)}},
        {"a key is used up by the page's opening", {key(0ms), page(0ms, true), page(0ms, false)}},
        {"a new press opens again",
         {pointer(0ms), page(10ms, true), pointer(10ms), page(10ms, true)}},
        {"a new press in a frame opens again",
         {inFrame(0ms), frame(10ms, true), inFrame(10ms), frame(10ms, true)}},
        {"a press opens the page's link at the end of its lifespan", {pointer(0ms), page(1000ms, true)}},
        {"a press in a frame opens its window at the end of its lifespan", {inFrame(0ms), frame(1000ms, true)}},
        {"a press in a frame is over just after its lifespan", {inFrame(0ms), frame(1001ms, false)}},
        {"a key opens the page's link at the end of its lifespan", {key(0ms), page(1000ms, true)}},
        {"a key is over just after its lifespan", {key(0ms), page(1001ms, false)}},
        {"a key opens no frame's window", {key(0ms), frame(0ms, false)}},
        {"a press on the page opens no frame's window", {pointer(0ms), frame(0ms, false)}},
        {"a key and a press on the page open no frame's window", {key(0ms), pointer(10ms), frame(0ms, false)}},
        {"a key and a press on the page leave the press in a frame",
         {inFrame(0ms), key(10ms), pointer(10ms), frame(0ms, true), frame(0ms, false)}},
        {"the lifespan of a press in a frame is its own, not the later press's",
         {inFrame(0ms), pointer(900ms), frame(101ms, false)}},
        {"a frame refused after a key uses the key up", {key(0ms), frame(0ms, false), page(0ms, false)}},
        {"the page's opening uses up the press in a frame it was",
         {inFrame(0ms), page(0ms, true), frame(0ms, false)}},
        {"the page's opening leaves an earlier press in a frame",
         {inFrame(0ms), pointer(10ms), page(0ms, true), frame(0ms, true)}},
        {"a press's lifespan starts again with a key", {pointer(0ms), key(900ms), page(1000ms, true)}},
        {"a press placed late keeps the stamp it came with", {placedLate(0ms, 300ms), frame(700ms, true)}},
        {"a press placed late is over a second after it came", {placedLate(0ms, 300ms), frame(701ms, false)}},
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
                activation.press(Input::pointer, Place::page);
                break;
            case Step::inFrame:
                activation.press(Input::pointer, Place::frame);
                break;
            case Step::placedLate: {
                const Time came = now;
                now += step.told;
                activation.press(Input::pointer, Place::frame, came);
                break;
            }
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
