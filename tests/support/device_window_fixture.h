/*
 * A test opens windows that share one communicator, one hand-moved clock and the fixture's
 * recording lists, then acts on them and reads the lists. Moving the clock runs the windows'
 * timers synchronously on the calling thread. Work queued for the main thread is pumped after
 * opening a window, after showing a frame and at teardown, so its effects are visible when those
 * steps return. Windows hold plain pointers into the fixture and therefore have to go before it
 * does.
 */
#pragma once

// Device windows over a communicator with the recording device library, their time on a clock the
// test moves, their key mapping recorded and their system-log lines collected.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>

#include "AspectRatioWindowController.h"
#include "CloudPhoneMediaController.h"
#include "DeviceWindowClock.h"
#include "WindowActiveManager.h"
#include "communicator_fixture.h"
#include "recording_key_mapping_hooks.h"

namespace testsupport {

// Timers fire in time order as the test moves time on; a repeating timer fires once per period.
class ManualWindowClock : public DeviceWindowClock {
public:
    TimePoint now() const override { return now_; }
    Id scheduleRepeating(std::chrono::milliseconds interval, std::function<void()> fire) override
    {
        return add(interval, std::move(fire), true);
    }
    Id scheduleOnce(std::chrono::milliseconds delay, std::function<void()> fire) override
    {
        return add(delay, std::move(fire), false);
    }
    void cancel(Id id) override { timers_.erase(id); }

