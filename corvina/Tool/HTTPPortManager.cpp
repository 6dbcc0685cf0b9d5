/*
 * Looks for a free port by actually binding sockets to it and closing them again. The search takes
 * the bind test as a function and returns the first port it accepts. Nothing stays reserved:
 * another process can take the port before the caller binds it, so that later bind can still fail.
 */
#include "HTTPPortManager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "WebFields.h"

namespace {

// Whether a socket binds to the address; `absent` is the answer when the system has no such
// address family or address.
bool Binds(const sockaddr* address, socklen_t size, bool absent)
{
    const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        // Only a missing address family counts as absent; other failures, such as running out of
        // descriptors, make the port count as taken.
        return errno == EAFNOSUPPORT ? absent : false;
    }
    // Lets the bind succeed while old connections on the port are still in TIME_WAIT.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // Limits the socket to IPv6, keeping this test separate from the IPv4 one.
    if (address->sa_family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    }
    const bool bound = ::bind(fd, address, size) == 0;
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return bound || (error == EADDRNOTAVAIL && absent);
}

}  // namespace

bool HTTPPortManager::isPortAvailable(uint16_t port)
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
    // Free on both loopbacks: a name the page might resolve must not lead to another listener.
    return Binds(reinterpret_cast<const sockaddr*>(&v4), sizeof(v4), false) &&
           Binds(reinterpret_cast<const sockaddr*>(&v6), sizeof(v6), true);
}

std::optional<uint16_t> HTTPPortManager::findAvailablePort() { return findAvailablePort(isPortAvailable); }

std::optional<uint16_t> HTTPPortManager::findAvailablePort(const std::function<bool(uint16_t)>& isAvailable)
{
    // Tried in this order, not by number. If all six are taken and 8001 is free, the range below
    // tests 8000 again and returns 8001.
    static constexpr std::array<uint16_t, 6> kCommonPorts = {8000, 8080, 8888, 3000, 5000, 9000};
    for (const uint16_t port : kCommonPorts) {
        if (isAvailable(port)) {
            WebFields::printLine("✅ 找到常用可用端口: " + std::to_string(port));
            return port;
        }
    }
    for (uint32_t port = 8000; port <= 9000; ++port) {
        if (isAvailable(static_cast<uint16_t>(port))) {
            WebFields::printLine("✅ 找到可用端口: " + std::to_string(port));
            return static_cast<uint16_t>(port);
        }
    }
    // Reached only when 8000 to 9000 are all taken; 9000 is tested once more.
    for (uint32_t port = 9000; port <= 10000; ++port) {
        if (isAvailable(static_cast<uint16_t>(port))) {
            WebFields::printLine("✅ 找到可用端口（扩展范围）: " + std::to_string(port));
            return static_cast<uint16_t>(port);
        }
    }
    WebFields::printLine("❌ 未找到可用端口");
    return std::nullopt;
}
