#pragma once

// A recording double of velmo's C interface: the same QOR_SDK_* symbols, for the tests of
// libQorClient.so. Every call is recorded with its arguments; results come from a script (0 by
// default); the callbacks and user pointers a call was given are kept, so that a test can fire
// them later, from any thread, any number of times.

#include <cstdint>
#include <string>
#include <vector>

#include "qor_sdk.h"

namespace qor_double {

struct Call {
    std::string fn;                  // the function's name without "QOR_SDK_"
    void* handle = nullptr;          // client, device or ping handle the call names
    void* callback = nullptr;        // the C callback given, as an address
    void* user = nullptr;            // the user pointer given
    std::vector<std::string> texts;  // text arguments in order; "(null)" for a null pointer
    std::vector<int64_t> numbers;    // number arguments in order
    // The notification table given to Device_Add and the stream table given to StartRealPlay.
    QorDeviceNotifies notifies{};
    QorStreamNotifies stream{};
    // The touch points given to SendMoveEvent.
    std::vector<QorMoveEvent> moves;
};

// Forgets every call and script.
void Reset();
// Every later call of `fn` returns `code`.
void Script(const std::string& fn, int code);
// The calls of `fn` so far (all calls when fn is empty), in order.
std::vector<Call> Calls(const std::string& fn = "");
// The texts written through WriteLog_Direct at the given level (any level for -1).
std::vector<std::string> LogLines(int level = -1);

}  // namespace qor_double
