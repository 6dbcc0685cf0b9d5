// The markers on the device picture: rebuild, placement, the marker callbacks and the edit popover
// of a move mapping.
#include <algorithm>
#include <cmath>
#include <variant>

#include <QFrame>
#include <QGridLayout>
#include <QLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "KeyMappingEditor.h"
#include "KeyMappingLocalizer.h"
#include "MainExecutor.h"

namespace {

// Rebuilds the markers on the overlay from the view model's mappings and turns what the user does
// on them into edits. While the panel is shown, the markers come from `keyMappings` and carry
// callbacks; otherwise they come from `appliedKeyMappings` and carry none. A marker's object name
// is its mapping id as text, which is how `marker`, the highlight code and the drag and wheel
// handlers get from widget to mapping. Drag and wheel write straight into `keyMappings`, then call
// `refreshKeyMappingPanel`. `reloadKeyMappingMarkers` replaces the whole set, so callbacks hold an
// id and a guarded pointer instead of relying on a marker to live on.
std::string localized(std::string_view source) { return keymapping::localizer()->localizedString(source); }

}  // namespace

// Creates the overlay once; later calls return at the first line while it exists. The guarded
// pointer turns null if the overlay is destroyed, so a call after that makes a new one. It starts
// hidden, and `reloadKeyMappingMarkers` decides when it shows.
void KeyMappingEditor::ensureKeyMappingOverlay()
{
    if (keyMappingOverlayContainer) return;
    auto* overlay = new KeyMappingOverlayView;
    overlay->setAttribute(Qt::WA_TranslucentBackground);
    overlay->setAutoFillBackground(false);
    overlay->hide();
    // Its edges follow the main view's.
    struct Follow : QObject {
        QPointer<KeyMappingOverlayView> overlay;
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            // The parent check keeps the filter from resizing an overlay that sits in some other
            // widget than the one being watched.
            if (event->type() == QEvent::Resize && overlay && overlay->parent() == watched)
                overlay->setGeometry(static_cast<QWidget*>(watched)->rect());
            // False lets the resize go on to the main view itself; the filter just listens.
            return false;
        }
    };
    auto* follow = new Follow;
    follow->overlay = overlay;
    // Owned by the overlay, the filter is deleted with it, and Qt drops a destroyed object from
    // the widgets it was installed on.
    follow->setParent(overlay);
    views_.mainView->installEventFilter(follow);
    keyMappingOverlayContainer = overlay;
}

// Skips entries whose widget has been destroyed, so the result can be shorter than `markers_`, but
// the order is kept and no pointer in it is null.
std::vector<KeyMappingMarkerView*> KeyMappingEditor::markers() const
{
    std::vector<KeyMappingMarkerView*> out;
    for (const auto& m : markers_)
        if (m) out.push_back(m);
    return out;
}

// Finds a marker by object name among those of the last rebuild. Returns null when no live marker
// has that id, so callers test the result.
KeyMappingMarkerView* KeyMappingEditor::marker(const KeyMappingId& id) const
{
    const QString name = QString::fromStdString(id.toString());
    for (const auto& m : markers_)
        if (m && m->objectName() == name) return m;
    return nullptr;
}

