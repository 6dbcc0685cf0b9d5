#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Which local account owns the far end of a TCP connection made on this machine. The kernel's
// socket tables know the owner of every socket: asked first through sock_diag netlink with the
// connection's exact four addresses, then, when that gives no owner (no diag module, an old
// kernel), by reading /proc/net/tcp and tcp6. A socket lingering in TIME_WAIT, a peer that has
// gone, an address that does not parse or tables that cannot be read give no owner. IPv4 addresses
// written as IPv4-mapped IPv6 ones are the same addresses. Stateless; any thread.
class PeerOwner {
public:
    struct Endpoint {
        std::string address;  // numeric: "127.0.0.1", "::1", "::ffff:127.0.0.1"
        uint16_t port = 0;
    };

    // The owner of the socket at `peer` that is connected to `local`.
    static std::optional<uint32_t> lookup(const Endpoint& peer, const Endpoint& local);
    // The owner of the far end of the connected socket `fd`.
    static std::optional<uint32_t> ofConnection(int fd);

    // The two sources alone. `procNet` is the folder holding "tcp" and "tcp6".
    static std::optional<uint32_t> fromSocketDiag(const Endpoint& peer, const Endpoint& local);
    static std::optional<uint32_t> fromProcTables(const Endpoint& peer, const Endpoint& local,
                                                  const std::string& procNet = "/proc/net");
};
