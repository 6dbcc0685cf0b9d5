#pragma once

#include <QWidget>

#include <functional>

// The device library's video view as the player sees it: a widget that fills the player and
// draws the stream's picture turned by an angle about its centre, so that at 90 or 270 degrees
// the turned picture exactly covers the view (widgets themselves cannot be turned). A positive
// angle turns counter-clockwise on screen, the way the touch view undoes it.
class CloudPhoneVideoView : public QWidget {
public:
    using QWidget::QWidget;

    // Run once, on the main queue, after the first frame has been decoded without error.
    virtual void setOnFirstVideoFrame(std::function<void()> block) = 0;
    // Any angle in degrees; 0 draws the picture untouched.
    virtual void setRotationDegrees(double degrees) = 0;
    virtual double rotationDegrees() const = 0;
    // Frames decoded and frames received per second.
    virtual int fps() const = 0;
    virtual int netFps() const = 0;
};
