/*
 * Translates between the client's model objects and the plain C structs of the device library, in
 * both directions. Outgoing conversions fill a struct the caller owns and lend it pointers into
 * the model's strings, while incoming ones build new objects or JSON dictionaries. Small helpers
 * settle the shared questions of absent text, narrowed numbers, time-outs and names for numeric
 * codes. The stream request also asks whether HEVC hardware decoding is available, and that answer
 * sets both the codec and the list of supported formats.
 */
#include "TransObc.h"

#include "QorHardwareDecoder.h"

#include <string>

#include "QorLog.h"
#include "QorText.h"

namespace {

const char* const kH264Support = "avc1.64001E,avc1.4D401E,avc1.42001E";
// The H.264 entries are repeated after the HEVC one, so a request for HEVC still lists them as
// supported.
const char* const kHevcSupport = "hvc1.1.1.L123.00,avc1.64001E,avc1.4D401E,avc1.42001E";

// The position in the table is the numeric code, so an entry put in the middle would rename every
// code after it.
const char* const inputType[] = {"unknown", "number", "number_sign", "number_decimal", "phone", "password", "text"};
// Numbered as the protocol's IMEAction, which has no 4.
const char* const inputAction[] = {"unknown", "go", "done", "next", "unknown", "previous", "search", "none", "send"};

// N is deduced from the table, so the bound follows its length. The negative test comes first
// because the cast would turn -1 into a huge index. For inputAction, 8 gives "send" and 9 gives
// "unknown".
template <std::size_t N>
const char* NameOf(const char* const (&names)[N], int32_t value)
{
    return value >= 0 && static_cast<std::size_t>(value) < N ? names[value] : "unknown";
}

// The pointer is borrowed from the optional's string, so the argument must be a model field that
// outlives the struct, not a temporary.
const char* TextOrNull(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }
const char* TextOrEmpty(const std::optional<std::string>& text) { return text ? text->c_str() : ""; }

// Going through uint32_t drops the upper half by modular arithmetic: 4294967301 (2^32 + 5) becomes
// 5, and -1 stays -1.
int32_t Low32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// Seconds to milliseconds in 64 bits, so large values do not wrap. A negative time-out is
// nonsense from the host; it switches the check off rather than becoming a huge unsigned one.
uint64_t TimeoutMs(int32_t seconds, const char* name)
{
    if (seconds < 0) {
        QOR_LOG(3, "TransObcToC", std::string("negative ") + name + " " + std::to_string(seconds) + ", check off");
        return 0;
    }
    return static_cast<uint64_t>(seconds) * 1000u;
}

}  // namespace

void TransObcToC(const QorTouchObc& model, QorMoveEvent* out)
{
    // Only 8 bits of the index survive, so 256 would arrive as 0.
    out->index = static_cast<uint8_t>(model.index);
    out->x = model.x;
    out->y = model.y;
    out->sync = false;
}

void TransObcToC(const QorDeviceParamsObc& model, QorDeviceParam* out)
{
    out->device_id = TextOrNull(model.deviceID);
    out->host = TextOrNull(model.ipAddress);
    out->port = model.port;
    out->uid = TextOrNull(model.uid);
    out->token = TextOrNull(model.token);
    out->client_type = 8;  // the protocol's ClientType for this desktop client
    out->transport = Low32(model.transport);
}

void TransObcToC(const QorSizeObc& model, QorSize* out)
{
    out->width = model.width;
    out->height = model.height;
}

void TransObcToC(const QorMediaParamsObc& model, QorRealPlayParam* out)
{
    // The hardware is queried only when the model asks for HEVC with videoType 1. Any other type,
    // or a machine without the decoder, falls back to codec 0.
    bool hevc = model.videoType == 1 && isHEVCHardwareDecoderAvailable();
    if (!hevc) {
        QOR_LOG(3, "TransObcToC", "no supprt hevc");
    }
    out->video_codec = hevc ? 1 : 0;
    out->reserved = 0;
    out->silence = false;
    out->bitrate_kbps = model.bitrateKbps;
    out->fps = model.fps;
    // Both sizes are zeroed first, so a model without one sends 0 × 0 and not whatever the struct
    // held before.
    QorSize zero{0, 0};
    out->capture_size = zero;
    out->client_size = zero;
    if (model.captureSize) {
        TransObcToC(*model.captureSize, &out->capture_size);
    }
    if (model.clientSize) {
        TransObcToC(*model.clientSize, &out->client_size);
    }
    // This must agree with video_codec above, so both hang on the same flag. The texts are static
    // and need no model to stay alive.
    out->video_support = hevc ? kHevcSupport : kH264Support;
    // The model holds seconds and the struct milliseconds: 30 becomes 30000, and -1 is logged and
    // becomes 0.
    out->no_op_timeout_ms = TimeoutMs(model.noOpTimeout, "noOpTimeout");
    out->stream_timeout_ms = TimeoutMs(model.noStreamTimeout, "noStreamTimeout");
}

