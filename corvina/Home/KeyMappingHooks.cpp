/*
 * Feeds a device window's key and mouse events to the key mapping runtime and lets go of held
 * input when the window loses focus, closes, goes idle or changes input method. Key events are
 * adapted, checked against the gate and sent on by type. Mouse events come from the
 * application-wide filter or from the window itself, are restated in window coordinates with y
 * counted from the bottom, and then go to the same runtime. During mouse look the pointer is
 * warped back to the picture's centre, and a shared flag tells that warp from real motion.
 */
#include "KeyMappingHooks.h"
#include "EventTargets.h"

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>

KeyMappingRuntimeHooks::KeyMappingRuntimeHooks(QWidget& window, QWidget& mainView,
                                               ICloudPhoneCommunicator& communicator,
                                               std::function<bool()> isActiveDevice, bool ownMonitor)
    : window_(window), mainView_(mainView), isActiveDevice_(std::move(isActiveDevice)),
      timers_(makeQtKeyMappingTimerSource()), ownMonitor_(ownMonitor)
{
    // The runtime takes this object as its window and the timer source by reference; timers_ is
    // declared ahead of runtime_, so it already exists here.
    runtime_ = std::make_unique<KeyMappingRuntime>(*this, viewModel, communicator, *timers_);
    if (ownMonitor_) qApp->installEventFilter(this);
}

// The filter goes first so that no mouse event can reach a destroyed runtime. The runtime is then
// destroyed while this object's overrides and view model are still whole.
KeyMappingRuntimeHooks::~KeyMappingRuntimeHooks()
{
    if (ownMonitor_) qApp->removeEventFilter(this);
    runtime_.reset();
}

bool KeyMappingRuntimeHooks::gateOpen() const
{
    // Through the window's own answers: a device window keeps these fields itself.
    return !isClosing() && isActiveDevice() && !isCloudPhoneDisconnectedForIdle();
}

bool KeyMappingRuntimeHooks::keyEvent(QKeyEvent& qt)
{
    // Adapting comes before the gate check, so the adapter sees key events even while the gate is
    // closed.
    auto event = adapter_.adapt(qt);
    if (!event || !gateOpen()) return false;
    switch (event->type) {
    case KeyEventInfo::Type::keyDown: return runtime_->handleKeyMappingKeyDown(*event);
    case KeyEventInfo::Type::keyUp: return runtime_->handleKeyMappingKeyUp(*event);
    case KeyEventInfo::Type::flagsChanged:
        // A pending capture takes the modifier change and counts it as consumed, so the runtime
        // never acts on it.
        if (viewModel.pendingKeyCapture) {
            viewModel.captureModifierKey(*event);
            return true;
        }
        return runtime_->handleKeyMappingFlagsChanged(*event);
    }
    return false;
}

// The flag is set before the release, so the gate is already closed to key events while input is
// let go.
void KeyMappingRuntimeHooks::idleDisconnectStarted()
{
    state.isCloudPhoneDisconnectedForIdle = true;
    runtime_->releaseAllKeyMappingInput();
}

// Runs for both switching on and switching off. Held input is released before the key records are
// emptied, and the flag changes last.
void KeyMappingRuntimeHooks::inputMethodChanged(bool active)
{
    runtime_->releaseAllKeyMappingInput();
    viewModel.currentlyPressedKeys.clear();
    viewModel.deferredModifierKeys.clear();
    viewModel.consumedDeferredModifierKeyCodes.clear();
    state.isIMEInputActive = active;
}

// Key releases that happen while the focus is elsewhere do not arrive here, so the adapter starts
// afresh and held input is let go now.
void KeyMappingRuntimeHooks::resignedFirstResponder()
{
    adapter_.reset();
    runtime_->releaseAllKeyMappingInput();
}

void KeyMappingRuntimeHooks::windowBecameInactive()
{
    adapter_.reset();
    runtime_->releaseAllKeyMappingInput();
}

