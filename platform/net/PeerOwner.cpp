#include "PeerOwner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

static_assert(PeerOwner::kSocketDiag == NETLINK_SOCK_DIAG);

namespace {
namespace peerowner {

// One end of a connection, IPv4 in the first four bytes (an IPv4-mapped address is IPv4).
struct Address {
    int family = AF_UNSPEC;
    std::array<uint8_t, 16> bytes{};
    uint16_t port = 0;

    bool operator==(const Address& other) const
    {
        const size_t size = family == AF_INET ? 4 : 16;
        return family == other.family && port == other.port && std::memcmp(bytes.data(), other.bytes.data(), size) == 0;
    }
};

// The peer's socket and the local one it is connected to, of one family.
struct Tuple {
    Address peer;
    Address local;
};

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Address FromIpv6(const uint8_t* bytes, uint16_t port)
{
    Address address;
    address.port = port;
    if (std::memcmp(bytes, kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
        address.family = AF_INET;
        std::memcpy(address.bytes.data(), bytes + kMappedPrefix.size(), 4);
    } else {
        address.family = AF_INET6;
        std::memcpy(address.bytes.data(), bytes, 16);
    }
    return address;
}

std::optional<Address> FromText(const PeerOwner::Endpoint& endpoint)
{
    Address address;
    address.port = endpoint.port;
    if (::inet_pton(AF_INET, endpoint.address.c_str(), address.bytes.data()) == 1) {
        address.family = AF_INET;
        return address;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, endpoint.address.c_str(), &v6) == 1) {
        return FromIpv6(v6.s6_addr, endpoint.port);
    }
    return std::nullopt;
}

std::optional<Address> FromSockaddr(const sockaddr_storage& storage)
{
    if (storage.ss_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, &storage, sizeof(v4));
        Address address;
        address.family = AF_INET;
        address.port = ntohs(v4.sin_port);
        std::memcpy(address.bytes.data(), &v4.sin_addr, 4);
        return address;
    }
    if (storage.ss_family == AF_INET6) {
        sockaddr_in6 v6;
        std::memcpy(&v6, &storage, sizeof(v6));
        return FromIpv6(v6.sin6_addr.s6_addr, ntohs(v6.sin6_port));
    }
    return std::nullopt;
}

std::optional<Tuple> MakeTuple(const std::optional<Address>& peer, const std::optional<Address>& local)
{
    if (!peer || !local || peer->family != local->family) {
        return std::nullopt;
    }
    return Tuple{*peer, *local};
}

// Whether a socket in this state, held by the file of this inode, has an owner of its own: a
// connection lingering in TIME_WAIT (whose owner the tables give as 0), a request not yet accepted
// and a listener are not a peer, and neither is a socket no file holds (inode 0), such as the end
// of a client that closed first, lingering in FIN_WAIT2 with its owner given as 0 too.
bool HasOwner(unsigned state, uint64_t inode)
{
    constexpr unsigned kNewSynRecv = 12;  // the kernel's request sockets; not in the C library's list
    return state != TCP_TIME_WAIT && state != TCP_LISTEN && state != kNewSynRecv && inode != 0;
}

// What sock_diag said of one socket.
struct DiagAnswer {
    enum Kind { found, unknown, failed } kind = failed;
    unsigned state = 0;
    uint32_t uid = 0;
    uint32_t inode = 0;
};

// One request to sock_diag and its reply, as bytes.
using Exchange = std::function<std::string(const std::string& request)>;

// The kernel's sock_diag on the netlink socket `fd`.
std::string AskKernel(int fd, const std::string& request)
{
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(request.size())) {
        return {};
    }
    std::array<char, 8192> buffer;
    const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
    return std::string(buffer.data(), received > 0 ? static_cast<size_t>(received) : 0);
}

