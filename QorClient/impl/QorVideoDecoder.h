#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "VideoFormatDesc.h"
#include "VideoSample.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVBufferRef;

// libavcodec over one stream description, by its send/receive contract. Whole length-prefixed
// samples go in (never through a parser, which would hold each picture until the next one starts);
// low delay and slice threads keep a stream without reordering at one picture out per sample. A
// stream with B-pictures gives its pictures in display order: a sample may give none yet (the
// decoder holds it until the pictures shown before it have arrived) and a later one several.
class QorVideoDecoder {
public:
    enum class Outcome {
        Picture,       // accepted; one or more pictures went to the callback
        NoPicture,     // accepted; no picture is due yet (reordering, or a skipped leading picture)
        OutputFailed,  // accepted, but a picture came out broken or the callback refused it
        BadData,       // the decoder rejected the data (AVERROR_INVALIDDATA)
        NeedsReopen,   // the context can no longer decode; build a new one
        Failed,        // any other error
    };
    // Receives each decoded picture in system memory; false when it could not use it.
    using PictureFn = std::function<bool(const AVFrame*)>;

    // hwDevice: a VAAPI device to decode on, or null for software. Check ok() afterwards.
    QorVideoDecoder(std::shared_ptr<const VideoFormatDesc> description, AVBufferRef* hwDevice, int threads);
    ~QorVideoDecoder();
    QorVideoDecoder(const QorVideoDecoder&) = delete;
    QorVideoDecoder& operator=(const QorVideoDecoder&) = delete;

    bool ok() const { return ctx_ != nullptr; }
    bool hardware() const { return hardware_; }
    const std::shared_ptr<const VideoFormatDesc>& description() const { return description_; }

    Outcome decode(const std::vector<uint8_t>& sample, int64_t ptsMs, const PictureFn& picture);
    // End of the stream: the pictures still held for reordering go to the callback, in order, and
    // the context starts afresh (at a key frame). Returns how many were given.
    int drain(const PictureFn& picture);
    // Drops the held pictures and the references: after a lost sample the next key frame starts
    // clean (leading pictures that need what came before it are skipped, not decoded wrongly).
    void flush();
    // The libavcodec error of the last decode (0 when none).
    int lastError() const { return lastError_; }

    // The ISO/IEC 14496-15 decoder configuration record (avcC / hvcC) of a description, with a
    // 4-byte NAL length size: how libavcodec learns the parameter sets and the sample framing.
    static std::vector<uint8_t> ConfigRecord(const VideoFormatDesc& description);

private:
    // Receives every picture that is ready; false when one failed.
    bool receive(const PictureFn& picture, int& given);

    std::shared_ptr<const VideoFormatDesc> description_;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVFrame* swFrame_ = nullptr;
    AVPacket* packet_ = nullptr;
    bool hardware_ = false;
    int lastError_ = 0;
};
