/*
 * Decides, once for each codec, whether video can be decoded through VAAPI, and shares one opened
 * device among the callers. deviceFor and available both lock the single State and go through
 * Probe, which opens a render node if none is open, tests the codec on it and stores the answer.
 * Later calls return the stored answer without touching the driver. The testing setters change an
 * input of the probe and call Forget, so that the next query probes again.
 */
#include "QorHardwareDecoder.h"

#include <array>
#include <mutex>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
}

#include "QorLog.h"

namespace {

struct State {
    std::mutex mutex;
    std::string node;  // "" = search
    QorHardwareDecoder::SelfTest test;
    // Index 0 is H.264, 1 is HEVC; an empty optional means not probed yet, unlike a stored false.
    std::array<std::optional<bool>, 2> answer;
    AVBufferRef* device = nullptr;  // the opened device, when a codec passed
    bool logged = false;
};

State& state()
{
    static State s;
    return s;
}

// Opens a decoder of the codec on the device and checks that the device can hold its frames.
// No picture is decoded: a driver that fails later is caught by the decoder's own errors.
bool DefaultSelfTest(AVBufferRef* device, VideoFormatDesc::Codec codec)
{
    const AVCodec* c = avcodec_find_decoder(codec == VideoFormatDesc::Codec::HEVC ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (c == nullptr) {
        return false;
    }
    bool vaapi = false;
    for (int i = 0;; ++i) {
        const AVCodecHWConfig* config = avcodec_get_hw_config(c, i);
        if (config == nullptr) {
            break;
        }
        // The device must be accepted through hw_device_ctx, since that is how it is handed to the
        // context below.
        if (config->device_type == AV_HWDEVICE_TYPE_VAAPI && (config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX)) {
            vaapi = true;
        }
    }
    if (!vaapi) {
        return false;
    }
    AVHWFramesConstraints* constraints = av_hwdevice_get_hwframe_constraints(device, nullptr);
    if (constraints == nullptr) {
        return false;
    }
    av_hwframe_constraints_free(&constraints);
    AVCodecContext* ctx = avcodec_alloc_context3(c);
    if (ctx == nullptr) {
        return false;
    }
    // The context gets a reference of its own, which avcodec_free_context releases; the caller's
    // stays valid.
    ctx->hw_device_ctx = av_buffer_ref(device);
    bool ok = ctx->hw_device_ctx != nullptr && avcodec_open2(ctx, c, nullptr) == 0;
    avcodec_free_context(&ctx);
    return ok;
}

// A chosen node is the only one tried, with no fallback to the search. Otherwise renderD128 to
// renderD135 are tried in order and the first that opens as VAAPI wins.
AVBufferRef* OpenNode(const std::string& chosen)
{
    std::vector<std::string> nodes;
    if (!chosen.empty()) {
        nodes.push_back(chosen);
    } else {
        for (int i = 128; i < 136; ++i) {
            nodes.push_back("/dev/dri/renderD" + std::to_string(i));
        }
    }
    for (const std::string& node : nodes) {
        AVBufferRef* device = nullptr;
        if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0) == 0) {
            return device;
        }
    }
    return nullptr;
}

// The caller holds s.mutex. A failure is stored like a success, so a codec that failed is not
// tried again until Forget.
bool Probe(State& s, VideoFormatDesc::Codec codec)
{
    auto& answer = s.answer[codec == VideoFormatDesc::Codec::HEVC ? 1 : 0];
    if (answer) {
        return *answer;
    }
    if (s.device == nullptr) {
        s.device = OpenNode(s.node);
    }
    bool ok = false;
    // The device stays open even when this codec fails, so the other codec is tested on the same
    // one.
    if (s.device != nullptr) {
        ok = s.test ? s.test(s.device, codec) : DefaultSelfTest(s.device, codec);
    }
    answer = ok;
    // The first result is logged whatever it is, later ones only on success: after "software" for
    // H.264, a failing HEVC adds no line.
    if (!s.logged || ok) {
        s.logged = true;
        QOR_LOG(2, "QorHardwareDecoder",
                std::string("video decoding: ") + (ok ? "VAAPI" : "software") + " for " +
                    (codec == VideoFormatDesc::Codec::HEVC ? "HEVC" : "H.264") +
                    (s.device == nullptr ? " (no render node opens)" : ok ? "" : " (self-test failed)"));
    }
    return ok;
}

// The caller holds s.mutex. Only the reference held here is dropped; those given out by deviceFor
// keep the old device alive.
void Forget(State& s)
{
    s.answer = {};
    s.logged = false;
    av_buffer_unref(&s.device);
}

}  // namespace

AVBufferRef* QorHardwareDecoder::deviceFor(VideoFormatDesc::Codec codec)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The caller owns the returned reference and must unref it.
    return Probe(s, codec) ? av_buffer_ref(s.device) : nullptr;
}

bool QorHardwareDecoder::available(VideoFormatDesc::Codec codec)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    return Probe(s, codec);
}

void QorHardwareDecoder::setRenderNodeForTesting(std::string path)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.node = std::move(path);
    Forget(s);
}

void QorHardwareDecoder::setSelfTestForTesting(SelfTest test)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.test = std::move(test);
    Forget(s);
}
