#pragma once

#include <string>
#include <string_view>

namespace platform {

class CrashBreadcrumbRing;

// Writes a report when the process crashes: a fatal signal (SIGSEGV, SIGABRT, SIGBUS, SIGFPE,
// SIGILL, handled on an alternate stack) or an exception nobody caught. Everything the handler
// needs is prepared beforehand (the folder's path, the report's id, the scope and breadcrumbs as
// JSON texts, the modules with their build ids, the unwinder loaded), so that at the crash it
// only formats numbers and copies bytes with write(2) into "<folder>/<time>-<pid>.crash" (written
// as ".tmp" and renamed once complete). Then the signal is raised again with its default action,
// so the process still ends as a crash. Process-wide; install once.
//
// The report is a JSON object: {"format": 1, "event_id", "timestamp_ms", "pid", "tid", "kind":
// "signal"|"exception", "signal", "signal_name", "signal_code", "fault_address",
// ["exception_type" (mangled), "exception_value"], "frames": [{"addr", "image"}] (innermost
// first; "image" indexes "images", -1 for none), "images": [{"code_file", "image_addr",
// "image_size", "image_vmaddr", "code_id"}], "scope": {...}, "breadcrumbs": [...]}.
class CrashCapture {
public:
    // Creates the folder (0700) and installs the handlers; false, with the reason, when the
    // folder cannot be made or the path is too long (nothing is installed then).
    static bool install(const std::string& folder, std::string* error);
    static bool installed();
    // The members of the report's "scope" object, as JSON text without the braces. False when the
    // text is too long (the previous scope stays).
    static bool publishScope(std::string_view members);
    static CrashBreadcrumbRing& breadcrumbs();
    // Takes in modules loaded since the last call (cheap when there are none).
    static void refreshModules();
};

}  // namespace platform