// Asks about the socket whose own end is `own` and whose far end is `other`.
DiagAnswer AskOne(const Exchange& exchange, const Address& own, const Address& other, uint32_t seq)
{
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = seq;
    request.body.sdiag_family = static_cast<uint8_t>(own.family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = htons(own.port);
    request.body.id.idiag_dport = htons(other.port);
    std::memcpy(request.body.id.idiag_src, own.bytes.data(), own.family == AF_INET ? 4 : 16);
    std::memcpy(request.body.id.idiag_dst, other.bytes.data(), other.family == AF_INET ? 4 : 16);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    const std::string buffer = exchange(std::string(reinterpret_cast<const char*>(&request), sizeof(request)));
    const size_t total = buffer.size();
    for (size_t at = 0; at + sizeof(nlmsghdr) <= total;) {
        nlmsghdr header;
        std::memcpy(&header, buffer.data() + at, sizeof(header));
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > total - at) {
            break;
        }
        if (header.nlmsg_seq != seq) {
            at += NLMSG_ALIGN(header.nlmsg_len);
            continue;
        }
        if (header.nlmsg_type == NLMSG_ERROR && header.nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
            nlmsgerr error;
            std::memcpy(&error, buffer.data() + at + NLMSG_HDRLEN, sizeof(error));
            // The kernel says ENOENT both for a socket it does not have and for a family or
            // protocol it has no diag module for: the caller tells the two apart.
            return {error.error == -ENOENT ? DiagAnswer::unknown : DiagAnswer::failed};
        }
        if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && header.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            inet_diag_msg answer;
            std::memcpy(&answer, buffer.data() + at + NLMSG_HDRLEN, sizeof(answer));
            if (answer.id.idiag_sport == request.body.id.idiag_sport && answer.id.idiag_dport == request.body.id.idiag_dport) {
                return {DiagAnswer::found, answer.idiag_state, answer.idiag_uid, answer.idiag_inode};
            }
        }
        break;
    }
    return {};
}

// Whether the kernel's sock_diag has named a socket of the family (IPv4, IPv6) in this process:
// from then on a socket it does not know is a socket that does not exist.
std::array<std::atomic<bool>, 2> diagAnswered{};

std::atomic<bool>& DiagAnswered(int family) { return diagAnswered[family == AF_INET ? 0 : 1]; }

// sock_diag's verdict on the peer's socket: `decided` unless the kernel has no sock_diag.
struct DiagVerdict {
    bool decided = false;
    std::optional<uint32_t> owner;
};

DiagVerdict AskSocketDiag(const Tuple& tuple, const Exchange& exchange, std::atomic<bool>* answered)
{
    DiagVerdict verdict;
    // The peer's socket: its own end is the source, ours the destination.
    const DiagAnswer peer = AskOne(exchange, tuple.peer, tuple.local, 1);
    if (peer.kind == DiagAnswer::found) {
        if (answered) {
            *answered = true;
        }
        verdict = {true, HasOwner(peer.state, peer.inode) ? std::optional<uint32_t>(peer.uid) : std::nullopt};
    } else if (peer.kind == DiagAnswer::unknown) {
        // A peer it does not know is gone, once sock_diag is seen to work: it has named a socket
        // before, or names ours, the other end of this connection. A kernel without the diag
        // module of the family says the same of every socket, ours included.
        if ((answered && *answered) || AskOne(exchange, tuple.local, tuple.peer, 2).kind == DiagAnswer::found) {
            if (answered) {
                *answered = true;
            }
            verdict = {true, std::nullopt};
        }
    }
    return verdict;
}

DiagVerdict AskSocketDiag(const Tuple& tuple, const PeerOwner::Sources& sources)
{
    if (sources.diagExchange) {
        return AskSocketDiag(tuple, sources.diagExchange, nullptr);
    }
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, sources.diagProtocol);
    if (fd < 0) {
        return {};
    }
    // The kernel answers within the send; the limit only guards against a kernel that does not.
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    const DiagVerdict verdict =
        AskSocketDiag(tuple, [fd](const std::string& request) { return AskKernel(fd, request); }, &DiagAnswered(tuple.peer.family));
    ::close(fd);
    return verdict;
}

