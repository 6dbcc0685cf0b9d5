/*
 * Lets a test run the real editor in a shown window while it decides when timers fire. SetUp
 * builds the configuration manager, then the window on top of it and the recording communicator,
 * and finally swaps both timer seams for manual ones. A test then opens the panel, acts on the
 * editor, the view model or the window, calls Settle() so that posted work and layout catch up,
 * and reads the markers or the recorded calls. TearDown takes the window down before the manager
 * it points to.
 */
#pragma once

// The stub device window with its key-mapping editor, a configuration manager on a temporary
// folder, a communicator whose foreground package the test chooses, and a manual clock for the
// editor's and the capture's timers.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QTest>

#include "KeyMappingConfigManager.h"
#include "KeyMappingEditor.h"
#include "KeyMappingStubWindow.h"
#include "keymapping_test_support.h"
#include "main_pump.h"
#include "test_files.h"
#include "web_fakes.h"

namespace testsupport {

class PackageCommunicator : public RecordingCommunicator {
public:
    void fetchActivePackageName(const std::string& id,
                                std::function<void(std::optional<std::string>, std::optional<std::string>)> completion) override
    {
        calls.push_back("fetchActivePackageName " + id);
        // The completion is posted, not called inline, so it runs when the main queue is pumped.
        // It carries copies of the package and the error as they were at the call; changing them
        // later does not affect it.
        platform::MainExecutor::Post([completion, p = package, e = error] { completion(p, e); });
    }
    void simulateTouchUp(const std::string& id, double x, double y, int index) override
    {
        // The hook runs before the call is recorded, so a test can look at the state at the very
        // moment of the lift.
        if (onTouchUp) onTouchUp();
        RecordingCommunicator::simulateTouchUp(id, x, y, index);
    }
    std::function<void()> onTouchUp;
    std::optional<std::string> package = std::string("com.game");
    std::optional<std::string> error;
};

// Tasks of a timer seam, run when the test says so.
class ManualTimers {
public:
    struct Task {
        std::chrono::milliseconds delay;
        std::function<void()> run;
    };
    std::function<void(std::chrono::milliseconds, std::function<void()>)> seam()
    {
        // The callback keeps a pointer to this object, which must therefore outlive whoever holds
        // the seam.
        return [this](std::chrono::milliseconds d, std::function<void()> f) { tasks.push_back({d, std::move(f)}); };
    }
    void runAll()
    {
        // The list is emptied before anything runs: a task scheduled by a running one waits for
        // the next runAll(), and adding it cannot disturb the loop. Delays are recorded for
        // checking but not waited for.
        auto due = std::move(tasks);
        tasks.clear();
        for (auto& t : due) t.run();
    }
    std::vector<Task> tasks;
};

class EditorFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = dir.path() / "keymapping";
        KeyMappingConfigManager::Environment environment;
        environment.root = root.string();
        environment.bundledPackage = (dir.path() / "absent.rcc").string();
        environment.extract = KeyMappingConfigManager::archiveExtractor();
        environment.renameFile = [](const char* from, const char* to) { return ::rename(from, to); };
        manager = std::make_unique<KeyMappingConfigManager>(std::move(environment));
        window = std::make_unique<KeyMappingStubWindow>(7, device, [] { return true; }, manager.get());
        window->resize(400, 400);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // Two separate lists let a test count and fire the close-button timers without touching
        // those of the key capture.
        editor().scheduleAfter = timers.seam();
        vm().scheduleAfter = captureTimers.seam();
    }
    void TearDown() override
    {
        // The window holds a plain pointer to the manager, so it goes first. The pump then runs
        // what is still posted while the communicator and the folder exist.
        window.reset();
        manager.reset();
        PumpMainQueue();
    }

    KeyMappingEditor& editor() { return window->editor(); }
    KeyMappingViewModel& vm() { return window->hooks().viewModel; }
    QWindow* W() { return window->windowHandle(); }
    // Opens the panel and lets the layout and the deferred marker refresh run.
    void Open()
    {
        editor().setKeyMappingPanelVisible(true);
        Settle();
    }
    void Settle()
    {
        // The first pump runs what is already posted, the event pass delivers resizes and layout,
        // and the second pump runs what those posted in turn.
        PumpMainQueue();
        QCoreApplication::processEvents();
        PumpMainQueue();
    }
    // A point of the overlay in the window's coordinates.
    QPoint InWindow(QPointF overlayPoint)
    {
        return window->mainView().mapTo(window.get(), overlayPoint.toPoint());
    }
    void WriteFile(const std::filesystem::path& relative, const std::string& bytes)
    {
        std::filesystem::create_directories((root / relative).parent_path());
        testsupport::WriteFile(root / relative, bytes);
    }

    ScopedLocalizer localizer;
    TempDir dir;
    std::filesystem::path root;
    PackageCommunicator device;
    ManualTimers timers;
    ManualTimers captureTimers;
    // Members are destroyed in reverse order, so even without TearDown the window would go before
    // the manager, and both before the timers and the device.
    std::unique_ptr<KeyMappingConfigManager> manager;
    std::unique_ptr<KeyMappingStubWindow> window;
};

}  // namespace testsupport
