/*
 * Turns protobuf payloads received as raw bytes into the plain structs and strings handed on by
 * the SDK. A Deserialize specialisation passes its message, the bytes and a small fill step to
 * ReadAnswer or ReadNotify; both go through Read, which parses first and runs the fill step only
 * on success. The caller supplies the message as well as the output, because text fields of the
 * structs are pointers into that message: it has to stay alive and unmodified for as long as the
 * struct is read. Game-save answers have a second route, DeserializeGameAnswer, which also turns
 * the server's result code into an SdkError.
 */
#include "source/core/deserialize.h"

#include <climits>
#include <cstdint>
#include <utility>

#include "common/uvw2/logger.h"

namespace orrin::core {
namespace {

constexpr const char* kDeviceRestartingText = "{\"type\":6, \"desc\":\"device is restarting\"}";
constexpr const char* kDeviceInitializingText = "{\"type\":11, \"desc\":\"device is initializing\"}";

// ParseFromArray takes its length as an int, so a larger size_t has to be refused before the cast.
// With a 32-bit int, a length of 4294967301 would narrow to 5 and the first five bytes would be
// parsed as if they were the whole message. The message is cleared on that path so that it keeps
// nothing from an earlier use.
bool ParsePayload(google::protobuf::MessageLite* message, const void* data, size_t len)
{
    if (len > static_cast<size_t>(INT_MAX)) {
        message->Clear();
        return false;
    }
    return message->ParseFromArray(data, static_cast<int>(len));
}

// Parses, and fills the output only from a message that parsed whole.
template <typename Fill>
bool Read(google::protobuf::MessageLite* message, const void* data, size_t len, const char* dropped, Fill&& fill)
{
    // On failure the output keeps whatever the caller had in it, so its fields mean nothing unless
    // true is returned. The message itself may be left partly filled.
    if (!ParsePayload(message, data, len)) {
        LOG_ERROR << "Parse " << message->GetTypeName() << " error, len:" << len << dropped;
        return false;
    }
    fill();
    return true;
}

// For replies to a request: a parse failure is logged without a suffix and reported through the
// return value.
template <typename Fill>
bool ReadAnswer(google::protobuf::MessageLite* message, const void* data, size_t len, Fill&& fill)
{
    return Read(message, data, len, "", std::forward<Fill>(fill));
}

// For messages the device sends unasked: the log line also says that the notification is lost.
template <typename Fill>
bool ReadNotify(google::protobuf::MessageLite* message, const void* data, size_t len, Fill&& fill)
{
    return Read(message, data, len, ", notification dropped", std::forward<Fill>(fill));
}

// "GameSaveRes" of "qor_protobuf.GameSaveRes".
std::string ShortName(const google::protobuf::MessageLite& message)
{
    std::string name = message.GetTypeName();
    // A name without a dot comes back whole: rfind then gives npos, and npos + 1 wraps round to 0.
    return name.substr(name.rfind('.') + 1);
}

QorSize ToSize(const qor_protobuf::Size& size)
{
    return QorSize{static_cast<uint32_t>(size.width()), static_cast<uint32_t>(size.height())};
}

// The codec and colour texts are borrowed from the message, not copied. A sub-message that was not
// sent reads as protobuf's default instance, so the pointers are still valid and never null.
void FillVideoInfo(const qor_protobuf::StreamVideoInfo& in, QorStreamVideoInfo* out)
{
    out->codec_id = static_cast<uint32_t>(in.type());
    out->fps = static_cast<uint32_t>(in.fps());
    out->video_size = ToSize(in.size());
    out->original_size = ToSize(in.original_size());
    out->codec = in.codec().c_str();
    out->color_space.primaries = in.colorspace().primaries().c_str();
    out->color_space.transfer = in.colorspace().transfer().c_str();
    out->color_space.matrix = in.colorspace().matrix().c_str();
}

// The codec text and channel layout are borrowed from the message here too. A sample width of 0 is
// passed on as it came; the StreamInfo reader replaces it afterwards.
void FillAudioInfo(const qor_protobuf::StreamAudioInfo& in, QorStreamAudioInfo* out)
{
    out->channels = static_cast<uint32_t>(in.channels());
    out->sample_rate = static_cast<uint32_t>(in.sample_rate());
    out->samples = static_cast<uint32_t>(in.samples());
    out->bit_per_sample = static_cast<uint32_t>(in.bits_per_sample());
    out->codec_id = static_cast<uint32_t>(in.type());
    out->codec = in.codec().c_str();
    out->channel_layout = in.channel_layout().c_str();
}

// One body serves both game-save answers, which share these field names but no common type. Both
// texts point into the message.
template <typename Message, typename Res>
bool ReadGameSave(Message* message, Res* out, const void* data, size_t len)
{
    return ReadAnswer(message, data, len, [&] {
        out->str_error = message->str_error().c_str();
        out->str_result = message->str_result().c_str();
    });
}

// There are three outcomes: a payload that does not parse gives QOR_SDK_ERR_PARSE_PROTOCOL with a
// text such as "Parse GameSaveRes error", a code other than OK gives an error built from the
// answer's common part, and the rest gives QOR_SDK_OK. The output is filled before the code is
// checked, so its texts can be read after a refusal as well.
template <typename Message, typename Res>
SdkErrorPtr GameAnswer(Message* message, Res* out, const void* data, size_t len)
{
    if (!ReadGameSave(message, out, data, len)) {
        return SdkError::Err(QOR_SDK_ERR_PARSE_PROTOCOL, "Parse " + ShortName(*message) + " error");
    }
    if (message->common().code() != qor_protobuf::OK) {
        return std::make_shared<SdkError>(message->common());
    }
    return std::make_shared<SdkError>(QOR_SDK_OK);
}

}  // namespace

// True means only that the payload parsed; the server's result code is not looked at here, unlike
// in DeserializeGameAnswer.
template <>
bool Deserialize(qor_protobuf::GameSaveRes* message, QorGameSaveRes* out, const void* data, size_t len)
{
    return ReadGameSave(message, out, data, len);
}

template <>
bool Deserialize(qor_protobuf::GameSaveLoadRes* message, QorGameSaveLoadRes* out, const void* data, size_t len)
{
    return ReadGameSave(message, out, data, len);
}

SdkErrorPtr DeserializeGameAnswer(qor_protobuf::GameSaveRes* message, QorGameSaveRes* out, const void* data,
                                  size_t len)
{
    return GameAnswer(message, out, data, len);
}

SdkErrorPtr DeserializeGameAnswer(qor_protobuf::GameSaveLoadRes* message, QorGameSaveLoadRes* out,
                                  const void* data, size_t len)
{
    return GameAnswer(message, out, data, len);
}

template <>
bool Deserialize(qor_protobuf::ResourceDetailRes* message, QorResourceDetail* out, const void* data, size_t len)
{
    return ReadAnswer(message, data, len, [&] {
        out->memory_total = message->memory_total();
        out->memory_used = message->memory_used();
        out->disk_total = message->disk_total();
        out->disk_used = message->disk_used();
        out->disk_iowait = message->disk_iowait();
    });
}

template <>
bool Deserialize(qor_protobuf::QueryScreenRes* message, QorQueryScreen* out, const void* data, size_t len)
{
    return ReadAnswer(message, data, len, [&] {
        out->screen_width = message->screen().screen_width();
        out->screen_height = message->screen().screen_height();
    });
}

template <>
bool Deserialize(qor_protobuf::QueryDiskRes* message, QorQueryDiskRes* out, const void* data, size_t len)
{
    return ReadAnswer(message, data, len, [&] {
        out->alarm = message->alarm();
        out->available = message->available();
    });
}

template <>
bool Deserialize(qor_protobuf::QueryTransFileRes* message, QorTransFileStatus* out, const void* data, size_t len)
{
    return ReadAnswer(message, data, len, [&] {
        out->state = static_cast<int32_t>(message->state());
        out->download_time = message->download_time();
        out->download_percent = message->download_percent();
        out->install_time = message->install_time();
    });
}

template <>
bool Deserialize(qor_protobuf::StreamInfo* message, QorStreamInfo* out, const void* data, size_t len)
{
    return ReadAnswer(message, data, len, [&] {
        FillVideoInfo(message->video(), &out->video);
        FillAudioInfo(message->audio(), &out->audio);
        // A sample width of 0 says nothing usable about the format, so 16 bits are assumed; any
        // other value is kept.
        if (out->audio.bit_per_sample == 0) {
            out->audio.bit_per_sample = 16;
        }
    });
}

// Calls ParsePayload directly instead of going through Read, because this is the one reader that
// returns true for a payload that did not parse. The output type is therefore set on both paths.
template <>
bool Deserialize(qor_protobuf::KickOut* message, QorKickOut* out, const void* data, size_t len)
{
    if (!ParsePayload(message, data, len)) {
        // Whatever the payload held, the server has ended this client's connection: the session
        // must still stop, so the host hears of it with an unknown reason.
        LOG_ERROR << "Parse " << message->GetTypeName() << " error, len:" << len << ", taken as an unknown kick-out";
        out->type = qor_protobuf::KickoutUnknown;
        return true;
    }
    out->type = static_cast<int32_t>(message->type());
    return true;
}

namespace {

// Shared by the notification, which is the status itself, and the query answer, which carries it
// as a nested message. In the second case the package and content pointers belong to the enclosing
// answer, so that is what has to stay alive.
void FillIme(const qor_protobuf::IMEStatus& message, QorIMEStatus* out)
{
    out->show_soft_input = message.show_soft_input();
    out->input_type = static_cast<int32_t>(message.input_type());
    out->action = static_cast<int32_t>(message.action());
    out->package = message.package().c_str();
    out->content = message.content().c_str();
    out->ime_active = message.ime_active();
}

}  // namespace

template <>
bool Deserialize(qor_protobuf::IMEStatus* message, QorIMEStatus* out, const void* data, size_t len)
{
    return ReadNotify(message, data, len, [&] { FillIme(*message, out); });
}

template <>
bool Deserialize(qor_protobuf::QueryImeResponse* message, QorIMEStatus* out, const void* data, size_t len)
{
    return ReadAnswer(message, data, len, [&] { FillIme(message->status(), out); });
}

template <>
bool Deserialize(qor_protobuf::ClipData* message, QorClipData* out, const void* data, size_t len)
{
    return ReadNotify(message, data, len, [&] {
        out->content = message->content().c_str();
        out->timestamp = message->timestamp();
    });
}

template <>
bool Deserialize(qor_protobuf::RotationChange* message, QorRotationAngle* out, const void* data, size_t len)
{
    // The angle is carried over by number, with no table or range check, so QorRotationAngle has
    // to keep the protocol's numbering.
    return ReadNotify(message, data, len, [&] { *out = static_cast<QorRotationAngle>(message->rotation()); });
}

template <>
bool Deserialize(qor_protobuf::Screen* message, QorSize* out, const void* data, size_t len)
{
    return ReadNotify(message, data, len, [&] {
        out->width = message->screen_width();
        out->height = message->screen_height();
    });
}

template <>
bool Deserialize(qor_protobuf::CameraStart* message, QorCameraStart* out, const void* data, size_t len)
{
    return ReadNotify(message, data, len, [&] {
        FillVideoInfo(message->info(), &out->info);
        out->type = static_cast<int32_t>(message->type());
    });
}

// The output is left untouched. Parsing still matters, because a malformed payload returns false
// and is logged as dropped.
template <>
bool Deserialize(qor_protobuf::CameraStop* message, QorCameraStop* /*out*/, const void* data, size_t len)
{
    return ReadNotify(message, data, len, [] {});
}

template <>
bool Deserialize(qor_protobuf::RecordStart* message, QorRecordStart* out, const void* data, size_t len)
{
    return ReadNotify(message, data, len, [&] { FillAudioInfo(message->info(), &out->info); });
}

template <>
bool Deserialize(qor_protobuf::RecordStop* message, QorRecordStop* /*out*/, const void* data, size_t len)
{
    return ReadNotify(message, data, len, [] {});
}

// The text is copied into a std::string, so it outlives the message, unlike the pointers in the
// structs.
template <>
bool Deserialize(qor_protobuf::PushMsg* message, std::string* out, const void* data, size_t len)
{
    return ReadNotify(message, data, len, [&] {
        switch (message->int_msg()) {
        // Codes 6 and 11 get a fixed JSON text whose type repeats the code, and the message's own
        // text is ignored for them. With any other code that text is passed on unchanged, even
        // when it is empty.
        case 6:
            *out = kDeviceRestartingText;
            break;
        case 11:
            *out = kDeviceInitializingText;
            break;
        default:
            *out = message->str_msg();
            break;
        }
    });
}

// The package name is copied, so the result does not depend on the message afterwards.
template <>
bool Deserialize(qor_protobuf::ActivePackage* message, std::string* out, const void* data, size_t len)
{
    return ReadNotify(message, data, len, [&] { *out = message->package_name(); });
}

}  // namespace orrin::core