// Throws away the present markers and builds one for each mapping to be shown. Without an overlay
// it does nothing, and with neither the panel nor the applied overlay wanted it stops after the
// clearing, leaving `markers_` empty. A marker pointer taken before this call must not be used as
// a current marker afterwards; look it up again by id.
void KeyMappingEditor::reloadKeyMappingMarkers()
{
    KeyMappingOverlayView* overlay = keyMappingOverlayContainer;
    if (!overlay) return;
    // A close-hide timer started for an old marker must not dim the new marker of the same id,
    // since the timer finds its marker by id.
    if (hideKeyMappingCloseWorkItem) hideKeyMappingCloseWorkItem->cancel();
    hideKeyMappingCloseWorkItem.reset();
    // The marker being dragged or clicked may be the one whose event is running: removed at once
    // from sight and from the list, deleted when the event is over.
    for (QWidget* child : overlay->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        child->hide();
        if (dynamic_cast<KeyMappingMarkerView*>(child)) {
            // A removed marker lives until the event loop deletes it. Without its name it can no
            // longer be taken for the new marker with the same id.
            child->setObjectName(QString());
            child->deleteLater();
        }
    }
    markers_.clear();

    auto& state = hooks_.state;
    auto& vm = hooks_.viewModel;
    const bool editing = state.isKeyMappingPanelVisible;
    if (editing) {
        overlay->show();
        overlay->setAllowsMarkerInteraction(true);
    } else {
        // Outside editing the markers are a plain display of what is in force, so they take no
        // clicks and get no callbacks below.
        overlay->setVisible(state.shouldShowAppliedKeyMappingOverlay);
        overlay->setAllowsMarkerInteraction(false);
        if (!state.shouldShowAppliedKeyMappingOverlay) return;
    }
    overlay->raise();
    // A copy, so the loop does not depend on the view model's vector staying unchanged.
    const std::vector<KeyMappingItem> mappings = editing ? vm.keyMappings : vm.appliedKeyMappings;
    const QSizeF size = overlay->size();
    for (const auto& mapping : mappings) {
        // Stored points are fractions of the picture, so the same mapping lands at the matching
        // spot after each change of the overlay's size.
        const QPointF centre = normalizedToViewPoint(mapping.normalizedPoint.x, mapping.normalizedPoint.y, QRectF(QPointF(), size));
        const double height = markerDiameter(mapping), width = markerWidth(mapping);
        auto* marker = new KeyMappingMarkerView(mappingDisplayTitle(mapping), moveKeyTitlesForMapping(mapping), mapping.type);
        const KeyMappingId id = mapping.id();
        marker->setObjectName(QString::fromStdString(id.toString()));
        if (editing) {
            // Highlight and conflict state belong to the view model, not to the widget, so they
            // are put back on the new marker here. Otherwise a rebuild in the middle of a key
            // capture would lose them.
            if (vm.pendingKeyCapture && vm.pendingKeyCapture->mappingID == id) marker->setHighlighted(true);
            if (vm.pendingKeyConflict) {
                const auto& target = vm.pendingKeyConflict->target.value;
                // The conflict target is a variant; each of its alternatives has a `mappingId`, so
                // one generic visitor serves them all.
                const KeyMappingId targetId = std::visit([](const auto& slot) { return slot.mappingId; }, target);
                if (targetId == id) marker->setConflictVisible(true, localized("键位冲突，再按一次清空原键位"));
            }
            // The callbacks hold the marker weakly, since it may be gone by the time one runs;
            // they are also stored in the marker itself. `weakly` covers the editor in the same
            // way.
            QPointer<KeyMappingMarkerView> weakMarker(marker);
            marker->closeAction = weakly([this, id] { removeKeyMapping(id); });
            marker->editAction = weakly([this, id, weakMarker] {
                if (weakMarker) editKeyMapping(id, *weakMarker);
            });
            // Moves the highlight to this marker and restarts the countdown that takes it away
            // again.
            marker->showCloseAction = weakly([this, id, weakMarker] {
                clearKeyMappingMarkerHighlights(id);
                if (weakMarker) weakMarker->setHighlighted(true);
                scheduleKeyMappingMarkerCloseHide(id);
            });
            marker->hideCloseAction = weakly([this, weakMarker] {
                if (weakMarker) hideKeyMappingMarkerClose(*weakMarker);
            });
            marker->dragAction = weakly([this](KeyMappingMarkerView& m, const QMouseEvent& e, bool ended) {
                dragKeyMappingMarker(m, e, ended);
            });
            marker->scrollAction = weakly([this](KeyMappingMarkerView& m, const QWheelEvent& e) { resizeMoveKeyMappingMarker(m, e); });
        }
        marker->setParent(overlay);
        // Turns the centre into a top left corner: a centre at x 200 with a width of 42 gives a
        // left edge of 179. Rounding the corner, not the centre, keeps odd widths within half a
        // pixel.
        marker->setMarkerFrame(QRect(static_cast<int>(std::lround(centre.x() - width / 2)),
                                     static_cast<int>(std::lround(centre.y() - height / 2)), static_cast<int>(width),
                                     static_cast<int>(height)));
        // Needed for each marker, because `setParent` leaves a widget hidden and a child added to
        // a visible parent does not appear by itself.
        marker->show();
        markers_.emplace_back(marker);
        logMarkerPlacement(mapping, markerPlacement(hooks_, size, mapping.normalizedPoint.x, mapping.normalizedPoint.y), size);
    }
}

