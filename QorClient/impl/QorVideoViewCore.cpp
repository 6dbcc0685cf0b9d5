/*
 * Takes video samples through decoding, a one-picture mailbox and pacing to the view.
 * videoFormatDesc() prepares the decoder, videoSampleBuffer() feeds it and showPicture() pushes
 * the results into _sink, which posts present() to the main thread. The decoder is used on the
 * decoding side without a lock, as are the pacer and the held frame on the main thread; _lock
 * guards the callbacks, the device and the fps log. Posted work that needs the core holds it
 * weakly, so it does nothing once the core is gone.
 */
#include "QorVideoViewCore.h"

#include <QTimer>

#include <cmath>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "MainExecutor.h"
#include "QorDataReport.h"
#include "QorDevice.h"
#include "QorDeviceVideoView.h"
#include "QorHardwareDecoder.h"
#include "QorLog.h"
#include "QorVideoDecoder.h"

namespace {

constexpr int32_t kH265ReportCode = -12909;
// One report a minute is enough to tell the backend that a device sends HEVC this client cannot
// decode; one per rejected sample would flood the endpoint at the stream's frame rate.
constexpr double kH265ReportInterval = 60.0;

// The steady clock does not follow changes of the system time, so intervals never come out
// negative.
double SteadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string Join(const std::vector<int>& values)
{
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        out += (i == 0 ? "" : ",") + std::to_string(values[i]);
    }
    return out;
}

// A ratio of encoded to display size; below 1 or with no display size it is 1, so that the
// picture never shrinks to nothing.
float Factor(uint32_t encoded, uint32_t display)
{
    if (display == 0) {
        return 1.0f;
    }
    // 1088 encoded over 1080 displayed gives about 1.007; 720 over 1080 would give 0.67 and
    // becomes 1.
    const float f = static_cast<float>(encoded) / static_cast<float>(display);
    return f < 1.0f ? 1.0f : f;
}

}  // namespace

std::shared_ptr<QorVideoViewCore> QorVideoViewCore::create(QorDeviceVideoView* view)
{
    auto core = std::shared_ptr<QorVideoViewCore>(new QorVideoViewCore(view));
    std::weak_ptr<QorVideoViewCore> weak = core;
    // The sink is made here and not in the constructor because a weak pointer needs a shared owner
    // first. A strong capture would form a cycle, the core owning the sink and the sink's callback
    // the core.
    core->_sink = std::make_unique<QorVideoFrameSink>([weak] {
        platform::MainExecutor::Post([weak] {
            if (auto self = weak.lock()) {
                self->present();
            }
        });
    });
    return core;
}

QorVideoViewCore::QorVideoViewCore(QorDeviceVideoView* view)
    : _view(view), _clock(SteadySeconds), _taken(av_frame_alloc()), _incoming(av_frame_alloc())
{
    const double t = now();
    _lastFrameTime = t;
    _lastDecodeFrameTime = t;
    _fpsLogWindowStartTime = t;
}

QorVideoViewCore::~QorVideoViewCore()
{
    av_frame_free(&_taken);
    av_frame_free(&_incoming);
}

double QorVideoViewCore::now() const { return _clock(); }

void QorVideoViewCore::setClock(Clock clock)
{
    // Times of the old clock mean nothing on the new one, so the counting seconds and the log
    // window start over.
    _clock = std::move(clock);
    const double t = now();
    _lastFrameTime = t;
    _lastDecodeFrameTime = t;
    std::lock_guard lock(_lock);
    _fpsLogWindowStartTime = t;
}

// present() and the posted size update test this plain pointer on the main thread, so it must be
// cleared there too, before the view is destroyed.
void QorVideoViewCore::detach() { _view = nullptr; }

void QorVideoViewCore::setOnFirstVideoFrame(std::function<void()> block)
{
    std::lock_guard lock(_lock);
    _onFirstVideoFrame = std::move(block);
}

std::function<void()> QorVideoViewCore::onFirstVideoFrame() const
{
    std::lock_guard lock(_lock);
    return _onFirstVideoFrame;
}

