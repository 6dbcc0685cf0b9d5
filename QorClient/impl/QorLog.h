#pragma once

#include <cstdio>
#include <string>

// QorClient's log lines go into velmo's log file through QOR_SDK_WriteLog_Direct, beside the
// library's own lines. Levels: 1 debug, 2 info, 3 warning, 4 error.
namespace QorLog {

// `file` is reduced to its base name (the text after the last '/').
void Write(int level, const char* file, int line, const char* func, const std::string& text);

// A printf-style line (%s with C texts, numbers), as the log shows it.
template <class... Args>
std::string Format(const char* format, Args... args)
{
    const int n = std::snprintf(nullptr, 0, format, args...);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    std::snprintf(out.data(), out.size() + 1, format, args...);
    return out;
}

}  // namespace QorLog

#define QOR_LOG(level, func, text) QorLog::Write((level), __FILE__, __LINE__, (func), (text))
