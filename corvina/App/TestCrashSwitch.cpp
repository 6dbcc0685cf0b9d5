#include "TestCrashSwitch.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "FileLogger.h"
#include "SentryService.h"

namespace {

// A real fault at an unmapped address. Not null: the sanitizers would report a null store
// themselves instead of letting it fault.
[[gnu::noinline]] __attribute__((no_sanitize("address", "undefined"))) void crashWithSegmentationFault()
{
    // Through a volatile variable, so the compiler cannot see the address it faults at.
    volatile std::uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
}

[[gnu::noinline]] void crashWithUncaughtException()
{
    throw std::runtime_error("test crash requested");
}

}  // namespace

void TestCrashSwitch::crashIfAsked()
{
    const char* how = std::getenv("CORVINA_TEST_CRASH");
    if (how == nullptr || *how == '\0') {
        return;
    }
    const std::string kind = how;
    QorLog("💥 test crash requested: " + kind, LogTag::app, LogLevel::warning);
    SentryService::shared().addCloudPhoneBreadcrumb("test", "crash requested", BreadcrumbLevel::warning,
                                                    {{"kind", kind}}, "");
    if (kind == "segv") {
        crashWithSegmentationFault();
    } else if (kind == "abort") {
        std::abort();
    } else if (kind == "exception") {
        crashWithUncaughtException();
    }
}
