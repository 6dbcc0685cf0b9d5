#pragma once

#include <QImage>
#include <QWidget>

#include <functional>
#include <memory>

class QorDevice;
class QorDeviceVideoDelegate;
class QorVideoViewCore;

// The render target of a device's real play. Its video delegate (videoDelegate()) decodes on the
// demultiplexer's queue; the newest picture is painted on the main thread, turned by the view's
// rotation and scaled to fill the picture's rectangle.
class QorDeviceVideoView : public QWidget {
public:
    explicit QorDeviceVideoView(QWidget* parent = nullptr);
    ~QorDeviceVideoView() override;

    // What the demultiplexer is given as its video delegate.
    std::shared_ptr<QorDeviceVideoDelegate> videoDelegate() const;
    QorVideoViewCore& core() const { return *_core; }

    int fps() const;
    int netFps() const;
    void setOnFirstVideoFrame(std::function<void()> block);
    void setDevice(std::weak_ptr<QorDevice> device);
    std::shared_ptr<QorDevice> device() const;
    // Quarter turns clockwise: 0, 90, 180 or 270; other values are ignored.
    void setRotation(int degrees);
    int rotation() const { return _rotation; }
    void clearVideo();
    void setNeedidr();

    // Main thread, from the core.
    void showFrame(const QImage& image);
    void updateConstraints();
    const QImage& currentFrame() const { return _frame; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The picture's rectangle: the view's, times the factors of videoSize.
    QSize pictureSize() const;
    void updateTargetSize();

    std::shared_ptr<QorVideoViewCore> _core;
    QImage _frame;
    int _rotation = 0;
};
