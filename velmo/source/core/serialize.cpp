/*
 * Turns the C structs of the interface into protobuf bytes for requests and notifications. Each
 * Serialize instance fills one message from its struct and ends in Finish, which hands out the
 * bytes as a shared constant string. On the way, null texts become empty or stay unset, and some
 * enum and range values are replaced by a default when they are not acceptable. Touch, move and
 * key messages are stamped with the clock as they are built, while stream heads keep the timestamp
 * given by the caller. No call leaves state behind for the next one.
 */
#include "source/core/serialize.h"

#include <cstdint>

#include "common/sdk/protocol/pb_lite/qor_device.pb.h"
#include "common/sdk/protocol/pb_lite/qor_game.pb.h"
#include "common/sdk/protocol/pb_lite/qor_media.pb.h"
#include "common/uvw2/clock.h"
#include "common/uvw2/logger.h"

namespace orrin::core {
namespace {

// Caller texts may be null; the message then carries an empty text.
const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// The stamp is the moment of serialising, not the moment of the input. Move events therefore carry
// a time of their own for each point as well.
int64_t NowMs() { return static_cast<int64_t>(uvw2::Time::Now(false)); }

// The string is filled while still mutable and becomes constant through the return type, so no
// holder can change it afterwards. A message with no field set gives an empty string, not a null
// pointer.
SerializedMessage Finish(const google::protobuf::MessageLite& message)
{
    auto bytes = std::make_shared<std::string>();
    message.SerializeToString(bytes.get());
    return bytes;
}

// A template because the size sits in different messages; any type with width and height setters
// fits. The sides are unsigned in the C structs and signed on the wire: 1920 stays 1920, while
// 4294967295 arrives as -1.
template <typename ProtoSize>
void SetSize(ProtoSize* out, uint32_t width, uint32_t height)
{
    out->set_width(static_cast<int32_t>(width));
    out->set_height(static_cast<int32_t>(height));
}

// Used both for the load nested in GameInfo and for the message sent on its own, so the two encode
// alike.
void FillSaveLoad(const QorGameSaveLoad& in, qor_protobuf::GameSaveLoad* out)
{
    out->set_obs_name(OrEmpty(in.obs_name));
    out->set_path(OrEmpty(in.path));
}

}  // namespace

// Touch events and function keys share this mapping. The default branch also takes numbers outside
// the enum, which a C caller is able to pass.
qor_protobuf::Operation to_Operation(QorKeyState state)
{
    switch (state) {
    case QOR_KEY_STATE_UP:
        return qor_protobuf::TOUCH_UP;
    case QOR_KEY_STATE_DOWN:
        return qor_protobuf::TOUCH_DOWN;
    default:
        return qor_protobuf::TOUCH_ALL;
    }
}

// Each delimiter found closes the piece that began at start. For "h264,,h265," the delimiters are
// at 4, 5 and 10, giving "h264", an empty piece and "h265"; start is then 11, the size of the
// text, so no tail is added.
std::vector<std::string> split(std::string text, char delimiter)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t pos = text.find(delimiter); pos != std::string::npos; pos = text.find(delimiter, start)) {
        pieces.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    // A text without any delimiter also ends up here and comes back whole as the single piece.
    if (start < text.size()) {
        pieces.push_back(text.substr(start));
    }
    return pieces;
}

template <>
SerializedMessage Serialize(const QorRealPlayParam* in)
{
    qor_protobuf::ConnectInfo message;
    auto* media = message.mutable_media_info();
    media->set_audio_type(qor_protobuf::Opus);
    // An undeclared codec number turns into H264 without a warning line, unlike in the stream info
    // instance below.
    media->set_video_type(qor_protobuf::VideoType_IsValid(in->video_codec)
                              ? static_cast<qor_protobuf::VideoType>(in->video_codec)
                              : qor_protobuf::H264);
    SetSize(media->mutable_capture_size(), in->capture_size.width, in->capture_size.height);
    // A view that has not been laid out yet reports a zero side: the device then encodes for the
    // capture size, each side taken from its own counterpart.
    const QorSize client = (in->client_size.width == 0 || in->client_size.height == 0) ? in->capture_size
                                                                                       : in->client_size;
    // With a capture size of 1280x720 and a client size of 1080x0 the message carries 1280x720,
    // not 1080x720: one zero side discards both client sides.
    SetSize(media->mutable_client_size(), client.width, client.height);
    media->set_fps(in->fps);
    // A null list leaves the repeated field empty. The pieces are copies, so the caller's text is
    // needed only until this call returns.
    if (in->video_support != nullptr) {
        for (auto& codec : split(in->video_support, ',')) {
            media->add_video_support(std::move(codec));
        }
    }
    media->set_silence(in->silence);
    media->set_bitrate(in->bitrate_kbps);
    return Finish(message);
}