// "0100007F:1F90" as the tables write an address and port: the address as 32-bit words in the
// machine's order (one for IPv4, four for IPv6), the port in hexadecimal.
std::optional<Address> FromTableText(const std::string& text)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos || (colon != 8 && colon != 32) || text.size() != colon + 5) {
        return std::nullopt;
    }
    std::array<uint8_t, 16> bytes{};
    for (size_t word = 0; word < colon / 8; ++word) {
        uint32_t value = 0;
        const char* first = text.data() + word * 8;
        const auto result = std::from_chars(first, first + 8, value, 16);
        if (result.ec != std::errc() || result.ptr != first + 8) {
            return std::nullopt;
        }
        std::memcpy(bytes.data() + word * 4, &value, 4);
    }
    uint16_t port = 0;
    const char* first = text.data() + colon + 1;
    const auto result = std::from_chars(first, first + 4, port, 16);
    if (result.ec != std::errc() || result.ptr != first + 4) {
        return std::nullopt;
    }
    if (colon == 32) {
        return FromIpv6(bytes.data(), port);
    }
    Address address;
    address.family = AF_INET;
    address.port = port;
    address.bytes = bytes;
    return address;
}

std::optional<uint32_t> ReadTable(const Tuple& tuple, const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; fields.size() < 10 && words >> word;) {
            fields.push_back(word);
        }
        if (fields.size() < 10) {
            continue;
        }
        const auto local = FromTableText(fields[1]);
        const auto remote = FromTableText(fields[2]);
        if (!local || !remote || !(*local == tuple.peer) || !(*remote == tuple.local)) {
            continue;
        }
        unsigned state = 0;
        uint32_t uid = 0;
        uint64_t inode = 0;
        const auto whole = [](const std::string& text, auto& value, int base) {
            const auto read = std::from_chars(text.data(), text.data() + text.size(), value, base);
            return read.ec == std::errc() && read.ptr == text.data() + text.size();
        };
        if (!whole(fields[3], state, 16) || !whole(fields[7], uid, 10) || !whole(fields[9], inode, 10) || !HasOwner(state, inode)) {
            return std::nullopt;
        }
        return uid;
    }
    return std::nullopt;
}

std::optional<uint32_t> ReadTables(const Tuple& tuple, const std::string& procNet)
{
    // An IPv4 connection may belong to an IPv6 socket (IPv4-mapped), listed in tcp6.
    if (tuple.peer.family == AF_INET) {
        if (const auto owner = ReadTable(tuple, procNet + "/tcp")) {
            return owner;
        }
    }
    return ReadTable(tuple, procNet + "/tcp6");
}

std::optional<uint32_t> Lookup(const Tuple& tuple, const PeerOwner::Sources& sources)
{
    const DiagVerdict verdict = AskSocketDiag(tuple, sources);
    return verdict.decided ? verdict.owner : ReadTables(tuple, sources.procNet);
}

}  // namespace peerowner
}  // namespace

std::optional<uint32_t> PeerOwner::lookup(const Endpoint& peer, const Endpoint& local) { return lookup(peer, local, Sources{}); }

std::optional<uint32_t> PeerOwner::lookup(const Endpoint& peer, const Endpoint& local, const Sources& sources)
{
    const auto tuple = peerowner::MakeTuple(peerowner::FromText(peer), peerowner::FromText(local));
    return tuple ? peerowner::Lookup(*tuple, sources) : std::nullopt;
}

std::optional<uint32_t> PeerOwner::ofConnection(int fd) { return ofConnection(fd, Sources{}); }

std::optional<uint32_t> PeerOwner::ofConnection(int fd, const Sources& sources)
{
    sockaddr_storage peer{};
    sockaddr_storage local{};
    socklen_t peerSize = sizeof(peer);
    socklen_t localSize = sizeof(local);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) {
        return std::nullopt;
    }
    const auto tuple = peerowner::MakeTuple(peerowner::FromSockaddr(peer), peerowner::FromSockaddr(local));
    return tuple ? peerowner::Lookup(*tuple, sources) : std::nullopt;
}

std::optional<uint32_t> PeerOwner::fromSocketDiag(const Endpoint& peer, const Endpoint& local)
{
    const auto tuple = peerowner::MakeTuple(peerowner::FromText(peer), peerowner::FromText(local));
    return tuple ? peerowner::AskSocketDiag(*tuple, Sources{}).owner : std::nullopt;
}

std::optional<uint32_t> PeerOwner::fromProcTables(const Endpoint& peer, const Endpoint& local, const std::string& procNet)
{
    const auto tuple = peerowner::MakeTuple(peerowner::FromText(peer), peerowner::FromText(local));
    return tuple ? peerowner::ReadTables(*tuple, procNet) : std::nullopt;
}
