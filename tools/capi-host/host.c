/*
 * A host program of the network library written in C, linked to libvelmo.so alone: it opens a
 * cloud phone on the device simulator over KCP and then over WebSocket, plays its stream, sends
 * input, asks a query and closes, the way an application would.
 *
 * Usage: capi-host <device simulator port> <log folder>
 * The services (device-address query) come from the configuration file CORVINA_CONFIG names.
 * Prints one line per step ("frame ...", "query ...") and exits 0 when every step worked.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qor_sdk.h"

/* Both the number of frames a session waits for and the size of the array they are kept in, so
   on_video must stop at it. */
#define FRAMES 10

typedef struct Frame {
    long long timestamp;
    long long len;
    int size;
} Frame;

/* Shared by the callbacks and run_device. The plain fields are written before the atomic beside
   them is raised (frame before frames, the screen fields before screen_answered) and read only
   after wait_for has seen that value, so no lock is needed. */
typedef struct Session {
    atomic_int ready;
    atomic_int stream_ready;
    atomic_int frames;
    Frame frame[FRAMES];
    atomic_int screen_answered;
    unsigned screen_width;
    unsigned screen_height;
    unsigned long long screen_code;
} Session;

/* Follows the same rule as Session: answered is stored last, and the other fields are read only
   once it is set. */
typedef struct Address {
    atomic_int answered;
    int code;
    char ip[64];
    unsigned port;
} Address;

