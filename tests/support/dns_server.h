#pragma once

// A DNS server on a loopback UDP port, run by a thread of its own: A queries for the names it
// was given are answered with their address, names it holds are never answered (a lookup that
// hangs), any other name is answered "no such name". Every query it read is recorded.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class DnsServer {
public:
    DnsServer();
    ~DnsServer();
    DnsServer(const DnsServer&) = delete;
    DnsServer& operator=(const DnsServer&) = delete;

    uint16_t port() const { return port_; }
    // name (any case) is answered with one A record of ipv4.
    void Answer(const std::string& name, const std::string& ipv4);
    // name is never answered.
    void Hold(const std::string& name);
    // The names of the queries read so far, in order, in lower case.
    std::vector<std::string> Queries();

private:
    void Serve();
    // The reply to one datagram; empty for none.
    std::string Reply(const std::string& query);

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<std::string, std::string> answers_;  // name -> 4 address bytes; "" held
    std::vector<std::string> queries_;
    std::thread thread_;
};

}  // namespace testsupport
