/*
 * velmo's exported C interface: the QOR_SDK_* functions.
 *
 * Compiles as C (C99 and later) and as C++. Functions return an int result code (qor_sdk_code.h;
 * 0 success) unless stated otherwise. A function that returns a failure never calls the callback
 * it was given; asynchronous answers come through the callback on one of the library's loop
 * threads, with the caller's `user` pointer, and their texts and structs are valid only during
 * that call. The library never dereferences `user`.
 */
#ifndef QOR_SDK_H
#define QOR_SDK_H

#include <stdint.h>

#include "qor_sdk_code.h"
#include "qor_sdk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QOR_SDK_API __attribute__((visibility("default")))
#define QOR_SDK_PRINTF(fmt_index, args_index) __attribute__((format(printf, fmt_index, args_index)))
#else
#define QOR_SDK_API
#define QOR_SDK_PRINTF(fmt_index, args_index)
#endif

/* ---------------------------------------------------------------- callback types */

/* Answer of a device-address query: the device's public address and access port. */
typedef void (*QorAddressCb)(int32_t code, const char* msg, int32_t msg_len, const char* public_ip,
                             uint16_t access_port, void* user);
/* One ping result. */
typedef void (*QorPingCb)(void* ping, const char* ip, int32_t seq, int32_t rtt_ms, void* user);
/* Answer of a request that carries nothing but its result. */
typedef void (*QorCommonCb)(uint64_t code, const char* msg, int32_t msg_len, void* user);
/* A screenshot. */
typedef void (*QorPreviewCb)(uint64_t code, const char* msg, int32_t msg_len, QorImageFormat format,
                             uint32_t width, uint32_t height, const uint8_t* data, int32_t size,
                             QorRotationAngle device_rotation, QorRotationAngle picture_rotation, void* user);
/* A package listing. */
typedef void (*QorPackagesCb)(uint64_t code, const char* msg, int32_t msg_len, const char* content,
                              int32_t content_len, void* user);
/* Typed answers of the queries. */
typedef void (*QorTransFileStatusCb)(uint64_t code, const char* msg, int32_t msg_len,
                                     const QorTransFileStatus* answer, void* user);
typedef void (*QorResourceDetailCb)(uint64_t code, const char* msg, int32_t msg_len,
                                    const QorResourceDetail* answer, void* user);
typedef void (*QorQueryScreenCb)(uint64_t code, const char* msg, int32_t msg_len, const QorQueryScreen* answer,
                                 void* user);
typedef void (*QorQueryDiskResCb)(uint64_t code, const char* msg, int32_t msg_len, const QorQueryDiskRes* answer,
                                  void* user);
typedef void (*QorGameSaveResCb)(uint64_t code, const char* msg, int32_t msg_len, const QorGameSaveRes* answer,
                                 void* user);
typedef void (*QorGameSaveLoadResCb)(uint64_t code, const char* msg, int32_t msg_len,
                                     const QorGameSaveLoadRes* answer, void* user);
typedef void (*QorIMEStatusCb)(uint64_t code, const char* msg, int32_t msg_len, const QorIMEStatus* answer,
                               void* user);

/* ---------------------------------------------------------------- library, client, queries, ping */

/* Starts the library once per process; the log goes to log_dir ("." when null or empty). */
QOR_SDK_API int QOR_SDK_Init(const char* log_dir);
/* Stops every ping and device and shuts the library down; all handles become invalid. Returns in
 * bounded time and nothing is called back after it. Called from a callback (one of the library's
 * own threads) it logs an error and does nothing. */
QOR_SDK_API void QOR_SDK_Cleanup(void);
/* Creates a client handle. 2 when an argument or param->app_key is null; 10000 before init. */
QOR_SDK_API int QOR_SDK_Add(void** out_sdk, const QorSdkParam* param);
/* 0 trace, 1 debug, 2 info, 3 warning, 4 error, 5 critical, 6 off; 2 for any other level. */
QOR_SDK_API int QOR_SDK_SetLogLevel(int level);
/* Writes one printf-formatted line (cut to 1023 characters) into the library log; a text without
 * '%' is written as it stands. loc's texts are copied: they need to live only during the call. */
QOR_SDK_API int QOR_SDK_WriteLog(const QorLogLocation* loc, int level, const char* fmt, ...) QOR_SDK_PRINTF(3, 4);
/* Writes text unformatted into the library log. */
QOR_SDK_API int QOR_SDK_WriteLog_Direct(const QorLogLocation* loc, int level, const char* text);
/* Creates and starts a device session; notifies may be null. 2 for a missing text, port 0, or
 * port 65535 with KCP or automatic transport (the media link would need the next port). */
QOR_SDK_API int QOR_SDK_Device_Add(void* sdk, const QorDeviceParam* param, void** out_device,
                                   const QorDeviceNotifies* notifies, void* user);
/* Asks the device-access service for a device's address; the answer comes through cb. */
QOR_SDK_API int QOR_SDK_Query_Device_Address(void* sdk, const char* device_id, const char* uid, const char* token,
                                             QorAddressCb cb, void* user);
QOR_SDK_API void QOR_SDK_NetworkChanged(bool available);
QOR_SDK_API void QOR_SDK_ProcessBackground(bool background);
/* Starts a ping probe; returns its handle, or null when refused (not initialised, null host, port
 * outside 1..65535, pkg_size outside 1..65536, interval_ms not positive). */
QOR_SDK_API void* QOR_SDK_Start_Ping(const char* host, int port, int pkg_size, int interval_ms, QorPingCb cb,
                                     void* user);
QOR_SDK_API void QOR_SDK_Stop_Ping(void* ping);

