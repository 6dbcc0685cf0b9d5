#pragma once

#include <QPointF>
#include <QWidget>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "QorDeviceTouchDelegate.h"
#include "QorTouchObc.h"

// The transparent input surface over a device's picture: the left mouse button becomes touch 0,
// and simulated touches (indices 1 and up, from the key mapping) join the same gesture. Every
// change goes to the delegate as the complete list of touches, normalised to the device screen.
//
// View points follow the bottom-left convention of the rest of the application (y grows upwards;
// Qt's points are converted at the event boundary). What goes to the device is measured from the
// device screen's top edge and clamped to [0, 1]. Main thread only.
class CloudPhoneTouchView : public QWidget {
public:
    explicit CloudPhoneTouchView(QWidget* parent = nullptr);
    ~CloudPhoneTouchView() override;

    std::shared_ptr<QorDeviceTouchDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<QorDeviceTouchDelegate> delegate) { delegate_ = std::move(delegate); }

    double rotationDegrees() const { return rotationDegrees_; }
    void setRotationDegrees(double degrees);
    bool shouldFlipY() const { return shouldFlipY_; }
    void setShouldFlipY(bool flip) { shouldFlipY_ = flip; }

    bool leftDown() const { return leftDown_; }
    bool sendMove() const { return sendMove_; }
    std::optional<QPointF> mouseTouchPoint() const { return mouseTouchPoint_; }
    const std::map<int32_t, QPointF>& simulatedTouches() const { return simulatedTouches_; }

    // A view point whose y already points down, to the device frame, and back (before the flip).
    QPointF mapToDevice(QPointF point) const;
    QPointF mapFromDevice(QPointF point) const;
    QorTouchObc makeTouch(int32_t index, QPointF devicePoint) const;
    // Touch 0 (the mouse) first, then the simulated touches by index. The list is kept between
    // calls so that a move allocates nothing once it has grown.
    const std::vector<QorTouchObc>& currentTouches();

    void simulateTap(QPointF point);
    void simulateTouchDown(QPointF point, int32_t index);
    void simulateTouchMove(QPointF point, int32_t index);
    void simulateTouchUp(QPointF point, int32_t index);
    void cancelSimulatedTouches();

    QPointF viewPoint(QPointF normalized) const;
    QPointF normalizedPoint(QPointF viewPoint) const;

    // Qt's top-left point to this view's bottom-left one.
    QPointF fromQtPoint(QPointF point) const { return QPointF(point.x(), height() - point.y()); }

    static constexpr int32_t kMaxSimulatedIndex = 9;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool event(QEvent* event) override;

private:
    struct Frame {
        double r;  // rotation reduced into [0, 360)
        double W, H, w, h;
    };
    Frame frame() const;
    QPointF flipped(QPointF point) const { return shouldFlipY_ ? QPointF(point.x(), height() - point.y()) : point; }
    bool anythingDown() const { return mouseTouchPoint_.has_value() || !simulatedTouches_.empty(); }

    void mouseDown(QPointF viewPoint);
    void mouseMoved(QPointF viewPoint);
    void mouseUp(QPointF viewPoint);
    void mouseEntered();
    void mouseExited();
    // Lifts the mouse touch without a last move: the release was not seen where it happened.
    void endMouseTouch();
    // touchMove with the list, or touchEnd when nothing is down any more.
    void sendRemaining();
    void sendMoveList();
    // Moves a simulated touch that is down and sends the list; false when the index is not down.
    bool moveSimulated(QPointF point, int32_t index);

    std::weak_ptr<QorDeviceTouchDelegate> delegate_;
    double rotationDegrees_ = 0;
    bool shouldFlipY_ = true;
    bool leftDown_ = false;
    bool sendMove_ = false;
    std::optional<QPointF> mouseTouchPoint_;
    std::map<int32_t, QPointF> simulatedTouches_;
    bool pointerInside_ = false;
    std::vector<QorTouchObc> touches_;
};
