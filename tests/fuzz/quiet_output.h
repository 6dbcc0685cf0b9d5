#pragma once

// The fuzz targets' first member: the program's traces would drown the fuzzer's own output, and
// there is no display.
#include <cstdio>
#include <cstdlib>

#include "FileLogger.h"

struct QuietFuzzOutput {
    QuietFuzzOutput()
    {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        std::freopen("/dev/null", "w", stdout);
        LogSetLevel(LogLevel::none);
    }
};