template <>
SerializedMessage Serialize(const QorTouchEvent* in)
{
    qor_protobuf::TouchEvent message;
    // Only the phase and the time go into this message; positions travel in the move events.
    message.set_operation(to_Operation(in->action));
    message.set_timestamp(NowMs());
    return Finish(message);
}

template <>
SerializedMessage Serialize(const QorMoveEvent* in, size_t count)
{
    qor_protobuf::MoveEventS message;
    message.set_timestamp(NowMs());
    // Reserve takes an int, so a larger count goes without the reservation. It only saves
    // reallocations, since the loop adds the points one by one either way.
    if (count <= static_cast<size_t>(INT32_MAX)) {
        message.mutable_moves()->Reserve(static_cast<int>(count));
    }
    for (size_t i = 0; i < count; ++i) {
        auto* move = message.add_moves();
        move->set_index(in[i].index);
        move->set_x(in[i].x);
        move->set_y(in[i].y);
        move->set_timestamp(in[i].timestamp);
        move->set_sync(in[i].sync);
    }
    return Finish(message);
}

template <>
SerializedMessage Serialize(const QorPreviewParam* in)
{
    qor_protobuf::ScreenCap message;
    if (qor_protobuf::CaptureFormat_IsValid(in->format)) {
        message.set_format(static_cast<qor_protobuf::CaptureFormat>(in->format));
    } else {
        LOG_WARN << "format error:" << in->format << " use default: jpeg";
        message.set_format(qor_protobuf::CAP_JPEG);
    }
    // Both ends of the range are accepted: 2 and 100 are kept, while 0, 1 and 101 all become 100.
    // A caller that leaves the field at 0 thus gets full quality and a warning line.
    if (in->quality >= 2 && in->quality <= 100) {
        message.set_quality(static_cast<int32_t>(in->quality));
    } else {
        LOG_WARN << "quality error:" << in->quality << "  use default: 100";
        message.set_quality(100);
    }
    auto* size = message.mutable_size();
    size->set_width(in->width);
    size->set_height(in->height);
    return Finish(message);
}

template <>
SerializedMessage Serialize(const QorFunctionKey* in)
{
    qor_protobuf::FunctionKey message;
    // The same mapping as for touches: a key held down leaves as TOUCH_DOWN, and a state that is
    // neither up nor down as TOUCH_ALL.
    message.set_operation(to_Operation(in->state));
    message.set_code(static_cast<qor_protobuf::InputKeyCode>(in->code));
    message.set_timestamp(NowMs());
    message.set_sys_code(in->sys_code);
    return Finish(message);
}

template <>
SerializedMessage Serialize(const QorVideoParam* in)
{
    qor_protobuf::StreamVideoHead message;
    // The head describes a frame without containing it; len is copied from the struct and not
    // compared with any data here.
    message.set_len(in->len);
    message.set_during(in->during);
    message.set_idr(in->idr);
    message.set_timestamp(in->timestamp);
    // An undeclared angle is sent as Rotation_0 without a log line.
    message.set_rotation(qor_protobuf::DeviceRotation_IsValid(in->rotation)
                             ? static_cast<qor_protobuf::DeviceRotation>(in->rotation)
                             : qor_protobuf::Rotation_0);
    return Finish(message);
}

template <>
SerializedMessage Serialize(const QorAudioParam* in)
{
    qor_protobuf::StreamAudioHead message;
    message.set_len(in->len);
    message.set_timestamp(in->timestamp);
    message.set_during(in->during);
    return Finish(message);
}

