#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "AudioFormat.h"
#include "QorDeviceAudioDelegate.h"
#include "QorDeviceVideoDelegate.h"
#include "VideoFormatDesc.h"
#include "qor_sdk_types.h"

struct OpusDecoder;
namespace platform {
class SerialQueue;
}

// Stands between one device's stream callbacks and its media sinks. Video frames (Annex-B access
// units) are parsed on the calling media thread into parameter sets and samples; the hand-over to
// the video delegate runs on the serial queue "qor.video.trans". Opus packets are decoded on
// "qor.audio.trans" and handed on as PCM; a sink that runs dry before a late packet comes gets the
// decoder's loss concealment for it on request.
//
// A sample is one whole access unit: a decoder wants all slices of a picture at once, and cutting a
// picture into one sample per slice (or leaving start codes inside a sample) breaks multi-slice
// streams.
class TransStream : public std::enable_shared_from_this<TransStream> {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // The largest Opus frame: 120 ms at 48 kHz.
    static constexpr int kMaxOpusSamplesPerChannel = 5760;
    // Key frames are asked for at most this often while samples are being dropped.
    static constexpr std::chrono::milliseconds kIdrInterval{2000};
    // Decoding has fallen behind when a sample has waited this long for the video queue: waiting
    // any longer only adds latency, so samples are dropped up to a key frame instead. (A burst
    // after a network stall waits only as long as its own decoding takes.)
    static constexpr std::chrono::milliseconds kMaxQueueDelay{100};
    // Entries the queue holds at most, samples already given up (skipped unseen) included; past
    // it even a key frame is dropped, so a decoder that has stopped altogether costs no memory.
    // Half a second at 60 fps: room for a decoder's start-up.
    static constexpr int kQueueCapacity = 32;

    // `clock` replaces the steady clock (tests steer the key-frame interval with it).
    static std::shared_ptr<TransStream> create(Clock clock = {});
    ~TransStream();
    TransStream(const TransStream&) = delete;
    TransStream& operator=(const TransStream&) = delete;

    // The new sink starts at a key frame.
    void setVideoDelegate(std::weak_ptr<QorDeviceVideoDelegate> delegate);
    // Tells the new sink the format at once when stream information has arrived already.
    void setAudioDelegate(std::weak_ptr<QorDeviceAudioDelegate> delegate);
    std::shared_ptr<QorDeviceVideoDelegate> videoDelegate() const;
    std::shared_ptr<QorDeviceAudioDelegate> audioDelegate() const;

    // Asks the device for a key frame.
    void configResetVideo(std::function<void()> block);
    // The video sink reported that an earlier picture failed in its decoder.
    void configOnDecoderErrorView(std::function<void()> block);
    void configRotaionChange(std::function<void(int64_t)> block);

    // Media thread, one call at a time. Data is read during the call only.
    void configSteamInfo(const QorStreamInfo* info);
    void onVideo(const QorVideoParam* param, const uint8_t* data, int32_t size);
    void onAudio(const QorAudioParam* param, const uint8_t* data, int32_t size);

    // Final: every later input is ignored; the video delegate hears that the stream ended.
    void finish();
    bool isH265() const;

    // Returns once everything queued so far on both queues has run.
    void waitIdle();

    // Samples in the video queue now (given-up ones included); samples dropped because decoding
    // fell behind; times it fell behind (each asked for one key frame).
    int queuedSamples() const { return _queuedSamples.load(); }
    uint64_t overloadDrops() const { return _overloadDrops.load(); }
    uint64_t overloadEpisodes() const { return _overloadEpisodes.load(); }

private:
    struct Range {
        const uint8_t* start;
        const uint8_t* end;
    };

    explicit TransStream(Clock clock);
    void processNalu(int type, Range unit, std::vector<Range>& slices, bool& key);
    void saveHeader(std::vector<uint8_t>& set, Range unit);
    void checkVideoFormatDescription();
    void transVideo(const QorVideoParam* param, bool idr, const std::vector<Range>& slices);
    bool admitSample(bool key, uint64_t& seq);
    void startUpDone();
    void requestKeyFrameForOverload();
    void dispatchSampleBuffer(const std::shared_ptr<const VideoSample>& sample);
    void reinitVideoStream();
    void notifyAudioFormat();
    void createAudioDecode(int sample_rate, int channels);
    void decodeAudio(const std::vector<uint8_t>& packet, int64_t present_ms);
    void concealAudio();

    const Clock _clock;
    std::unique_ptr<platform::SerialQueue> _video_queue;
    std::unique_ptr<platform::SerialQueue> _audio_queue;

    // Media thread only.
    QorStreamInfo _streamInfo{};
    std::atomic<uint32_t> _videoCodecId{0};
    std::vector<uint8_t> _sps, _pps, _vps;
    bool _videoFormatChange = false;
    std::shared_ptr<const VideoFormatDesc> _formatDescription;
    int64_t _rotaion = -1;
    uint64_t _nextSampleSeq = 0;
    // When each sample still in the queue was queued, by its number modulo the size.
    std::array<std::chrono::steady_clock::time_point, kQueueCapacity> _queuedAt{};
    bool _overloaded = false;
    std::chrono::steady_clock::time_point _overloadRequestTime;

    // The bounded queue: samples are numbered by the media thread; the video queue notes the next
    // number it takes up and drops every sample numbered below _skipBelow unseen.
    std::atomic<int> _queuedSamples{0};
    std::atomic<uint64_t> _takenSeq{0};
    std::atomic<uint64_t> _skipBelow{0};
    // Where each description and key frame not yet handed over stands among the samples (the
    // number of the next sample when it was queued); how many were handed over (the video queue's
    // count, and the media thread's of those it forgot) and when the last was.
    std::deque<uint64_t> _startUpPositions;
    uint64_t _startUpsForgotten = 0;
    std::atomic<uint64_t> _startUpsDone{0};
    std::atomic<std::chrono::steady_clock::rep> _startUpDoneAt{std::chrono::steady_clock::duration::min().count()};
    std::atomic<uint64_t> _overloadDrops{0};
    std::atomic<uint64_t> _overloadEpisodes{0};

    // Video queue (the flag is also raised by setVideoDelegate).
    std::optional<std::chrono::steady_clock::time_point> _lastGetIdrTime;
    std::atomic<bool> _needResetVideo{false};

    // Audio queue.
    OpusDecoder* _decoder = nullptr;
    int _decoderChannels = 0;
    std::vector<int16_t> _pcmBuff;
    int _lastPacketSamples = 0;  // per channel, of the last packet decoded (what a concealment covers)

    std::atomic<bool> _finish{false};

    // Set from the host's thread, read on the queues.
    mutable std::mutex _mutex;
    std::weak_ptr<QorDeviceVideoDelegate> _videoDelegate;
    std::weak_ptr<QorDeviceAudioDelegate> _audioDelegate;
    std::function<void()> _resetVideoBlock;
    std::function<void()> _decoderViewError;
    std::function<void(int64_t)> _rotaionChange;
    bool _readyAudio = false;
    AudioFormat _audiodesc;
};
