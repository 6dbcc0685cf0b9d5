#pragma once

// Recording sinks and feeding helpers for the tests of the stream demultiplexer.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "AnnexB.h"
#include "QorDeviceAudioDelegate.h"
#include "QorDeviceVideoDelegate.h"
#include "TransStream.h"
#include "VideoGenerator.h"

struct AVFrame;

namespace demux_test {

struct VideoEvent {
    std::string kind;  // "desc", "size", "sample"
    std::shared_ptr<const VideoFormatDesc> desc;
    QorSizeObc size;
    QorSizeObc display;
    std::shared_ptr<const VideoSample> sample;
};

class RecordingVideo : public QorDeviceVideoDelegate {
public:
    void videoFormatDesc(const std::shared_ptr<const VideoFormatDesc>& desc) override
    {
        std::lock_guard lock(mutex_);
        events_.push_back({"desc", desc, {}, {}, nullptr});
    }
    void videoSize(const QorSizeObc& size, const QorSizeObc& display) override
    {
        std::lock_guard lock(mutex_);
        events_.push_back({"size", nullptr, size, display, nullptr});
    }
    int32_t videoSampleBuffer(const std::shared_ptr<const VideoSample>& sample) override
    {
        std::lock_guard lock(mutex_);
        events_.push_back({"sample", nullptr, {}, {}, sample});
        if (results_.empty()) {
            return kDecoded;
        }
        int32_t r = results_.front();
        results_.pop_front();
        return r;
    }
    // The next calls of videoSampleBuffer answer these, in order; then 0.
    void answer(std::vector<int32_t> results)
    {
        std::lock_guard lock(mutex_);
        results_.assign(results.begin(), results.end());
    }
    std::vector<VideoEvent> take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }
    std::vector<std::shared_ptr<const VideoSample>> takeSamples()
    {
        std::vector<std::shared_ptr<const VideoSample>> out;
        for (const VideoEvent& e : take()) {
            if (e.kind == "sample") {
                out.push_back(e.sample);
            }
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<VideoEvent> events_;
    std::deque<int32_t> results_;
};

class RecordingAudio : public QorDeviceAudioDelegate {
public:
    struct Pcm {
        std::vector<uint8_t> bytes;
        int64_t pts_ms;
    };
    void audioFormat(AudioFormat format) override
    {
        std::lock_guard lock(mutex_);
        formats.push_back(format);
    }
    void audioSampleBuffer(std::vector<uint8_t> pcm, int64_t present) override
    {
        std::lock_guard lock(mutex_);
        buffers.push_back({std::move(pcm), present});
    }
    void audioConcealment(std::function<void()> conceal) override
    {
        std::lock_guard lock(mutex_);
        this->conceal = std::move(conceal);
    }
    void audioConcealedBuffer(std::vector<uint8_t> pcm) override
    {
        std::lock_guard lock(mutex_);
        concealed.push_back(std::move(pcm));
    }
    std::mutex mutex_;
    std::vector<AudioFormat> formats;
    std::vector<Pcm> buffers;
    std::function<void()> conceal;  // the stream's, given when the sink is set
    std::vector<std::vector<uint8_t>> concealed;
};

// Stream information as a device sends it.
inline QorStreamInfo Info(uint32_t codec_id, uint32_t width = 320, uint32_t height = 240, uint32_t display_w = 320,
                          uint32_t display_h = 240, uint32_t rate = 48000, uint32_t channels = 2)
{
    QorStreamInfo info{};
    info.video.codec_id = codec_id;
    info.video.fps = 30;
    info.video.video_size = {width, height};
    info.video.original_size = {display_w, display_h};
    info.video.codec = "avc1";
    info.audio.channels = channels;
    info.audio.sample_rate = rate;
    info.audio.samples = 960;
    info.audio.bit_per_sample = 16;
    return info;
}

// Feeds one frame from a buffer of exactly its size, so that a read past its end trips ASan.
inline void Feed(TransStream& stream, const std::vector<uint8_t>& bytes, bool idr, int64_t pts_ms = 0,
                 int32_t rotation = 0)
{
    QorVideoParam param{};
    param.timestamp = pts_ms;
    param.rotation = static_cast<QorRotationAngle>(rotation);
    param.idr = idr;
    param.len = static_cast<int64_t>(bytes.size());
    auto exact = std::make_unique<uint8_t[]>(bytes.size() + (bytes.empty() ? 1 : 0));
    std::copy(bytes.begin(), bytes.end(), exact.get());
    stream.onVideo(&param, exact.get(), static_cast<int32_t>(bytes.size()));
}

inline void Feed(TransStream& stream, const media_gen::VideoFrame& frame)
{
    Feed(stream, frame.annexb, frame.key, frame.pts_ms);
}

// The NAL units of an AVCC sample, read by their length prefixes; fails the test when a prefix
// runs past the end.
std::vector<std::vector<uint8_t>> SplitAvcc(const std::vector<uint8_t>& data);

// 4-byte big-endian length, then the bytes, for each unit.
std::vector<uint8_t> Avcc(const std::vector<std::vector<uint8_t>>& units);

// A copy of a sample whose data past the first NAL unit's header is garbage: a damaged slice.
inline std::shared_ptr<VideoSample> CorruptSample(const VideoSample& sample)
{
    auto bad = std::make_shared<VideoSample>(sample);
    for (std::size_t i = 12; i < bad->data.size(); ++i) {
        bad->data[i] = static_cast<uint8_t>(0xFF ^ (i * 37));
    }
    return bad;
}

// A generated stream and the samples the demultiplexer makes of it.
struct GeneratedStream {
    std::vector<media_gen::VideoFrame> frames;
    std::vector<std::shared_ptr<const VideoSample>> samples;
    std::shared_ptr<const VideoFormatDesc> desc;
};
GeneratedStream MakeStream(media_gen::VideoCodec codec, int count, int width = 320, int height = 240, int slices = 1);

// A decoded picture by its presentation time and the FNV-1a hash of its visible 4:2:0 planes.
struct DecodedPicture {
    int64_t pts;
    uint64_t checksum;
    bool operator==(const DecodedPicture&) const = default;
};
std::ostream& operator<<(std::ostream& os, const DecodedPicture& p);
DecodedPicture ReadPicture(const AVFrame* frame);

// The reference pictures of a generated stream: its Annex-B access units (with their pts_ms)
// through libavcodec with its defaults (one thread, no low-delay flag, no description given ahead),
// drained at the end.
std::vector<DecodedPicture> ReferenceDecode(media_gen::VideoCodec codec, const std::vector<media_gen::VideoFrame>& frames);

}  // namespace demux_test
