#pragma once

#include <cstdio>
#include <string>

#include "LogText.h"

// A diagnostic line on standard output, outside the application log (the upload steps print these
// besides their web-log lines). Flushed at once, so lines of several threads keep their order.
// One line whatever the text holds (LogText::escaped).
inline void ConsolePrint(const std::string& line)
{
    std::printf("%s\n", LogText::escaped(line).c_str());
    std::fflush(stdout);
}
