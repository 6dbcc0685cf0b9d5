#include "QorDeviceVideoView.h"

#include <QPainter>
#include <QResizeEvent>

#include <cmath>

#include "QorLog.h"
#include "QorVideoViewCore.h"

QorDeviceVideoView::QorDeviceVideoView(QWidget* parent) : QWidget(parent), _core(QorVideoViewCore::create(this))
{
    QOR_LOG(2, "init", "QorDeviceVideoView init");
    setAttribute(Qt::WA_OpaquePaintEvent);
    updateTargetSize();
}

QorDeviceVideoView::~QorDeviceVideoView()
{
    // The core may be decoding on its queue right now; from here on its paints find no view.
    _core->clearVideo();
    _core->detach();
}

std::shared_ptr<QorDeviceVideoDelegate> QorDeviceVideoView::videoDelegate() const { return _core; }

int QorDeviceVideoView::fps() const { return _core->fps(); }
int QorDeviceVideoView::netFps() const { return _core->netFps(); }
void QorDeviceVideoView::setOnFirstVideoFrame(std::function<void()> block) { _core->setOnFirstVideoFrame(std::move(block)); }
void QorDeviceVideoView::setDevice(std::weak_ptr<QorDevice> device) { _core->setDevice(std::move(device)); }
std::shared_ptr<QorDevice> QorDeviceVideoView::device() const { return _core->device(); }
void QorDeviceVideoView::setNeedidr() { _core->setNeedidr(); }

void QorDeviceVideoView::setRotation(int degrees)
{
    if (degrees != 0 && degrees != 90 && degrees != 180 && degrees != 270) {
        return;
    }
    _rotation = degrees;
    updateTargetSize();
    update();
}

void QorDeviceVideoView::clearVideo()
{
    _frame = QImage();
    _core->clearVideo();
    update();
}

void QorDeviceVideoView::showFrame(const QImage& image)
{
    _frame = image;
    update();
}

void QorDeviceVideoView::updateConstraints()
{
    updateTargetSize();
    update();
}

QSize QorDeviceVideoView::pictureSize() const
{
    return QSize(static_cast<int>(std::lround(width() * _core->widthFactor())),
                 static_cast<int>(std::lround(height() * _core->heightFactor())));
}

void QorDeviceVideoView::updateTargetSize()
{
    QSize pixels = pictureSize() * devicePixelRatioF();
    // The decoder's queue scales to the picture as it lies before it is turned.
    if (_rotation == 90 || _rotation == 270) {
        pixels.transpose();
    }
    _core->sink().setTargetSize(pixels);
}

void QorDeviceVideoView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    updateTargetSize();
}

void QorDeviceVideoView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::blue);
    if (_frame.isNull()) {
        return;
    }
    const QSize area = pictureSize();
    QSize drawn = area;
    if (_rotation == 90 || _rotation == 270) {
        drawn.transpose();
    }
    // The picture already has the rectangle's pixel size and a quarter turn is exact: no
    // filtering (which also keeps Qt's scaling worker threads out of the paint).
    painter.translate(area.width() / 2.0, area.height() / 2.0);
    painter.rotate(_rotation);
    painter.drawImage(QRectF(-drawn.width() / 2.0, -drawn.height() / 2.0, drawn.width(), drawn.height()), _frame);
}
