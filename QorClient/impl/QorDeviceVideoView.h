#pragma once

#include <QImage>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "QorVideoImageConverter.h"

struct AVFrame;
class QorDevice;
class QorDeviceVideoDelegate;
class QorVideoViewCore;

// The render target of a device's real play. Its video delegate (videoDelegate()) decodes on the
// demultiplexer's queue; the newest picture is converted at its own size when a paint (or a
// reader of currentFrame()) needs it, and painted turned by the view's rotation into the picture's
// rectangle as the view's gravity places it: stretched over it (kGravityResize, the default), whole
// between blue bars (kGravityResizeAspect) or over all of it with its shape kept and the overflow
// cut (kGravityResizeAspectFill).
class QorDeviceVideoView : public QWidget {
public:
    explicit QorDeviceVideoView(QWidget* parent = nullptr);
    ~QorDeviceVideoView() override;

    // What the demultiplexer is given as its video delegate.
    std::shared_ptr<QorDeviceVideoDelegate> videoDelegate() const;
    QorVideoViewCore& core() const { return *_core; }

    static constexpr const char* kGravityResize = "resize";
    static constexpr const char* kGravityResizeAspect = "resizeAspect";
    static constexpr const char* kGravityResizeAspectFill = "resizeAspectFill";
    const std::string& gravity() const { return _gravity; }
    // Takes effect at once, on the picture already shown too. Another name is refused with a log
    // line and the gravity stays.
    void setGravity(const std::string& gravity);

    int fps() const;
    int netFps() const;
    void setOnFirstVideoFrame(std::function<void()> block);
    // The block that runs after the next decoded picture; none once it has run.
    std::function<void()> onFirstVideoFrame() const;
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
    std::string _gravity = kGravityResize;
};
