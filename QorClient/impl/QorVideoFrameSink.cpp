#include "QorVideoFrameSink.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/macros.h>
#include <libswscale/swscale.h>
}

QorVideoFrameSink::QorVideoFrameSink(std::function<void()> requestPaint) : requestPaint_(std::move(requestPaint)) {}

QorVideoFrameSink::~QorVideoFrameSink() { sws_freeContext(sws_); }

void QorVideoFrameSink::setTargetSize(QSize size)
{
    std::lock_guard lock(mutex_);
    target_ = size;
}

QSize QorVideoFrameSink::targetSize() const
{
    std::lock_guard lock(mutex_);
    return target_;
}

bool QorVideoFrameSink::push(const AVFrame* picture)
{
    if (picture == nullptr || picture->width <= 0 || picture->height <= 0) {
        return false;
    }
    QSize size = targetSize();
    if (size.width() <= 0 || size.height() <= 0) {
        size = QSize(picture->width, picture->height);
    }
    // A surface size no picture buffer can have (a bad scale factor) is a failed conversion, not
    // an allocation of many gigabytes.
    if (av_image_check_size(static_cast<unsigned>(size.width()), static_cast<unsigned>(size.height()), 0, nullptr) < 0) {
        return false;
    }
    sws_ = sws_getCachedContext(sws_, picture->width, picture->height, static_cast<AVPixelFormat>(picture->format),
                                size.width(), size.height(), AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (sws_ == nullptr) {
        return false;
    }
    // libswscale's vector code writes whole blocks: a line must start on an aligned address and
    // leave room up to the next one, which QImage's own 4-byte rows do not (a 540-pixel row
    // overran its buffer). BGRA in memory is QImage's RGB32 on a little-endian machine.
    const int stride = FFALIGN(size.width() * 4, 64);
    auto* pixels = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(stride) * static_cast<size_t>(size.height()) + 64));
    if (pixels == nullptr) {
        return false;
    }
    QImage image(pixels, size.width(), size.height(), stride, QImage::Format_RGB32, av_free, pixels);
    uint8_t* dst[4] = {pixels, nullptr, nullptr, nullptr};
    int dstStride[4] = {stride, 0, 0, 0};
    if (sws_scale(sws_, picture->data, picture->linesize, 0, picture->height, dst, dstStride) != size.height()) {
        return false;
    }
    bool wasEmpty;
    {
        std::lock_guard lock(mutex_);
        wasEmpty = !box_.has_value();
        if (!wasEmpty) {
            replaced_.fetch_add(1);
        }
        box_ = Frame{std::move(image), picture->pts, std::chrono::steady_clock::now()};
    }
    // A full mailbox already has its paint on the way; it will take this newer frame.
    if (wasEmpty && requestPaint_) {
        requestPaint_();
    }
    return true;
}

std::optional<QorVideoFrameSink::Frame> QorVideoFrameSink::take()
{
    std::lock_guard lock(mutex_);
    return std::exchange(box_, std::nullopt);
}