static void sleep_ms(long ms)
{
    /* tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns. */
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* Waits up to limit_ms for *flag to reach at least value. */
static int wait_for(atomic_int* flag, int value, long limit_ms)
{
    /* Time is counted in sleeps, not read from a clock: 10000 ms is 2000 rounds of 5 ms, and the
       real wait can be somewhat longer. */
    for (long waited = 0; waited < limit_ms; waited += 5) {
        if (atomic_load(flag) >= value) {
            return 1;
        }
        sleep_ms(5);
    }
    /* One more look, for a value that arrived during the last sleep; with a limit of 0 this is the
       only look. */
    return atomic_load(flag) >= value;
}

static void on_ready(void* device, void* user)
{
    (void)device;
    atomic_fetch_add(&((Session*)user)->ready, 1);
}

static void on_stream_ready(void* player, void* user)
{
    (void)player;
    atomic_fetch_add(&((Session*)user)->stream_ready, 1);
}

static void on_video(const QorVideoParam* param, void* player, const uint8_t* data, int32_t size, void* user)
{
    Session* s = (Session*)user;
    (void)player;
    (void)data;
    /* Read here and stored as n + 1 below, not added atomically, so video callbacks of one session
       must not overlap. */
    int n = atomic_load(&s->frames);
    /* Later frames are dropped, which keeps index n inside the array and leaves the kept frames
       unchanged while run_device prints them. */
    if (n >= FRAMES) {
        return;
    }
    s->frame[n].timestamp = param->timestamp;
    s->frame[n].len = param->len;
    s->frame[n].size = size;
    /* Raised only after the slot is filled: once the waiter sees n + 1, slots 0 to n are complete. */
    atomic_store(&s->frames, n + 1);
}

static void on_screen(uint64_t code, const char* msg, int32_t msg_len, const QorQueryScreen* answer, void* user)
{
    Session* s = (Session*)user;
    (void)msg;
    (void)msg_len;
    s->screen_code = code;
    /* Without an answer the size keeps the zeros run_device set, and the code alone tells what
       happened. */
    if (answer) {
        s->screen_width = answer->screen_width;
        s->screen_height = answer->screen_height;
    }
    atomic_store(&s->screen_answered, 1);
}

static void on_address(int32_t code, const char* msg, int32_t msg_len, const char* public_ip, uint16_t port,
                       void* user)
{
    Address* a = (Address*)user;
    (void)msg;
    (void)msg_len;
    a->code = code;
    /* A null address becomes an empty string, and one longer than 63 characters is cut; the result
       is zero-terminated either way. */
    snprintf(a->ip, sizeof(a->ip), "%s", public_ip ? public_ip : "");
    a->port = port;
    atomic_store(&a->answered, 1);
}

/* Returns 0, the failure value of run_device, so that a step can report and leave in one
   statement. */
static int fail(const char* step, int code)
{
    fprintf(stderr, "capi-host: %s failed (%d)\n", step, code);
    return 0;
}

/* Evaluates the call once and, on a code other than 0, returns from the function it stands in. It
   therefore fits only functions where 0 means failure. The do/while makes it a single statement
   that takes a semicolon. */
#define CHECK_CODE(step, call)              \
    do {                                    \
        int code_ = (call);                 \
        if (code_ != 0) {                   \
            return fail(step, code_);       \
        }                                   \
    } while (0)

/* One device session from add to delete. 1 when every step worked. */
static int run_device(void* sdk, const char* name, unsigned short port, QorTransportType transport)
{
    static Session session; /* the callbacks may still hold it after a failed step */
    /* The same static object serves both transports. Without this reset, the ready and frame
       counts left by the KCP run would satisfy the waits of the WebSocket run at once. */
    memset(&session, 0, sizeof(session));
    QorDeviceParam param;
    memset(&param, 0, sizeof(param));
    param.device_id = "dev-c-host";
    param.host = "127.0.0.1";
    param.port = port;
    param.uid = "user-c";
    param.token = "token-of-the-c-host-0001";
    param.client_type = 8;
    param.transport = transport;
    QorDeviceNotifies notifies;
    /* Zeroed first, so each callback not set here is null. */
    memset(&notifies, 0, sizeof(notifies));
    notifies.ready_notify = on_ready;

    void* device = NULL;
    CHECK_CODE("device add", QOR_SDK_Device_Add(sdk, &param, &device, &notifies, &session));
    if (!wait_for(&session.ready, 1, 10000)) {
        return fail("device ready", -1);
    }
    printf("%s ready\n", name);

    QorRealPlayParam play;
    memset(&play, 0, sizeof(play));
    play.capture_size.width = 720;
    play.capture_size.height = 1280;
    play.fps = 30;
    play.video_support = "h264";
    play.bitrate_kbps = 2000;
    play.user = &session;
    play.notifies.ready = on_stream_ready;
    play.notifies.video_callback = on_video;
    CHECK_CODE("start real play", QOR_SDK_Device_StartRealPlay(device, &play));
    if (!wait_for(&session.frames, FRAMES, 10000)) {
        /* The number in the message is how many frames did arrive: 7 means three were missing. */
        return fail("frames", atomic_load(&session.frames));
    }
    for (int i = 0; i < FRAMES; ++i) {
        printf("%s frame ts=%lld len=%lld size=%d\n", name, session.frame[i].timestamp, session.frame[i].len,
               session.frame[i].size);
    }

    QorTouchEvent touch;
    memset(&touch, 0, sizeof(touch));
    touch.action = 1;
    CHECK_CODE("touch", QOR_SDK_Device_SendTouchEvent(device, &touch));
    QorMoveEvent moves[2];
    memset(moves, 0, sizeof(moves));
    moves[0].index = 0;
    moves[0].x = 0.5f;
    moves[0].y = 0.5f;
    moves[0].timestamp = 1001;
    moves[1].index = 1;
    moves[1].x = 0.75f;
    moves[1].y = 0.25f;
    moves[1].timestamp = 1002;
    CHECK_CODE("move", QOR_SDK_Device_SendMoveEvent(device, moves, 2));
    QorFunctionKey key;
    memset(&key, 0, sizeof(key));
    key.state = 1;
    key.code = 4;
    CHECK_CODE("key", QOR_SDK_Device_SendFunctionKey(device, &key));
    CHECK_CODE("text", QOR_SDK_Device_SendText(device, "hello from C"));
    printf("%s input sent\n", name);

    /* The answer comes through on_screen, so a code of 0 here only means the query was accepted;
       the wait below is for the answer itself. */
    CHECK_CODE("query screen", QOR_SDK_Device_QueryScreen(device, on_screen, &session));
    if (!wait_for(&session.screen_answered, 1, 5000)) {
        return fail("query screen answer", -1);
    }
    printf("%s query screen code=%llu size=%ux%u\n", name, session.screen_code, session.screen_width,
           session.screen_height);

    CHECK_CODE("stop real play", QOR_SDK_Device_StopRealPlay(device));
    CHECK_CODE("device delete", QOR_SDK_Device_Delete(device));
    /* The old handle is used on purpose: the call must be refused with exactly this code, and
       success fails the step as well. */
    if (QOR_SDK_Device_SendText(device, "late") != QOR_SDK_ERR_DEVICE_NOT_REGISTERED) {
        return fail("deleted handle", -1);
    }
    printf("%s deleted\n", name);
    return 1;
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s <device simulator port> <log folder>\n", argv[0]);
        return 2;
    }
    const long port = strtol(argv[1], NULL, 10);
    /* Text without digits gives 0 and is refused here. 65535 is refused too, because the simulator
       also binds the port after the given one; 65534 is the highest that leaves room for it. */
    if (port <= 0 || port >= 65535) {
        fprintf(stderr, "capi-host: bad port %s\n", argv[1]);
        return 2;
    }
    if (QOR_SDK_Init(argv[2]) != 0) {
        fprintf(stderr, "capi-host: init failed\n");
        return 1;
    }
    QorLogLocation here = {__FILE__, __LINE__, __func__};
    QOR_SDK_WriteLog(&here, 2, "C host started, simulator port %ld", port);

    QorSdkParam sdk_param = {false, "app-key-c-host"};
    void* sdk = NULL;
    /* From here each step runs only if the ones before it worked, while control still reaches the
       cleanup at the end. */
    int ok = QOR_SDK_Add(&sdk, &sdk_param) == 0;
    ok = ok && run_device(sdk, "kcp", (unsigned short)port, QOR_TRANSPORT_KCP);
    ok = ok && run_device(sdk, "websocket", (unsigned short)port, QOR_TRANSPORT_WEBSOCKET);

    /* Static, so it starts zeroed and stays valid for a callback that comes after the wait has
       given up. */
    static Address address;
    if (ok) {
        /* Success means the query was accepted and an answer came in time. The code inside the
           answer is printed, not judged. */
        ok = QOR_SDK_Query_Device_Address(sdk, "dev-c-host", "user-c", "token", on_address, &address) == 0 &&
             wait_for(&address.answered, 1, 10000);
        if (ok) {
            printf("address code=%d ip=%s port=%u\n", address.code, address.ip, address.port);
        } else {
            fail("address query", -1);
        }
    }
    /* Reached after a failed step too, when run_device may have returned without deleting its
       device. */
    QOR_SDK_Cleanup();
    printf("cleanup\n");
    fflush(stdout);
    return ok ? 0 : 1;
}
