#include "QorDeviceTouchView.h"

#include <algorithm>

#include <QEnterEvent>
#include <QMouseEvent>

QorDeviceTouchView::QorDeviceTouchView(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setMouseTracking(true);
}

void QorDeviceTouchView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        mouseDown(event->position());
    }
}

void QorDeviceTouchView::mouseMoveEvent(QMouseEvent* event)
{
    // While the button is down Qt keeps delivering moves here after the pointer left the view;
    // those count as leaving it, and coming back inside as entering it again.
    if (left_down) {
        const bool inside = QRectF(rect()).contains(event->position());
        if (!inside && send_move) {
            mouseExited();
        } else if (inside && !send_move) {
            mouseEntered();
        }
    }
    mouseMoved(event->position());
}

void QorDeviceTouchView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && left_down) {
        mouseUp(event->position());
    }
}

void QorDeviceTouchView::enterEvent(QEnterEvent*) { mouseEntered(); }
void QorDeviceTouchView::leaveEvent(QEvent*) { mouseExited(); }

void QorDeviceTouchView::mouseDown(const QPointF& position)
{
    left_down = true;
    send_move = true;
    if (auto d = delegate()) {
        d->touchBegin();
    }
    mouseMoved(position);
}

void QorDeviceTouchView::mouseMoved(const QPointF& position)
{
    if (!send_move || width() <= 0 || height() <= 0) {
        return;
    }
    QorTouchObc touch;
    // Qt's y already runs down from the top edge, which is what the device expects.
    touch.x = static_cast<float>(std::clamp(position.x() / width(), 0.0, 1.0));
    touch.y = static_cast<float>(std::clamp(position.y() / height(), 0.0, 1.0));
    touch.index = 0;
    if (auto d = delegate()) {
        d->touchMove({touch});
    }
}

void QorDeviceTouchView::mouseUp(const QPointF& position)
{
    mouseMoved(position);
    left_down = false;
    send_move = false;
    if (auto d = delegate()) {
        d->touchEnd();
    }
}

void QorDeviceTouchView::mouseEntered()
{
    if (left_down) {
        send_move = true;
    }
}

void QorDeviceTouchView::mouseExited() { send_move = false; }
