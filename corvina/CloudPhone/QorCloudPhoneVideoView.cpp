/*
 * Fits the library's picture widget edge to edge into the player's view and translates angles for
 * it.
 */
#include "QorCloudPhoneVideoView.h"

#include <QVBoxLayout>

#include <cmath>

#include "FileLogger.h"
#include "QorDeviceVideoView.h"

QorCloudPhoneVideoView::QorCloudPhoneVideoView(QWidget* parent)
    : CloudPhoneVideoView(parent), view_(new QorDeviceVideoView(this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
}

void QorCloudPhoneVideoView::setOnFirstVideoFrame(std::function<void()> block)
{
    view_->setOnFirstVideoFrame(std::move(block));
}

void QorCloudPhoneVideoView::setRotationDegrees(double degrees)
{
    // Kept before the check, so rotationDegrees() returns the angle asked for even when the
    // picture is not turned to it.
    degrees_ = degrees;
    // The library gets the opposite direction: -90 reduces to 270 and is passed on as 90, while 0
    // gives 360 % 360, which is 0.
    double reduced = std::fmod(degrees, 360.0);
    if (reduced < 0) {
        reduced += 360.0;
    }
    const int quarter = static_cast<int>(std::lround(reduced));
    if (reduced != quarter || quarter % 90 != 0) {
        LogVideo("video view turns by quarter turns only, kept at " + std::to_string(view_->rotation()) + "°",
                 LogLevel::warning);
        return;
    }
    // The library counts its quarter turns clockwise.
    view_->setRotation((360 - quarter) % 360);
}

int QorCloudPhoneVideoView::fps() const { return view_->fps(); }
int QorCloudPhoneVideoView::netFps() const { return view_->netFps(); }
