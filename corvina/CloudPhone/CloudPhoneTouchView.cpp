/*
 * Turns mouse events and simulated touches into complete touch lists for a delegate. Points are
 * stored as view points and converted only when a list is built: flipped if shouldFlipY_ is set,
 * turned back by the rotation, then divided by the turned frame's size. A gesture runs touchBegin,
 * one or more touchMove lists, then touchEnd. The mouse and the simulated touches share it, so the
 * first finger down begins it and the last one up ends it. The delegate is held weakly: while it
 * is gone nothing is sent, but the local touch state is still kept up to date.
 */
#include "CloudPhoneTouchView.h"

#include <QEnterEvent>
#include <QMouseEvent>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "FileLogger.h"

namespace {

// NaN becomes 0 as well.
double Clamp01(double value) { return !(value > 0) ? 0 : (value > 1 ? 1 : value); }

}  // namespace

CloudPhoneTouchView::CloudPhoneTouchView(QWidget* parent) : QWidget(parent)
{
    // Transparent: the picture below shows through, and every hover reaches the view.
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    setMouseTracking(true);
    // Room for touch 0 and the indices 1 to 9, so lists of up to ten touches need no reallocation.
    touches_.reserve(kMaxSimulatedIndex + 1);
}

CloudPhoneTouchView::~CloudPhoneTouchView() = default;

// Nothing is sent here. Touches already down are stored as view points, so the next list maps them
// with the new angle.
void CloudPhoneTouchView::setRotationDegrees(double degrees)
{
    if (degrees == rotationDegrees_) {
        return;
    }
    rotationDegrees_ = degrees;
    LogVideo("🔄 CloudPhoneTouchView 旋转角度更新: " + QString::number(degrees).toStdString() + "°", LogLevel::debug);
}

CloudPhoneTouchView::Frame CloudPhoneTouchView::frame() const
{
    // fmod keeps the sign, so -90 stays -90 and becomes 270 below, while 450 becomes 90. The
    // quarter turns are then recognised by exact comparison.
    double r = std::fmod(rotationDegrees_, 360.0);
    if (r < 0) {
        r += 360.0;
    }
    if (r >= 360.0) {  // a tiny negative angle reduced to 360 by rounding
        r = 0;
    }
    const double W = width();
    const double H = height();
    const bool swapped = r == 90 || r == 270;
    return Frame{r, W, H, swapped ? H : W, swapped ? W : H};
}

// Quarter turns are written out so that they stay exact and map onto the swapped frame. At 90
// degrees in a view 1280 wide and 720 high, (100, 700) becomes (20, 100) on a device frame of 720
// by 1280. Other angles turn the point by -r about the view's centre and keep the view's own width
// and height.
QPointF CloudPhoneTouchView::mapToDevice(QPointF point) const
{
    const Frame f = frame();
    const double x = point.x();
    const double y = point.y();
    if (f.r == 0) {
        return point;
    }
    if (f.r == 90) {
        return QPointF(f.H - y, x);
    }
    if (f.r == 270) {
        return QPointF(y, f.W - x);
    }
    if (f.r == 180) {
        return QPointF(f.W - x, f.H - y);
    }
    const double t = -f.r * std::numbers::pi / 180.0;
    const double c = std::cos(t);
    const double s = std::sin(t);
    const double dx = x - f.W / 2;
    const double dy = y - f.H / 2;
    return QPointF(f.W / 2 + c * dx - s * dy, f.H / 2 + s * dx + c * dy);
}

// The exact inverse of mapToDevice for the quarter turns: at 90 degrees in a 1280 by 720 view,
// (20, 100) goes back to (100, 700). The two must be changed together, or the key mapping's points
// drift away from the touches that are sent.
QPointF CloudPhoneTouchView::mapFromDevice(QPointF point) const
{
    const Frame f = frame();
    const double u = point.x();
    const double v = point.y();
    if (f.r == 0) {
        return point;
    }
    if (f.r == 90) {
        return QPointF(v, f.H - u);
    }
    if (f.r == 270) {
        return QPointF(f.W - v, u);
    }
    if (f.r == 180) {
        return QPointF(f.W - u, f.H - v);
    }
    const double t = f.r * std::numbers::pi / 180.0;
    const double c = std::cos(t);
    const double s = std::sin(t);
    const double du = u - f.W / 2;
    const double dv = v - f.H / 2;
    return QPointF(c * du - s * dv + f.W / 2, s * du + c * dv + f.H / 2);
}

