/*
 * One thread waits for datagrams, turns each into a reply and sends it back to where it came from.
 * The test's thread fills the table of names and reads the recorded queries, both under one mutex
 * that the serving thread takes as well. Names are lowered on the way into the table and on
 * lookup, so case does not matter. An empty table entry stands for a name that gets no reply.
 */
#include "dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace testsupport {

namespace {

constexpr size_t kHeader = 12;

// Reads big-endian, as DNS sends numbers: bytes 01 02 give 258. The caller makes sure that at + 1
// is inside the text; the casts keep bytes above 127 from turning negative.
uint16_t Get16(const std::string& bytes, size_t at)
{
    return static_cast<uint16_t>((static_cast<uint8_t>(bytes[at]) << 8) | static_cast<uint8_t>(bytes[at + 1]));
}

void Put16(std::string& out, uint16_t value)
{
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xff));
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

DnsServer::DnsServer()
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // No port is set, so the system picks a free one and getsockname reads it back. port_ stays 0
    // if either call fails.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port_ = ntohs(address.sin_port);
    }
    // Started last, because Serve uses the socket at once.
    thread_ = std::thread([this] { Serve(); });
}

DnsServer::~DnsServer()
{
    // The thread notices the flag after at most one poll wait of about 50 ms. The socket is closed
    // only after the join, as the thread uses it until then.
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

void DnsServer::Answer(const std::string& name, const std::string& ipv4)
{
    in_addr bytes{};
    inet_pton(AF_INET, ipv4.c_str(), &bytes);
    std::lock_guard lock(mutex_);
    answers_[Lower(name)] = std::string(reinterpret_cast<const char*>(&bytes), 4);
}

void DnsServer::Hold(const std::string& name)
{
    std::lock_guard lock(mutex_);
    answers_[Lower(name)] = std::string();
}

std::vector<std::string> DnsServer::Queries()
{
    std::lock_guard lock(mutex_);
    return queries_;
}

void DnsServer::Serve()
{
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        char buffer[1500];
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n <= 0) {
            continue;
        }
        const std::string reply = Reply(std::string(buffer, static_cast<size_t>(n)));
        if (!reply.empty()) {
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
        }
    }
}

std::string DnsServer::Reply(const std::string& query)
{
    // One question: labels, then type and class.
    if (query.size() < kHeader + 5 || Get16(query, 4) != 1 || (static_cast<uint8_t>(query[2]) & 0x80) != 0) {
        return {};
    }
    std::string name;
    size_t at = kHeader;
    while (at < query.size() && query[at] != 0) {
        const auto label = static_cast<uint8_t>(query[at]);
        // Lengths above 63 are not plain labels (compression pointers have the top two bits set),
        // and a label must leave at least one byte after it.
        if (label > 63 || at + 1 + label >= query.size()) {
            return {};
        }
        if (!name.empty()) {
            name.push_back('.');
        }
        name.append(query, at + 1, label);
        at += 1 + label;
    }
    // Steps over the closing zero, two bytes of type and two of class. For "a.b" the labels take 4
    // bytes, so at is 16 and the question ends at 21. The check below also catches a name without
    // its closing zero.
    const size_t question_end = at + 5;
    if (question_end > query.size()) {
        return {};
    }
    const uint16_t type = Get16(query, at + 1);
    name = Lower(name);
    std::string address;
    bool known = false;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the lookup, so held and unknown names show up in Queries too; malformed
        // datagrams do not.
        queries_.push_back(name);
        const auto it = answers_.find(name);
        if (it != answers_.end()) {
            if (it->second.empty()) {
                return {};  // held: never answered
            }
            known = true;
            address = it->second;
        }
    }
    // A known name asked for another type, such as AAAA, gets a successful reply without records,
    // which says that the name exists.
    const bool with_record = known && type == 1;
    std::string out = query.substr(0, 2);           // the query's id
    Put16(out, known ? 0x8580 : 0x8583);            // an authoritative answer; else "no such name"
    Put16(out, 1);                                  // the question
    Put16(out, with_record ? 1 : 0);                // answers
    Put16(out, 0);
    Put16(out, 0);
    // Echoes the question exactly as sent, including its letter case. Anything after it in the
    // query is dropped, which is why the last two counts are 0.
    out.append(query, kHeader, question_end - kHeader);
    if (with_record) {
        // A compression pointer: the top two bits mark it and the rest is offset 12, where the
        // question's name starts.
        Put16(out, 0xc00c);  // the question's name
        Put16(out, 1);       // A
        Put16(out, 1);       // IN
        // The TTL is 32 bits wide, written as two halves.
        Put16(out, 0);
        Put16(out, 60);  // TTL
        Put16(out, 4);
        out += address;
    }
    return out;
}

}  // namespace testsupport
