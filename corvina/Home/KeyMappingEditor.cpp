/*
 * Builds and runs the key-mapping side panel: it creates the panel's widgets, turns their clicks
 * into changes of the view model, and brings the panel and the markers over the picture back in
 * line afterwards. Changes come back through the view model's onChange, which ends in
 * refreshKeyMappingPanel; that does nothing while no panel is built. keyMappingListStackView
 * doubles as the "panel is built" flag, so it has to be cleared before a rebuild. Held input is
 * released when the panel opens or is torn down, so that no touch stays down across the switch
 * between playing and editing.
 */
#include "KeyMappingEditor.h"

#include <cmath>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "KeyMappingLocalizer.h"

namespace {

// The lookup happens once per call and the result is copied into the widget, so text already on
// screen does not follow a language change; languageChanged rebuilds the panel for that reason.
QString tr(std::string_view source) { return QString::fromStdString(keymapping::localizer()->localizedString(source)); }

// QColor::name() gives the #RRGGBB form that style sheets accept; it leaves out any alpha.
QString secondaryColor() { return keymapping::colors::secondaryLabel.name(); }

void removeSubviews(QWidget& view)
{
    // Gone from the view at once; deleted later, since the click that asked for it (the close
    // button's) may still be running in one of them.
    for (QWidget* child : view.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // Hidden before it loses its parent, because a widget without a parent counts as a window
        // of its own.
        child->hide();
        child->setParent(nullptr);
        child->deleteLater();
    }
    // A QWidget holds one layout at a time. buildKeyMappingPanel installs a new one on the same
    // panel, which Qt would refuse while the old one is still there.
    if (QLayout* layout = view.layout()) delete layout;
}

}  // namespace

KeyMappingOverlayView::KeyMappingOverlayView(QWidget* parent) : QWidget(parent) {}

void KeyMappingOverlayView::setAllowsMarkerInteraction(bool allows)
{
    allowsMarkerInteraction_ = allows;
    // Qt skips a widget that is transparent for mouse events and all its children when it looks
    // for the receiver: the click goes to the player beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents, !allows);
}

KeyMappingEditor::KeyMappingEditor(Views views, KeyMappingRuntimeHooks& hooks, ICloudPhoneCommunicator& communicator,
                                   KeyMappingConfigManager& manager)
    : views_(views), hooks_(hooks), communicator_(communicator), manager_(manager)
{
    // The window is both guard and timer context: a call after the window is gone does nothing,
    // and a task still waiting when the window is destroyed is dropped by Qt instead of run.
    scheduleAfter = [window = QPointer<QWidget>(views_.window)](std::chrono::milliseconds delay, std::function<void()> task) {
        if (window) QTimer::singleShot(delay, window, std::move(task));
    };
    hooks_.viewModel.onChange = weakly([this] { refreshKeyMappingPanel(); });
    // Without it a plan chosen here would not be remembered for the game.
    hooks_.viewModel.setConfigManager(&manager_);
}

// The view model belongs to the hooks, which come from outside, so the callback and the manager
// pointer set in the constructor are taken back here. onChange goes first, so that nothing done
// while closing the popover can call into a half-destroyed editor. Two editors on the same hooks
// must not overlap: the older one's destructor would also clear what the newer one has set.
KeyMappingEditor::~KeyMappingEditor()
{
    hooks_.viewModel.onChange = nullptr;
    hooks_.viewModel.setConfigManager(nullptr);
    closeKeyMappingEditPopover();
    if (hideKeyMappingCloseWorkItem) hideKeyMappingCloseWorkItem->cancel();
}

void KeyMappingEditor::releaseAll() { hooks_.runtime().releaseAllKeyMappingInput(); }

// Focus goes to the window itself, so the next key press is delivered there and not to the button
// that was just clicked.
void KeyMappingEditor::makeFirstResponder()
{
    views_.window->activateWindow();
    views_.window->setFocus(Qt::OtherFocusReason);
}

// Keeps a function, not a text: refreshKeyMappingPanel calls it each time it fills the status
// label, so the wording can follow the current language. A producer that returns an empty string
// hides the label.
void KeyMappingEditor::setStatus(std::function<std::string()> producer) { hooks_.viewModel.statusText = std::move(producer); }

