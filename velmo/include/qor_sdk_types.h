/*
 * Structs and enumerations of velmo's C interface (the QOR_SDK_* functions).
 *
 * This header is part of the exported ABI: it compiles as C (C99 and later) and as C++, every
 * struct is a plain C struct with natural alignment and its members in the order written here.
 * Do not reorder, resize or insert members; tests pin every size and offset.
 *
 * Texts are `const char*` to NUL-terminated UTF-8. Structs a caller passes in are read during
 * the call only; the library copies what it keeps. Structs and texts the library hands to a
 * callback are valid only until that callback returns: copy what you need later.
 *
 * Enumerations are 32-bit integers (a typedef of int32_t plus named constants) rather than C
 * enum types, so that any value a caller passes, declared or not, is a valid value of the type
 * in C and in C++. Several share the numbering of an enumeration of the device protocol and
 * are passed on unchanged.
 */
#ifndef QOR_SDK_TYPES_H
#define QOR_SDK_TYPES_H

#include <stdint.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- enumerations */

/* Phase of a touch or key. Any value other than down and up is a full press and release. */
typedef int32_t QorKeyState;
enum {
    QOR_KEY_STATE_DOWN = 1,
    QOR_KEY_STATE_UP = 2
};

/* Picture format of a screenshot. */
typedef int32_t QorImageFormat;
enum {
    QOR_IMAGE_FORMAT_JPEG = 0,
    QOR_IMAGE_FORMAT_WEBP = 1,
    QOR_IMAGE_FORMAT_PNG = 2
};

/* Kind of package listing asked of the device. */
typedef int32_t QorPackageType;
enum {
    QOR_PACKAGE_TYPE_NULL_INFO = 0,
    QOR_PACKAGE_TYPE_PACKAGE = 1,      /* installed packages */
    QOR_PACKAGE_TYPE_ACTIVITY = 2,
    QOR_PACKAGE_TYPE_FRONT_PACKAGE = 3 /* the foreground package */
};

/* Input method to switch the device to. */
typedef int32_t QorIMEType;
enum {
    QOR_IME_TYPE_ADB = 0,
    QOR_IME_TYPE_SOFT_KEYBOARD = 1,
    QOR_IME_TYPE_CUSTOM = 2 /* a named custom input method */
};

/* Link kind of a device session. Any value other than 0 and 1 means KCP only. */
typedef int32_t QorTransportType;
enum {
    QOR_TRANSPORT_AUTO = 0, /* KCP first, WebSocket when KCP keeps failing */
    QOR_TRANSPORT_WEBSOCKET = 1,
    QOR_TRANSPORT_KCP = 2
};

/* Screen, frame or picture rotation in quarter turns; -1 when no rotation is known. */
typedef int32_t QorRotationAngle;
enum {
    QOR_ROTATION_NONE = -1,
    QOR_ROTATION_0 = 0,
    QOR_ROTATION_90 = 1,
    QOR_ROTATION_180 = 2,
    QOR_ROTATION_270 = 3
};

/* ---------------------------------------------------------------- library and client */

typedef struct QorSdkParam {
    bool is_oversea;     /* use the overseas endpoint set */
    const char* app_key; /* must not be null */
} QorSdkParam;

/* Source location of a caller's log line. */
typedef struct QorLogLocation {
    const char* file;
    int32_t line;
    const char* func;
} QorLogLocation;

/* ---------------------------------------------------------------- common */

typedef struct QorSize {
    uint32_t width;
    uint32_t height;
} QorSize;

/* ---------------------------------------------------------------- input */

typedef struct QorTouchEvent {
    QorKeyState action;
} QorTouchEvent;

/* One touch point; passed as an array with a count. */
typedef struct QorMoveEvent {
    uint8_t index;     /* touch pointer index */
    float x;           /* fraction of the picture's width */
    float y;           /* fraction of the picture's height */
    int64_t timestamp; /* passed on unchanged */
    bool sync;
} QorMoveEvent;

typedef struct QorFunctionKey {
    QorKeyState state;
    int32_t code;     /* numbered as the protocol's InputKeyCode; 0 when sys_code is sent */
    int32_t sys_code; /* platform key code, passed on unchanged */
} QorFunctionKey;

typedef struct QorSensorData {
    int32_t type; /* 0 gravity, 1 gyroscope */
    float x;
    float y;
    float z;
    float accuracy;
} QorSensorData;

typedef struct QorGamepadButton {
    int32_t button; /* numbered as the protocol's GamepadButtonCode */
    bool pressed;
    int32_t player_id;
} QorGamepadButton;

