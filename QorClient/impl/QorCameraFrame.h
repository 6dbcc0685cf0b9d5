#pragma once

#include <cstdint>

// One captured picture as a frame source hands it over, valid during the call. `pixelFormat` is
// an FFmpeg AVPixelFormat value, so any layout swscale reads can come in.
struct QorCameraFrame {
    const uint8_t* data[4] = {};
    int linesize[4] = {};
    int width = 0;
    int height = 0;
    int pixelFormat = -1;
};
