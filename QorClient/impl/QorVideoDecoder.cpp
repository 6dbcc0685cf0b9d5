/*
 * Decodes the samples of one stream with libavcodec, on a VAAPI device or in software. The
 * constructor packs the parameter sets into a configuration record, opens a context with it and
 * sets ctx_ only when everything succeeded, so decode(), drain() and flush() test ctx_ alone.
 * decode() sends one sample and receive() then hands the ready pictures to the callback; drain()
 * does the same after an end-of-stream packet. The frames and the packet are reused from call to
 * call, so calls must not overlap.
 */
#include "QorVideoDecoder.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

namespace {

void Put16(std::vector<uint8_t>& out, std::size_t v)
{
    // Big-endian: 0x0123 goes out as 01 23. Higher bits are cut off, so a parameter set may have
    // at most 65535 bytes.
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

AVPixelFormat PickVaapi(AVCodecContext*, const AVPixelFormat* formats)
{
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
        if (*f == AV_PIX_FMT_VAAPI) {
            return *f;
        }
    }
    // No VAAPI surface for this stream: libavcodec's first choice is a software format.
    return formats[0];
}

}  // namespace

std::vector<uint8_t> QorVideoDecoder::ConfigRecord(const VideoFormatDesc& d)
{
    std::vector<uint8_t> out;
    if (d.codec() == VideoFormatDesc::Codec::H264) {
        // Profile, compatibility and level are the three bytes after the SPS's NAL header, so the
        // SPS needs at least four bytes. The 3 is the length size minus one, the 1 the number of
        // SPS.
        out = {1, d.sps()[1], d.sps()[2], d.sps()[3], 0xFC | 3, 0xE0 | 1};
        Put16(out, d.sps().size());
        out.insert(out.end(), d.sps().begin(), d.sps().end());
        out.push_back(1);
        Put16(out, d.pps().size());
        out.insert(out.end(), d.pps().begin(), d.pps().end());
        return out;
    }
    // libavcodec reads only the length size and the arrays of an hvcC; the profile fields are
    // taken from the parameter sets themselves.
    out.assign(23, 0);
    out[0] = 1;
    out[21] = 0x0F | 3;
    out[22] = 3;
    for (const std::vector<uint8_t>* set : {&d.vps(), &d.sps(), &d.pps()}) {
        // The NAL type sits in bits 1 to 6 of the first header byte: 0x40 gives type 32 (VPS) and
        // is written as 0xA0. No set may be empty, since its first byte is read here.
        out.push_back(static_cast<uint8_t>(0x80 | (((*set)[0] >> 1) & 0x3F)));
        Put16(out, 1);
        Put16(out, set->size());
        out.insert(out.end(), set->begin(), set->end());
    }
    return out;
}

