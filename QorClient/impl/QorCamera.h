#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "QorCameraFrameSource.h"
#include "QorH264Encoder.h"
#include "qor_sdk_types.h"

namespace platform {
class SerialQueue;
}

// Feeds a camera to a device: frames from a frame source, paced to the requested rate, turned by
// 180° for the front camera, encoded as H.264 Baseline and handed as Annex-B to the video block.
class QorCamera {
public:
    using VideoBlock = std::function<void(const QorVideoParam*, const uint8_t*, uint32_t)>;
    using ReadyBlock = std::function<void(const QorStreamVideoInfo*)>;
    using SourceFactory = std::function<std::unique_ptr<QorCameraFrameSource>()>;
    using Clock = std::function<int64_t()>;  // milliseconds, steady

    static constexpr int32_t kBitrate = 3000000;
    static constexpr QorRotationAngle kRotation = 1;  // 90°, as the device expects camera frames

    // Without a factory the machine's camera (Qt Multimedia) is used; without a clock the
    // steady clock.
    explicit QorCamera(SourceFactory factory = {}, Clock clock = {});
    ~QorCamera();
    QorCamera(const QorCamera&) = delete;
    QorCamera& operator=(const QorCamera&) = delete;

    void setOnReady(ReadyBlock block);
    void setOnVideo(VideoBlock block);
    VideoBlock onVideo() const;
    void start(const QorStreamVideoInfo* info, bool facing);
    void stop();
    // Returns once the set-up and tear-down queued so far on "qor.video.camera" have run.
    void waitIdle();

    bool facing() const { return _facing.load(); }
    bool isStop() const { return _isStop.load(); }

    // A captured frame (the source's thread).
    void onFrame(const QorCameraFrame& frame);

private:
    int prepareEncode(const QorStreamVideoInfo& info);
    int prepareCapture(const QorStreamVideoInfo& info, bool facing);
    void stopCapture();
    void encodeDestroy();
    void deliver(const std::vector<uint8_t>& annexb, bool key, int64_t pts_ms);

    SourceFactory _factory;
    Clock _clock;
    mutable std::mutex _lock;  // blocks
    VideoBlock _onVideo;
    ReadyBlock _onVideoReady;
    QorStreamVideoInfo _info{};
    std::atomic<bool> _facing{false};
    std::atomic<bool> _isStop{false};

    std::mutex _encodeLock;  // encoder, pacing times; held by a frame while it is encoded
    QorH264Encoder _encoder;
    int32_t _fps = 0;
    int64_t _lastTime = -1;
    int64_t _startTime = -1;
    std::atomic<uint64_t> _session{0};  // capture generation: frames of an older one are dropped

    // Held while the video block runs, so that stop() returns only once no call is under way (a
    // stop from inside the block itself does not wait for itself).
    std::mutex _deliverLock;
    std::atomic<std::thread::id> _deliveringThread{};

    std::unique_ptr<QorCameraFrameSource> _source;  // used on the camera queue only
    std::unique_ptr<platform::SerialQueue> _camera_queue;
};
