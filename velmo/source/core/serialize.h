#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/sdk/protocol/pb_lite/qor_input.pb.h"
#include "qor_sdk_types.h"

namespace orrin::core {

// A serialised control message, ready to be the payload of a request or notification. Shared and
// never changed once made, so a transport may keep it and read it on its own loop thread.
using SerializedMessage = std::shared_ptr<const std::string>;

// One instance per C struct of the interface: reads the struct (which must be valid), builds its
// control message and serialises it. Never fails and never returns null; values that must name a
// declared protocol value fall back to a default (some with a warning line), the rest are copied.
template <typename T>
SerializedMessage Serialize(const T* in);

// The move-event instance takes an array of `count` points; with a count of 0 the array is not read.
template <typename T>
SerializedMessage Serialize(const T* in, size_t count);

template <> SerializedMessage Serialize(const QorRealPlayParam* in);     // ConnectInfo
template <> SerializedMessage Serialize(const QorTouchEvent* in);       // TouchEvent
template <> SerializedMessage Serialize(const QorMoveEvent* in, size_t count);  // MoveEventS
template <> SerializedMessage Serialize(const QorPreviewParam* in);     // ScreenCap
template <> SerializedMessage Serialize(const QorFunctionKey* in);      // FunctionKey
template <> SerializedMessage Serialize(const QorVideoParam* in);       // StreamVideoHead
template <> SerializedMessage Serialize(const QorAudioParam* in);       // StreamAudioHead
template <> SerializedMessage Serialize(const QorStreamVideoInfo* in);  // StreamVideoInfo
template <> SerializedMessage Serialize(const QorStreamAudioInfo* in);  // StreamAudioInfo
template <> SerializedMessage Serialize(const QorSensorData* in);       // SensorData
template <> SerializedMessage Serialize(const QorGameInfo* in);         // GameInfo
template <> SerializedMessage Serialize(const QorGameSave* in);         // GameSave
template <> SerializedMessage Serialize(const QorGameSaveLoad* in);     // GameSaveLoad
template <> SerializedMessage Serialize(const QorTransFileParam* in);   // TransferFile

// Key state to touch phase: 2 is up, 1 is down, anything else a full press and release.
qor_protobuf::Operation to_Operation(QorKeyState state);

// Cuts text at every delimiter. Empty pieces between or before delimiters are kept; a delimiter
// at the very end gives no empty last piece, and the empty text gives no piece at all.
std::vector<std::string> split(std::string text, char delimiter);

}  // namespace orrin::core