// Queues a rebuild on the main executor, and does nothing when there is no overlay or nothing to
// show on it. Several calls in a row each queue their own rebuild; the last one uses the final
// size.
void KeyMappingEditor::scheduleKeyMappingMarkerRefresh()
{
    if (!keyMappingOverlayContainer) return;
    if (!hooks_.state.isKeyMappingPanelVisible && !hooks_.state.shouldShowAppliedKeyMappingOverlay) return;
    // After the layout pass that the resize starts, so the overlay has its new size.
    platform::MainExecutor::Post(weakly([this] {
        // The layouts that place the main view, outermost first.
        std::vector<QLayout*> layouts;
        for (QWidget* w = views_.mainView->parentWidget(); w; w = w->parentWidget()) {
            if (QLayout* layout = w->layout()) layouts.insert(layouts.begin(), layout);
            if (w == views_.window) break;
        }
        // An outer layout sets the size that an inner one divides up, so the order matters:
        // activating the inner one first would place the main view by its old size.
        for (QLayout* layout : layouts) layout->activate();
        // The overlay may have gone between the posting and this run, so it is tested again. Its
        // geometry must be set before the rebuild, which computes the marker positions from the
        // overlay's size.
        if (keyMappingOverlayContainer) keyMappingOverlayContainer->setGeometry(views_.mainView->rect());
        reloadKeyMappingMarkers();
    }));
}

// Starts editing the mapping with this id, or does nothing if it has been removed meanwhile. A
// move mapping has several keys, so it opens the popover and leaves the choice of direction to its
// buttons; other types have one key, and capture begins at once.
void KeyMappingEditor::editKeyMapping(const KeyMappingId& id, KeyMappingMarkerView& marker)
{
    auto& vm = hooks_.viewModel;
    const auto index = vm.indexOfKeyMapping(id);
    if (!index) return;
    clearKeyMappingMarkerHighlights(id);
    const KeyMappingItem mapping = vm.keyMappings[*index];
    if (mapping.type == KeyMappingType::move) {
        showKeyMappingEditPopover(mapping, marker);
        return;
    }
    // No direction is given, because the capture is for the mapping's single key.
    // `makeFirstResponder` then follows so that the next key press comes to the editor's window.
    vm.beginKeyCapture(id, std::nullopt);
    closeKeyMappingEditPopover();
    makeFirstResponder();
    refreshKeyMappingPanel();
}

// Takes the highlight off all markers but the one to keep. With an id to keep, a running
// close-hide countdown goes on, as it may belong to that marker; with none, the countdown is
// cancelled too.
void KeyMappingEditor::clearKeyMappingMarkerHighlights(const std::optional<KeyMappingId>& keep)
{
    if (!keep) {
        if (hideKeyMappingCloseWorkItem) hideKeyMappingCloseWorkItem->cancel();
        hideKeyMappingCloseWorkItem.reset();
    }
    const QString kept = keep ? QString::fromStdString(keep->toString()) : QString();
    for (KeyMappingMarkerView* m : markers())
        if (m->objectName() != kept) m->setHighlighted(false);
}

// Starts the 3000 ms countdown after which the marker's highlight goes. One countdown is in force
// at a time: a new one cancels the one before it. The timer itself still fires after a cancel, so
// its callback checks the flag it shares with the stored work item.
void KeyMappingEditor::scheduleKeyMappingMarkerCloseHide(const KeyMappingId& id)
{
    if (hideKeyMappingCloseWorkItem) hideKeyMappingCloseWorkItem->cancel();
    CancellableWorkItem item;
    hideKeyMappingCloseWorkItem = item;
    scheduleAfter(kCloseHideDelay, weakly([this, id, cancelled = item.cancelled] {
        if (*cancelled) return;
        const auto& capture = hooks_.viewModel.pendingKeyCapture;
        // While a key is being captured for this mapping, its highlight shows where the key will
        // go, so it stays.
        if (capture && capture->mappingID == id) return;
        if (auto* m = marker(id)) m->setHighlighted(false);
    }));
}

// Does nothing unless the close button is showing, so a marker that is already plain cannot cancel
// a countdown started for another one.
void KeyMappingEditor::hideKeyMappingMarkerClose(KeyMappingMarkerView& marker)
{
    if (!marker.isCloseButtonShown()) return;
    if (hideKeyMappingCloseWorkItem) hideKeyMappingCloseWorkItem->cancel();
    hideKeyMappingCloseWorkItem.reset();
    marker.setHighlighted(false);
}