QorTouchObc CloudPhoneTouchView::makeTouch(int32_t index, QPointF devicePoint) const
{
    const Frame f = frame();
    QorTouchObc touch;
    // The device takes only [0, 1]; a press at the edge of a turned picture (or of an empty view)
    // must not become a point off its screen.
    touch.x = static_cast<float>(Clamp01(f.w > 0 ? devicePoint.x() / f.w : 0));
    touch.y = static_cast<float>(Clamp01(f.h > 0 ? devicePoint.y() / f.h : 0));
    touch.index = index;
    return touch;
}

// Rebuilds the shared buffer, so the returned reference shows the new content after the next call.
// Index 0 belongs to the mouse; a simulated touch with that index would put two touches 0 in one
// list.
const std::vector<QorTouchObc>& CloudPhoneTouchView::currentTouches()
{
    touches_.clear();
    if (mouseTouchPoint_) {
        touches_.push_back(makeTouch(0, mapToDevice(flipped(*mouseTouchPoint_))));
    }
    for (const auto& [index, point] : simulatedTouches_) {
        touches_.push_back(makeTouch(index, mapToDevice(flipped(point))));
    }
    return touches_;
}

void CloudPhoneTouchView::sendMoveList()
{
    if (auto target = delegate_.lock()) {
        target->touchMove(currentTouches());
    }
}

// A lifted finger is reported by its absence from the next list, so callers remove it from the
// state before they call this.
void CloudPhoneTouchView::sendRemaining()
{
    auto target = delegate_.lock();
    if (!target) {
        return;
    }
    if (anythingDown()) {
        target->touchMove(currentTouches());
    } else {
        target->touchEnd();
    }
}

// ---- mouse

void CloudPhoneTouchView::mouseDown(QPointF viewPoint)
{
    if (!mouseTouchPoint_) {
        // Read before mouseMoved stores the point: touchBegin may go out only when no simulated
        // touch has already begun the gesture.
        const bool begin = simulatedTouches_.empty();
        leftDown_ = true;
        sendMove_ = true;
        if (begin) {
            if (auto target = delegate_.lock()) {
                target->touchBegin();
            }
        }
    } else {
        leftDown_ = true;
        sendMove_ = true;
    }
    mouseMoved(viewPoint);
}

// With sendMove_ off, while hovering or outside the view, the stored point stays as it was. A
// finger dragged out of the view therefore rests at its last point inside.
void CloudPhoneTouchView::mouseMoved(QPointF viewPoint)
{
    if (!sendMove_) {
        return;
    }
    mouseTouchPoint_ = viewPoint;
    sendMoveList();
}

// The last move goes out only if the pointer is still inside; outside, mouseMoved drops it and the
// touch is lifted from its last stored point.
void CloudPhoneTouchView::mouseUp(QPointF viewPoint)
{
    if (!leftDown_) {
        return;  // the touch already ended (hidden, focus lost)
    }
    mouseMoved(viewPoint);
    endMouseTouch();
}

void CloudPhoneTouchView::endMouseTouch()
{
    if (!leftDown_ && !mouseTouchPoint_) {
        return;
    }
    leftDown_ = false;
    sendMove_ = false;
    // Cleared before sendRemaining, which looks at this point to choose between a shorter list and
    // touchEnd.
    mouseTouchPoint_.reset();
    sendRemaining();
}

// Sending resumes only for a press that began in the view and is still held; plain hovering sends
// nothing.
void CloudPhoneTouchView::mouseEntered()
{
    pointerInside_ = true;
    if (leftDown_) {
        sendMove_ = true;
    }
}

// leftDown_ and the touch point stay, so leaving pauses the drag without lifting the finger.
void CloudPhoneTouchView::mouseExited()
{
    pointerInside_ = false;
    sendMove_ = false;
}

void CloudPhoneTouchView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    pointerInside_ = true;
    mouseDown(fromQtPoint(event->position()));
}

void CloudPhoneTouchView::mouseMoveEvent(QMouseEvent* event)
{
    // While the button is held Qt keeps sending the moves here (the press grabs the mouse) and
    // holds enter and leave back: leaving and re-entering are seen from the position.
    const bool inside = QRectF(0, 0, width(), height()).contains(event->position());
    if (inside != pointerInside_) {
        inside ? mouseEntered() : mouseExited();
    }
    mouseMoved(fromQtPoint(event->position()));
}

