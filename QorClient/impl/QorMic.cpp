/*
 * Captures the default audio input with a QAudioSource and passes each buffer, with its time
 * stamp, to the audio block. start settles the format, announces it if it changed, then sets up
 * the source on the capture thread; from there readyRead leads through onCaptured to deliver. The
 * Qt audio objects are created, used and deleted on that thread, while _lock covers the blocks and
 * the announced format shared with callers. stop drops the audio block, so setOnAudio is needed
 * again before a restarted capture is heard. The stamps come from one timeline shared by all
 * microphone objects.
 */
#include "QorMic.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>
#include <QThread>

#include <cstdio>

#include "QorLog.h"
#include "QorLoopThread.h"

namespace {

constexpr uint32_t kCodecPcm = 1;

// The stream the microphone captures for a request: 16-bit integer PCM (what QAudioSource
// delivers everywhere), the requested rate and channel count, 48 kHz stereo where unset.
QorStreamAudioInfo Captured(const QorStreamAudioInfo* requested)
{
    QorStreamAudioInfo f{};
    // A value out of range is replaced on its own and the rest of the request is kept: 9 channels
    // at 16000 Hz become 2 channels at 16000 Hz.
    f.channels = requested != nullptr && requested->channels > 0 && requested->channels <= 8 ? requested->channels : 2;
    f.sample_rate = requested != nullptr && requested->sample_rate > 0 && requested->sample_rate <= 384000
                        ? requested->sample_rate
                        : 48000;
    f.samples = 1920;
    f.bit_per_sample = 16;
    f.codec_id = kCodecPcm;
    return f;
}

// samples and codec_id are left out because Captured sets them to the same constants for every
// format.
bool SameFormat(const QorStreamAudioInfo& a, const QorStreamAudioInfo& b)
{
    return a.channels == b.channels && a.sample_rate == b.sample_rate && a.bit_per_sample == b.bit_per_sample;
}

// The stamp keeps growing across stops, starts and microphone objects.
std::mutex g_timelineLock;
QorMic::Timeline g_timeline;

}  // namespace

uint64_t QorMic::Factor(const QorStreamAudioInfo& info)
{
    return static_cast<uint64_t>(info.sample_rate) * info.channels * info.bit_per_sample;
}

// 3840 bytes of 48 kHz stereo 16-bit sound: the factor is 48000 × 2 × 16 = 1536000, and 3840 ×
// 8000 / 1536000 = 20 ms.
uint32_t QorMic::DuringMs(uint64_t bytes, const QorStreamAudioInfo& info)
{
    const uint64_t factor = Factor(info);
    return factor == 0 ? 0 : static_cast<uint32_t>(bytes * 8000 / factor);
}

// The stamp marks the end of the buffer. With factor 1536000, five buffers of 1000 bytes each last
// 5 ms after rounding down, yet the fifth is stamped 26 and not 25, because the stamp is computed
// from all 5000 bytes. The caller holds g_timelineLock.
void QorMic::Timeline::advance(uint64_t len, uint64_t new_factor, QorAudioParam& param)
{
    if (new_factor != factor) {
        // The time counted at the old factor moves into base_ms before the bytes restart at 0, so
        // a format change never sets the stamp back.
        base_ms = factor == 0 ? base_ms : base_ms + bytes * 8000 / factor;
        bytes = 0;
        factor = new_factor;
    }
    bytes += len;
    const uint64_t after = factor == 0 ? base_ms : base_ms + bytes * 8000 / factor;
    param.during = factor == 0 ? 0 : static_cast<int32_t>(len * 8000 / factor);
    param.timestamp = static_cast<int64_t>(after);
    param.len = static_cast<int64_t>(len);
}

QorMic::QorMic()
{
    _announced = Captured(nullptr);
    _queue = std::make_unique<QorLoopThread>("com.audio.pcm.queue");
}

QorMic::~QorMic()
{
    stop();
    // The source lives on the capture thread, so it is deleted there, while the queue still runs.
    _queue->run([this] {
        delete _captureSession;
        std::lock_guard guard(_lock);
        _captureSession = nullptr;
    });
    _queue.reset();
}

void QorMic::setOnReady(ReadyBlock block)
{
    QorStreamAudioInfo announced;
    {
        std::lock_guard guard(_lock);
        _onReady = block;
        announced = _announced;
    }
    // Called after _lock is released, so the block may call back into this object, for example
    // capturedFormat.
    if (block) {
        block(&announced);
    }
}

void QorMic::setOnAudio(AudioBlock block)
{
    std::lock_guard guard(_lock);
    _onAudio = std::move(block);
}

