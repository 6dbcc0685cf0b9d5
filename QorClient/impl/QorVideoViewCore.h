#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QorDeviceVideoDelegate.h"
#include "QorVideoFrameSink.h"
#include "QorVideoPacer.h"

class QorDevice;
class QorDeviceVideoView;
class QorVideoDecoder;
struct AVFrame;

// What of the video view outlives the widget: the decoder on the demultiplexer's queue
// "qor.video.trans", the frame sink, the counters and the first-frame block. The demultiplexer
// holds it only weakly and the widget strongly, so a widget destroyed while a sample decodes
// leaves that decode to finish on this object, whose paint requests then find no widget.
class QorVideoViewCore : public QorDeviceVideoDelegate, public std::enable_shared_from_this<QorVideoViewCore> {
public:
    using Clock = std::function<double()>;  // seconds, steady

    static std::shared_ptr<QorVideoViewCore> create(QorDeviceVideoView* view);
    ~QorVideoViewCore() override;

    // QorDeviceVideoDelegate, on the video queue.
    void videoFormatDesc(const std::shared_ptr<const VideoFormatDesc>& desc) override;
    void videoSize(const QorSizeObc& size, const QorSizeObc& display_size) override;
    int32_t videoSampleBuffer(const std::shared_ptr<const VideoSample>& sample) override;
    void videoStreamEnd() override;

    // Main thread.
    void detach();
    void present();
    void clearVideo();

    void setNeedidr() { _needIdr.store(true); }
    void setOnFirstVideoFrame(std::function<void()> block);
    // The block still waiting for a decoded picture; none once it has run.
    std::function<void()> onFirstVideoFrame() const;
    void setDevice(std::weak_ptr<QorDevice> device);
    std::shared_ptr<QorDevice> device() const;
    void setClock(Clock clock);  // before use; tests
    void setDecoderThreads(int threads) { _threads.store(threads); }
    // Runs on the video queue with every decoded picture, in display order, before it is
    // converted for the screen (tests, the player's figures).
    void setPictureObserver(std::function<void(const AVFrame*)> observer);
    // Runs on the main thread after a frame is handed to the view, before the paint that shows
    // it (benchmarks, the player's figures).
    void setPresentObserver(std::function<void(const QorVideoFrameSink::Frame&)> observer);

    int fps() const { return _fps.load(); }
    int netFps() const { return _netFps.load(); }
    float widthFactor() const { return _width.load(); }
    float heightFactor() const { return _height.load(); }
    bool isH265() const { return _isH265.load(); }
    bool hardwareDecoding() const { return _hardware.load(); }
    // Decoders built so far (a new description or a reopen builds one).
    uint64_t decoderBuilds() const { return _decoderBuilds.load(); }
    // Frames the pacer held back and a newer frame replaced before they were shown.
    uint64_t pacingDrops() const { return _pacingDrops.load(); }
    // Samples the demultiplexer handed to videoSampleBuffer, decodable or not: what a picture
    // that stops changing is judged against.
    uint64_t samplesHanded() const { return _samplesHanded.load(); }
    QorVideoFrameSink& sink() { return *_sink; }

private:
    explicit QorVideoViewCore(QorDeviceVideoView* view);
    double now() const;
    void setupDecoder();
    void reportDecoderH265Error();
    bool showPicture(const AVFrame* picture);
    void calNetFps();
    void calDecodeFps();
    void countFrame(double& bucket, int& count, std::atomic<int>& published, bool isNetFps);
    void appendFpsLogValue(int value, bool isNetFps, double now);

    QorDeviceVideoView* _view;  // main thread only
    Clock _clock;
    std::unique_ptr<QorVideoFrameSink> _sink;
    QorVideoPacer _pacer;  // main thread
    // Main thread: the picture taken from the sink (held while the pacer holds it back) and the
    // one a newer take lands in.
    AVFrame* _taken;
    AVFrame* _incoming;
    std::optional<QorVideoFrameSink::Frame> _heldFrame;  // main thread: held back by the pacer
    bool _retryPending = false;                          // main thread

    // Video queue.
    std::shared_ptr<const VideoFormatDesc> _decoderFormatDescription;
    std::unique_ptr<QorVideoDecoder> _decoder;
    double _lastFrameTime = 0;
    int _frameCount = 0;
    double _lastH265Report = -1;

    // Main thread.
    double _lastDecodeFrameTime = 0;
    int _decodeFrameCount = 0;

    std::atomic<bool> _needIdr{false};
    std::atomic<bool> _isH265{false};
    std::atomic<bool> _hardware{false};
    std::atomic<int> _threads{0};
    std::atomic<float> _width{1.0f};
    std::atomic<float> _height{1.0f};
    std::atomic<int> _fps{0};
    std::atomic<int> _netFps{0};
    std::atomic<uint64_t> _decoderBuilds{0};
    std::atomic<uint64_t> _pacingDrops{0};
    std::atomic<uint64_t> _samplesHanded{0};

    mutable std::mutex _lock;  // the log window, the block, the device, the observer
    double _fpsLogWindowStartTime = 0;
    std::vector<int> _fpsLogValues;
    std::vector<int> _netFpsLogValues;
    std::function<void()> _onFirstVideoFrame;
    std::weak_ptr<QorDevice> _device;
    std::function<void(const QorVideoFrameSink::Frame&)> _presentObserver;
    std::function<void(const AVFrame*)> _pictureObserver;
};
