/*
 * Two entry points feed writeReport(): onSignal() for fatal signals and onTerminate() for uncaught
 * exceptions. Each must first claim the capture through capturingThread, which is never reset, so
 * at most one report is begun per process. install() fills the folder path and event id before it
 * registers either handler, because the handlers read them without a lock. publishScope() swaps
 * between two buffers, so a crash in the middle of an update still finds the previous text. After
 * the report, the signal path raises the signal again, and the terminate path hands over to the
 * previous handler or aborts.
 */
#include "CrashCapture.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <filesystem>
#include <typeinfo>

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "CrashBreadcrumbRing.h"
#include "CrashModuleSnapshot.h"
#include "SignalSafeWriter.h"

namespace platform {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr std::size_t kMaxFrames = 128;
constexpr std::size_t kScopeBytes = 32768;
constexpr std::size_t kAltStackBytes = 128 * 1024;  // the unwinder and a sanitizer's checks

std::atomic<bool> isInstalled{false};
// Holds at most 3071 characters plus the terminator; install() refuses longer paths, and
// writeReport() relies on that when it sizes its own buffers.
char folderPath[3072];
char eventId[33];
char scopeTexts[2][kScopeBytes];
std::size_t scopeLengths[2];
std::atomic<int> currentScope{0};
CrashBreadcrumbRing ring;
// Zero means that no thread has claimed the capture; the first one to do so leaves its id here for
// the rest of the process.
std::atomic<pid_t> capturingThread{0};
std::terminate_handler previousTerminate = nullptr;
alignas(16) char altStack[kAltStackBytes];

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

const char* signalName(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    default: return "UNKNOWN";
    }
}