QorVideoDecoder::QorVideoDecoder(std::shared_ptr<const VideoFormatDesc> description, AVBufferRef* hwDevice, int threads)
    : description_(std::move(description))
{
    if (!description_) {
        return;
    }
    const AVCodec* codec =
        avcodec_find_decoder(description_->codec() == VideoFormatDesc::Codec::HEVC ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (codec == nullptr) {
        return;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (ctx == nullptr) {
        return;
    }
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Frame threads would hold pictures back by one per thread; slices keep one in, one out.
    ctx->thread_type = FF_THREAD_SLICE;
    // 0 would let libavcodec choose the thread count itself.
    ctx->thread_count = std::max(1, threads);
    // Damaged input is an error for the caller to recover from with a key frame, not a picture
    // with concealed (smeared) blocks.
    ctx->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_EXPLODE;
    const std::vector<uint8_t> record = ConfigRecord(*description_);
    // libavcodec may read past the end of extradata, so zeroed padding must follow it. The buffer
    // has to come from av_malloc's family because avcodec_free_context() frees it.
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (ctx->extradata == nullptr) {
        avcodec_free_context(&ctx);
        return;
    }
    std::memcpy(ctx->extradata, record.data(), record.size());
    ctx->extradata_size = static_cast<int>(record.size());
    if (hwDevice != nullptr) {
        // The context gets a reference of its own, so the caller may release hwDevice once the
        // constructor returns.
        ctx->hw_device_ctx = av_buffer_ref(hwDevice);
        ctx->get_format = PickVaapi;
        hardware_ = ctx->hw_device_ctx != nullptr;
    }
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        hardware_ = false;
        return;
    }
    frame_ = av_frame_alloc();
    swFrame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (frame_ == nullptr || swFrame_ == nullptr || packet_ == nullptr) {
        avcodec_free_context(&ctx);
        return;
    }
    ctx_ = ctx;
}

QorVideoDecoder::~QorVideoDecoder()
{
    av_packet_free(&packet_);
    av_frame_free(&swFrame_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
}

QorVideoDecoder::Outcome QorVideoDecoder::decode(const std::vector<uint8_t>& sample, int64_t ptsMs,
                                                 const PictureFn& picture)
{
    lastError_ = 0;
    if (ctx_ == nullptr) {
        return Outcome::NeedsReopen;
    }
    // An empty sample is refused here because a packet without data means end of stream to
    // libavcodec. The upper limit leaves room for the padding av_new_packet() adds to an int size.
    if (sample.empty() || sample.size() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
        lastError_ = AVERROR_INVALIDDATA;
        return Outcome::BadData;
    }
    int rc = av_new_packet(packet_, static_cast<int>(sample.size()));
    if (rc < 0) {
        lastError_ = rc;
        return Outcome::Failed;
    }
    std::memcpy(packet_->data, sample.data(), sample.size());
    packet_->pts = ptsMs;
    rc = avcodec_send_packet(ctx_, packet_);
    // libavcodec keeps its own reference to what it needs, so the packet is released after success
    // and failure alike and is blank for the next call.
    av_packet_unref(packet_);
    if (rc < 0) {
        lastError_ = rc;
        if (rc == AVERROR_INVALIDDATA) {
            return Outcome::BadData;
        }
        // EOF: the context was drained and takes nothing more; EINVAL: it is not open.
        if (rc == AVERROR_EOF || rc == AVERROR(EINVAL)) {
            return Outcome::NeedsReopen;
        }
        return Outcome::Failed;
    }
    int given = 0;
    if (!receive(picture, given)) {
        // lastError_ is still 0 when a transfer failed or the callback refused a picture; only an
        // error from libavcodec itself can become BadData.
        return lastError_ == AVERROR_INVALIDDATA ? Outcome::BadData : Outcome::OutputFailed;
    }
    return given > 0 ? Outcome::Picture : Outcome::NoPicture;
}

bool QorVideoDecoder::receive(const PictureFn& picture, int& given)
{
    bool ok = true;
    // Runs until libavcodec wants more input (EAGAIN) or is drained (EOF). An unusable picture
    // only turns the result false: leaving the loop early would keep finished pictures inside, and
    // the next send could then be refused.
    for (;;) {
        const int rc = avcodec_receive_frame(ctx_, frame_);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return ok;
        }
        if (rc < 0) {
            lastError_ = rc;
            return false;
        }
        const AVFrame* out = frame_;
        if (frame_->format == AV_PIX_FMT_VAAPI) {
            // The target must be blank so that the transfer chooses the format and allocates the
            // buffers itself.
            av_frame_unref(swFrame_);
            if (av_hwframe_transfer_data(swFrame_, frame_, 0) < 0) {
                av_frame_unref(frame_);
                ok = false;
                continue;
            }
            swFrame_->pts = frame_->pts;
            out = swFrame_;
        }
        if (picture(out)) {
            ++given;
        } else {
            ok = false;
        }
        // The callback's picture ends here; whoever keeps it must have taken a reference, as
        // QorVideoFrameSink::push() does.
        av_frame_unref(frame_);
        av_frame_unref(swFrame_);
    }
}

int QorVideoDecoder::drain(const PictureFn& picture)
{
    int given = 0;
    if (ctx_ == nullptr) {
        return given;
    }
    if (avcodec_send_packet(ctx_, nullptr) == 0) {
        receive(picture, given);
    }
    // After an end-of-stream packet the context refuses input with EOF until it is flushed.
    avcodec_flush_buffers(ctx_);
    return given;
}

void QorVideoDecoder::flush()
{
    if (ctx_ != nullptr) {
        avcodec_flush_buffers(ctx_);
    }
}