QorStreamAudioInfo QorMic::capturedFormat() const
{
    std::lock_guard guard(_lock);
    return _announced;
}

QAudioSource* QorMic::captureSession() const
{
    std::lock_guard guard(_lock);
    return _captureSession;
}

void QorMic::start(const QorStreamAudioInfo* info)
{
    _isStop = false;
    ReadyBlock ready;
    QorStreamAudioInfo format;
    {
        std::lock_guard guard(_lock);
        QOR_LOG(2, "start", "record audio start");
        if (info != nullptr) {
            _info = *info;
            // The copy outlives the call, so it must not keep pointers into the caller's data.
            _info.codec = nullptr;
            _info.channel_layout = nullptr;
        }
        format = Captured(info);
        // The device must learn the format it will receive before the first buffer of it.
        if (!SameFormat(format, _announced)) {
            _announced = format;
            ready = _onReady;
        }
    }
    if (ready) {
        ready(&format);
    }
    // Returns once the setup has run. A failure there is only logged; start reports nothing to its
    // caller.
    _queue->run([this, format] { setupCaptureSession(format); });
}

void QorMic::setupCaptureSession(const QorStreamAudioInfo& format)
{
    if (_captureSession != nullptr && !SameFormat(_sessionFormat, format)) {
        // Another format: the old capture would keep delivering the old one.
        _captureSession->stop();
        delete _captureSession;
        std::lock_guard guard(_lock);
        _captureSession = nullptr;
        _audioOutput = nullptr;
    }
    // stop keeps the source, so a restart in the same format reuses it and only a first start or a
    // new format builds one.
    if (_captureSession == nullptr) {
        const QAudioDevice device = QMediaDevices::defaultAudioInput();
        if (device.isNull()) {
            QOR_LOG(3, "setupCaptureSession", "未找到音频设备");
            return;
        }
        QAudioFormat qformat;
        qformat.setSampleRate(static_cast<int>(format.sample_rate));
        qformat.setChannelCount(static_cast<int>(format.channels));
        qformat.setSampleFormat(QAudioFormat::Int16);
        auto* source = new QAudioSource(device, qformat);
        // For 48 kHz stereo that is 48000 × 2 × 2 / 50 = 3840 bytes.
        source->setBufferSize(static_cast<qsizetype>(format.sample_rate) * format.channels * 2 / 50);  // 20 ms
        std::lock_guard guard(_lock);
        _captureSession = source;
        _sessionFormat = format;
    }
    // Null after stop or a failed start, so the next start tries again; when already capturing in
    // this format, nothing is done.
    if (_audioOutput == nullptr) {
        QIODevice* io = _captureSession->start();
        if (io == nullptr || _captureSession->error() != QAudio::NoError) {
            char line[96];
            std::snprintf(line, sizeof line, "创建音频输入失败: %d", static_cast<int>(_captureSession->error()));
            QOR_LOG(3, "setupCaptureSession", line);
            return;
        }
        _audioOutput = io;
        // The context object lives on the capture thread, which makes onCaptured run there.
        QObject::connect(io, &QIODevice::readyRead, _queue->context(), [this] { onCaptured(); });
    }
}

void QorMic::stop()
{
    _isStop = true;
    {
        std::lock_guard guard(_lock);
        // Cleared before the capture stops, so buffers that still arrive meanwhile are not passed
        // on.
        _onAudio = nullptr;
    }
    // Waits behind a delivery already under way, so when called from another thread, no audio
    // block is running once stop returns.
    _queue->run([this] {
        if (_captureSession != nullptr) {
            _captureSession->stop();
        }
        _audioOutput = nullptr;
    });
}

void QorMic::onCaptured()
{
    if (_audioOutput == nullptr) {
        return;
    }
    const QByteArray bytes = _audioOutput->readAll();
    if (bytes.isEmpty()) {
        return;
    }
    deliver(reinterpret_cast<const uint8_t*>(bytes.constData()), static_cast<uint64_t>(bytes.size()));
}

void QorMic::deliver(const uint8_t* bytes, uint64_t len)
{
    QorAudioParam param{};
    {
        std::lock_guard guard(g_timelineLock);
        // The timeline advances even when no audio block is set, so the stamps also count buffers
        // nobody received.
        g_timeline.advance(len, Factor(_sessionFormat), param);
    }
    AudioBlock block;
    {
        std::lock_guard guard(_lock);
        // Copied so that the block runs without _lock, and stays alive even if stop clears
        // _onAudio meanwhile.
        block = _onAudio;
    }
    if (block) {
        block(&param, bytes, static_cast<uint32_t>(len));
    }
}
