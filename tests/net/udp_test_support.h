#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/uvw2/source_location.h"
#include "common/uvw2/uvthread.h"

namespace nettest {

using namespace std::chrono_literals;

// A plain blocking UDP socket on loopback: the remote endpoint as the system sees it, with no
// part of the library in its path.
class RawPeer {
public:
    explicit RawPeer(const std::string& ip = "127.0.0.1", uint16_t port = 0) : ip_(ip)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr = Address(ip, port);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        socklen_t len = sizeof(addr);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~RawPeer() { ::close(fd_); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool bound() const { return bound_; }
    uint16_t port() const { return port_; }
    const std::string& ip() const { return ip_; }

    bool SendTo(uint16_t port, const std::string& bytes) const
    {
        sockaddr_in to = Address("127.0.0.1", port);
        return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
               static_cast<ssize_t>(bytes.size());
    }

    // The next datagram, or nothing when none arrives in time; from_port, when given, gets the
    // sender's port.
    std::optional<std::string> Recv(std::chrono::milliseconds limit = 2s, uint16_t* from_port = nullptr) const
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) {
            return std::nullopt;
        }
        std::string buf(70000, '\0');
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < 0) {
            return std::nullopt;
        }
        if (from_port != nullptr) {
            *from_port = ntohs(from.sin_port);
        }
        buf.resize(static_cast<size_t>(n));
        return buf;
    }

    static sockaddr_in Address(const std::string& ip, uint16_t port)
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
        return addr;
    }

private:
    std::string ip_;
    int fd_ = -1;
    bool bound_ = false;
    uint16_t port_ = 0;
};

// What a callback was given, gathered across threads.
struct Received {
    std::string ip;
    uint16_t port;
    std::string bytes;
    bool operator==(const Received&) const = default;
};

class Collector {
public:
    void Add(const std::string& ip, uint16_t port, const std::shared_ptr<std::string>& bytes)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back({ip, port, bytes ? *bytes : std::string("<null>")});
        cv_.notify_all();
    }
    void Tick()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++ticks_;
        cv_.notify_all();
    }
    bool WaitFor(size_t count, std::chrono::milliseconds limit = 3s)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return items_.size() + ticks_ >= count; });
    }
    std::vector<Received> Items()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_;
    }
    size_t Ticks()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return ticks_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Received> items_;
    size_t ticks_ = 0;
};

// Keeps a loop's thread busy in a task from construction until Release (or the end of the
// object): datagrams that arrive meanwhile wait in their socket and are read together, after the
// tasks posted meanwhile.
class LoopBlock {
public:
    explicit LoopBlock(orrin::uvw2::UVContext& loop)
    {
        auto busy = std::make_shared<std::promise<void>>();
        auto started = busy->get_future();
        loop.AddTask(UV_FROM_HERE, [busy, release = release_.get_future().share()] {
            busy->set_value();
            release.wait();
        }, false);
        started.wait();
    }
    ~LoopBlock() { Release(); }
    LoopBlock(const LoopBlock&) = delete;
    LoopBlock& operator=(const LoopBlock&) = delete;

    void Release()
    {
        if (!released_) {
            released_ = true;
            release_.set_value();
        }
    }

private:
    std::promise<void> release_;
    bool released_ = false;
};

// A started loop thread, stopped when the object goes.
struct LoopThread {
    explicit LoopThread(const std::string& name) : thread(std::make_shared<orrin::uvw2::UVThread>(name))
    {
        thread->Start();
    }
    ~LoopThread() { thread->Stop(); }

    // Runs fn on the loop and waits for it; also a barrier behind everything posted before.
    void Run(const std::function<void()>& fn) const { thread->AddTask(UV_FROM_HERE, fn, true); }

    std::shared_ptr<orrin::uvw2::UVThread> thread;
};

}  // namespace nettest