/* ---------------------------------------------------------------- device functions
 * 2 before init, 10002 for a handle that is not registered, 2 for a null struct or text (a null
 * data pointer with a non-zero length or count included), else the operation's result. */

/* 0 in every case. */
QOR_SDK_API int QOR_SDK_Device_Delete(void* device);
QOR_SDK_API int QOR_SDK_Device_UpdateToken(void* device, const char* token);
QOR_SDK_API int QOR_SDK_Device_StartRealPlay(void* device, const QorRealPlayParam* param);
QOR_SDK_API int QOR_SDK_Device_StopRealPlay(void* device);
QOR_SDK_API int QOR_SDK_Device_SendTouchEvent(void* device, const QorTouchEvent* event);
QOR_SDK_API int QOR_SDK_Device_SendMoveEvent(void* device, const QorMoveEvent* events, uint32_t count);
QOR_SDK_API int QOR_SDK_Device_GetPreview(void* device, const QorPreviewParam* param, QorPreviewCb cb, void* user);
QOR_SDK_API int QOR_SDK_Device_SendFunctionKey(void* device, const QorFunctionKey* key);
QOR_SDK_API int QOR_SDK_Device_SendCameraStreamInfo(void* device, const QorStreamVideoInfo* info);
QOR_SDK_API int QOR_SDK_Device_SendCameraData(void* device, const QorVideoParam* param, const uint8_t* data,
                                              uint32_t len);
QOR_SDK_API int QOR_SDK_Device_SendMicrophoneStreamInfo(void* device, const QorStreamAudioInfo* info);
QOR_SDK_API int QOR_SDK_Device_SendMicrophoneData(void* device, const QorAudioParam* param, const uint8_t* data,
                                                  uint32_t len);
QOR_SDK_API int QOR_SDK_Device_TransferFile(void* device, int32_t type, const char* url, QorCommonCb cb, void* user);
QOR_SDK_API int QOR_SDK_Device_TransferFileEx(void* device, const QorTransFileParam* param, QorCommonCb cb,
                                              void* user);
QOR_SDK_API int QOR_SDK_Device_QueryTransFileTask(void* device, const char* task_id, QorTransFileStatusCb cb,
                                                  void* user);
QOR_SDK_API int QOR_SDK_Device_AdbCommand(void* device, const char* command, QorCommonCb cb, void* user);
QOR_SDK_API int QOR_SDK_Device_GetPackages(void* device, QorPackageType type, QorPackagesCb cb, void* user);
QOR_SDK_API int QOR_SDK_Device_Switch_IME(void* device, QorIMEType type, const char* name);
QOR_SDK_API int QOR_SDK_Device_SendText(void* device, const char* text);
QOR_SDK_API int QOR_SDK_Device_ClipData(void* device, const char* text);
QOR_SDK_API int QOR_SDK_Device_SwitchVideoQuality(void* device, int32_t bitrate);
QOR_SDK_API int QOR_SDK_Device_IDR(void* device);
QOR_SDK_API int QOR_SDK_Device_SendSensorData(void* device, const QorSensorData* data);
QOR_SDK_API int QOR_SDK_Device_GetResourceDetail(void* device, QorResourceDetailCb cb, void* user);
QOR_SDK_API int QOR_SDK_Device_ConfigTombstonesObservation(void* device, int32_t level);
QOR_SDK_API int QOR_SDK_Device_SwitchSystemLocale(void* device, const char* locale);
QOR_SDK_API int QOR_SDK_Device_Shake(void* device);
QOR_SDK_API int QOR_SDK_Device_QueryScreen(void* device, QorQueryScreenCb cb, void* user);
QOR_SDK_API int QOR_SDK_Device_ConfigGame(void* device, const QorGameInfo* info);
QOR_SDK_API int QOR_SDK_Device_StartGame(void* device, const QorGameInfo* info);
QOR_SDK_API int QOR_SDK_Device_RestartGame(void* device, const QorGameInfo* info);
QOR_SDK_API int QOR_SDK_Device_SaveGameSave(void* device, const QorGameSave* save, QorGameSaveResCb cb, void* user);
QOR_SDK_API int QOR_SDK_Device_LoadGameSave(void* device, const QorGameSaveLoad* load, QorGameSaveLoadResCb cb,
                                            void* user);
QOR_SDK_API int QOR_SDK_Device_Query_Disk(void* device, QorQueryDiskResCb cb, void* user);
QOR_SDK_API int QOR_SDK_Device_Mute(void* device, bool mute);
QOR_SDK_API int QOR_SDK_Device_KickOutOther(void* device);
QOR_SDK_API int QOR_SDK_Device_SwitchVideoSize(void* device, const QorSize* size);
/* The answer arrives through the device's active_package_notify. */
QOR_SDK_API int QOR_SDK_Device_GetActivePackage(void* device);
QOR_SDK_API int QOR_SDK_Device_UpdateStreamTimeout(void* device, uint64_t timeout_ms);
QOR_SDK_API int QOR_SDK_Device_QueryIme(void* device, QorIMEStatusCb cb, void* user);
QOR_SDK_API int QOR_SDK_Device_GamepadConnect(void* device, int32_t player_id);
QOR_SDK_API int QOR_SDK_Device_GamepadDisconnect(void* device, int32_t player_id);
QOR_SDK_API int QOR_SDK_Device_SendGamepadButton(void* device, QorGamepadButton* button);
QOR_SDK_API int QOR_SDK_Device_SendJoystickAxis(void* device, QorJoystickAxis* axis);

#ifdef __cplusplus
}
#endif

#endif /* QOR_SDK_H */