typedef struct QorJoystickAxis {
    int32_t axis; /* numbered as the protocol's JoystickAxisCode */
    float value;
    int32_t player_id;
} QorJoystickAxis;

/* ---------------------------------------------------------------- stream descriptions and frames */

typedef struct QorColorSpace {
    const char* primaries;
    const char* transfer;
    const char* matrix;
} QorColorSpace;

typedef struct QorStreamVideoInfo {
    uint32_t codec_id; /* 0 H.264, 1 HEVC */
    uint32_t fps;
    QorSize video_size;    /* encoded size */
    QorSize original_size; /* size of the source picture */
    const char* codec;     /* codec string */
    QorColorSpace color_space;
} QorStreamVideoInfo;

typedef struct QorStreamAudioInfo {
    uint32_t channels;
    uint32_t sample_rate;
    uint32_t samples; /* samples per frame */
    uint32_t bit_per_sample;
    uint32_t codec_id; /* 0 Opus, 1 PCM */
    const char* codec;
    const char* channel_layout;
} QorStreamAudioInfo;

typedef struct QorStreamInfo {
    QorStreamVideoInfo video;
    QorStreamAudioInfo audio;
} QorStreamInfo;

/* Header of one video frame, received or sent from the camera; the bytes travel separately. */
typedef struct QorVideoParam {
    int64_t timestamp; /* milliseconds */
    int32_t during;    /* frame duration */
    QorRotationAngle rotation;
    bool idr; /* key frame */
    int64_t len;
} QorVideoParam;

/* Header of one audio frame, received or sent from the microphone. */
typedef struct QorAudioParam {
    int64_t timestamp;
    int32_t during;
    int64_t len;
} QorAudioParam;

/* Statistics of the media link, in percent for the two rates. */
typedef struct QorNetworkStat {
    int32_t rtt; /* milliseconds */
    float loss_rate;      /* this client's datagrams the device did not receive */
    float peer_loss_rate; /* the device's datagrams that did not arrive here */
} QorNetworkStat;

/* ---------------------------------------------------------------- screenshot, transfer, queries */

typedef struct QorPreviewParam {
    uint32_t quality; /* 2 to 100; any other value asks for 100 */
    QorImageFormat format;
    int32_t width;
    int32_t height;
} QorPreviewParam;

typedef struct QorTransFileParam {
    int32_t type;            /* 0 fetch only, 1 fetch and install, 2 QR code */
    const char* url;         /* where the device fetches the file */
    const char* origin_name; /* the file's name at its source */
    const char* filename;    /* the name to keep */
    const char* task_id;     /* the caller's identifier of the transfer */
    uint64_t timeout_ms;     /* 0 for the default */
} QorTransFileParam;

typedef struct QorTransFileStatus {
    const char* task_id;
    int32_t state; /* 0 none, 1 idle, 2 downloading, 3 installing, 4 success, 5 failed */
    uint64_t download_time;
    double download_percent;
    uint64_t install_time;
} QorTransFileStatus;

typedef struct QorQueryScreen {
    uint32_t screen_width;
    uint32_t screen_height;
} QorQueryScreen;

typedef struct QorQueryDiskRes {
    bool alarm; /* the device is short of disk space */
    float available;
} QorQueryDiskRes;

typedef struct QorResourceDetail {
    uint32_t memory_total;
    uint32_t memory_used;
    uint32_t disk_total;
    uint32_t disk_used;
    float disk_iowait;
} QorResourceDetail;

/* ---------------------------------------------------------------- game */

typedef struct QorGameSaveLoad {
    const char* obs_name; /* name of the save's stored object */
    const char* path;     /* where the save lives on the device */
} QorGameSaveLoad;

typedef struct QorGameInfo {
    int64_t game_id;
    int64_t expiry_time;
    const char* game_name;
    uint64_t end_time;
    QorGameSaveLoad game_load;
} QorGameInfo;

typedef struct QorGameSave {
    int32_t save_type; /* 0 automatic, 1 manual */
    const char* name;
    const char* obs_name;
    const char* path;
    uint32_t cover_save_id; /* the save to overwrite */
    const char* token;
} QorGameSave;

typedef struct QorGameSaveRes {
    const char* str_error;
    const char* str_result;
} QorGameSaveRes;

typedef struct QorGameSaveLoadRes {
    const char* str_error;
    const char* str_result;
} QorGameSaveLoadRes;

/* ---------------------------------------------------------------- device notifications */

typedef struct QorKickOut {
    int32_t type; /* 0 unknown, 1 multimedia, 2 authorisation revoked, 3 reboot, 4 game, 5 WebRTC */
} QorKickOut;