// isClosing is set last, so the reset and the release still see a window that is not closing.
void KeyMappingRuntimeHooks::windowWillClose()
{
    viewModel.resetInputState();
    runtime_->releaseAllKeyMappingInput();
    state.isClosing = true;
}

QSizeF KeyMappingRuntimeHooks::overlaySize() const { return mainView_.size(); }
QSizeF KeyMappingRuntimeHooks::mainViewSize() const { return mainView_.size(); }
std::optional<QSizeF> KeyMappingRuntimeHooks::playerViewSize() const { return QSizeF(mainView_.size()); }

std::optional<QPointF> KeyMappingRuntimeHooks::overlayToTouchView(QPointF point) const { return point; }

bool KeyMappingRuntimeHooks::isInsidePlayerView(QPointF windowPoint) const
{
    // Window points count y from the bottom edge; the view's rectangle from the top.
    const QPointF qt(windowPoint.x(), window_.height() - windowPoint.y());
    // In a window 800 high, a point with y 700 becomes 100 from the top; a view starting at 40
    // sees it at 60.
    const QPointF local = mainView_.mapFrom(&window_, qt);
    return QRectF(QPointF(0, 0), QSizeF(mainView_.size())).contains(local);
}

QPoint KeyMappingRuntimeHooks::playerCentreGlobal() const
{
    return mainView_.mapToGlobal(QPoint(mainView_.width() / 2, mainView_.height() / 2));
}

void KeyMappingRuntimeHooks::setCursorCaptured(bool captured)
{
    if (captured) {
        window_.setCursor(Qt::BlankCursor);
        mainView_.setCursor(Qt::BlankCursor);
        window_.setMouseTracking(true);
        mainView_.setMouseTracking(true);
        // Set before the pointer moves, so that the motion event this causes is recognised and
        // swallowed.
        warping_ = true;
        QCursor::setPos(playerCentreGlobal());
    } else {
        window_.unsetCursor();
        mainView_.unsetCursor();
    }
}

bool KeyMappingRuntimeHooks::eventFilter(QObject* watched, QEvent* event)
{
    return handleKeyMappingMouseEvent(watched, event);
}

bool KeyMappingRuntimeHooks::handleKeyMappingMouseEvent(QObject* watched, QEvent* event)
{
    const auto type = event->type();
    const bool mouse = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
                       type == QEvent::MouseButtonDblClick || type == QEvent::MouseMove || type == QEvent::Wheel;
    if (!mouse) return false;
    // The application filter sees events for other windows too; those pass on untouched.
    if (corvina::events::windowOfTarget(watched) != &window_) return false;
    if (onUserInteraction) onUserInteraction();
    std::optional<MouseEventInfo> info;
    if (type == QEvent::Wheel) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        info = adaptWheelEvent(*wheel, window_.height());
        // Mapped from the global position, because the event's own position is relative to
        // whichever child widget received it.
        const QPointF p = window_.mapFromGlobal(wheel->globalPosition());
        info->locationX = p.x();
        info->locationY = window_.height() - p.y();
    } else {
        auto* m = static_cast<QMouseEvent*>(event);
        info = adaptMouseEvent(*m, window_.height());
        if (!info) return false;
        const QPointF p = window_.mapFromGlobal(m->globalPosition());
        info->locationX = p.x();
        info->locationY = window_.height() - p.y();
        if (type == QEvent::MouseMove && runtime_->isMouseLookActive) {
            const QPoint centre = playerCentreGlobal();
            const QPoint global = m->globalPosition().toPoint();
            if (warping_ && global == centre) {
                warping_ = false;
                return true;
            }
            // The pointer starts each motion at the centre, so its offset is the movement: centre
            // (960,540) and pointer (965,537) give (5,-3).
            info->deltaX = global.x() - centre.x();
            info->deltaY = global.y() - centre.y();  // positive downwards
            warping_ = true;
            QCursor::setPos(centre);
        }
    }
    return runtime_->handleKeyMappingMouseEvent(*info, true);
}
