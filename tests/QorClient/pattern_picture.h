#pragma once

// A generated YUV 4:2:0 picture carrying its number, as a camera frame.

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "QorCameraFrame.h"
#include "VideoGenerator.h"

struct PatternPicture {
    std::vector<uint8_t> y, u, v;
    QorCameraFrame frame;
    PatternPicture(int index, int w, int h) : y(static_cast<size_t>(w * h)), u(y.size() / 4), v(y.size() / 4)
    {
        media_gen::VideoGenerator::DrawPattern(index, w, h, y.data(), u.data(), v.data());
        frame.data[0] = y.data();
        frame.data[1] = u.data();
        frame.data[2] = v.data();
        frame.linesize[0] = w;
        frame.linesize[1] = frame.linesize[2] = w / 2;
        frame.width = w;
        frame.height = h;
        frame.pixelFormat = AV_PIX_FMT_YUV420P;
    }
};