template <>
SerializedMessage Serialize(const QorStreamVideoInfo* in)
{
    qor_protobuf::StreamVideoInfo message;
    // Ids above INT32_MAX turn negative here and are refused like any other undeclared value.
    if (qor_protobuf::VideoType_IsValid(static_cast<int>(in->codec_id))) {
        message.set_type(static_cast<qor_protobuf::VideoType>(in->codec_id));
    } else {
        LOG_WARN << "codec_id error:" << in->codec_id << " use default: h264";
        message.set_type(qor_protobuf::H264);
    }
    // The text is independent of the type above. After a fallback the type says H264 while this
    // still says what the host named.
    message.set_codec(OrEmpty(in->codec));
    message.set_fps(static_cast<int32_t>(in->fps));
    SetSize(message.mutable_size(), in->video_size.width, in->video_size.height);
    SetSize(message.mutable_original_size(), in->original_size.width, in->original_size.height);
    auto* colorspace = message.mutable_colorspace();
    colorspace->set_primaries(OrEmpty(in->color_space.primaries));
    colorspace->set_transfer(OrEmpty(in->color_space.transfer));
    colorspace->set_matrix(OrEmpty(in->color_space.matrix));
    return Finish(message);
}

template <>
SerializedMessage Serialize(const QorStreamAudioInfo* in)
{
    qor_protobuf::StreamAudioInfo message;
    if (qor_protobuf::AudioType_IsValid(static_cast<int>(in->codec_id))) {
        message.set_type(static_cast<qor_protobuf::AudioType>(in->codec_id));
    } else {
        // PCM, not Opus: a host that names no known codec is sending raw samples.
        LOG_WARN << "codec_id error:" << in->codec_id << " use default: pcm";
        message.set_type(qor_protobuf::PCM);
    }
    message.set_codec(OrEmpty(in->codec));
    message.set_sample_rate(static_cast<int32_t>(in->sample_rate));
    message.set_bits_per_sample(static_cast<int32_t>(in->bit_per_sample));
    message.set_samples(static_cast<int32_t>(in->samples));
    message.set_channels(static_cast<int32_t>(in->channels));
    message.set_channel_layout(OrEmpty(in->channel_layout));
    return Finish(message);
}

template <>
SerializedMessage Serialize(const QorSensorData* in)
{
    qor_protobuf::SensorData message;
    message.set_type(static_cast<qor_protobuf::SensorData_SensorType>(in->type));
    message.set_x(in->x);
    message.set_y(in->y);
    message.set_z(in->z);
    message.set_accuracy(in->accuracy);
    return Finish(message);
}

template <>
SerializedMessage Serialize(const QorGameInfo* in)
{
    qor_protobuf::GameInfo message;
    message.set_game_id(in->game_id);
    message.set_expiry_time(in->expiry_time);
    message.set_game_name(OrEmpty(in->game_name));
    message.set_end_time(in->end_time);
    // Asking for the mutable nested message marks it as present, so the load is part of the
    // message even when both of its texts are null.
    FillSaveLoad(in->game_load, message.mutable_game_load());
    return Finish(message);
}

template <>
SerializedMessage Serialize(const QorGameSave* in)
{
    qor_protobuf::GameSave message;
    message.set_save_type(static_cast<qor_protobuf::GameSaveType>(in->save_type));
    // Null and empty texts look the same to the receiver from here on.
    message.set_name(OrEmpty(in->name));
    message.set_obs_name(OrEmpty(in->obs_name));
    message.set_path(OrEmpty(in->path));
    message.set_cover_save_id(in->cover_save_id);
    message.set_token(OrEmpty(in->token));
    return Finish(message);
}

template <>
SerializedMessage Serialize(const QorGameSaveLoad* in)
{
    qor_protobuf::GameSaveLoad message;
    FillSaveLoad(*in, &message);
    return Finish(message);
}

template <>
SerializedMessage Serialize(const QorTransFileParam* in)
{
    qor_protobuf::TransferFile message;
    // An undeclared type is left out, which the device reads as a plain fetch.
    if (qor_protobuf::TransferFile_TrasnsferFileExecType_IsValid(in->type)) {
        message.set_type(static_cast<qor_protobuf::TransferFile_TrasnsferFileExecType>(in->type));
    }
    // Null texts are skipped here instead of going through OrEmpty, so those fields stay unset. A
    // text that is empty but not null is still set.
    if (in->url != nullptr) {
        message.set_url(in->url);
    }
    if (in->filename != nullptr) {
        message.set_file_name(in->filename);
    }
    if (in->task_id != nullptr) {
        message.set_task_id(in->task_id);
    }
    return Finish(message);
}

}  // namespace orrin::core
