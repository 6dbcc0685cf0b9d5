// Key mapping into the real touch view: the runtime's touch-view points must come out at the
// device measured from the top, as the mapping's normalized point says (no mirrored y).
#include <gtest/gtest.h>

#include "CloudPhoneTouchView.h"
#include "KeyMappingRuntime.h"
#include "KeyMappingViewModel.h"
#include "keymapping_test_support.h"
#include "web_fakes.h"

namespace {

// Keeps a copy of every batch passed to touchMove, one inner vector per call, so the test can
// check positions and how many moves were sent. Begin and end are ignored: no count here covers
// them.
class TouchRecorder : public QorDeviceTouchDelegate {
public:
    void touchBegin() override {}
    void touchMove(const std::vector<QorTouchObc>& t) override { moves.push_back(t); }
    void touchEnd() override {}
    std::vector<std::vector<QorTouchObc>> moves;
};

// The communicator's simulated touches, handed straight to one touch view.
class TouchViewCommunicator : public testsupport::RecordingCommunicator {
public:
    explicit TouchViewCommunicator(CloudPhoneTouchView& view) : view_(view) {}
    void simulateTap(const std::string&, double x, double y) override { view_.simulateTap({x, y}); }
    void simulateTouchDown(const std::string&, double x, double y, int i) override { view_.simulateTouchDown({x, y}, i); }
    // The finger index passes through unchanged, while the device id is dropped because there is
    // only one view.
    void simulateTouchMove(const std::string&, double x, double y, int i) override { view_.simulateTouchMove({x, y}, i); }
    void simulateTouchUp(const std::string&, double x, double y, int i) override { view_.simulateTouchUp({x, y}, i); }
    void cancelSimulatedTouches(const std::string&) override { view_.cancelSimulatedTouches(); }

private:
    CloudPhoneTouchView& view_;
};

// The picture and the touch view are the same 400 x 800 rectangle.
class PictureWindow : public KeyMappingWindow {
public:
    bool isClosing() const override { return false; }
    bool isActiveDevice() const override { return true; }
    bool isCloudPhoneDisconnectedForIdle() const override { return false; }
    bool isIMEInputActive() const override { return false; }
    bool isKeyMappingPanelVisible() const override { return false; }
    int64_t deviceID() const override { return 3; }
    QSizeF overlaySize() const override { return {400, 800}; }
    QSizeF mainViewSize() const override { return {400, 800}; }
    std::optional<QSizeF> playerViewSize() const override { return QSizeF(400, 800); }
    // The identity is correct only because overlay and player view are both 400 x 800 here; with
    // different sizes the point would have to be converted.
    std::optional<QPointF> overlayToTouchView(QPointF p) const override { return p; }
    bool isInsidePlayerView(QPointF) const override { return true; }
    void setCursorCaptured(bool) override {}
};

// Never runs a callback, so every touch the test sees was sent synchronously from
// handleKeyMappingKeyDown. Both schedule methods return the same id, which is enough because
// cancel does nothing.
class NoTimers : public KeyMappingTimerSource {
public:
    Id scheduleRepeating(std::chrono::milliseconds, std::function<void()>) override { return 1; }
    Id scheduleOnce(std::chrono::milliseconds, std::function<void()>) override { return 1; }
    void cancel(Id) override {}
};

TEST(KeyMappingTouchViewTest, TapAtQuarterAndTenthReachesTheDeviceFromTheTop)
{
    testsupport::ScopedLocalizer localizer;
    CloudPhoneTouchView view;
    view.resize(400, 800);
    auto recorder = std::make_shared<TouchRecorder>();
    view.setDelegate(recorder);
    TouchViewCommunicator device(view);
    PictureWindow window;
    NoTimers timers;
    KeyMappingViewModel vm;
    KeyMappingItem tap(KeyMappingType::tap, {0.25, 0.1});
    tap.windowsKey = 65;
    KeyMappingItem pad(KeyMappingType::move, {0.5, 0.75});
    pad.moveRadius = 0.1;
    // Written straight to the applied list, the one the runtime acts on; no plan or commit is
    // involved.
    vm.appliedKeyMappings = {tap, pad};
    KeyMappingRuntime runtime(window, vm, device, timers);

    // The event carries key code 0 and the text "a" while the tap is bound to Windows key 65, so
    // the runtime has to match the two numberings.
    ASSERT_TRUE(runtime.handleKeyMappingKeyDown({KeyEventInfo::Type::keyDown, 0, "a", 0, false}));
    ASSERT_FALSE(recorder->moves.empty());
    const QorTouchObc& t = recorder->moves.front().at(0);
    EXPECT_NEAR(t.x, 0.25, 1e-6);
    // 0.1 of 800 is 80 px from the top; a mirrored y would arrive as 0.9.
    EXPECT_NEAR(t.y, 0.1, 1e-6);

    recorder->moves.clear();
    ASSERT_TRUE(runtime.handleKeyMappingKeyDown({KeyEventInfo::Type::keyDown, 13, "w", 0, false}));
    ASSERT_EQ(recorder->moves.size(), 2u);  // down at the centre, then up by the radius
    EXPECT_NEAR(recorder->moves[0].at(0).y, 0.75, 1e-6);
    // Up lowers y, as it is measured from the top: 0.75 - 0.1 = 0.65. The radius counts as a share
    // of the height here (80 px of 800); taken from the 400 px width it would give 0.70.
    EXPECT_NEAR(recorder->moves[1].at(0).y, 0.65, 1e-6);
}

}  // namespace
