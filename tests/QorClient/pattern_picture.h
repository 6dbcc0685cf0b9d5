/*
 * Supplies numbered test pictures and a camera source that delivers them at a steady pace. The
 * source draws each picture on its own thread and passes its frame to the handler given to start,
 * and stop ends and joins that thread. A test can read the number back from a picture to see which
 * frames arrived and in what order.
 */
#pragma once

// A generated YUV 4:2:0 picture carrying its number, as a camera frame.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "QorCameraFrame.h"
#include "QorCameraFrameSource.h"
#include "VideoGenerator.h"

// The frame points into the picture's own vectors, so it can be used only while the picture lives.
struct PatternPicture {
    std::vector<uint8_t> y, u, v;
    QorCameraFrame frame;
    // The chroma sizes are taken from y, which must therefore stay declared before u and v. A
    // 320×240 picture has 76800 luma bytes and 19200 in each chroma plane.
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

// A camera of generated pictures, each carrying its number (counted from 0 at every start), one
// every `interval` from a thread of its own until stopped. The counters, when given, tell how it
// was driven.
class PatternCameraSource : public QorCameraFrameSource {
public:
    struct Counters {
        std::atomic<int> starts{0};
        std::atomic<int> running{0};
        std::atomic<bool> last_front{false};
    };

    explicit PatternCameraSource(Counters* counters = nullptr,
                                 std::chrono::milliseconds interval = std::chrono::milliseconds(33))
        : counters_(counters), interval_(interval)
    {
    }
    // Joins a running thread first, since destroying a joinable std::thread ends the program.
    ~PatternCameraSource() override { stop(); }
    bool start(const QorStreamVideoInfo& info, bool front, FrameHandler handler, std::string&) override
    {
        const int w = static_cast<int>(info.video_size.width);
        const int h = static_cast<int>(info.video_size.height);
        // Refuses an empty size before the counters change, so a failed start is not counted.
        if (w <= 0 || h <= 0) {
            return false;
        }
        if (counters_ != nullptr) {
            counters_->starts++;
            counters_->running++;
            counters_->last_front = front;
        }
        // The handler runs on this thread, and its frame dies with the picture at the end of each
        // round, so a receiver must finish with it or copy it before returning.
        thread_ = std::thread([this, w, h, handler = std::move(handler)] {
            for (int i = 0; !stop_; ++i) {
                PatternPicture picture(i, w, h);
                handler(picture.frame);
                std::this_thread::sleep_for(interval_);
            }
        });
        return true;
    }
    void stop() override
    {
        // Without a thread there is nothing to undo, so a second stop, or the destructor after a
        // stop, leaves the running count alone.
        if (!thread_.joinable()) {
            return;
        }
        stop_ = true;
        // The thread looks at the flag once per round, so this can wait for a handler call and one
        // interval.
        thread_.join();
        if (counters_ != nullptr) {
            counters_->running--;
        }
    }

private:
    Counters* counters_;
    std::chrono::milliseconds interval_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};
