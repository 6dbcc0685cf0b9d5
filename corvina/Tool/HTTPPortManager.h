#pragma once

#include <cstdint>
#include <functional>
#include <optional>

// Finds a TCP port free on both 127.0.0.1 and [::1] for the local image server: the common ports
// first (8000, 8080, 8888, 3000, 5000, 9000), then 8000-9000, then 9000-10000, each ascending.
// Any thread.
class HTTPPortManager {
public:
    // Whether sockets can be bound to 127.0.0.1:port and [::1]:port right now (SO_REUSEADDR on;
    // a system without IPv6 loopback counts as free there).
    static bool isPortAvailable(uint16_t port);
    static std::optional<uint16_t> findAvailablePort();
    // The search with another bind test (tests decide which ports are taken).
    static std::optional<uint16_t> findAvailablePort(const std::function<bool(uint16_t)>& isAvailable);
};
