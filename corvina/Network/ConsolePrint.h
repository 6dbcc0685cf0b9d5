#pragma once

#include <cstdio>
#include <string>

// A diagnostic line on standard output, outside the application log (the upload steps print these
// besides their web-log lines). Flushed at once, so lines of several threads keep their order.
inline void ConsolePrint(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}
