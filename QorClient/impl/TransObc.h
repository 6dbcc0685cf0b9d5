#pragma once

#include <nlohmann/json.hpp>

#include "QorDeviceParamsObc.h"
#include "QorGameInfoObc.h"
#include "QorGameSaveObc.h"
#include "QorImageObc.h"
#include "QorMediaParamsObc.h"
#include "QorSensorDataObc.h"
#include "QorSizeObc.h"
#include "QorTouchObc.h"
#include "QorTransFileParamObc.h"
#include "QorTransFileStatusObc.h"
#include "qor_sdk_types.h"

// Conversions between the model classes and velmo's C structs. Stateless; they run on their
// caller's thread.
//
// Model -> struct: text fields point into the model's strings, so the model must stay alive and
// unchanged until the struct has been handed to velmo (which copies what it keeps). Fields the
// table does not name are left as the caller set them. 64-bit numbers keep their low 32 bits in
// 32-bit fields.
void TransObcToC(const QorTouchObc& model, QorMoveEvent* out);      // timestamp left to the caller
void TransObcToC(const QorDeviceParamsObc& model, QorDeviceParam* out);  // absent texts become null
void TransObcToC(const QorSizeObc& model, QorSize* out);
// user and notifies are left to the device. Writes the warning "no supprt hevc" whenever the
// request does not end with HEVC.
void TransObcToC(const QorMediaParamsObc& model, QorRealPlayParam* out);
// In the remaining ones an absent text becomes the empty text.
void TransObcToC(const QorTransFileParamObc& model, QorTransFileParam* out);
void TransObcToC(const QorSensorDataObc& model, QorSensorData* out);
void TransObcToC(const QorGameSaveLoadObc& model, QorGameSaveLoad* out);
void TransObcToC(const QorGameSaveObc& model, QorGameSave* out);
void TransObcToC(const QorGameInfoObc& model, QorGameInfo* out);

// Struct -> model or dictionary. Texts are read as UTF-8 (ill-formed bytes become U+FFFD); a null
// struct gives the start values (an empty dictionary).
QorSizeObc TransCToObc(const QorSize* in);
QorSizeObc TransCToObc(const QorQueryScreen* in);
QorTransFileStatusObc TransCToObc(const QorTransFileStatus* in);
nlohmann::json TransCToObc(const QorResourceDetail* in);
nlohmann::json TransCToObc(const QorQueryDiskRes* in);
nlohmann::json TransCToObc(const QorIMEStatus* in);

// A screenshot from the arguments of the preview callback; its imageData is present (empty for
// a size of 0 or less).
QorImageObc QorImageObcFromC(QorImageFormat format, uint32_t width, uint32_t height, const uint8_t* data,
                             int32_t size, QorRotationAngle device_rotation, QorRotationAngle picture_rotation);

// Whether HEVC can be decoded in hardware, which decides the codec asked of the device.
bool isHEVCHardwareDecoderAvailable();