// Without the panel this gives 352 x 175 in landscape (311.1 + 40, rounded up) and 215 x 312 in
// portrait (175 + 40 wide, 311.1 high, rounded up). Rounding up keeps the picture from falling
// below its minimum by a fraction of a pixel. The panel adds to the width only.
QSize KeyMappingEditor::minimumContentSize(bool panelShown) const
{
    // 175 high in landscape; in portrait 175 wide, the 16:9 picture 175 * 16 / 9 high. The 40 of
    // the sidebar is part of the width.
    const double picture = 175.0 * 16.0 / 9.0;
    const bool landscape = hooks_.state.isLandscape;
    const double width = (landscape ? picture + 40 : 175 + 40) + (panelShown ? kPanelWidth : 0);
    const double height = landscape ? 175 : picture;
    return QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)));
}

void KeyMappingEditor::setKeyMappingPanelVisible(bool visible)
{
    auto& state = hooks_.state;
    // The resize below is relative to the current width, so a repeated call with the same value
    // must end here or the window would grow or shrink once more.
    if (state.isKeyMappingPanelVisible == visible) return;
    // Stored before any widget is touched, so a nested call with the same value, for example from
    // a handler of the button's state, stops at the check above.
    state.isKeyMappingPanelVisible = visible;
    views_.keyMappingPanel->setFixedWidth(visible ? kPanelWidth : 0);
    if (views_.keyboardMappingBtn) views_.keyboardMappingBtn->setChecked(visible);
    if (visible) {
        releaseAll();
        views_.keyMappingPanel->show();
        buildKeyMappingPanel();
        if (keyMappingOverlayContainer) keyMappingOverlayContainer->show();
    } else {
        tearDownKeyMappingPanel();
        views_.keyMappingPanel->hide();
    }
    // When this callback is set it takes over the resizing completely: neither the size nor the
    // minimum size is changed here.
    if (resizeWindowForPanel) {
        resizeWindowForPanel(visible);
        return;
    }
    // The size is taken before the minimum changes: raising the minimum may already widen the
    // window, and the panel must add exactly its own width.
    QWidget& window = *views_.window;
    const QSize before = window.size();
    // On closing, the smaller minimum has to be in place before the resize, since Qt keeps a
    // resize within the minimum. On opening in landscape, a 400 wide window may be pushed to 352
    // plus the panel width by this line; the resize then sets 400 plus the panel width, because it
    // counts from the size saved before.
    window.setMinimumSize(minimumContentSize(visible));
    window.resize(before.width() + (visible ? kPanelWidth : -kPanelWidth), before.height());
    window.setMinimumSize(minimumContentSize(visible));
}