// Reads the instruction address from the registers the kernel saved when the signal arrived. Zero
// means unknown (no context, or an architecture not handled here), and onSignal() then falls back
// to the first unwound frame.
std::uintptr_t programCounter(void* context)
{
    if (context == nullptr) {
        return 0;
    }
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

// Text of unknown encoding as a JSON string: valid UTF-8 sequences kept, any other byte replaced,
// so the report always parses.
void utf8String(SignalSafeWriter& out, const char* text, std::size_t maxBytes)
{
    char clean[1024];
    std::size_t n = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    // n is at most 1019 here, so even a four-byte sequence ends at 1023 and leaves the last byte
    // for the terminator.
    while (in[i] != 0 && i < maxBytes && n + 4 < sizeof(clean)) {
        const unsigned char c = in[i];
        // The lead byte gives the number of continuation bytes, with 99 for a byte that cannot
        // start a sequence. For 0xC3 0xA9, 0xC3 >> 5 is 6, so one more byte is expected; 0xA9 &
        // 0xC0 is 0x80, so both are kept.
        const std::size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 99;
        bool valid = extra != 99;
        for (std::size_t k = 1; valid && k <= extra; ++k) {
            // The terminating zero fails this test and ends the loop, so a sequence cut off at the
            // end of the text is not read past it.
            valid = (in[i + k] & 0xC0) == 0x80;
        }
        if (!valid) {
            // Only the lead byte is replaced and scanning resumes at the next one, so the text
            // after a broken sequence survives.
            clean[n++] = '?';
            ++i;
            continue;
        }
        for (std::size_t k = 0; k <= extra; ++k) {
            clean[n++] = static_cast<char>(in[i + k]);
        }
        i += extra + 1;
    }
    clean[n] = '\0';
    out.jsonString(clean, n);
}

struct Crash {
    const char* kind;
    int signal;
    int code;
    std::uintptr_t faultAddress;
    std::uintptr_t pc;          // the interrupted instruction; 0 when not from a signal
    const char* exceptionType;  // mangled
    const char* exceptionValue;
};

void writeReport(const Crash& crash, void** frames, int frameCount)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::uint64_t ms = static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;

    // "<folder>/<16-digit ms>-<pid>.tmp": names sort by time.
    char path[sizeof(folderPath) + 64];
    std::size_t n = std::strlen(folderPath);
    std::memcpy(path, folderPath, n);
    path[n++] = '/';
    char digits[24];
    const std::size_t msDigits = SignalSafeWriter::formatDecimal(ms, digits);
    // 1700000000000 has 13 digits, so three zeros go in front; without equal widths a shorter
    // number could sort after a longer one.
    for (std::size_t pad = msDigits; pad < 16; ++pad) {
        path[n++] = '0';
    }
    std::memcpy(path + n, digits, msDigits);
    n += msDigits;
    path[n++] = '-';
    n += SignalSafeWriter::formatDecimal(static_cast<std::uint64_t>(::getpid()), path + n);
    const std::size_t stem = n;
    std::memcpy(path + n, ".tmp", 5);

    // O_EXCL refuses a temporary file that already exists instead of overwriting it. On failure
    // the crash goes unreported, but the caller still ends the process.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    SignalSafeWriter out(fd);
    out.text("{\"format\":1,\"event_id\":\"");
    out.text(eventId);
    out.text("\",\"timestamp_ms\":");
    out.decimal(ms);
    out.text(",\"pid\":");
    out.decimal(static_cast<std::uint64_t>(::getpid()));
    out.text(",\"tid\":");
    out.decimal(static_cast<std::uint64_t>(threadId()));
    out.text(",\"kind\":\"");
    out.text(crash.kind);
    out.text("\",\"signal\":");
    out.decimal(static_cast<std::uint64_t>(crash.signal));
    out.text(",\"signal_name\":\"");
    out.text(signalName(crash.signal));
    out.text("\",\"signal_code\":");
    out.signedDecimal(crash.code);
    out.text(",\"fault_address\":\"");
    out.hex(crash.faultAddress);
    out.text("\"");
    if (crash.exceptionType != nullptr) {
        out.text(",\"exception_type\":");
        utf8String(out, crash.exceptionType, 512);
    }
    if (crash.exceptionValue != nullptr) {
        out.text(",\"exception_value\":");
        utf8String(out, crash.exceptionValue, 1000);
    }

    // Frames from the interrupted instruction outwards: what the unwinder found before it is
    // this handler and the kernel's signal trampoline.
    int first = 0;
    if (crash.pc != 0) {
        // Stays -1 if no unwound frame equals the program counter. The terminate path passes a
        // zero counter and so keeps all its frames.
        first = -1;
        for (int i = 0; i < frameCount; ++i) {
            if (reinterpret_cast<std::uintptr_t>(frames[i]) == crash.pc) {
                first = i;
                break;
            }
        }
    }
    // One slot more than the frame limit, for the program counter that may be written ahead of a
    // full set of frames.
    std::size_t used[kMaxFrames + 1];
    std::size_t usedCount = 0;
    out.text(",\"frames\":[");
    bool comma = false;
    // Writes one frame and numbers its module by first use, so "images" lists just the modules the
    // stack touches. Snapshot modules 7, 0, 7 give the image numbers 0, 1, 0 and leave 7, 0 in
    // `used`. An address in no known module gets -1.
    const auto frame = [&](std::uintptr_t address) {
        long image = -1;
        std::size_t index = 0;
        if (CrashModuleSnapshot::find(address, &index) != nullptr) {
            std::size_t k = 0;
            while (k < usedCount && used[k] != index) {
                ++k;
            }
            if (k == usedCount && usedCount < kMaxFrames + 1) {
                used[usedCount++] = index;
            }
            image = k < usedCount ? static_cast<long>(k) : -1;
        }
        out.text(comma ? ",{\"addr\":\"" : "{\"addr\":\"");
        out.hex(address);
        out.text("\",\"image\":");
        out.signedDecimal(image);
        out.text("}");
        comma = true;
    };
    if (first < 0) {  // the unwinder did not pass the signal frame: the instruction alone first
        frame(crash.pc);
        first = frameCount;
    }
    for (int i = first; i < frameCount; ++i) {
        frame(reinterpret_cast<std::uintptr_t>(frames[i]));
    }
    out.text("],\"images\":[");
    for (std::size_t k = 0; k < usedCount; ++k) {
        if (const auto* module = CrashModuleSnapshot::at(used[k])) {
            out.text(k == 0 ? "" : ",");
            out.text(module->imageJson, module->imageJsonLength);
        } else {
            // An empty object holds the place: dropping the entry would shift the image numbers
            // already written into the frames.
            out.text(k == 0 ? "{}" : ",{}");
        }
    }
    // Acquire pairs with the release store in publishScope(), so the text and length behind this
    // index are visible here.
    const int scope = currentScope.load(std::memory_order_acquire);
    out.text("],\"scope\":{");
    out.text(scopeTexts[scope], scopeLengths[scope]);
    out.text("},\"breadcrumbs\":[");
    ring.writeTo(out);
    out.text("]}\n");
    const bool complete = out.flush();
    ::fsync(fd);
    ::close(fd);
    char finalPath[sizeof(path)];
    std::memcpy(finalPath, path, stem);
    std::memcpy(finalPath + stem, ".crash", 7);
    // The final name is given only if flush() succeeded, and after fsync() has pushed the bytes
    // out; otherwise the partial file is removed.
    if (complete) {
        ::rename(path, finalPath);
    } else {
        ::unlink(path);
    }
}

