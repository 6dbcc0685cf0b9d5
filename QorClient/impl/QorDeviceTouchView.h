#pragma once

#include <memory>

#include <QWidget>

#include "QorDeviceTouchDelegate.h"

class QEnterEvent;
class QMouseEvent;

// A transparent view laid over a device's video: a primary-button press, the moves while it is
// down and the release become one single-finger touch for the delegate, with positions as
// fractions of the view's size. y is measured from the top edge, as the device's screen is, and
// both are clamped to [0,1]. Main thread only.
class QorDeviceTouchView : public QWidget {
    Q_OBJECT
public:
    explicit QorDeviceTouchView(QWidget* parent = nullptr);

    std::shared_ptr<QorDeviceTouchDelegate> delegate() const { return _delegate.lock(); }
    void setDelegate(std::weak_ptr<QorDeviceTouchDelegate> delegate) { _delegate = std::move(delegate); }

    bool leftDown() const { return left_down; }
    bool sendingMoves() const { return send_move; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void mouseDown(const QPointF& position);
    void mouseMoved(const QPointF& position);
    void mouseUp(const QPointF& position);
    void mouseEntered();
    void mouseExited();

    bool left_down = false;
    bool send_move = false;
    std::weak_ptr<QorDeviceTouchDelegate> _delegate;
};