// Fills the panel from scratch, or does nothing if it is already built. The widgets get their
// parents through the layouts and the scroll area, and the click connections use the list as
// context, so they end when the list is destroyed. Labels that a refresh has to find again carry
// an object name or are kept in a member.
void KeyMappingEditor::buildKeyMappingPanel()
{
    if (keyMappingListStackView) return;
    QWidget& panel = *views_.keyMappingPanel;
    removeSubviews(panel);

    auto* scroll = new QScrollArea;
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    // Makes sure the overlay exists before the end of this method attaches it to the main view.
    ensureKeyMappingOverlay();
    auto* document = new KeyMappingPanelDocumentView;
    document->setAutoFillBackground(false);

    auto* list = new QWidget;
    auto* stack = new QVBoxLayout(list);
    stack->setSpacing(12);
    stack->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    stack->setContentsMargins(16, 14, 16, 16);
    keyMappingListStackView = list;

    // Title row.
    auto* titleRow = new QHBoxLayout;
    auto* title = new QLabel(tr("按键设置"));
    title->setFont(keymapping::systemFont(13, QFont::Medium));
    title->setStyleSheet("color: " + secondaryColor());
    auto* close = new QPushButton(QStringLiteral("×"));
    close->setObjectName("KeyMappingPanelCloseButton");
    close->setFont(keymapping::systemFont(16));
    close->setFlat(true);
    close->setFixedSize(24, 24);
    QObject::connect(close, &QPushButton::clicked, list, weakly([this] { closeKeyMappingPanelClick(); }));
    titleRow->addWidget(title);
    titleRow->addStretch(1);
    titleRow->addWidget(close);
    stack->addLayout(titleRow);

    // Plan row.
    auto* planRow = new QHBoxLayout;
    planRow->setSpacing(8);
    auto* popup = new QComboBox;
    popup->addItem(tr("预设方案"));
    popup->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // activated is emitted for a choice made by the user, not when code changes the current item,
    // so refilling the popup does not count as picking a plan.
    QObject::connect(popup, &QComboBox::activated, list, weakly([this](int) { keyMappingPresetChanged(); }));
    keyMappingPresetPopup = popup;
    auto* rename = makeKeyMappingPlanButton("keymapping_edit_plan", "重命名方案", views_.window->palette().color(QPalette::WindowText));
    QObject::connect(rename, &QToolButton::clicked, list, weakly([this] { renameKeyMappingPlanClick(); }));
    keyMappingRenamePlanButton = rename;
    auto* remove = makeKeyMappingPlanButton("keymapping_delete_plan", "删除方案", keymapping::colors::systemRed);
    QObject::connect(remove, &QToolButton::clicked, list, weakly([this] { deleteKeyMappingPlanClick(); }));
    keyMappingDeletePlanButton = remove;
    planRow->addWidget(popup, 1);
    planRow->addWidget(rename);
    planRow->addWidget(remove);
    stack->addLayout(planRow);

    auto* newPlan = new QPushButton(tr("+ 新建方案"));
    newPlan->setObjectName("KeyMappingNewPlanButton");
    newPlan->setFixedHeight(32);
    newPlan->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    newPlan->setStyleSheet("QPushButton { color: " + keymapping::colors::systemBlue.name() +
                           "; background: rgba(0,122,255,0.08); border: none; border-radius: 6px }");
    QObject::connect(newPlan, &QPushButton::clicked, list, weakly([this] { reloadRecommendedKeyMappingsClick(); }));
    stack->addWidget(newPlan);

    auto* hint = new QLabel(tr("将按键拖到屏幕对应位置："));
    hint->setFont(keymapping::systemFont(12));
    hint->setStyleSheet("color: " + secondaryColor());
    stack->addWidget(hint);

    auto* tiles = new QGridLayout;
    tiles->setHorizontalSpacing(12);
    tiles->setVerticalSpacing(10);
    tiles->addWidget(makeKeyMappingAddTile("普通点击", "keymapping_tap", weakly([this] { addTapKeyMappingClick(); })), 0, 0);
    tiles->addWidget(makeKeyMappingAddTile("键盘行走", "keymapping_move", weakly([this] { addMoveKeyMappingClick(); })), 0, 1);
    // The empty third column takes up the spare width, which keeps the two fixed-size tiles
    // together on the left.
    tiles->setColumnStretch(2, 1);
    stack->addLayout(tiles);

    auto* status = new QLabel(QString::fromStdString(hooks_.viewModel.statusText()));
    // refreshKeyMappingPanel looks the label up by this name, so the two strings must stay the
    // same.
    status->setObjectName("KeyMappingStatusLabel");
    status->setStyleSheet("color: " + secondaryColor());
    status->setWordWrap(true);
    stack->addWidget(status);

    auto* empty = new QLabel(tr("暂无按键映射"));
    empty->setObjectName("KeyMappingEmptyLabel");
    empty->setStyleSheet("color: " + secondaryColor());
    empty->setAlignment(Qt::AlignCenter);
    empty->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    keyMappingEmptyLabel = empty;
    stack->addWidget(empty);

    auto* check = new QCheckBox(tr("在屏幕上显示按键"));
    check->setFont(keymapping::systemFont(12));
    check->setChecked(hooks_.state.shouldShowAppliedKeyMappingOverlay);
    // clicked, unlike toggled, is not emitted by setChecked, so setting the initial state from
    // code never runs the handler.
    QObject::connect(check, &QCheckBox::clicked, list, weakly([this](bool) { toggleKeyMappingOverlayVisible(); }));
    keyMappingDisplayCheckbox = check;
    stack->addWidget(check);

    auto* bottomRow = new QHBoxLayout;
    bottomRow->setSpacing(12);
    auto* restore = new QPushButton(tr("还原"));
    restore->setObjectName("KeyMappingRestoreButton");
    QObject::connect(restore, &QPushButton::clicked, list, weakly([this] { clearKeyMappingsClick(); }));
    auto* save = new QPushButton(tr("保存"));
    save->setObjectName("KeyMappingSaveButton");
    save->setStyleSheet("QPushButton { color: " + keymapping::colors::systemBlue.name() + " }");
    QObject::connect(save, &QPushButton::clicked, list, weakly([this] { saveKeyMappingsClick(); }));
    bottomRow->addWidget(restore, 1);
    bottomRow->addWidget(save, 1);
    stack->addLayout(bottomRow);

    auto* documentLayout = new QVBoxLayout(document);
    documentLayout->setContentsMargins(0, 0, 0, 0);
    documentLayout->addWidget(list);
    documentLayout->addStretch(1);
    scroll->setWidget(document);
    auto* panelLayout = new QVBoxLayout(&panel);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    panelLayout->addWidget(scroll);
    // The panel is already on screen when it is built, so its new child is shown explicitly and
    // not left to the parent's show().
    scroll->show();

    // Only an overlay without a parent is attached; one already in place keeps its position and
    // stacking. raise() puts it above the other children of the main view.
    if (keyMappingOverlayContainer && !keyMappingOverlayContainer->parentWidget()) {
        keyMappingOverlayContainer->setParent(views_.mainView);
        keyMappingOverlayContainer->setGeometry(views_.mainView->rect());
        keyMappingOverlayContainer->raise();
    }
    // The popup is filled first with the current plan selected; the refresh then sets what depends
    // on the mappings, such as hiding an empty status line or the "no mappings" label.
    reloadKeyMappingPlanPopup(hooks_.viewModel.selectedPlanIdentifier);
    refreshKeyMappingPanel();
}

