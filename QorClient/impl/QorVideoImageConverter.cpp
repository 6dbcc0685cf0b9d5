#include "QorVideoImageConverter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/macros.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

QorVideoImageConverter::~QorVideoImageConverter() { sws_freeContext(sws_); }

QImage* QorVideoImageConverter::freeImage(int width, int height)
{
    // An image only the pool holds can be written again; one that the view or a screenshot still
    // holds is left to them.
    QImage* slot = nullptr;
    for (QImage& image : pool_) {
        if (!image.isNull() && image.isDetached() && image.width() == width && image.height() == height) {
            return &image;
        }
        if (slot == nullptr && (image.isNull() || image.isDetached() || image.size() != QSize(width, height))) {
            slot = &image;
        }
    }
    if (slot == nullptr) {
        slot = &pool_[0];
    }
    // libswscale's vector code writes whole blocks: a line must start on an aligned address and
    // leave room up to the next one, which QImage's own 4-byte rows do not (a 540-pixel row
    // overran its buffer). BGRA in memory is QImage's RGB32 on a little-endian machine.
    const int stride = FFALIGN(width * 4, 64);
    auto* pixels = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(stride) * static_cast<size_t>(height) + 64));
    if (pixels == nullptr) {
        return nullptr;
    }
    *slot = QImage(pixels, width, height, stride, QImage::Format_RGB32, av_free, pixels);
    ++allocations_;
    return slot;
}

QImage QorVideoImageConverter::convert(const AVFrame* picture)
{
    if (picture == nullptr || picture->width <= 0 || picture->height <= 0 ||
        av_image_check_size(static_cast<unsigned>(picture->width), static_cast<unsigned>(picture->height), 0, nullptr) < 0) {
        return {};
    }
    const int w = picture->width;
    const int h = picture->height;
    // Same size in and out: libswscale takes its plain colour-conversion path, no scaling.
    sws_ = sws_getCachedContext(sws_, w, h, static_cast<AVPixelFormat>(picture->format), w, h, AV_PIX_FMT_BGRA,
                                SWS_POINT, nullptr, nullptr, nullptr);
    if (sws_ == nullptr) {
        return {};
    }
    QImage* image = freeImage(w, h);
    if (image == nullptr) {
        return {};
    }
    // bits() on an image nobody shares writes in place and gives it a new cache key, which tells
    // whoever compares keys that this is another picture.
    uint8_t* dst[4] = {image->bits(), nullptr, nullptr, nullptr};
    int dstStride[4] = {static_cast<int>(image->bytesPerLine()), 0, 0, 0};
    if (sws_scale(sws_, picture->data, picture->linesize, 0, h, dst, dstStride) != h) {
        return {};
    }
    ++conversions_;
    return *image;
}