    // A repeating 100 ms timer moved on by 250 ms fires at 100 and 200, is next due at 300, and
    // the clock stops at 250. A repeating interval has to be above zero, or its due time would
    // never pass `end`.
    void advance(std::chrono::duration<double> by)
    {
        const TimePoint end = now_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
        for (;;) {
            // Searched afresh each round, because a callback may add or cancel timers. Among equal
            // due times the lowest id, the one scheduled first, wins.
            auto next = std::min_element(timers_.begin(), timers_.end(),
                                         [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
            if (next == timers_.end() || next->second.due > end) break;
            // The callback sees its own due time as now, so a timer it schedules counts from there
            // and may still fire within this same advance.
            now_ = next->second.due;
            // Copied, and the timer moved on or erased before the call, so a callback can cancel
            // its own timer without destroying the function that is running.
            auto fire = next->second.fire;
            if (next->second.repeats) {
                next->second.due += next->second.interval;
            } else {
                timers_.erase(next);
            }
            fire();
        }
        now_ = end;
    }
    // Counts repeating timers and one-shot timers that have not fired yet; a test can use it to
    // see that a window cancelled its own.
    std::size_t timers() const { return timers_.size(); }

private:
    struct Timer {
        TimePoint due;
        std::chrono::steady_clock::duration interval;
        bool repeats;
        std::function<void()> fire;
    };
    Id add(std::chrono::milliseconds interval, std::function<void()> fire, bool repeats)
    {
        // Ids start at 1 and are not reused, so cancelling a timer that has already fired removes
        // nothing.
        timers_[++next_] = Timer{now_ + interval, interval, repeats, std::move(fire)};
        return next_;
    }
    TimePoint now_{};
    Id next_ = 0;
    std::map<Id, Timer> timers_;
};

// The device library's touch lines against the expected ones, touch points to within 1e-4 (the
// library prints single-precision values).
inline ::testing::AssertionResult TouchLinesNear(const std::vector<std::string>& actual,
                                                 const std::vector<std::string>& expected)
{
    // Prints both lists in full, since a single differing line says little without the sequence
    // around it.
    auto fail = [&] {
        std::string text = "actual:";
        for (const auto& line : actual) text += "\n  " + line;
        text += "\nexpected:";
        for (const auto& line : expected) text += "\n  " + line;
        return ::testing::AssertionFailure() << text;
    };
    if (actual.size() != expected.size()) return fail();
    for (std::size_t i = 0; i < actual.size(); ++i) {
        int ia = 0, ie = 0;
        float xa = 0, ya = 0, xe = 0, ye = 0;
        const bool moveA = std::sscanf(actual[i].c_str(), "touchMove %d:%f,%f", &ia, &xa, &ya) == 3;
        const bool moveE = std::sscanf(expected[i].c_str(), "touchMove %d:%f,%f", &ie, &xe, &ye) == 3;
        if (moveA != moveE) return fail();
        // Moves need the same touch id and close coordinates: 0.50000 against 0.50005 passes,
        // 0.5000 against 0.5002 does not. Any other line has to match exactly.
        if (moveA ? (ia != ie || std::abs(xa - xe) > 1e-4 || std::abs(ya - ye) > 1e-4) : actual[i] != expected[i])
            return fail();
    }
    return ::testing::AssertionSuccess();
}

class DeviceWindowFixture : public CommunicatorFixture {
public:
    DeviceWindowFixture()
    {
        configure();
        // Clears both values, as the settings are backed by a file and could otherwise carry over
        // what an earlier test stored.
        settings.setValue(std::nullopt, SettingsKey::standbyMode);
        settings.setValue(std::nullopt, SettingsKey::cloudphoneMuted);
    }
    ~DeviceWindowFixture() override
    {
        // Windows are destroyed while the clock, the lists and the communicator they use still
        // exist; the pump then runs whatever their teardown queued. The base destructor releases
        // the communicator only after this.
        windowList.clear();
        PumpMainQueue();
    }

    // A device added over TCP, so the window's switch to UDP reaches the library.
    void addDevice(const std::string& id)
    {
        bool result = false;
        communicator->add(id,
                          CloudPhoneCommunicatorTypes::DeviceOptions{"127.0.0.1", 9000,
                                                                     CloudPhoneCommunicatorTypes::DeviceConnectType::tcp},
                          std::nullopt, std::nullopt, [&](bool ok) { result = ok; });
        // The callback writes to a local, so it has to run before add returns. A failed assertion
        // leaves only this helper; the test itself goes on.
        ASSERT_TRUE(result) << id;
    }
    // Built anew for each window, so a change to `language` affects only windows opened later. The
    // clock and the lists are shared by them all.
    AspectRatioWindowController::Services services()
    {
        AspectRatioWindowController::Services s;
        s.center = &center;
        s.settings = &settings;
        s.activeWindows = &activeWindows;
        s.language = language;
        s.clock = clock_;
        s.makeKeyMapping = [this](AspectRatioWindowController&) {
            // Every window's hooks write to the same list, so calls from several windows appear
            // there in the order they were made.
            return std::make_unique<RecordingKeyMappingHooks>(hookCalls);
        };
        s.systemLog = [this](const std::string& line) { systemLines.push_back(line); };
        return s;
    }
    // The returned reference stays valid when more windows are opened, since the list holds
    // pointers and growing it does not move the windows. It ends when the window is taken out of
    // the list.
    AspectRatioWindowController& open(int id)
    {
        windowList.push_back(std::make_unique<AspectRatioWindowController>(
            id, "Phone " + std::to_string(id), std::make_shared<CloudPhoneMediaController>(communicator), services()));
        PumpMainQueue();
        return *windowList.back();
    }
    // The library's calls since `from` that concern devices (every line but the client's).
    std::vector<std::string> startPlayLines(std::size_t from) const
    {
        // Keeps only lines that begin with "startRealPlay". `from` is normally the number of
        // library calls noted before the action under test.
        std::vector<std::string> out;
        for (const auto& line : callsSince(from)) {
            if (line.rfind("startRealPlay", 0) == 0) out.push_back(line);
        }
        return out;
    }
    // Expects a line from startPlayLines: the text after "startRealPlay " is parsed as JSON, and
    // parsing throws if it is not valid.
    static nlohmann::json playParams(const std::string& startLine)
    {
        return nlohmann::json::parse(startLine.substr(std::string("startRealPlay ").size()));
    }
    void firstFrame(const std::string& id)
    {
        auto* view = communicator->playerView(id);
        ASSERT_NE(view, nullptr) << id;
        // The library's list covers all devices, so only video views inside this device's player
        // view get the frame. The image's pixels are left unset: its arrival matters, not its
        // content.
        for (const auto& fake : library->videoViews) {
            if (fake && view->isAncestorOf(fake)) fake->showFrame(QImage(4, 4, QImage::Format_RGB32));
        }
        PumpMainQueue();
    }

    std::shared_ptr<ManualWindowClock> clock_ = std::make_shared<ManualWindowClock>();
    WindowActiveManager activeWindows;
    LanguageManager* language = nullptr;
    std::shared_ptr<std::vector<std::string>> hookCalls = std::make_shared<std::vector<std::string>>();
    std::vector<std::string> systemLines;
    std::vector<std::unique_ptr<AspectRatioWindowController>> windowList;
};

}  // namespace testsupport
