/* The public headers compiled as strict ISO C, with its exported layout pinned for the C compiler. */
#include <stddef.h>

#include "qor_sdk_c_peer.h"
#include "qor_sdk.h"
#include "qor_sdk_types.h"

/* The layout list included below is written in terms of these three macros. The C++ test defines
   the same names with its own assertions, so both compilers check one list and a difference in
   size, alignment or offset stops the build. */
#define QOR_STRUCT(type, size, align)                           \
    _Static_assert(sizeof(type) == (size), #type " size");      \
    _Static_assert(_Alignof(type) == (align), #type " alignment");
/* The null pointer is never followed: sizeof does not evaluate its operand and needs only the
   member's type. */
#define QOR_MEMBER(type, member, offset, size)                                        \
    _Static_assert(offsetof(type, member) == (offset), #type "." #member " offset"); \
    _Static_assert(sizeof(((type*)0)->member) == (size), #type "." #member " size");
#define QOR_CONSTANT(name, value) _Static_assert((name) == (value), #name);
#include "qor_sdk_layout.inc"

/* The user pointer must be the trace that qor_c_fill_real_play stored beside this callback.
   Counting, rather than setting a flag, lets a repeated call show. */
static void c_ready(void* player, void* user)
{
    (void)player;
    ((QorCStreamTrace*)user)->ready_calls += 1;
}

/* Keeps the message pointer without copying the text, so the string must outlive every later read
   of the trace. */
static void c_exception(void* player, uint64_t code, const char* msg, void* user)
{
    (void)player;
    ((QorCStreamTrace*)user)->exception_code = code;
    ((QorCStreamTrace*)user)->exception_msg = msg;
}

/* Overwrites the whole of *out but stores only the address of the trace, which must therefore stay
   alive while the callbacks can run. */
void qor_c_fill_real_play(QorRealPlayParam* out, QorCStreamTrace* trace)
{
    /* Members left out of a designated initialiser become zero, so the stream slots not named here
       are null. The eight bytes of the last value all differ, so a cut or swapped half would be
       noticed. */
    QorRealPlayParam p = {
        .reserved = 0,
        .video_codec = 1,
        .capture_size = {1920, 1080},
        .client_size = {1280, 720},
        .fps = 60,
        .video_support = "hvc1.1.6.L93.B0,avc1.64001E",
        .silence = true,
        .bitrate_kbps = 8000,
        .user = trace,
        .notifies = {.ready = c_ready, .exception_callback = c_exception},
        .stream_timeout_ms = 10000,
        .no_op_timeout_ms = UINT64_C(0x1122334455667788),
    };
    *out = p;
}

/* The payloads are valid during the call only as far as a callback may rely on; one that wants to
   keep a value has to copy it. */
int qor_c_raise_device_notifies(const QorDeviceNotifies* n, void* device, void* user)
{
    /* These initialisers are positional, so they follow the member order in the header, and
       reordering members there moves the values. */
    static const QorKickOut kick_out = {2};
    static const QorIMEStatus ime = {true, 6, 3, "com.example.app", "typed", true};
    QorRecordStart record_start = {{1, 48000, 960, 16, 0, "opus", "mono"}};
    QorRecordStop record_stop = {0};
    QorCameraStart camera_start = {{0, 30, {640, 480}, {1280, 960}, "avc1", {"bt709", "bt709", "bt709"}}, 1};
    QorCameraStop camera_stop = {0};
    /* The negative timestamp shows whether the sign survives the crossing. */
    QorClipData clip = {"clip text", -5};
    QorSize screen = {720, 1280};
    int calls = 0;
    /* A null slot is neither called nor counted, so the result falls short of the table by the
       number of empty slots. */
    if (n->ready_notify) { n->ready_notify(device, user); ++calls; }
    if (n->kick_out_notify) { n->kick_out_notify(device, &kick_out, user); ++calls; }
    if (n->ime_status_notify) { n->ime_status_notify(device, &ime, user); ++calls; }
    if (n->record_start_notify) { n->record_start_notify(device, &record_start, user); ++calls; }
    if (n->record_stop_notify) { n->record_stop_notify(device, &record_stop, user); ++calls; }
    if (n->camera_start_notify) { n->camera_start_notify(device, &camera_start, user); ++calls; }
    if (n->camera_stop_notify) { n->camera_stop_notify(device, &camera_stop, user); ++calls; }
    if (n->clip_data_notify) { n->clip_data_notify(device, &clip, user); ++calls; }
    if (n->orientation_change_notify) { n->orientation_change_notify(device, QOR_ROTATION_270, user); ++calls; }
    if (n->screen_change_notify) { n->screen_change_notify(device, &screen, user); ++calls; }
    if (n->exception_status_notify) { n->exception_status_notify(device, UINT64_C(9001), "link lost", user); ++calls; }
    /* The length counts characters without the closing null: 10 here, and 16 for the package name
       below. */
    if (n->server_push_msg_notify) { n->server_push_msg_notify(device, "{\"type\":6}", 10, user); ++calls; }
    if (n->active_package_notify) { n->active_package_notify(device, "com.example.game", 16, user); ++calls; }
    return calls;
}