// Stores the pointer's place as the mapping's new point and moves the widget along. It runs for
// each drag event and changes `keyMappings` alone, so the applied mappings keep their points. The
// panel is refreshed at the end of the drag, not on each step, which lets the dragged widget live
// through the gesture.
void KeyMappingEditor::dragKeyMappingMarker(KeyMappingMarkerView& marker, const QMouseEvent& event, bool ended)
{
    const auto id = KeyMappingId::fromString(marker.objectName().toStdString());
    KeyMappingOverlayView* overlay = keyMappingOverlayContainer;
    if (!id || !overlay) return;
    clearKeyMappingMarkerHighlights(*id);
    const double W = overlay->width(), H = overlay->height();
    // The window location in the overlay, y counted from the bottom edge.
    const QPointF qt = overlay->mapFromGlobal(event.globalPosition());
    const QPointF p(qt.x(), H - qt.y());
    // The clamp keeps the stored point on the picture when the pointer leaves it. An overlay at
    // most 1 wide or high is not divided by, which rules out a division by zero.
    const double nx = std::clamp(W > 1 ? p.x() / W : p.x(), 0.0, 1.0);
    // Flips y back, so the stored value counts from the top. With H 400 and the pointer 100 below
    // the top edge, `p.y()` is 300 and ny is (400 - 300) / 400 = 0.25.
    const double ny = std::clamp(H > 1 ? (H - p.y()) / H : H - p.y(), 0.0, 1.0);
    auto& vm = hooks_.viewModel;
    if (const auto index = vm.indexOfKeyMapping(*id)) vm.keyMappings[*index].normalizedPoint = {nx, ny};
    // The marker follows the pointer, also past the edge; the rebuild at the end puts it back on
    // the stored point.
    const QRect frame = marker.markerFrame();
    // A marker without a size yet is treated as 42 across, half of which is 21.
    const double halfW = frame.width() > 0 ? frame.width() / 2.0 : 21, halfH = frame.height() > 0 ? frame.height() / 2.0 : 21;
    marker.setMarkerFrame(QRect(static_cast<int>(std::lround(p.x() - halfW)),
                                static_cast<int>(std::lround((H - p.y()) - halfH)), frame.width(), frame.height()));
    if (ended) refreshKeyMappingPanel();
}

// Changes the radius of a move mapping by one step of 0.01 per wheel event, however far the wheel
// turned. Other mapping types and unknown ids are ignored.
void KeyMappingEditor::resizeMoveKeyMappingMarker(KeyMappingMarkerView& marker, const QWheelEvent& event)
{
    const auto id = KeyMappingId::fromString(marker.objectName().toStdString());
    if (!id) return;
    auto& vm = hooks_.viewModel;
    const auto index = vm.indexOfKeyMapping(*id);
    if (!index || vm.keyMappings[*index].type != KeyMappingType::move) return;
    const QPoint pixels = event.pixelDelta(), angle = event.angleDelta();
    // Trackpads report pixels and plain wheels angles, so the pixel value is taken first and the
    // angle fills in when it is zero.
    const double dy = pixels.y() != 0 ? pixels.y() : angle.y();
    const double dx = pixels.x() != 0 ? pixels.x() : angle.x();
    // A purely sideways scroll counts as well, with its sign turned round. An event with no
    // movement at all must not change the radius, hence the return below.
    const double v = dy != 0 ? dy : -dx;
    if (v == 0) return;
    auto& mapping = vm.keyMappings[*index];
    double radius = mapping.moveRadius.value_or(KeyMappingItem::kDefaultMoveRadius) + (v > 0 ? 0.01 : -0.01);
    // Keeps the radius from 0.06 to 0.2: a step up from 0.195 gives 0.205, which is stored as 0.2.
    if (radius <= 0.06) radius = 0.06;
    if (radius > 0.2) radius = 0.2;
    mapping.moveRadius = radius;
    refreshKeyMappingPanel();
}

// Can be called with no popover open. Deletion waits for the event loop, so a handler still
// running in one of the popover's buttons keeps its widget; the pointer is cleared at once, so a
// new popover can take its place.
void KeyMappingEditor::closeKeyMappingEditPopover()
{
    if (!keyMappingEditPopover) return;
    keyMappingEditPopover->hide();
    keyMappingEditPopover->deleteLater();
    keyMappingEditPopover = nullptr;
}