// The image name is also the tile's object name. The title is the untranslated source text, which
// is localized here, so callers must not pass it through tr themselves.
QWidget* KeyMappingEditor::makeKeyMappingAddTile(const std::string& title, const QString& imageName,
                                                 std::function<void()> action)
{
    auto* tile = new QToolButton;
    tile->setObjectName(imageName);
    tile->setAutoRaise(true);
    tile->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    tile->setIcon(QIcon(keyMappingImage(imageName, QSize(34, 34), views_.window->palette().color(QPalette::WindowText))));
    tile->setIconSize(QSize(34, 34));
    tile->setText(tr(title));
    tile->setFont(keymapping::systemFont(11));
    tile->setStyleSheet("QToolButton { color: " + secondaryColor() + "; background: transparent; border: none }");
    tile->setFixedSize(50, 56);
    QObject::connect(tile, &QToolButton::clicked, tile, std::move(action));
    return tile;
}

// Input state is reset and touches are released before the widgets go. The members are cleared by
// hand because removeSubviews only schedules the deletion: the old widgets still exist for a
// while, and a remaining list pointer would make buildKeyMappingPanel return without building.
void KeyMappingEditor::tearDownKeyMappingPanel()
{
    hooks_.viewModel.resetInputState();
    releaseAll();
    removeSubviews(*views_.keyMappingPanel);
    keyMappingListStackView = nullptr;
    keyMappingEmptyLabel = nullptr;
    keyMappingPresetPopup = nullptr;
    keyMappingRenamePlanButton = nullptr;
    keyMappingDeletePlanButton = nullptr;
    keyMappingDisplayCheckbox = nullptr;
    // Called directly, since refreshKeyMappingPanel returns early once the list pointer is null
    // and would leave the markers as they were.
    reloadKeyMappingMarkers();
}

void KeyMappingEditor::refreshKeyMappingPanel()
{
    // Changes can arrive while the panel is closed; then neither the labels nor the markers are
    // updated here.
    if (!keyMappingListStackView) return;
    if (auto* status = keyMappingListStackView->findChild<QLabel*>("KeyMappingStatusLabel")) {
        const std::string text = hooks_.viewModel.statusText();
        status->setText(QString::fromStdString(text));
        status->setHidden(text.empty());
    }
    if (keyMappingEmptyLabel) keyMappingEmptyLabel->setHidden(!hooks_.viewModel.keyMappings.empty());
    reloadKeyMappingMarkers();
}

void KeyMappingEditor::closeKeyMappingPanelClick() { setKeyMappingPanelVisible(false); }

void KeyMappingEditor::addTapKeyMappingClick()
{
    // Held input is released only if a mapping was really added. The refresh follows in both
    // cases, so a status text set by a refused attempt still shows.
    if (hooks_.viewModel.addKeyMapping(KeyMappingType::tap)) releaseAll();
    refreshKeyMappingPanel();
}

