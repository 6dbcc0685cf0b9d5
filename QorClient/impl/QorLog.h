#pragma once

#include <string>

// QorClient's log lines go into velmo's log file through QOR_SDK_WriteLog_Direct, beside the
// library's own lines. Levels: 1 debug, 2 info, 3 warning, 4 error.
namespace QorLog {

// `file` is reduced to its base name (the text after the last '/').
void Write(int level, const char* file, int line, const char* func, const std::string& text);

}  // namespace QorLog

#define QOR_LOG(level, func, text) QorLog::Write((level), __FILE__, __LINE__, (func), (text))
