// What the image server's owner decision costs one connection when another account has filled the
// kernel's TIME_WAIT table on loopback: a refused connection (its peer lingering in TIME_WAIT, or
// gone) against an accepted one (a live client of this account), and, for comparison, one read of
// /proc/net/tcp and tcp6, which the decision makes only on a kernel without sock_diag.
//
// The table is filled with bounded connect/close loops (the client closes first, so its end
// lingers) up to the kernel's tcp_max_tw_buckets or the count given as the first argument, within
// 40 s; the kernel's own count of TIME_WAIT sockets is printed with what was made. Stops by itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "PeerOwner.h"
#include "bench_stats.h"

namespace {

using Clock = std::chrono::steady_clock;
// Connections to one address take even local ports first (half the range, some 14,000) and may take
// over a port whose TIME_WAIT socket is a second old: with 64 listeners each has some 2,000 to
// make, so that few lingering sockets are reused by the fill itself.
constexpr int kListeners = 64;
constexpr auto kFillBudget = std::chrono::seconds(40);
constexpr int kSamples = 2000;
constexpr int kTableReads = 5;

int Listen(uint16_t* port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

int Connect(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

PeerOwner::Endpoint EndOf(int fd, bool peer)
{
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    (peer ? ::getpeername : ::getsockname)(fd, reinterpret_cast<sockaddr*>(&address), &size);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    return {text, ntohs(address.sin_port)};
}

// The kernel's count of TCP sockets in TIME_WAIT (this network namespace).
long TimeWaitCount()
{
    std::ifstream in("/proc/net/sockstat");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("TCP:", 0) == 0) {
            std::istringstream words(line);
            for (std::string word; words >> word;) {
                if (word == "tw" && words >> word) {
                    return std::atol(word.c_str());
                }
            }
        }
    }
    return -1;
}

long ReadLong(const char* path, long otherwise)
{
    long value = otherwise;
    std::ifstream(path) >> value;
    return value;
}

struct Figures {
    double medianUs;
    double p99Us;
    double cpuUsPerCall;
};

Figures Measure(int samples, const std::function<std::optional<uint32_t>()>& call, std::optional<uint32_t> expected, bool* agreed)
{
    std::vector<double> us;
    us.reserve(static_cast<size_t>(samples));
    const uint64_t cpuBefore = benchstats::ThreadCpuNs();
    for (int i = 0; i < samples; ++i) {
        const auto start = Clock::now();
        const auto owner = call();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        *agreed = *agreed && owner == expected;
    }
    const double cpu = static_cast<double>(benchstats::ThreadCpuNs() - cpuBefore) / 1000.0 / samples;
    return {benchstats::Percentile(us, 0.5), benchstats::Percentile(us, 0.99), cpu};
}

void Print(const char* name, const Figures& f)
{
    std::printf("  %-52s median %10.1f us   p99 %10.1f us   cpu %10.1f us/call\n", name, f.medianUs, f.p99Us, f.cpuUsPerCall);
}

}  // namespace

int main(int argc, char** argv)
{
    const long buckets = ReadLong("/proc/sys/net/ipv4/tcp_max_tw_buckets", 131072);
    const long target = argc > 1 ? std::atol(argv[1]) : buckets;
    if (target <= 0 || target > 1000000) {
        std::fprintf(stderr, "usage: %s [TIME_WAIT sockets to make, 1 to 1000000]\n", argv[0]);
        return 2;
    }
    std::vector<int> listeners;
    std::vector<uint16_t> ports;
    for (int i = 0; i < kListeners; ++i) {
        uint16_t port = 0;
        const int fd = Listen(&port);
        if (fd < 0) {
            std::perror("listen");
            return 1;
        }
        listeners.push_back(fd);
        ports.push_back(port);
    }

    // Fill: each round makes one connection to one of the listeners and closes the client first.
    const long twBefore = TimeWaitCount();
    const auto fillStart = Clock::now();
    long made = 0;
    int failuresInRow = 0;
    PeerOwner::Endpoint lingerPeer;
    PeerOwner::Endpoint lingerLocal;
    for (long round = 0; made < target && Clock::now() - fillStart < kFillBudget && failuresInRow < kListeners; ++round) {
        const size_t which = static_cast<size_t>(round % kListeners);
        const int client = Connect(ports[which]);
        if (client < 0) {
            ++failuresInRow;  // that listener's ephemeral ports are used up
            continue;
        }
        const int accepted = ::accept4(listeners[which], nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) {
            lingerPeer = EndOf(accepted, true);
            lingerLocal = EndOf(accepted, false);
        }
        ::close(client);
        if (accepted >= 0) {
            ::close(accepted);
            ++made;
            failuresInRow = 0;
        }
    }
    const double fillSeconds = std::chrono::duration<double>(Clock::now() - fillStart).count();
    const long twAfter = TimeWaitCount();
    std::printf("TIME_WAIT table: tcp_max_tw_buckets %ld, made %ld in %.1f s, the kernel holds %ld (%ld before)\n",
                buckets, made, fillSeconds, twAfter, twBefore);

    // A live client of this account: what an accepted connection costs.
    const int client = Connect(ports[0]);
    const int accepted = client < 0 ? -1 : ::accept4(listeners[0], nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
        std::fprintf(stderr, "no live connection could be made\n");
        return 1;
    }
    bool agreed = true;
    std::printf("One owner decision (%d samples each, while the table holds what was made):\n", kSamples);
    Print("accepted: a live client of this account", Measure(kSamples, [&] { return PeerOwner::ofConnection(accepted); },
                                                             ::geteuid(), &agreed));
    Print("refused: a client lingering in TIME_WAIT",
          Measure(kSamples, [&] { return PeerOwner::lookup(lingerPeer, lingerLocal); }, std::nullopt, &agreed));
    Print("refused: a client that has gone",
          Measure(kSamples, [&] { return PeerOwner::lookup({"127.0.0.1", 1}, {"127.0.0.1", ports[0]}); }, std::nullopt, &agreed));
    Print("for comparison: one read of /proc/net/tcp and tcp6",
          Measure(kTableReads, [&] { return PeerOwner::fromProcTables(lingerPeer, lingerLocal); }, std::nullopt, &agreed));
    ::close(accepted);
    ::close(client);
    for (const int fd : listeners) {
        ::close(fd);
    }
    if (!agreed) {
        std::fprintf(stderr, "an owner decision differed from the expected one\n");
        return 1;
    }
    return 0;
}
