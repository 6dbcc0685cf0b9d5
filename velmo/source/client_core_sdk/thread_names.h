#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace orrin::sdk {

// Indexes of the library's loop threads; take a thread with GetUVThreadPool()->Get(index).
enum ThreadIndex : uint32_t {
    kAvThread = 0,     // media link
    kBsThread = 1,     // business link
    kTcpThread = 2,    // HTTP client and WebSocket transport
    kTimerThread = 3,  // stream player time-outs
    kTaskThread = 4,   // address query, public IP, statistics, ping
    kLazyThread = 5,   // started, nothing placed on it
};

inline const std::map<uint32_t, std::string> kThreadNames = {
    {kAvThread, "avthread"},     {kBsThread, "bsthread"},   {kTcpThread, "tcpthread"},
    {kTimerThread, "timerthread"}, {kTaskThread, "taskthread"}, {kLazyThread, "lazythread"},
};

}  // namespace orrin::sdk
