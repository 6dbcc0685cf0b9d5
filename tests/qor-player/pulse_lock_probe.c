// Preloaded into the player by its end-to-end tests. It watches every call that takes down a
// connection to the sound server or a stream of it (pa_context_disconnect, pa_context_unref,
// pa_stream_disconnect, pa_stream_unref). libpulse needs a threaded main loop's lock for these
// calls on any thread but the loop's own: without it the calling thread changes the loop's event
// lists while the loop's thread works on them, and libpulse aborts now and then on the lists it
// finds ("m->io_events_please_scan == 0").
//
// A line goes to the file named by QOR_PULSE_PROBE_LOG for each call made "unlocked" and for each
// pa_stream_disconnect (which shows that the probe sees the streams go): the call, "locked" (the
// caller holds a loop's lock), "loop" (on a loop's own thread) or "unlocked", and the thread's
// name. The probe only watches: every call goes on to libpulse unchanged.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef struct pa_threaded_mainloop pa_threaded_mainloop;
typedef struct pa_context pa_context;
typedef struct pa_stream pa_stream;

enum { kMaxLoops = 16 };

static __thread int g_held;  // pa_threaded_mainloop_lock depth of this thread
static pthread_mutex_t g_loops_lock = PTHREAD_MUTEX_INITIALIZER;
static pa_threaded_mainloop* g_loops[kMaxLoops];  // the loops alive, under g_loops_lock

static void* Next(const char* name)
{
    void* next = dlsym(RTLD_NEXT, name);
    if (next == NULL) {
        fprintf(stderr, "pulse_lock_probe: no %s\n", name);
        abort();
    }
    return next;
}

#define NEXT(type, name) ((type)Next(#name))

// Whether the calling thread is one of the loops' own threads (which hold their lock anyway).
static int OnLoopThread(void)
{
    int (*in_thread)(pa_threaded_mainloop*) = NEXT(int (*)(pa_threaded_mainloop*), pa_threaded_mainloop_in_thread);
    int found = 0;
    pthread_mutex_lock(&g_loops_lock);
    for (int i = 0; i < kMaxLoops && !found; ++i) {
        found = g_loops[i] != NULL && in_thread(g_loops[i]);
    }
    pthread_mutex_unlock(&g_loops_lock);
    return found;
}

static void Check(const char* call)
{
    const char* path = getenv("QOR_PULSE_PROBE_LOG");
    if (path == NULL) {
        return;
    }
    const char* how = g_held > 0 ? "locked" : OnLoopThread() ? "loop" : "unlocked";
    // The loop's own releases of its replies are many: only what a test looks at is written.
    if (strcmp(how, "unlocked") != 0 && strcmp(call, "pa_stream_disconnect") != 0) {
        return;
    }
    char name[32] = "?";
    pthread_getname_np(pthread_self(), name, sizeof name);
    char line[128];
    const int n = snprintf(line, sizeof line, "%s %s thread=%s\n", call, how, name);
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, line, (size_t)n) < 0) {
            // Nothing to do: the test finds the line missing.
        }
        close(fd);
    }
}

pa_threaded_mainloop* pa_threaded_mainloop_new(void)
{
    pa_threaded_mainloop* loop = NEXT(pa_threaded_mainloop * (*)(void), pa_threaded_mainloop_new)();
    pthread_mutex_lock(&g_loops_lock);
    for (int i = 0; i < kMaxLoops && loop != NULL; ++i) {
        if (g_loops[i] == NULL) {
            g_loops[i] = loop;
            break;
        }
    }
    pthread_mutex_unlock(&g_loops_lock);
    return loop;
}

void pa_threaded_mainloop_free(pa_threaded_mainloop* loop)
{
    pthread_mutex_lock(&g_loops_lock);
    for (int i = 0; i < kMaxLoops; ++i) {
        if (g_loops[i] == loop) {
            g_loops[i] = NULL;
        }
    }
    pthread_mutex_unlock(&g_loops_lock);
    NEXT(void (*)(pa_threaded_mainloop*), pa_threaded_mainloop_free)(loop);
}

void pa_threaded_mainloop_lock(pa_threaded_mainloop* loop)
{
    NEXT(void (*)(pa_threaded_mainloop*), pa_threaded_mainloop_lock)(loop);
    ++g_held;
}

void pa_threaded_mainloop_unlock(pa_threaded_mainloop* loop)
{
    --g_held;
    NEXT(void (*)(pa_threaded_mainloop*), pa_threaded_mainloop_unlock)(loop);
}

void pa_context_disconnect(pa_context* context)
{
    Check("pa_context_disconnect");
    NEXT(void (*)(pa_context*), pa_context_disconnect)(context);
}

void pa_context_unref(pa_context* context)
{
    Check("pa_context_unref");
    NEXT(void (*)(pa_context*), pa_context_unref)(context);
}

int pa_stream_disconnect(pa_stream* stream)
{
    Check("pa_stream_disconnect");
    return NEXT(int (*)(pa_stream*), pa_stream_disconnect)(stream);
}

void pa_stream_unref(pa_stream* stream)
{
    Check("pa_stream_unref");
    NEXT(void (*)(pa_stream*), pa_stream_unref)(stream);
}