void QorVideoViewCore::setDevice(std::weak_ptr<QorDevice> device)
{
    std::lock_guard lock(_lock);
    _device = std::move(device);
}

std::shared_ptr<QorDevice> QorVideoViewCore::device() const
{
    std::lock_guard lock(_lock);
    // Null once the device is gone; otherwise the returned pointer keeps it alive while the caller
    // uses it.
    return _device.lock();
}

void QorVideoViewCore::setPresentObserver(std::function<void(const QorVideoFrameSink::Frame&)> observer)
{
    std::lock_guard lock(_lock);
    _presentObserver = std::move(observer);
}

void QorVideoViewCore::videoFormatDesc(const std::shared_ptr<const VideoFormatDesc>& desc)
{
    QOR_LOG(2, "videoFormatDesc", "QorDeviceVideoView videoFormatDesc");
    // Compared by value: the same parameters sent again keep the running decoder and its reference
    // pictures, where a new one would have to wait for a key frame.
    if (_decoderFormatDescription && desc && *_decoderFormatDescription == *desc) {
        return;
    }
    // The pictures the old decoder still holds for reordering belong to the stream before this one.
    videoStreamEnd();
    _decoderFormatDescription = desc;
    _isH265.store(desc && desc->codec() == VideoFormatDesc::Codec::HEVC);
    setupDecoder();
}

void QorVideoViewCore::setupDecoder()
{
    // Dropped first, so that an early return or a failed build leaves _decoder null, which makes
    // videoSampleBuffer() try again.
    _decoder.reset();
    if (!_decoderFormatDescription) {
        return;
    }
    int threads = _threads.load();
    // 0 or less means automatic, from 1 to 4: sixteen hardware threads give 4, and an unknown
    // number, reported as 0, gives 1.
    if (threads <= 0) {
        threads = static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
    }
    const VideoFormatDesc::Codec codec = _decoderFormatDescription->codec();
    AVBufferRef* device = QorHardwareDecoder::deviceFor(codec);
    auto decoder = std::make_unique<QorVideoDecoder>(_decoderFormatDescription, device, threads);
    // The decoder holds its own reference by now. A null device is accepted here as well.
    av_buffer_unref(&device);
    if (!decoder->ok() && decoder->hardware()) {
        decoder = std::make_unique<QorVideoDecoder>(_decoderFormatDescription, nullptr, threads);
    }
    _decoderBuilds.fetch_add(1);
    if (!decoder->ok()) {
        QOR_LOG(4, "setupDecoder", "Failed to create decompression session");
        return;
    }
    _hardware.store(decoder->hardware());
    _decoder = std::move(decoder);
}

void QorVideoViewCore::videoSize(const QorSizeObc& size, const QorSizeObc& display_size)
{
    // These hold ratios of encoded to display size, not pixels. They are stored before the post,
    // so that the main thread finds the new values.
    _width.store(Factor(static_cast<uint32_t>(size.width), static_cast<uint32_t>(display_size.width)));
    _height.store(Factor(static_cast<uint32_t>(size.height), static_cast<uint32_t>(display_size.height)));
    std::weak_ptr<QorVideoViewCore> weak = weak_from_this();
    platform::MainExecutor::Post([weak] {
        if (auto self = weak.lock(); self && self->_view != nullptr) {
            self->_view->updateConstraints();
        }
    });
}