void KeyMappingEditor::addMoveKeyMappingClick()
{
    if (hooks_.viewModel.addKeyMapping(KeyMappingType::move)) releaseAll();
    refreshKeyMappingPanel();
}

void KeyMappingEditor::toggleKeyMappingOverlayVisible()
{
    // The check box's state becomes the setting only when a plan is saved.
    if (keyMappingOverlayContainer) keyMappingOverlayContainer->show();
}

// Focus is given back last, after the popover and the panel are gone, so key presses reach the
// window again once editing ends.
void KeyMappingEditor::finishKeyMappingEditing()
{
    closeKeyMappingEditPopover();
    if (hideKeyMappingCloseWorkItem) hideKeyMappingCloseWorkItem->cancel();
    hideKeyMappingCloseWorkItem.reset();
    setKeyMappingPanelVisible(false);
    makeFirstResponder();
}

// The button's object name says what to capture: the mapping's id, optionally followed by a bar
// and a direction. For a name of the form A|B the bar is at 1, the id part is A and the direction
// text is B. Without a bar, find returns npos, substr then takes the whole name as the id, and the
// direction stays empty. A name whose id cannot be parsed is ignored.
void KeyMappingEditor::captureKeyMappingKeyClick(QAbstractButton& sender)
{
    const std::string identifier = sender.objectName().toStdString();
    const auto bar = identifier.find('|');
    const auto id = KeyMappingId::fromString(identifier.substr(0, bar));
    if (!id) return;
    std::optional<KeyMappingDirection> direction;
    if (bar != std::string::npos) direction = keyMappingDirectionFromRaw(identifier.substr(bar + 1));
    hooks_.viewModel.beginKeyCapture(*id, direction);
    closeKeyMappingEditPopover();
    makeFirstResponder();
    refreshKeyMappingPanel();
    sender.setText(tr("按下键盘按键"));
}

void KeyMappingEditor::deleteKeyMappingClick(QAbstractButton& sender)
{
    if (const auto id = KeyMappingId::fromString(sender.objectName().toStdString())) removeKeyMapping(*id);
}

// The order matters: timer and touches are ended while the mapping can still be looked up, and
// only then is it deleted. Last, the pending close-button task is cancelled, the popover closed
// and the panel refreshed, so that no view keeps showing the deleted mapping.
void KeyMappingEditor::removeKeyMapping(const KeyMappingId& id)
{
    auto& runtime = hooks_.runtime();
    runtime.stopTapTimer(id);
    // A held direction key lifts its finger before the mapping it belongs to is gone.
    if (runtime.activeMoveKeyMappingTouches.count(id)) {
        // Lifting needs the mapping itself and not just its id; if the view model no longer has
        // it, this step is skipped.
        if (const auto index = hooks_.viewModel.indexOfKeyMapping(id)) {
            runtime.moveKeyMappingUp(hooks_.viewModel.keyMappings[*index], std::nullopt);
        }
    }
    hooks_.viewModel.deleteKeyMapping(id);
    if (hideKeyMappingCloseWorkItem) hideKeyMappingCloseWorkItem->cancel();
    hideKeyMappingCloseWorkItem.reset();
    closeKeyMappingEditPopover();
    refreshKeyMappingPanel();
}

// With the panel closed only the markers carry text to renew. With it open the whole panel is
// built again, but without tearDownKeyMappingPanel, so the input state is not reset and the panel
// stays visible at its width.
void KeyMappingEditor::languageChanged()
{
    closeKeyMappingEditPopover();
    if (!hooks_.state.isKeyMappingPanelVisible) {
        reloadKeyMappingMarkers();
        return;
    }
    // Clearing the pointer lets buildKeyMappingPanel run although a panel is standing; it removes
    // the old widgets itself and overwrites the other widget members with the new ones.
    keyMappingListStackView = nullptr;
    buildKeyMappingPanel();
}

// Ends just what could outlive the window's closing, the popover and the delayed task; the panel
// and its visible state are left as they are.
void KeyMappingEditor::windowWillClose()
{
    closeKeyMappingEditPopover();
    if (hideKeyMappingCloseWorkItem) hideKeyMappingCloseWorkItem->cancel();
    hideKeyMappingCloseWorkItem.reset();
}