// The default action for the signal, delivered as soon as the handler returns (the signal is
// blocked while it runs): the process ends as the crash it is.
void raiseWithDefaultAction(int signal)
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    ::raise(signal);
}

// True when this thread is the one to write the report. A second thread crashing meanwhile waits
// for the first to end the process; a fault inside the capture itself ends it at once.
bool claimCapture(int signal)
{
    const pid_t self = threadId();
    pid_t owner = 0;
    // On failure the exchange puts the current holder into owner, which tells a second crashing
    // thread from a fault in the capturing thread itself.
    if (capturingThread.compare_exchange_strong(owner, self)) {
        return true;
    }
    if (owner != self) {
        const timespec second{1, 0};
        // The wait is bounded at about 30 seconds, so a capture that hangs cannot keep the process
        // alive.
        for (int i = 0; i < 30; ++i) {
            ::nanosleep(&second, nullptr);
        }
    }
    raiseWithDefaultAction(signal);
    return false;
}

void onSignal(int signal, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    if (!claimCapture(signal)) {
        return;
    }
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, static_cast<int>(kMaxFrames));
    Crash crash{"signal", signal, info != nullptr ? info->si_code : 0,
                info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0, programCounter(context), nullptr,
                nullptr};
    // With a zero program counter (an unhandled architecture, or a jump to address zero) frame 0
    // stands in; writeReport() then matches it at index 0 and keeps every frame.
    if (crash.pc == 0 && count > 0) {
        crash.pc = reinterpret_cast<std::uintptr_t>(frames[0]);
    }
    writeReport(crash, frames, count);
    raiseWithDefaultAction(signal);
    errno = savedErrno;
}

void onTerminate()
{
    if (capturingThread.load() == 0) {
        const char* type = nullptr;
        const char* what = nullptr;
        if (const std::type_info* current = abi::__cxa_current_exception_type()) {
            type = current->name();
            // Rethrowing gives access to what(). The type check around it matters, because a bare
            // throw with no current exception would call std::terminate() again. This runs before
            // the capture is claimed, so a fault inside what() can still be reported as a signal.
            try {
                throw;
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
        }
        pid_t owner = 0;
        // Another thread may have claimed the capture since the check above; this one then writes
        // nothing, and the SIGABRT from its abort waits in claimCapture().
        if (capturingThread.compare_exchange_strong(owner, threadId())) {
            void* frames[kMaxFrames];
            const int count = ::backtrace(frames, static_cast<int>(kMaxFrames));
            // Frame 0 is this handler; the thrower follows the runtime's own frames.
            Crash crash{"exception", SIGABRT, 0, 0, 0, type, what};
            writeReport(crash, frames + 1, count > 0 ? count - 1 : 0);
        }
    }
    // The runtime's handler says what was thrown on standard error and aborts; the abort's
    // SIGABRT then finds the report written and only ends the process.
    if (previousTerminate != nullptr) {
        previousTerminate();
    }
    std::abort();
}

}  // namespace