void CloudPhoneTouchView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    mouseUp(fromQtPoint(event->position()));
}

void CloudPhoneTouchView::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    mouseEntered();
}

void CloudPhoneTouchView::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    mouseExited();
}

// A hidden view or a window in the background gets no release: the touch ends now, or the device
// would keep a finger down.
void CloudPhoneTouchView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    endMouseTouch();
}

// The window passes its deactivation down to every visible child.
bool CloudPhoneTouchView::event(QEvent* event)
{
    // The event still goes on to QWidget after the touch has ended. Calling endMouseTouch with
    // nothing down does nothing, so hiding and deactivation may both arrive.
    if (event->type() == QEvent::WindowDeactivate) {
        endMouseTouch();
    }
    return QWidget::event(event);
}

// ---- simulated touches

void CloudPhoneTouchView::simulateTouchDown(QPointF point, int32_t index)
{
    // Taken before the insertion, after which anythingDown() would always be true. An index that
    // is already down simply moves to the new point.
    const bool wasDown = anythingDown();
    simulatedTouches_[index] = point;
    if (!wasDown) {
        if (auto target = delegate_.lock()) {
            target->touchBegin();
        }
    }
    sendMoveList();
}

void CloudPhoneTouchView::simulateTouchMove(QPointF point, int32_t index) { moveSimulated(point, index); }

bool CloudPhoneTouchView::moveSimulated(QPointF point, int32_t index)
{
    const auto it = simulatedTouches_.find(index);
    if (it == simulatedTouches_.end()) {
        return false;
    }
    it->second = point;
    sendMoveList();
    return true;
}

void CloudPhoneTouchView::simulateTouchUp(QPointF point, int32_t index)
{
    // A last move at the release point, then the touch goes.
    if (!moveSimulated(point, index)) {
        return;
    }
    simulatedTouches_.erase(index);
    sendRemaining();
}

void CloudPhoneTouchView::cancelSimulatedTouches()
{
    if (simulatedTouches_.empty()) {
        return;
    }
    simulatedTouches_.clear();
    // A held mouse touch survives: the device then gets a list with touch 0 alone, and touchEnd
    // only if the mouse is up too.
    sendRemaining();
}

// With fingers already down, the tap borrows the lowest free index and joins the running gesture:
// with the mouse and indices 1 and 2 down it uses 3, sends a list with it and then one without it.
// With nothing down it is a whole gesture of its own on index 0 and leaves no trace in the stored
// touches.
void CloudPhoneTouchView::simulateTap(QPointF point)
{
    if (anythingDown()) {
        int32_t free = 0;
        for (int32_t index = 1; index <= kMaxSimulatedIndex; ++index) {
            if (!simulatedTouches_.contains(index)) {
                free = index;
                break;
            }
        }
        if (free == 0) {
            // A stand-alone tap here would end the gesture and lift every finger held down.
            LogVideo("simulateTap dropped: touch indices 1-9 are all down", LogLevel::warning);
            return;
        }
        simulatedTouches_[free] = point;
        sendMoveList();
        simulatedTouches_.erase(free);
        sendMoveList();
        return;
    }
    auto target = delegate_.lock();
    if (!target) {
        return;
    }
    const QorTouchObc touch = makeTouch(0, mapToDevice(flipped(point)));
    target->touchBegin();
    target->touchMove({touch});
    target->touchEnd();
}

// ---- conversions for the key mapping

QPointF CloudPhoneTouchView::viewPoint(QPointF normalized) const
{
    // In an unturned view of 360 by 640 with the flip on, (0.5, 0.25) becomes the device point
    // (180, 160) and then the view point (180, 480).
    const Frame f = frame();
    const QPointF device(Clamp01(normalized.x()) * f.w, Clamp01(normalized.y()) * f.h);
    return flipped(mapFromDevice(device));
}

QPointF CloudPhoneTouchView::normalizedPoint(QPointF viewPoint) const
{
    const Frame f = frame();
    const QPointF device = mapToDevice(flipped(viewPoint));
    // A side of 1 or less is not divided by, so a view without a size yields the clamped
    // coordinate itself and not an infinity or NaN.
    const double x = f.w > 1 ? device.x() / f.w : device.x();
    const double y = f.h > 1 ? device.y() / f.h : device.y();
    return QPointF(Clamp01(x), Clamp01(y));
}
