/*
 * Passes a log line with its source location to the SDK's log writer, turning null file or
 * function names into empty texts.
 */
#include "QorLog.h"

#include <cstring>

#include "qor_sdk.h"

namespace QorLog {

void Write(int level, const char* file, int line, const char* func, const std::string& text)
{
    const char* base = file != nullptr ? std::strrchr(file, '/') : nullptr;
    QorLogLocation loc{base != nullptr ? base + 1 : (file != nullptr ? file : ""), line, func != nullptr ? func : ""};
    QOR_SDK_WriteLog_Direct(&loc, level, text.c_str());
}

}  // namespace QorLog
