#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "qor_sdk_types.h"

class QAudioSource;
class QIODevice;
class QObject;
class QorLoopThread;

// Feeds the default audio input to a device as interleaved little-endian 16-bit PCM. Captured
// buffers arrive on the thread "com.audio.pcm.queue" and go, with a running time stamp, to the
// audio block.
class QorMic {
public:
    using AudioBlock = std::function<void(const QorAudioParam*, const uint8_t*, uint32_t)>;
    using ReadyBlock = std::function<void(const QorStreamAudioInfo*)>;

    // Time stamps of the microphone stream: milliseconds from the byte count, taken from the total
    // so that per-buffer rounding does not accumulate.
    struct Timeline {
        uint64_t base_ms = 0;   // stamp when the current factor began
        uint64_t bytes = 0;     // bytes since then
        uint64_t factor = 0;    // sample_rate × channels × bit_per_sample
        // Fills `param` for a buffer of `len` bytes captured with `factor`.
        void advance(uint64_t len, uint64_t new_factor, QorAudioParam& param);
    };

    // bytes × 8000 / (sample_rate × channels × bit_per_sample) in 64 bits; 0 on a zero factor.
    static uint32_t DuringMs(uint64_t bytes, const QorStreamAudioInfo& info);
    static uint64_t Factor(const QorStreamAudioInfo& info);

    QorMic();
    ~QorMic();
    QorMic(const QorMic&) = delete;
    QorMic& operator=(const QorMic&) = delete;

    // Tells `block` at once the format the microphone will capture; the block is kept and told
    // again, before the first buffer, when start: captures another format.
    void setOnReady(ReadyBlock block);
    void setOnAudio(AudioBlock block);
    void start(const QorStreamAudioInfo* info);
    void stop();

    bool isStop() const { return _isStop.load(); }
    void setIsStop(bool stop) { _isStop = stop; }
    // The format being captured (what was last announced).
    QorStreamAudioInfo capturedFormat() const;
    QAudioSource* captureSession() const;

private:
    void setupCaptureSession(const QorStreamAudioInfo& format);  // on the capture thread
    void onCaptured();                                           // on the capture thread
    void deliver(const uint8_t* bytes, uint64_t len);

    mutable std::mutex _lock;  // _info, _announced, blocks
    QorStreamAudioInfo _info{};
    QorStreamAudioInfo _announced{};
    AudioBlock _onAudio;
    ReadyBlock _onReady;
    std::atomic<bool> _isStop{false};

    std::unique_ptr<QorLoopThread> _queue;  // "com.audio.pcm.queue"
    QAudioSource* _captureSession = nullptr;  // owned by _queue
    QIODevice* _audioOutput = nullptr;        // the source's device, while capturing
    QorStreamAudioInfo _sessionFormat{};      // the format _captureSession was built for
};
