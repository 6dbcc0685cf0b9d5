#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// Which local account owns the far end of a TCP connection made on this machine. The kernel's
// socket tables know the owner of every socket. Where the kernel answers sock_diag netlink, its
// answer for the connection's exact four addresses decides alone: a peer it does not know, or
// knows only lingering in TIME_WAIT, has no owner, at the cost of one or two small messages. Nor
// has a peer whose socket no file holds any more (inode 0: a client that closed right after its
// request, whose end lingers in FIN_WAIT2): the kernel gives such an end's owner as 0, which would
// make it root's.
// Only a kernel without sock_diag (no diag module, no netlink in a sandbox) makes us read
// /proc/net/tcp and tcp6, whose cost grows with every socket on the machine, TIME_WAIT ones
// included, so that another account could make each of our lookups slow. A peer that has gone, an
// address that does not parse or tables that cannot be read give no owner. IPv4 addresses written
// as IPv4-mapped IPv6 ones are the same addresses. Stateless but for one flag per address family
// (sock_diag has answered); any thread.
class PeerOwner {
public:
    struct Endpoint {
        std::string address;  // numeric: "127.0.0.1", "::1", "::ffff:127.0.0.1"
        uint16_t port = 0;
    };

    // Where owners are looked up: the netlink family of sock_diag (a family the kernel does not
    // have stands for a kernel without sock_diag) and the folder holding "tcp" and "tcp6".
    struct Sources {
        int diagProtocol = kSocketDiag;
        std::string procNet = "/proc/net";
        // Answers in the kernel's place: given one sock_diag request (the netlink message's
        // bytes), the bytes of the reply. Such answers teach nothing about the kernel: whether it
        // has sock_diag is asked again each time.
        std::function<std::string(const std::string& request)> diagExchange;
    };
    static constexpr int kSocketDiag = 4;  // NETLINK_SOCK_DIAG

    // The owner of the socket at `peer` that is connected to `local`.
    static std::optional<uint32_t> lookup(const Endpoint& peer, const Endpoint& local);
    static std::optional<uint32_t> lookup(const Endpoint& peer, const Endpoint& local, const Sources& sources);
    // The owner of the far end of the connected socket `fd`.
    static std::optional<uint32_t> ofConnection(int fd);
    static std::optional<uint32_t> ofConnection(int fd, const Sources& sources);

    // The two sources alone. `procNet` is the folder holding "tcp" and "tcp6".
    static std::optional<uint32_t> fromSocketDiag(const Endpoint& peer, const Endpoint& local);
    static std::optional<uint32_t> fromProcTables(const Endpoint& peer, const Endpoint& local,
                                                  const std::string& procNet = "/proc/net");
};