// Opens the direction keys of a move mapping beside its marker, closing any earlier popover first
// so that one exists at most. The mapping is read while the popover is built; later changes to it
// do not show in an open popover.
void KeyMappingEditor::showKeyMappingEditPopover(const KeyMappingItem& mapping, KeyMappingMarkerView& marker)
{
    closeKeyMappingEditPopover();
    auto* popover = new QFrame(views_.window, Qt::Popup);
    popover->setObjectName("KeyMappingEditPopover");
    // The selector names this frame by its object name, so the labels and buttons inside do not
    // take over its background.
    popover->setStyleSheet("QFrame#KeyMappingEditPopover { background: rgb(31,31,31) }");
    popover->setAutoFillBackground(true);
    QPalette palette = popover->palette();
    palette.setColor(QPalette::Window, QColor::fromRgbF(0.12f, 0.12f, 0.12f));
    popover->setPalette(palette);
    auto* stack = new QVBoxLayout(popover);
    stack->setContentsMargins(12, 12, 12, 12);
    stack->setSpacing(10);
    stack->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    const std::string titleText =
        mapping.actionDescription && !mapping.actionDescription->empty() ? *mapping.actionDescription : localized("移动按键");
    auto* title = new QLabel(QString::fromStdString(titleText));
    title->setFont(keymapping::systemFont(13, QFont::DemiBold));
    title->setStyleSheet("color: white");
    stack->addWidget(title);
    stack->addWidget(makeMoveDirectionGrid(mapping));
    // 170 x 178, taller when the font needs it so that the lowest key is not cut off.
    popover->setFixedWidth(170);
    popover->setFixedHeight(std::max(178, stack->sizeHint().height()));
    // Beside the marker's right edge, centred on it.
    const QRect frame = marker.markerFrame();
    // `QRect::right()` is the last column inside the marker, so one more is the first column
    // beside it. The popover is a window of its own and needs screen coordinates, hence the
    // mapping from the marker's parent.
    const QPoint anchor = marker.parentWidget()->mapToGlobal(QPoint(frame.right() + 1, frame.center().y() - 178 / 2));
    popover->move(anchor);
    keyMappingEditPopover = popover;
    popover->show();
}

// Lays the four direction keys out as a cross around the centre label. The empty widgets hold the
// corner cells. The grid has no parent when it is returned; the layout it is added to takes it
// over.
QWidget* KeyMappingEditor::makeMoveDirectionGrid(const KeyMappingItem& mapping)
{
    auto* grid = new QWidget;
    auto* layout = new QGridLayout(grid);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(new QWidget, 0, 0);
    layout->addWidget(makeDirectionKeyButton(mapping, KeyMappingDirection::up), 0, 1);
    layout->addWidget(new QWidget, 0, 2);
    layout->addWidget(makeDirectionKeyButton(mapping, KeyMappingDirection::left), 1, 0);
    layout->addWidget(makeMoveCenterLabel(), 1, 1);
    layout->addWidget(makeDirectionKeyButton(mapping, KeyMappingDirection::right), 1, 2);
    layout->addWidget(new QWidget, 2, 0);
    layout->addWidget(makeDirectionKeyButton(mapping, KeyMappingDirection::down), 2, 1);
    layout->addWidget(new QWidget, 2, 2);
    return grid;
}

// Shows the key bound to the direction, or the direction's own name when none is bound. The object
// name joins mapping id and direction with a bar, so the button passed to
// `captureKeyMappingKeyClick` tells which binding is meant.
QPushButton* KeyMappingEditor::makeDirectionKeyButton(const KeyMappingItem& mapping, KeyMappingDirection direction)
{
    const auto it = mapping.directionBindings.find(direction);
    const std::string title = it != mapping.directionBindings.end() ? it->second.displayText() : displayName(direction);
    auto* button = makeKeyCaptureButton(title, mapping.id().toString() + "|" + std::string(rawValue(direction)));
    button->setToolTip(QString::fromStdString(
        keymapping::localizer()->localizedFormat("{方向}方向", {{"{方向}", displayName(direction)}})));
    return button;
}

QPushButton* KeyMappingEditor::makeKeyCaptureButton(const std::string& title, const std::string& identifier)
{
    auto* button = new QPushButton(QString::fromStdString(title));
    button->setObjectName(QString::fromStdString(identifier));
    button->setFlat(true);
    button->setFont(keymapping::systemFont(15, QFont::Bold));
    button->setStyleSheet("QPushButton { color: white; background: rgb(41,41,41); border-radius: 14px; border: 2px solid " +
                          keymapping::colors::systemBlue.name() + " }");
    button->setFixedSize(42, 42);
    QPointer<QPushButton> weakButton(button);
    // The button is the context object, so the connection ends with it, and `weakly` turns a click
    // into nothing once the editor is gone.
    QObject::connect(button, &QPushButton::clicked, button, weakly([this, weakButton] {
        if (weakButton) captureKeyMappingKeyClick(*weakButton);
    }));
    return button;
}