void TransObcToC(const QorTransFileParamObc& model, QorTransFileParam* out)
{
    out->type = Low32(model.type);
    out->url = TextOrEmpty(model.url);
    out->origin_name = TextOrEmpty(model.originName);
    out->filename = TextOrEmpty(model.filename);
    out->task_id = TextOrEmpty(model.taskID);
    // Passed on without scaling, unlike the stream time-outs, which are converted from seconds.
    out->timeout_ms = model.timeoutMS;
}

void TransObcToC(const QorSensorDataObc& model, QorSensorData* out)
{
    out->type = Low32(model.type);
    out->x = model.x;
    out->y = model.y;
    out->z = model.z;
    out->accuracy = model.accuracy;
}

void TransObcToC(const QorGameSaveLoadObc& model, QorGameSaveLoad* out)
{
    out->obs_name = TextOrEmpty(model.obs_name);
    out->path = TextOrEmpty(model.path);
}

void TransObcToC(const QorGameSaveObc& model, QorGameSave* out)
{
    out->save_type = Low32(model.save_type);
    out->name = TextOrEmpty(model.name);
    out->obs_name = TextOrEmpty(model.obs_name);
    out->path = TextOrEmpty(model.path);
    out->token = TextOrEmpty(model.token);
    out->cover_save_id = static_cast<uint32_t>(model.cover_save_id);
}

void TransObcToC(const QorGameInfoObc& model, QorGameInfo* out)
{
    out->game_id = model.game_id;
    out->expiry_time = model.expiry_time;
    out->end_time = static_cast<uint64_t>(model.end_time);
    out->game_name = TextOrEmpty(model.game_name);
    // The nested struct is filled on both branches, so its two pointers never keep what the
    // caller's memory held before.
    if (model.game_load) {
        TransObcToC(*model.game_load, &out->game_load);
    } else {
        out->game_load.obs_name = "";
        out->game_load.path = "";
    }
}

QorSizeObc TransCToObc(const QorSize* in)
{
    // A null pointer yields a default-built size, so callers need no check of their own.
    return in != nullptr ? QorSizeObc(in->width, in->height) : QorSizeObc();
}

QorSizeObc TransCToObc(const QorQueryScreen* in)
{
    return in != nullptr ? QorSizeObc(in->screen_width, in->screen_height) : QorSizeObc();
}

QorTransFileStatusObc TransCToObc(const QorTransFileStatus* in)
{
    QorTransFileStatusObc out;
    if (in == nullptr) {
        return out;
    }
    out.taskID = QorText::FromC(in->task_id);
    out.state = static_cast<uint32_t>(in->state);  // widened without sign, as the field is read
    out.downloadTime = in->download_time;
    out.downloadPercent = in->download_percent;
    out.installTime = in->install_time;
    return out;
}

nlohmann::json TransCToObc(const QorResourceDetail* in)
{
    if (in == nullptr) {
        // An explicit object is returned because a default-built JSON value would be null, not an
        // empty dictionary.
        return nlohmann::json::object();
    }
    // A braced list whose elements are all pairs starting with a string is built by the JSON
    // library as an object, so each entry here must keep that shape.
    return {{"memory_total", static_cast<int32_t>(in->memory_total)},
            {"memory_used", static_cast<int32_t>(in->memory_used)},
            {"disk_total", static_cast<int32_t>(in->disk_total)},
            {"disk_used", static_cast<int32_t>(in->disk_used)},
            {"disk_iowait", static_cast<double>(in->disk_iowait)}};
}

nlohmann::json TransCToObc(const QorQueryDiskRes* in)
{
    if (in == nullptr) {
        return nlohmann::json::object();
    }
    return {{"alarm", in->alarm}, {"available", static_cast<double>(in->available)}};
}

nlohmann::json TransCToObc(const QorIMEStatus* in)
{
    if (in == nullptr) {
        return nlohmann::json::object();
    }
    // The numeric codes go out as names, with "unknown" for those outside the tables, and "desc"
    // is always a string, empty when no text comes back.
    return {{"soft", in->show_soft_input},
            {"type", NameOf(inputType, in->input_type)},
            {"action", NameOf(inputAction, in->action)},
            {"ime_active", in->ime_active},
            {"desc", QorText::FromC(in->content).value_or(std::string())}};
}

// The two angles share a type, so swapping them at a call would still compile: the device's comes
// first, the picture's second.
QorImageObc QorImageObcFromC(QorImageFormat format, uint32_t width, uint32_t height, const uint8_t* data,
                             int32_t size, QorRotationAngle device_rotation, QorRotationAngle picture_rotation)
{
    QorImageObc image;
    image.format = format;
    // Creating the container before looking at the data keeps it present, though empty, when the
    // pointer is null or the size is not positive.
    image.imageData.emplace();
    if (data != nullptr && size > 0) {
        // The bytes are copied, so the image does not depend on the callback's buffer afterwards.
        image.imageData->assign(data, data + size);
    }
    image.size = QorSizeObc(width, height);
    image.rotation = picture_rotation;
    image.device_rotation = device_rotation;
    return image;
}

bool isHEVCHardwareDecoderAvailable()
{
    // Nothing is cached here: each call asks the decoder class again.
    return QorHardwareDecoder::available(VideoFormatDesc::Codec::HEVC);
}
