/*
 * Flushes every C output stream, then leaves through _Exit, which runs neither atexit handlers nor
 * static destructors.
 */
#include "ProcessEnd.h"

#include <cstdio>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PROCESS_END_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif
#endif

namespace platform {

void EndProcess(int code)
{
    std::fflush(nullptr);
#ifdef PROCESS_END_LEAK_CHECK
    __lsan_do_leak_check();
#endif
    std::_Exit(code);
}

}  // namespace platform
