/*
 * test-reaper PROGRAM [ARG...]
 *
 * Runs one test program and, once it has ended, ends every process it left behind: servers,
 * simulators, X servers and sound servers that a test started and could not stop because it
 * crashed, aborted in a sanitizer report or skipped its clean-up. The reaper is a child subreaper,
 * so whatever the test's processes leave orphaned is handed to it rather than to init, however
 * they detached (their own process group or session included). Leftovers get SIGTERM, then
 * SIGKILL after a grace, and are named on standard error. The exit status is the test's own
 * (a test killed by a signal is reported by the same signal).
 *
 * A reaper killed at a time-out takes the test with it: CTest kills the whole tree below it, and
 * the test program also receives SIGKILL when the reaper dies (parent-death signal).
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static pid_t test_pid = -1;

static void forward(int sig)
{
    if (test_pid > 0) {
        kill(test_pid, sig);
    }
}

/* The direct children of this process that are still there (zombies included), from /proc. */
static size_t list_children(pid_t* out, size_t capacity)
{
    size_t n = 0;
    const pid_t self = getpid();
    DIR* proc = opendir("/proc");
    if (proc == NULL) {
        return 0;
    }
    struct dirent* entry;
    while ((entry = readdir(proc)) != NULL) {
        char* end = NULL;
        const long pid = strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') {
            continue;
        }
        char path[64];
        snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        FILE* f = fopen(path, "r");
        if (f == NULL) {
            continue;
        }
        char line[1024];
        const size_t got = fread(line, 1, sizeof line - 1, f);
        fclose(f);
        line[got] = '\0';
        /* The name in parentheses may hold spaces and parentheses: the fields go on after the last ')'. */
        const char* close_paren = strrchr(line, ')');
        char state;
        long ppid;
        if (close_paren == NULL || sscanf(close_paren + 1, " %c %ld", &state, &ppid) != 2) {
            continue;
        }
        if (ppid == self && n < capacity) {
            out[n++] = (pid_t)pid;
        }
    }
    closedir(proc);
    return n;
}

static void name_of(pid_t pid, char* name, size_t size)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/comm", (int)pid);
    FILE* f = fopen(path, "r");
    name[0] = '\0';
    if (f != NULL) {
        if (fgets(name, (int)size, f) != NULL) {
            name[strcspn(name, "\n")] = '\0';
        }
        fclose(f);
    }
}

static double now_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Ends everything left below this process: SIGTERM, then SIGKILL to those still there after the
 * grace. Orphans of the ended ones come to this process in turn and are ended in later rounds. */
static void reap_leftovers(const char* test)
{
    enum { kMax = 4096 };
    static pid_t children[kMax];
    const double grace_s = 3.0;
    double term_at = -1;
    int reported = 0;
    for (;;) {
        while (waitpid(-1, NULL, WNOHANG) > 0) {
        }
        const size_t n = list_children(children, kMax);
        if (n == 0) {
            return;
        }
        const int hard = term_at >= 0 && now_s() - term_at > grace_s;
        for (size_t i = 0; i < n; ++i) {
            char name[64];
            name_of(children[i], name, sizeof name);
            if (!reported) {
                fprintf(stderr, "test-reaper: %s left processes behind; ending them:", test);
                reported = 1;
            }
            if (term_at < 0 || hard) {
                fprintf(stderr, " %s[%d]", name[0] ? name : "?", (int)children[i]);
            }
            kill(children[i], hard ? SIGKILL : SIGTERM);
        }
        if (term_at < 0 || hard) {
            fprintf(stderr, hard ? " (killed)\n" : "\n");
        }
        if (term_at < 0) {
            term_at = now_s();
        }
        usleep(20 * 1000);
    }
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: test-reaper PROGRAM [ARG...]\n");
        return 2;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        perror("test-reaper: PR_SET_CHILD_SUBREAPER");
    }
    const pid_t parent = getpid();
    test_pid = fork();
    if (test_pid < 0) {
        perror("test-reaper: fork");
        return 127;
    }
    if (test_pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);
        }
        execvp(argv[1], argv + 1);
        fprintf(stderr, "test-reaper: cannot run %s: %s\n", argv[1], strerror(errno));
        _exit(127);
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = forward;
    sigemptyset(&action.sa_mask);
    const int forwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
    for (size_t i = 0; i < sizeof forwarded / sizeof forwarded[0]; ++i) {
        sigaction(forwarded[i], &action, NULL);
    }
    int status = 0;
    for (;;) {
        const pid_t got = waitpid(test_pid, &status, 0);
        if (got == test_pid) {
            break;
        }
        if (got < 0 && errno != EINTR) {
            perror("test-reaper: waitpid");
            return 127;
        }
    }
    test_pid = -1;
    reap_leftovers(argv[1]);
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        fprintf(stderr, "test-reaper: %s ended by signal %d (%s)\n", argv[1], sig, strsignal(sig));
        signal(sig, SIG_DFL);
        /* No core file of the reaper's own: the test's was the one that mattered. */
        prctl(PR_SET_DUMPABLE, 0);
        raise(sig);
        return 128 + sig;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}
