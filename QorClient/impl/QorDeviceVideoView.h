#pragma once

#include <QImage>
#include <QWidget>

#include <functional>
#include <memory>

#include "QorVideoImageConverter.h"

struct AVFrame;
class QorDevice;
class QorDeviceVideoDelegate;
class QorVideoViewCore;

// The render target of a device's real play. Its video delegate (videoDelegate()) decodes on the
// demultiplexer's queue; the newest picture is converted at its own size when a paint (or a
// reader of currentFrame()) needs it, and painted turned by the view's rotation and scaled to
// fill the picture's rectangle.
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

    // Main thread, from the core: takes over the picture's reference.
    void showFrame(AVFrame* picture);
    void updateConstraints();
    // The picture shown, at the picture's own size (null before the first one).
    const QImage& currentFrame() const;
    // Pictures converted for showing so far (each once, only those a paint or reader took).
    uint64_t pictureConversions() const { return _converter.conversions(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The picture's rectangle: the view's, times the factors of videoSize.
    QSize pictureSize() const;

    std::shared_ptr<QorVideoViewCore> _core;
    // The picture to show next, converted only when something reads it.
    AVFrame* _picture = nullptr;
    mutable bool _pictureDirty = false;
    mutable QorVideoImageConverter _converter;
    mutable QImage _frame;
    int _rotation = 0;
};
