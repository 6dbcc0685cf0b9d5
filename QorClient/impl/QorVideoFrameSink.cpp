#include "QorVideoFrameSink.h"

#include <utility>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

QorVideoFrameSink::QorVideoFrameSink(std::function<void()> requestPaint)
    : requestPaint_(std::move(requestPaint)), box_(av_frame_alloc())
{
}

QorVideoFrameSink::~QorVideoFrameSink() { av_frame_free(&box_); }

bool QorVideoFrameSink::push(const AVFrame* picture)
{
    if (picture == nullptr || box_ == nullptr || picture->width <= 0 || picture->height <= 0 ||
        av_image_check_size(static_cast<unsigned>(picture->width), static_cast<unsigned>(picture->height), 0, nullptr) < 0 ||
        !sws_isSupportedInput(static_cast<AVPixelFormat>(picture->format))) {
        return false;
    }
    bool wasEmpty;
    {
        std::lock_guard lock(mutex_);
        wasEmpty = !full_;
        if (full_) {
            av_frame_unref(box_);
            full_ = false;
            replaced_.fetch_add(1);
        }
        // A reference, not a copy: the decoder never writes a picture it has handed out.
        if (av_frame_ref(box_, picture) < 0) {
            return false;
        }
        full_ = true;
        info_ = Frame{picture->pts, std::chrono::steady_clock::now()};
    }
    // A full mailbox already has its paint on the way; it will take this newer picture.
    if (wasEmpty && requestPaint_) {
        requestPaint_();
    }
    return true;
}

std::optional<QorVideoFrameSink::Frame> QorVideoFrameSink::take(AVFrame* into)
{
    std::lock_guard lock(mutex_);
    av_frame_unref(into);
    if (!full_) {
        return std::nullopt;
    }
    av_frame_move_ref(into, box_);
    full_ = false;
    return info_;
}