int32_t QorVideoViewCore::videoSampleBuffer(const std::shared_ptr<const VideoSample>& sample)
{
    if (sample) {
        _samplesHanded.fetch_add(1);
    }
    // exchange() clears the flag as it reads it, so one request costs one sample: the decoder is
    // flushed, this sample is dropped undecoded and the return code tells of the earlier failure.
    if (_needIdr.exchange(false)) {
        if (_decoder) {
            _decoder->flush();
        }
        return kEarlierFailed;
    }
    // Counted before decoding, so netFps follows what arrives even while nothing can be decoded.
    calNetFps();
    if (!_decoder) {
        // No description yet, or its decoder did not open: try again for the next sample.
        setupDecoder();
        // This sample is given up even when the new decoder opened; the next call is the first to
        // use it.
        return kDecodeFailed;
    }
    if (!sample) {
        return kDecodeFailed;
    }
    const auto outcome = _decoder->decode(sample->data, sample->ptsMs, [this](const AVFrame* p) { return showPicture(p); });
    switch (outcome) {
    case QorVideoDecoder::Outcome::Picture: {
        std::function<void()> block;
        {
            std::lock_guard lock(_lock);
            // Taken and cleared in one step under the lock, so a block runs only once. It is
            // posted when a picture has been decoded, which may be before one is on screen.
            block = std::exchange(_onFirstVideoFrame, nullptr);
        }
        if (block) {
            platform::MainExecutor::Post(std::move(block));
        }
        return kDecoded;
    }
    case QorVideoDecoder::Outcome::NoPicture:
        // Taken and held for reordering (or a leading picture skipped at a fresh start): its
        // picture comes out of a later sample.
        return kDecoded;
    case QorVideoDecoder::Outcome::OutputFailed:
        QOR_LOG(4, "didDecompress", "Decompression failed with status: " + std::to_string(_decoder->lastError()));
        // The sample was accepted and only its output failed, so the return value stays kDecoded
        // and the need for a key frame is flagged separately.
        setNeedidr();
        return kDecoded;
    case QorVideoDecoder::Outcome::BadData:
        reportDecoderH265Error();
        // Samples are dropped up to the next key frame, which must not meet what is left of this one.
        _decoder->flush();
        return kBadData;
    case QorVideoDecoder::Outcome::NeedsReopen:
        // The old context takes no more input. Its replacement starts with the next sample, as
        // this one is not tried again.
        setupDecoder();
        return kDecodeFailed;
    case QorVideoDecoder::Outcome::Failed:
        break;
    }
    // Only Failed gets here. The decoder's state is uncertain then, so held pictures and
    // references are dropped.
    _decoder->flush();
    return kDecodeFailed;
}

bool QorVideoViewCore::showPicture(const AVFrame* picture)
{
    std::function<void(const AVFrame*)> observer;
    {
        std::lock_guard lock(_lock);
        // Copied under the lock but called outside it, so a slow observer does not block other
        // users of _lock.
        observer = _pictureObserver;
    }
    if (observer) {
        observer(picture);
    }
    // A refusal by the sink travels back through the decoder as OutputFailed. The observer has
    // seen the picture even then, and also when a newer one replaces it in the mailbox.
    return _sink->push(picture);
}

void QorVideoViewCore::videoStreamEnd()
{
    if (_decoder) {
        // The decoder stays in place and can go on at a key frame.
        _decoder->drain([this](const AVFrame* p) { return showPicture(p); });
    }
}

void QorVideoViewCore::setPictureObserver(std::function<void(const AVFrame*)> observer)
{
    std::lock_guard lock(_lock);
    _pictureObserver = std::move(observer);
}

void QorVideoViewCore::reportDecoderH265Error()
{
    if (!_isH265.load()) {
        return;
    }
    auto dev = device();
    if (!dev || !dev->clientConfig()) {
        return;
    }
    const double t = now();
    // A negative time skips the limit. After a report at 100 s, an error at 159 s is left out and
    // one at 160 s is sent.
    if (_lastH265Report >= 0 && t - _lastH265Report < kH265ReportInterval) {
        return;
    }
    _lastH265Report = t;
    DataReport("sdk_report_h265_error", H265DecoderReport(dev.get(), kH265ReportCode, ""));
}

