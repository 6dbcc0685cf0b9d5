#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "KeyMappingHooks.h"
#include "KeyMappingMarkerView.h"

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QToolButton;
class KeyMappingConfigManager;

// The transparent layer over the device picture that holds the markers. While its markers take no
// clicks it is transparent for mouse events, so a click on a marker reaches the player below.
class KeyMappingOverlayView : public QWidget {
public:
    explicit KeyMappingOverlayView(QWidget* parent = nullptr);
    bool allowsMarkerInteraction() const { return allowsMarkerInteraction_; }
    void setAllowsMarkerInteraction(bool allows);

private:
    bool allowsMarkerInteraction_ = true;
};

// The key-mapping editor of one device window: the side panel (plan controls, add tiles, status,
// the check box, restore and save), the markers on the picture with their drag, resize, delete and
// edit callbacks and the direction popover, and the plan commands. The device window owns one next
// to its `KeyMappingHooks`, calls `setKeyMappingPanelVisible` and `loadKeyMappingPlanForActiveApp`
// from its sidebar button, `scheduleKeyMappingMarkerRefresh` when its size or picture changes,
// `languageChanged` and `windowWillClose` (before the hooks' own).
//
// Main thread only. Completions and timers hold the editor weakly: once it is gone they do nothing.
class KeyMappingEditor {
public:
    struct Views {
        QWidget* window;              // grows by the panel's width; its focus takes the keys
        QWidget* mainView;            // holds the picture; the overlay covers it
        QWidget* keyMappingPanel;     // the empty container at the picture's right
        QAbstractButton* keyboardMappingBtn = nullptr;  // the sidebar button, checked while shown
    };
    static constexpr int kPanelWidth = 280;
    static constexpr std::chrono::milliseconds kCloseHideDelay{3000};

    KeyMappingEditor(Views views, KeyMappingRuntimeHooks& hooks, ICloudPhoneCommunicator& communicator,
                     KeyMappingConfigManager& manager);
    ~KeyMappingEditor();
    KeyMappingEditor(const KeyMappingEditor&) = delete;
    KeyMappingEditor& operator=(const KeyMappingEditor&) = delete;

    QPointer<KeyMappingOverlayView> keyMappingOverlayContainer;
    QPointer<QWidget> keyMappingListStackView;
    QPointer<QLabel> keyMappingEmptyLabel;
    QPointer<QComboBox> keyMappingPresetPopup;
    QPointer<QToolButton> keyMappingRenamePlanButton;
    QPointer<QToolButton> keyMappingDeletePlanButton;
    QPointer<QCheckBox> keyMappingDisplayCheckbox;
    QPointer<QFrame> keyMappingEditPopover;
    std::optional<CancellableWorkItem> hideKeyMappingCloseWorkItem;

    // The panel.
    void setKeyMappingPanelVisible(bool visible);
    void buildKeyMappingPanel();
    void refreshKeyMappingPanel();
    void tearDownKeyMappingPanel();
    void finishKeyMappingEditing();
    void removeKeyMapping(const KeyMappingId& id);
    void closeKeyMappingPanelClick();
    void addTapKeyMappingClick();
    void addMoveKeyMappingClick();
    void toggleKeyMappingOverlayVisible();
    void captureKeyMappingKeyClick(QAbstractButton& sender);
    void deleteKeyMappingClick(QAbstractButton& sender);
    // The window's minimum content size with the panel shown or hidden.
    QSize minimumContentSize(bool panelShown) const;

    // The markers and the overlay.
    void ensureKeyMappingOverlay();
    void reloadKeyMappingMarkers();
    void scheduleKeyMappingMarkerRefresh();
    void editKeyMapping(const KeyMappingId& id, KeyMappingMarkerView& marker);
    void clearKeyMappingMarkerHighlights(const std::optional<KeyMappingId>& keep);
    void scheduleKeyMappingMarkerCloseHide(const KeyMappingId& id);
    void hideKeyMappingMarkerClose(KeyMappingMarkerView& marker);
    void dragKeyMappingMarker(KeyMappingMarkerView& marker, const QMouseEvent& event, bool ended);
    void resizeMoveKeyMappingMarker(KeyMappingMarkerView& marker, const QWheelEvent& event);
    void showKeyMappingEditPopover(const KeyMappingItem& mapping, KeyMappingMarkerView& marker);
    void closeKeyMappingEditPopover();
    QWidget* makeMoveDirectionGrid(const KeyMappingItem& mapping);
    QPushButton* makeDirectionKeyButton(const KeyMappingItem& mapping, KeyMappingDirection direction);
    QPushButton* makeKeyCaptureButton(const std::string& title, const std::string& identifier);
    // The markers of the last rebuild, in mapping order.
    std::vector<KeyMappingMarkerView*> markers() const;
    KeyMappingMarkerView* marker(const KeyMappingId& id) const;

    // The plans.
    void loadKeyMappingPlanForActiveApp();
    void reloadKeyMappingPlanPopup(const std::optional<std::string>& identifier);
    std::string keyMappingPlanDisplayTitle(const ImportedKeyMappingPlan& plan) const;
    std::optional<ImportedKeyMappingPlan> selectedKeyMappingPlan() const;
    void updateKeyMappingPlanButtons();
    void keyMappingPresetChanged();
    void clearKeyMappingsClick();
    void reloadRecommendedKeyMappingsClick();
    void renameKeyMappingPlanClick();
    void deleteKeyMappingPlanClick();
    void saveKeyMappingsClick();
    QToolButton* makeKeyMappingPlanButton(const QString& imageName, const std::string& tooltip, const QColor& tint);
    std::string customKeyMappingPackageName() const;

    // Window events.
    void languageChanged();
    void windowWillClose();

    // Seams: the main-queue timer (tests put a manual clock here), the rename prompt (none:
    // cancelled) and the delete confirmation; by default Qt's timer and modal dialogs.
    std::function<void(std::chrono::milliseconds, std::function<void()>)> scheduleAfter;
    std::function<std::optional<std::string>(const std::string& currentTitle)> askNewPlanName;
    std::function<bool(const std::string& planTitle)> confirmPlanDeletion;
    // A window with chrome around its content sizes itself for the panel (minimum size, the
    // 280 more or less); unset, the editor resizes `window` as if it were all content.
    std::function<void(bool visible)> resizeWindowForPanel;
    // The sidebar button, checked while the panel is shown; the window may make it after the editor.
    void setKeyboardMappingButton(QAbstractButton* button) { views_.keyboardMappingBtn = button; }

    KeyMappingRuntimeHooks& hooks() { return hooks_; }
    KeyMappingViewModel& viewModel() { return hooks_.viewModel; }

private:
    void releaseAll();
    void makeFirstResponder();
    void setStatus(std::function<std::string()> producer);
    QWidget* makeKeyMappingAddTile(const std::string& title, const QString& imageName, std::function<void()> action);
    // `f` wrapped to do nothing once this editor is gone.
    template <typename F>
    auto weakly(F f);

    Views views_;
    KeyMappingRuntimeHooks& hooks_;
    ICloudPhoneCommunicator& communicator_;
    KeyMappingConfigManager& manager_;
    std::vector<QPointer<KeyMappingMarkerView>> markers_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

template <typename F>
auto KeyMappingEditor::weakly(F f)
{
    // Constrained, so that Qt's connect finds the number of a signal's arguments it takes.
    return [alive = std::weak_ptr<bool>(alive_), f = std::move(f)](auto&&... args)
        requires std::invocable<const F&, decltype(args)...>
    {
        if (alive.lock()) f(std::forward<decltype(args)>(args)...);
    };
}