bool CrashCapture::install(const std::string& folder, std::string* error)
{
    // A repeated call succeeds without looking at its folder; reports keep going to the first one.
    if (isInstalled.load()) {
        return true;
    }
    if (folder.empty() || folder.size() >= sizeof(folderPath)) {
        *error = "crash folder path empty or too long";
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // chmod() also covers a folder that already existed, which create_directories() accepts
    // without changing its mode.
    if (ec || ::chmod(folder.c_str(), 0700) != 0) {
        *error = "cannot create " + folder + (ec ? ": " + ec.message() : std::string());
        return false;
    }
    std::memcpy(folderPath, folder.c_str(), folder.size() + 1);

    unsigned char id[16] = {};
    if (::getrandom(id, sizeof(id), 0) != static_cast<ssize_t>(sizeof(id))) {
        // The id only has to tell this process's report from others'.
        const std::uint64_t mix = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ULL ^
                                  static_cast<std::uint64_t>(::time(nullptr));
        std::memcpy(id, &mix, sizeof(mix));
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < sizeof(id); ++i) {
        // The high half comes first, so 0x3f becomes "3f"; 16 bytes give the 32 lowercase digits
        // that CrashEventBuilder::event() insists on.
        eventId[2 * i] = kDigits[id[i] >> 4];
        eventId[2 * i + 1] = kDigits[id[i] & 0xf];
    }
    eventId[32] = '\0';

    // backtrace() loads the unwinder on its first call, which allocates: do it now, not at the
    // crash.
    void* warm[4];
    ::backtrace(warm, 4);
    CrashModuleSnapshot::refresh();

    // A stack overflow leaves no stack to run the handler on: give this thread another.
    stack_t current{};
    // The setting belongs to the calling thread alone. An alternate stack of at least
    // kAltStackBytes that is already there is left in place.
    if (::sigaltstack(nullptr, &current) == 0 && ((current.ss_flags & SS_DISABLE) != 0 || current.ss_size < kAltStackBytes)) {
        stack_t stack{};
        stack.ss_sp = altStack;
        stack.ss_size = sizeof(altStack);
        ::sigaltstack(&stack, nullptr);
    }
    struct sigaction action = {};
    action.sa_sigaction = onSignal;
    // With an empty mask only the signal being handled is blocked, so a different fatal signal
    // during the capture reaches claimCapture(), which ends the process.
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (const int signal : kSignals) {
        ::sigaction(signal, &action, nullptr);
    }
    previousTerminate = std::set_terminate(onTerminate);
    isInstalled.store(true);
    return true;
}

bool CrashCapture::installed() { return isInstalled.load(); }

// Fills the buffer not in use and then switches: with currentScope 0, buffer 1 is written and
// published. Calls must not overlap, as two at once would pick the same buffer. The text enters
// the report unchecked, so it must be valid JSON members.
bool CrashCapture::publishScope(std::string_view members)
{
    if (members.size() > kScopeBytes) {
        return false;
    }
    const int next = 1 - currentScope.load(std::memory_order_relaxed);
    std::memcpy(scopeTexts[next], members.data(), members.size());
    scopeLengths[next] = members.size();
    currentScope.store(next, std::memory_order_release);
    return true;
}

CrashBreadcrumbRing& CrashCapture::breadcrumbs() { return ring; }

// Until this runs, frames in a newly loaded module are reported with image -1.
void CrashCapture::refreshModules() { CrashModuleSnapshot::refresh(); }

}  // namespace platform
