#pragma once

#include <memory>

#include "CloudPhoneVideoView.h"

class QorDeviceVideoView;

// The library's video view behind the player's seam: a QorDeviceVideoView filling this widget.
class QorCloudPhoneVideoView : public CloudPhoneVideoView {
public:
    explicit QorCloudPhoneVideoView(QWidget* parent = nullptr);

    void setOnFirstVideoFrame(std::function<void()> block) override;
    // The library turns its picture by quarter turns only; any other angle leaves the picture as
    // it was and says so in the log.
    void setRotationDegrees(double degrees) override;
    double rotationDegrees() const override { return degrees_; }
    int fps() const override;
    int netFps() const override;

    QorDeviceVideoView& qorView() const { return *view_; }

private:
    QorDeviceVideoView* view_;
    double degrees_ = 0;
};
