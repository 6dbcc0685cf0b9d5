#pragma once

#include <cstddef>
#include <string>

#include "common/sdk/protocol/pb_lite/qor_device.pb.h"
#include "common/sdk/protocol/pb_lite/qor_game.pb.h"
#include "common/sdk/protocol/pb_lite/qor_input.pb.h"
#include "common/sdk/protocol/pb_lite/qor_login.pb.h"
#include "common/sdk/protocol/pb_lite/qor_media.pb.h"
#include "qor_sdk_types.h"
#include "source/utils/sdk_error.h"

namespace orrin::core {

// One instance per answer or notification that reaches the host: parses the payload (with its
// length) into the caller's message object, then fills the C struct, or the text, from it.
//
// The struct's texts are not copied: they point into `message` and stay valid only while it lives
// unchanged, which is why the caller keeps the message for exactly as long as the host callback
// runs. Texts of absent sub-messages point to a static empty text, never null.
//
// Returns false, with an error line and `out` untouched, when the payload does not parse: a
// half-read notification is dropped rather than delivered (a broken clipboard notification must
// not empty the host's clipboard). The kick-out is the exception: it still ends the session, so a
// broken one is delivered as an unknown kick-out (type 0) and true is returned.
// The `common` result block of an answer is not read here; see DeserializeGameAnswer for the two
// answers whose result block this file decides on.
template <typename Message, typename Out>
bool Deserialize(Message* message, Out* out, const void* data, size_t len);

// Answers.
template <> bool Deserialize(qor_protobuf::GameSaveRes* message, QorGameSaveRes* out, const void* data, size_t len);
template <> bool Deserialize(qor_protobuf::GameSaveLoadRes* message, QorGameSaveLoadRes* out, const void* data,
                             size_t len);
template <> bool Deserialize(qor_protobuf::ResourceDetailRes* message, QorResourceDetail* out, const void* data,
                             size_t len);
template <> bool Deserialize(qor_protobuf::QueryScreenRes* message, QorQueryScreen* out, const void* data,
                             size_t len);
template <> bool Deserialize(qor_protobuf::QueryDiskRes* message, QorQueryDiskRes* out, const void* data,
                             size_t len);
// Leaves `task_id` alone: the caller sets it to the task it asked about.
template <> bool Deserialize(qor_protobuf::QueryTransFileRes* message, QorTransFileStatus* out, const void* data,
                             size_t len);
// The status is filled whatever the answer's result block says.
template <> bool Deserialize(qor_protobuf::QueryImeResponse* message, QorIMEStatus* out, const void* data,
                             size_t len);
// A stream that names no bits per sample has 16.
template <> bool Deserialize(qor_protobuf::StreamInfo* message, QorStreamInfo* out, const void* data, size_t len);

// Notifications.
template <> bool Deserialize(qor_protobuf::KickOut* message, QorKickOut* out, const void* data, size_t len);
template <> bool Deserialize(qor_protobuf::IMEStatus* message, QorIMEStatus* out, const void* data, size_t len);
template <> bool Deserialize(qor_protobuf::ClipData* message, QorClipData* out, const void* data, size_t len);
template <> bool Deserialize(qor_protobuf::RotationChange* message, QorRotationAngle* out, const void* data,
                             size_t len);
template <> bool Deserialize(qor_protobuf::Screen* message, QorSize* out, const void* data, size_t len);
template <> bool Deserialize(qor_protobuf::CameraStart* message, QorCameraStart* out, const void* data, size_t len);
template <> bool Deserialize(qor_protobuf::CameraStop* message, QorCameraStop* out, const void* data, size_t len);
// Unlike the stream information, a bits-per-sample of 0 stays 0 here.
template <> bool Deserialize(qor_protobuf::RecordStart* message, QorRecordStart* out, const void* data, size_t len);
template <> bool Deserialize(qor_protobuf::RecordStop* message, QorRecordStop* out, const void* data, size_t len);
// The pushed text, or a fixed JSON text for the restarting (6) and initialising (11) messages.
template <> bool Deserialize(qor_protobuf::PushMsg* message, std::string* out, const void* data, size_t len);
// Also the answer to the active-package query.
template <> bool Deserialize(qor_protobuf::ActivePackage* message, std::string* out, const void* data, size_t len);

// Game save and load answers, read with their result block: a refusal in `common`, or an answer
// that does not parse, must reach the host as that failure and never as a success. Returns code 10
// with "Parse GameSaveRes error" (or "Parse GameSaveLoadRes error") when the payload does not parse,
// leaving `out` untouched; otherwise fills `out` (so the device's own texts travel with a refusal
// too) and returns the `common` code and text, which is code 0 for an answer without `common`.
SdkErrorPtr DeserializeGameAnswer(qor_protobuf::GameSaveRes* message, QorGameSaveRes* out, const void* data,
                                  size_t len);
SdkErrorPtr DeserializeGameAnswer(qor_protobuf::GameSaveLoadRes* message, QorGameSaveLoadRes* out,
                                  const void* data, size_t len);

}  // namespace orrin::core