void QorVideoViewCore::present()
{
    if (_taken == nullptr || _incoming == nullptr) {
        return;
    }
    // Received into _incoming because _taken may still hold the pixels of a held-back frame,
    // needed if the mailbox is empty.
    std::optional<QorVideoFrameSink::Frame> frame = _sink->take(_incoming);
    if (frame) {
        if (_heldFrame) {
            _heldFrame.reset();  // superseded while held back
            _pacingDrops.fetch_add(1);
        }
        av_frame_unref(_taken);
        av_frame_move_ref(_taken, _incoming);
    } else {
        // Nothing newer came, so the held frame gets another try; its picture is still in _taken.
        frame = std::exchange(_heldFrame, std::nullopt);
    }
    if (!frame || _view == nullptr) {
        av_frame_unref(_taken);
        return;
    }
    const double t = now();
    if (!_pacer.admit(t)) {
        // Held, not dropped: when no newer frame comes within the interval this one is the
        // picture the device shows now, and must not wait for the next frame to be replaced.
        _heldFrame = std::move(frame);
        // One timer serves all held frames: a newer one held meanwhile is picked up when it fires,
        // and present() sets another if it is still too early.
        if (!_retryPending) {
            _retryPending = true;
            // Rounded up so that the timer does not aim short of the interval: 6.7 ms left becomes
            // 7 ms.
            const auto wait = std::chrono::milliseconds(static_cast<int64_t>(std::ceil(_pacer.retryAfter(t) * 1000)));
            std::weak_ptr<QorVideoViewCore> weak = weak_from_this();
            QTimer::singleShot(std::max(wait, std::chrono::milliseconds(1)), Qt::PreciseTimer, [weak] {
                if (auto self = weak.lock()) {
                    self->_retryPending = false;
                    self->present();
                }
            });
        }
        return;
    }
    // Counts only frames that passed the pacer, so _fps is the rate shown, not the rate decoded.
    calDecodeFps();
    _view->showFrame(_taken);
    std::function<void(const QorVideoFrameSink::Frame&)> observer;
    {
        std::lock_guard lock(_lock);
        observer = _presentObserver;
    }
    if (observer) {
        observer(*frame);
    }
}

void QorVideoViewCore::clearVideo()
{
    // The pacer, the held frame and _taken have no lock, so this must run on the same thread as
    // present().
    _pacer.reset();
    _heldFrame.reset();
    if (_taken != nullptr) {
        av_frame_unref(_taken);
    }
    std::lock_guard lock(_lock);
    _fpsLogWindowStartTime = now();
    _fpsLogValues.clear();
    _netFpsLogValues.clear();
}

void QorVideoViewCore::calNetFps() { countFrame(_lastFrameTime, _frameCount, _netFps, true); }

void QorVideoViewCore::calDecodeFps() { countFrame(_lastDecodeFrameTime, _decodeFrameCount, _fps, false); }

// Counts frames per whole second of the clock; a new second publishes the count of the last
// second that had frames.
void QorVideoViewCore::countFrame(double& bucket, int& count, std::atomic<int>& published, bool isNetFps)
{
    const double t = now();
    // Compares whole seconds, not elapsed time: 10.1 and 10.9 share a count, 10.9 and 11.0 do not.
    if (static_cast<int64_t>(bucket) == static_cast<int64_t>(t)) {
        ++count;
        return;
    }
    bucket = t;
    // Published only when a frame of a later second arrives, so the last value stands while the
    // stream is silent.
    published.store(count);
    appendFpsLogValue(count, isNetFps, t);
    // The frame that opened the new second is its first.
    count = 1;
}

void QorVideoViewCore::appendFpsLogValue(int value, bool isNetFps, double t)
{
    std::string line;
    {
        std::lock_guard lock(_lock);
        if (_fpsLogWindowStartTime <= 0) {
            _fpsLogWindowStartTime = t;
        }
        (isNetFps ? _netFpsLogValues : _fpsLogValues).push_back(value);
        // Both counters share one window, and whichever appends first after five seconds writes
        // the line for both, such as "fps=30,29 netFps=30,30".
        if (t - _fpsLogWindowStartTime < 5.0) {
            return;
        }
        line = "[video]:fps=" + Join(_fpsLogValues) + " netFps=" + Join(_netFpsLogValues);
        _fpsLogWindowStartTime = t;
        _fpsLogValues.clear();
        _netFpsLogValues.clear();
    }
    // Written after the lock is released, so that logging does not hold up the other counter.
    QOR_LOG(2, "appendFpsLogValue", line);
}
