#include "HTTPPortManager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>

#include "WebFields.h"

bool HTTPPortManager::isPortAvailable(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        return false;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

std::optional<uint16_t> HTTPPortManager::findAvailablePort() { return findAvailablePort(isPortAvailable); }

std::optional<uint16_t> HTTPPortManager::findAvailablePort(const std::function<bool(uint16_t)>& isAvailable)
{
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
    for (uint32_t port = 9000; port <= 10000; ++port) {
        if (isAvailable(static_cast<uint16_t>(port))) {
            WebFields::printLine("✅ 找到可用端口（扩展范围）: " + std::to_string(port));
            return static_cast<uint16_t>(port);
        }
    }
    WebFields::printLine("❌ 未找到可用端口");
    return std::nullopt;
}