typedef struct QorIMEStatus {
    bool show_soft_input;
    int32_t input_type; /* numbered as the protocol's IMEInputType */
    int32_t action;     /* numbered as the protocol's IMEAction */
    const char* package;
    const char* content; /* the input field's current text */
    bool ime_active;
} QorIMEStatus;

typedef struct QorClipData {
    const char* content;
    int64_t timestamp; /* the device's value */
} QorClipData;

typedef struct QorCameraStart {
    QorStreamVideoInfo info; /* the format the device wants */
    int32_t type;            /* 0 front, 1 back */
} QorCameraStart;

typedef struct QorRecordStart {
    QorStreamAudioInfo info; /* the format the device wants */
} QorRecordStart;

/* These two only mark their event. C has no empty struct (and GNU C's would differ in size from
 * C++'s), so each holds one byte that the library leaves 0. */
typedef struct QorCameraStop {
    uint8_t reserved;
} QorCameraStop;

typedef struct QorRecordStop {
    uint8_t reserved;
} QorRecordStop;

/* Device callbacks: the device handle comes first, the user pointer given with the device last.
 * A null slot is skipped. */
typedef struct QorDeviceNotifies {
    void (*ready_notify)(void* device, void* user);
    void (*kick_out_notify)(void* device, const QorKickOut* kick_out, void* user);
    void (*ime_status_notify)(void* device, const QorIMEStatus* status, void* user);
    void (*record_start_notify)(void* device, const QorRecordStart* start, void* user);
    void (*record_stop_notify)(void* device, const QorRecordStop* stop, void* user);
    void (*camera_start_notify)(void* device, const QorCameraStart* start, void* user);
    void (*camera_stop_notify)(void* device, const QorCameraStop* stop, void* user);
    void (*clip_data_notify)(void* device, const QorClipData* clip, void* user);
    void (*orientation_change_notify)(void* device, QorRotationAngle rotation, void* user);
    void (*screen_change_notify)(void* device, const QorSize* size, void* user);
    void (*exception_status_notify)(void* device, uint64_t code, const char* msg, void* user);
    void (*server_push_msg_notify)(void* device, const char* text, int32_t length, void* user);
    void (*active_package_notify)(void* device, const char* package, int32_t length, void* user);
} QorDeviceNotifies;

/* ---------------------------------------------------------------- device and real play */

typedef struct QorDeviceParam {
    const char* device_id; /* required */
    const char* host;      /* access endpoint; required */
    uint16_t port;         /* required, non-zero */
    const char* uid;       /* required */
    const char* token;     /* required */
    int32_t client_type;   /* numbered as the protocol's ClientType */
    QorTransportType transport;
} QorDeviceParam;

/* Stream callbacks; `player` is the same handle for every callback of one real play, `user` is
 * QorRealPlayParam.user. A null slot is skipped. */
typedef struct QorStreamNotifies {
    void (*ready)(void* player, void* user);
    void (*stream_info_callback)(const QorStreamInfo* info, void* player, void* user);
    void (*video_callback)(const QorVideoParam* param, void* player, const uint8_t* data, int32_t size,
                           void* user);
    void (*audio_callback)(const QorAudioParam* param, void* player, const uint8_t* data, int32_t size,
                           void* user);
    /* Link states and errors of the stream. A media connect that times out (6) or fails on the
     * network (7) while the media link stays up is sent again after 1, 2 and 4 s; the failure of
     * the last is reported here. */
    void (*exception_callback)(void* player, uint64_t code, const char* msg, void* user);
    void (*network_stuck_notify)(void* player, void* user); /* never called */
    void (*net_statistic_notify)(void* player, const QorNetworkStat* stat, void* user);
    void (*no_operation_notify)(void* player, void* user);
} QorStreamNotifies;

typedef struct QorRealPlayParam {
    int32_t reserved;    /* write 0 */
    int32_t video_codec; /* 0 H.264, 1 HEVC; any other value asks for H.264 */
    QorSize capture_size;
    QorSize client_size; /* a 0 width or height asks for the capture size */
    int32_t fps;
    const char* video_support; /* comma-separated codec strings the client decodes */
    bool silence;              /* start with the device's sound muted */
    int32_t bitrate_kbps;
    void* user;
    QorStreamNotifies notifies;
    uint64_t stream_timeout_ms; /* no-video time-out */
    uint64_t no_op_timeout_ms;  /* no-operation time-out */
} QorRealPlayParam;

#ifdef __cplusplus
}
#endif

#endif /* QOR_SDK_TYPES_H */
