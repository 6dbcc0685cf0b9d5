// The device window's key mapping: the runtime that turns the window's keys and mouse into
// simulated touches on its device, and the editor in its side panel.
#include "AspectRatioWindowController.h"

#include <QKeyEvent>
#include <QPointer>

#include "CloudPhoneCommunicator.h"
#include "CloudPhoneCommunicatorBridge.h"
#include "KeyMappingConfigManager.h"
#include "KeyMappingEditor.h"
#include "WindowActiveManager.h"

namespace {

// Made before the runtime, which keeps a reference to it, and gone after it.
struct CommunicatorBridgeHolder {
    explicit CommunicatorBridgeHolder(CloudPhoneCommunicator& communicator)
        : bridge(communicator.shared_from_this())
    {
    }
    CloudPhoneCommunicatorBridge bridge;
};

// The runtime hooks with the device window's own fields, its player and its editor. The window
// keeps closing, idle, input-method and device state itself; the hooks read them from there.
class DeviceWindowKeyMapping final : private CommunicatorBridgeHolder, public KeyMappingRuntimeHooks {
public:
    DeviceWindowKeyMapping(AspectRatioWindowController& window, std::function<bool()> isActiveDevice,
                           KeyMappingConfigManager& manager)
        : CommunicatorBridgeHolder(window.communicator()),
          // The window's own application filter hands the mouse on (it also times the user's
          // interaction): the hooks install none.
          KeyMappingRuntimeHooks(window, *window.mainView(), bridge, std::move(isActiveDevice), false),
          window_(window)
    {
        state.deviceID = window.deviceID();
        editor = std::make_unique<KeyMappingEditor>(
            KeyMappingEditor::Views{&window, window.mainView(), window.keyMappingPanel(), nullptr}, *this, bridge, manager);
        editor->resizeWindowForPanel = [w = QPointer<AspectRatioWindowController>(&window)](bool visible) {
            if (w) w->setKeyMappingPanelVisible(visible);
        };
        // The window takes the keys itself rather than a button of its sidebar or panel.
        window.setFocusPolicy(Qt::StrongFocus);
        window.setFocus(Qt::OtherFocusReason);
        window.installEventFilter(this);
        window.mainView()->installEventFilter(this);
    }
    ~DeviceWindowKeyMapping() override
    {
        // The editor's widgets and callbacks refer to the hooks: it goes first.
        editor.reset();
    }

    std::unique_ptr<KeyMappingEditor> editor;

    // KeyMappingWindow: the window's fields.
    bool isClosing() const override { return state.isClosing || window_.isClosing(); }
    bool isCloudPhoneDisconnectedForIdle() const override { return window_.isCloudPhoneDisconnectedForIdle(); }
    bool isIMEInputActive() const override { return window_.isIMEInputActive(); }
    int64_t deviceID() const override { return window_.deviceID(); }
    std::optional<QSizeF> playerViewSize() const override
    {
        // The player fills the main view while the device plays; there is none otherwise.
        if (!window_.communicator().playerView(window_.deviceIDText())) return std::nullopt;
        return KeyMappingRuntimeHooks::playerViewSize();
    }

    // KeyMappingHooks: the window's panel and language calls go to the editor.
    void keyMappingPanelVisibilityChanged(bool visible) override { editor->setKeyMappingPanelVisible(visible); }
    // The window calls it after a change of the interface language while the panel is shown.
    void buildKeyMappingPanel() override { editor->languageChanged(); }
    void refreshKeyMappingPanel() override { editor->refreshKeyMappingPanel(); }
    void reloadKeyMappingMarkers() override
    {
        editor->closeKeyMappingEditPopover();
        editor->reloadKeyMappingMarkers();
    }
    void scheduleKeyMappingMarkerRefresh() override { editor->scheduleKeyMappingMarkerRefresh(); }
    void loadKeyMappingPlanForActiveApp() override { editor->loadKeyMappingPlanForActiveApp(); }
    // Its place in the window's close sequence; the window then resets the input state and
    // releases the runtime.
    void closeKeyMappingEditor() override
    {
        state.isClosing = true;
        editor->windowWillClose();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == &window_) {
            switch (event->type()) {
            case QEvent::FocusOut: resignedFirstResponder(); break;
            case QEvent::ActivationChange:
                if (!window_.isActiveWindow()) windowBecameInactive();
                break;
            default: break;
            }
        } else if (watched == window_.mainView()) {
            switch (event->type()) {
            case QEvent::Resize:
                // Every change of the picture's size: the markers follow their picture points.
                editor->scheduleKeyMappingMarkerRefresh();
                break;
            case QEvent::ChildAdded:
                // A player made after the overlay (a new play) would cover the markers.
                if (editor->keyMappingOverlayContainer && editor->keyMappingOverlayContainer->parent() == watched)
                    editor->keyMappingOverlayContainer->raise();
                break;
            default: break;
            }
        }
        return false;
    }

private:
    AspectRatioWindowController& window_;
};

}  // namespace

std::function<std::unique_ptr<KeyMappingHooks>(AspectRatioWindowController&)> AspectRatioWindowController::runtimeKeyMapping(
    KeyMappingConfigManager* manager)
{
    return [manager](AspectRatioWindowController& window) -> std::unique_ptr<KeyMappingHooks> {
        QPointer<AspectRatioWindowController> weak(&window);
        return std::make_unique<DeviceWindowKeyMapping>(
            window, [weak] { return weak && weak->isActiveDeviceWindow(); },
            manager ? *manager : KeyMappingConfigManager::shared());
    };
}

bool AspectRatioWindowController::keyMappingHandlesKeyEvent(QKeyEvent* event)
{
    if (!event || !keyMapping_) return false;
    if (!keyMapping_->keyEvent(*event)) return false;
    event->accept();
    return true;
}

KeyMappingRuntimeHooks* AspectRatioWindowController::keyMappingRuntime() const
{
    return dynamic_cast<KeyMappingRuntimeHooks*>(keyMapping_.get());
}

KeyMappingEditor* AspectRatioWindowController::keyMappingEditor() const
{
    auto* mapping = dynamic_cast<DeviceWindowKeyMapping*>(keyMapping_.get());
    return mapping ? mapping->editor.get() : nullptr;
}
