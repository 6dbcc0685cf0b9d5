/*
 * Turns captured pictures into encoded video for one block. Set-up and tear-down run on a serial
 * queue, while a frame goes from the source through the session check, onFrame and the encoder to
 * deliver, which calls the block. A frame takes _encodeLock, then _deliverLock, then _lock, and
 * new code has to keep that order. stop() also clears the video block, so it must be set again
 * before another run can deliver anything.
 */
#include "QorCamera.h"

#include <chrono>
#include <cstdio>

#include "QorLog.h"
#include "QorQtCameraSource.h"
#include "SerialQueue.h"

namespace {

int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

QorCamera::QorCamera(SourceFactory factory, Clock clock)
    : _factory(factory ? std::move(factory) : SourceFactory([] { return std::make_unique<QorQtCameraSource>(); })),
      _clock(clock ? std::move(clock) : Clock(SteadyMs)),
      _camera_queue(std::make_unique<platform::SerialQueue>("qor.video.camera"))
{
}

// stop() posts work that uses this object, so the queue is shut down after it and before the
// members go.
QorCamera::~QorCamera()
{
    stop();
    _camera_queue->Shutdown();
}

void QorCamera::setOnReady(ReadyBlock block)
{
    std::lock_guard guard(_lock);
    _onVideoReady = std::move(block);
}

void QorCamera::setOnVideo(VideoBlock block)
{
    std::lock_guard guard(_lock);
    _onVideo = std::move(block);
}

// Answers a copy, so the caller can run it without holding _lock; empty once stopped.
QorCamera::VideoBlock QorCamera::onVideo() const
{
    std::lock_guard guard(_lock);
    return _isStop.load() ? VideoBlock() : _onVideo;
}

void QorCamera::start(const QorStreamVideoInfo* info, bool facing)
{
    QOR_LOG(2, "start", "start camera");
    _isStop = false;
    ReadyBlock ready;
    QorStreamVideoInfo copy{};
    {
        std::lock_guard guard(_lock);
        if (info != nullptr) {
            _info = *info;
            _info.codec = nullptr;  // the caller's text dies with the call
        }
        // With a null info this is the description from the previous start, or a zeroed one.
        copy = _info;
        ready = _onVideoReady;
    }
    _facing = facing;
    // Called on the caller's thread with _lock released, so the block may itself call setOnVideo.
    if (ready) {
        ready(&copy);
    }
    _camera_queue->Post([this, copy, facing] {
        // The source stops before the encoder closes, and the new encoder opens before capture
        // begins, so the first frame finds it ready. This also makes a start without a prior stop
        // work.
        stopCapture();
        encodeDestroy();
        prepareEncode(copy);
        prepareCapture(copy, facing);
    });
}

void QorCamera::stop()
{
    _isStop = true;
    {
        std::lock_guard guard(_lock);
        _onVideo = nullptr;
    }
    // The block is already cleared, so once this lock has been obtained, a later delivery finds
    // nothing to call. On the delivering thread the lock is already held, and waiting would
    // deadlock.
    if (_deliveringThread.load() != std::this_thread::get_id()) {
        std::lock_guard wait_for_delivery(_deliverLock);
    }
    _camera_queue->Post([this] {
        stopCapture();
        encodeDestroy();
    });
}

void QorCamera::waitIdle()
{
    _camera_queue->PostAndWait([] {});
}

int QorCamera::prepareEncode(const QorStreamVideoInfo& info)
{
    std::lock_guard guard(_encodeLock);
    std::string error;
    const int rc = _encoder.open(static_cast<int>(info.video_size.width), static_cast<int>(info.video_size.height),
                                 static_cast<int>(info.fps), kBitrate, error);
    if (rc != 0) {
        char line[160];
        std::snprintf(line, sizeof line, "VTCompressionSessionCreate failed :%d (%s)", rc, error.c_str());
        QOR_LOG(4, "prepareEncode", line);
        return -1;
    }
    _fps = static_cast<int32_t>(info.fps);
    return 0;
}

int QorCamera::prepareCapture(const QorStreamVideoInfo& info, bool facing)
{
    _source = _factory();
    // A first start gives session 2 (stopCapture made it 1); the next start raises it to 3 and
    // then 4, so late frames of session 2 no longer match.
    const uint64_t session = ++_session;
    std::string error;
    if (!_source || !_source->start(info, facing, [this, session](const QorCameraFrame& f) {
            if (_session.load() == session) {
                onFrame(f);
            }
        }, error)) {
        QOR_LOG(4, "prepareCapture", error.empty() ? "no camera source" : error);
        _source.reset();
        return -1;
    }
    return 0;
}

void QorCamera::stopCapture()
{
    // Raised before the source stops, so frames that arrive during the stop are dropped as well.
    ++_session;
    if (_source) {
        _source->stop();
        _source.reset();
    }
}

void QorCamera::encodeDestroy()
{
    std::lock_guard guard(_encodeLock);
    _encoder.close();
}

void QorCamera::onFrame(const QorCameraFrame& frame)
{
    std::lock_guard guard(_encodeLock);
    const int64_t now = _clock();
    if (_lastTime == -1) {
        // Set by the first frame only; a restart does not reset it, so timestamps keep counting
        // from there.
        _startTime = now;
    } else if (_fps > 0 && now - _lastTime < 1000 / _fps) {
        // At 15 fps the gap is 1000 / 15 = 66 ms: after a frame at 0, one at 33 is dropped and one
        // at 67 passes. A rate of 0 turns pacing off and avoids the division.
        return;  // above the requested rate
    }
    _lastTime = now;
    if (_isStop.load() || !_encoder.isOpen()) {
        return;
    }
    std::string error;
    if (!_encoder.encode(frame, _facing.load(), now - _startTime,
                         [this](const std::vector<uint8_t>& annexb, bool key, int64_t pts) { deliver(annexb, key, pts); },
                         error)) {
        char line[160];
        std::snprintf(line, sizeof line, "encode error %d (%s)", -1, error.c_str());
        QOR_LOG(4, "onFrame", line);
    }
}

void QorCamera::deliver(const std::vector<uint8_t>& annexb, bool key, int64_t pts_ms)
{
    QorVideoParam param{};
    // Keeps the low 32 bits, so the timestamp wraps to 0 after 4294967296 ms, about 49.7 days.
    param.timestamp = static_cast<int64_t>(static_cast<uint32_t>(pts_ms));
    param.during = 0;
    param.rotation = kRotation;
    param.idr = key;
    param.len = static_cast<int64_t>(annexb.size());
    std::lock_guard delivering(_deliverLock);
    // Read only after _deliverLock is held; read earlier, it could be a block that stop() has
    // meanwhile cleared.
    VideoBlock block = onVideo();
    if (block && !annexb.empty()) {
        _deliveringThread = std::this_thread::get_id();
        block(&param, annexb.data(), static_cast<uint32_t>(annexb.size()));
        // A default id matches no running thread, so a later stop() waits again.
        _deliveringThread = std::thread::id();
    }
}
