#pragma once

#include <cstdint>
#include <string>

namespace devsim {

// How the device answers MTU probes.
enum class MtuMode {
    kEcho,      // echo every probe unchanged
    kIgnore,    // echo nothing
    kTruncate,  // echo each probe `mtu_param` bytes shorter than it came
    kLimit,     // echo only probes of at most `mtu_param` bytes after the kind byte (a path MTU)
    kReverse,   // hold the probes and echo them largest first, once three arrived or 100 ms passed
};

// Which sent-count reports the device makes about its own datagrams.
enum class SysMode {
    kNone,
    kCount,   // a sent-count message at every 100th datagram (an older device)
    kPeriod,  // a period report every `period` datagrams
};

// Scriptable behaviour of the simulated device, changed by control commands at any time.
struct SimSettings {
    double loss_in = 0;   // probability of dropping a received datagram, 0..1
    double loss_out = 0;  // probability of dropping a sent datagram, 0..1
    bool silence = false;
    MtuMode mtu_mode = MtuMode::kEcho;
    uint32_t mtu_param = 0;
    std::string version = "3.0.870.30109";
    SysMode sys_mode = SysMode::kCount;
    uint32_t period = 1000;
    uint32_t keepalive_ms = 3000;
    bool echo_frames = false;
    bool trace = false;
    bool kcp_ignore = false;  // drop every KCP datagram unread
};

// Whether a version text "a.b.c.d" is at least the first one that echoes heartbeats; missing or
// non-numeric parts read as 0.
bool EchoesHeartbeats(const std::string& version);

}  // namespace devsim
