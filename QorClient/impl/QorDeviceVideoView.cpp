#include "QorDeviceVideoView.h"

#include <QPainter>

#include <cmath>

extern "C" {
#include <libavutil/frame.h>
}

#include "QorLog.h"
#include "QorVideoViewCore.h"

QorDeviceVideoView::QorDeviceVideoView(QWidget* parent) : QWidget(parent), _core(QorVideoViewCore::create(this))
{
    QOR_LOG(2, "init", "QorDeviceVideoView init");
    setAttribute(Qt::WA_OpaquePaintEvent);
    _picture = av_frame_alloc();
}

QorDeviceVideoView::~QorDeviceVideoView()
{
    // The core may be decoding on its queue right now; from here on its paints find no view.
    _core->clearVideo();
    _core->detach();
    av_frame_free(&_picture);
}

std::shared_ptr<QorDeviceVideoDelegate> QorDeviceVideoView::videoDelegate() const { return _core; }

int QorDeviceVideoView::fps() const { return _core->fps(); }
int QorDeviceVideoView::netFps() const { return _core->netFps(); }
void QorDeviceVideoView::setOnFirstVideoFrame(std::function<void()> block) { _core->setOnFirstVideoFrame(std::move(block)); }
std::function<void()> QorDeviceVideoView::onFirstVideoFrame() const { return _core->onFirstVideoFrame(); }

void QorDeviceVideoView::setGravity(const std::string& gravity)
{
    if (gravity != kGravityResize && gravity != kGravityResizeAspect && gravity != kGravityResizeAspectFill) {
        QOR_LOG(4, "gravity", "QorDeviceVideoView unknown gravity " + gravity);
        return;
    }
    _gravity = gravity;
    update();
}

void QorDeviceVideoView::setDevice(std::weak_ptr<QorDevice> device) { _core->setDevice(std::move(device)); }
std::shared_ptr<QorDevice> QorDeviceVideoView::device() const { return _core->device(); }
void QorDeviceVideoView::setNeedidr() { _core->setNeedidr(); }

void QorDeviceVideoView::setRotation(int degrees)
{
    if (degrees != 0 && degrees != 90 && degrees != 180 && degrees != 270) {
        return;
    }
    _rotation = degrees;
    update();
}

void QorDeviceVideoView::clearVideo()
{
    _frame = QImage();
    if (_picture != nullptr) {
        av_frame_unref(_picture);
    }
    _pictureDirty = false;
    _core->clearVideo();
    update();
}

void QorDeviceVideoView::showFrame(AVFrame* picture)
{
    if (_picture == nullptr) {
        return;
    }
    // A picture shown but not yet painted is replaced unconverted.
    av_frame_unref(_picture);
    av_frame_move_ref(_picture, picture);
    _pictureDirty = true;
    update();
}

const QImage& QorDeviceVideoView::currentFrame() const
{
    if (_pictureDirty) {
        _pictureDirty = false;
        QImage image = _converter.convert(_picture);
        // A picture that cannot be converted leaves the last one on screen.
        if (!image.isNull()) {
            _frame = std::move(image);
        }
        // The image is all the view needs now: the decoder's buffer goes back to its pool.
        av_frame_unref(_picture);
    }
    return _frame;
}

void QorDeviceVideoView::updateConstraints() { update(); }

QSize QorDeviceVideoView::pictureSize() const
{
    return QSize(static_cast<int>(std::lround(width() * _core->widthFactor())),
                 static_cast<int>(std::lround(height() * _core->heightFactor())));
}

void QorDeviceVideoView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::blue);
    const QImage& frame = currentFrame();
    if (frame.isNull()) {
        return;
    }
    const QSize area = pictureSize();
    const bool sideways = _rotation == 90 || _rotation == 270;
    QSizeF drawn = area;
    if (_gravity != kGravityResize) {
        // The picture's own shape as it stands on screen, fitted into or over the rectangle.
        QSizeF shape = frame.size();
        if (sideways) {
            shape.transpose();
        }
        drawn = shape.scaled(QSizeF(area), _gravity == kGravityResizeAspect ? Qt::KeepAspectRatio
                                                                              : Qt::KeepAspectRatioByExpanding);
        painter.setClipRect(QRect(QPoint(0, 0), area));
    }
    if (sideways) {
        drawn.transpose();
    }
    // The painter scales the picture to the rectangle as it draws (the backing store's own
    // scaling; no scaled copy is made). A quarter turn is exact.
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.translate(area.width() / 2.0, area.height() / 2.0);
    painter.rotate(_rotation);
    painter.drawImage(QRectF(-drawn.width() / 2.0, -drawn.height() / 2.0, drawn.width(), drawn.height()), frame);
}
