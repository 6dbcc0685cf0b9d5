/*
 * Stands in for key mapping under a device window: commands are written to a shared list in the
 * order they arrive, while key events are only counted. What the window is told about an input
 * event comes from two flags that the test sets.
 */
#pragma once

// Key mapping as a device window sees it, every call one line in a shared list; mouse events are
// consumed when `consumeMouse` says so.

#include <memory>
#include <string>
#include <vector>

#include <QEvent>

#include "KeyMappingHooks.h"

namespace testsupport {

// Both flags start as false, so by default input passes through as if no mapping took it. They are
// read at each event and can be changed between two.
class RecordingKeyMappingHooks : public KeyMappingHooks {
public:
    explicit RecordingKeyMappingHooks(std::shared_ptr<std::vector<std::string>> calls) : calls_(std::move(calls)) {}

    bool keyEvent(QKeyEvent&) override
    {
        // Leaves no line in the list; tests check this counter instead.
        ++keyEvents;
        return consumeKeys;
    }
    bool handleKeyMappingMouseEvent(QObject*, QEvent* event) override
    {
        // Only presses are listed. Moves, releases and other events leave no line but get the same
        // answer from consumeMouse.
        if (event->type() == QEvent::MouseButtonPress) add("mouseDown");
        return consumeMouse;
    }
    void stopTapKeyMappingTimers() override { add("stopTapKeyMappingTimers"); }
    void releaseMouseKeyMappingTouches() override { add("releaseMouseKeyMappingTouches"); }
    void releaseMoveKeyMappingTouches() override { add("releaseMoveKeyMappingTouches"); }
    void keyMappingPanelVisibilityChanged(bool visible) override { add(visible ? "panel shown" : "panel hidden"); }
    void buildKeyMappingPanel() override { add("buildKeyMappingPanel"); }
    void refreshKeyMappingPanel() override { add("refreshKeyMappingPanel"); }
    void reloadKeyMappingMarkers() override { add("reloadKeyMappingMarkers"); }
    void scheduleKeyMappingMarkerRefresh() override { add("scheduleKeyMappingMarkerRefresh"); }
    void loadKeyMappingPlanForActiveApp() override { add("loadKeyMappingPlanForActiveApp"); }
    void closeKeyMappingEditor() override { add("closeKeyMappingEditor"); }

    bool consumeMouse = false;
    bool consumeKeys = false;
    int keyEvents = 0;

private:
    void add(const std::string& line) { calls_->push_back(line); }
    std::shared_ptr<std::vector<std::string>> calls_;
};

}  // namespace testsupport
