// A small program that starts the crash-report client as the application does and then, as asked:
//   crash_capture_helper <segv|abort|bus|fpe|ill|exception> <dsn>   crashes that way
//   crash_capture_helper send <dsn> <ca file>                        sends what is stored, prints
//                                                                    {"sent", "kept", "discarded"}
// Reports live in $XDG_STATE_HOME/corvina/crashes. Before crashing it sets two tags, a user and
// 150 breadcrumbs ("crumb 0" .. "crumb 149"), so the report shows what it keeps.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>

#include "CrashReporter.h"

namespace {

// Each crash in a function of its own, which the test finds again in the symbolised stack.
[[gnu::noinline]] __attribute__((no_sanitize("address", "undefined"))) void helperSegvSite()
{
    // Through a volatile variable, so the compiler cannot see the address it faults at.
    volatile std::uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
}

volatile int quotient;

[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) void helperFpeSite(int divisor)
{
    // Both operands unknown to the compiler: a constant numerator lets it avoid the division.
    volatile int n = 1000;
    volatile int d = divisor;
    quotient = n / d;
}

[[gnu::noinline]] void helperIllSite() { __builtin_trap(); }

// A page of a file that is then cut to nothing: touching it faults with SIGBUS.
[[gnu::noinline]] __attribute__((no_sanitize("address"))) void helperBusSite()
{
    char path[] = "/tmp/crash-bus-XXXXXX";
    const int fd = ::mkstemp(path);
    ::unlink(path);
    if (fd < 0 || ::ftruncate(fd, 4096) != 0) {
        std::abort();
    }
    auto* page = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (::ftruncate(fd, 0) != 0) {
        std::abort();
    }
    page[0] = 1;
}

[[gnu::noinline]] void helperThrowSite() { throw std::runtime_error("helper \"quoted\" ünïcode\n"); }

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <mode> <dsn> [ca file]\n", argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    const std::string mode = argv[1];
    platform::CrashReporter::Settings settings;
    settings.caFile = argc > 3 ? argv[3] : "";
    settings.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    if (mode == "send") {
        settings.sent = [](platform::CrashReportSender::Summary s) {
            std::printf("{\"sent\": %d, \"kept\": %d, \"discarded\": %d}\n", s.sent, s.kept, s.discarded);
            std::fflush(stdout);
            QCoreApplication::exit(0);
        };
    }
    platform::CrashReporter reporter(std::move(settings));
    reporter.start({argv[2], "org.example.helper@1.2.3+45", "release", false});
    if (mode == "send") {
        if (std::string(argv[2]).empty()) {
            return 0;  // nothing to send to: the client sends nothing
        }
        return app.exec();
    }
    reporter.setTag("app_version", "1.2.3");
    reporter.setTag("window_context", "app_window");
    reporter.setTag("gone", "x");
    reporter.removeTag("gone");
    reporter.setUser(CrashReportUser{"u-7", "Ann", std::nullopt});
    for (int i = 0; i < 150; ++i) {
        reporter.addBreadcrumb({"test", "crumb " + std::to_string(i), BreadcrumbLevel::info, {{"i", i}}});
    }
    if (mode == "segv") {
        helperSegvSite();
    } else if (mode == "abort") {
        std::abort();
    } else if (mode == "bus") {
        helperBusSite();
    } else if (mode == "fpe") {
        helperFpeSite(0);
    } else if (mode == "ill") {
        helperIllSite();
    } else if (mode == "exception") {
        helperThrowSite();
    }
    return 3;  // still alive: the mode did not crash
}
