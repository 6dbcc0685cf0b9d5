#pragma once

// A simulated datagram link between two KCP engines on a virtual clock: seeded loss, a delay
// range (which reorders on its own), extra reordering and duplication. Header-only so that the
// tests and the benchmarks share it.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/net/ikcp.h"

namespace kcpsim {

struct LinkConfig {
    double loss = 0.0;         // chance that a datagram is dropped
    uint32_t delay_min = 0;    // one-way delay in ms, uniform in [delay_min, delay_max]
    uint32_t delay_max = 0;
    double reorder = 0.0;      // chance that a datagram is held back by up to delay_max more
    double duplicate = 0.0;    // chance that a datagram is delivered twice
};

// One direction of the link.
class Link {
public:
    Link(const LinkConfig& config, uint64_t seed) : config_(config), rng_(seed) {}

    void Send(uint32_t now, const char* data, int len) {
        ++sent_;
        if (Chance(config_.loss)) {
            ++dropped_;
            return;
        }
        Schedule(now, data, len);
        if (Chance(config_.duplicate)) {
            Schedule(now, data, len);
        }
    }

    // Hands every datagram due at `now` to deliver, earliest first.
    template <typename F>
    void DeliverDue(uint32_t now, F&& deliver) {
        while (!queue_.empty() && static_cast<int32_t>(now - queue_.top().at) >= 0) {
            Datagram d = queue_.top();
            queue_.pop();
            deliver(d.bytes.data(), static_cast<long>(d.bytes.size()), d.sent_at);
        }
    }

    bool Idle() const { return queue_.empty(); }
    uint64_t sent() const { return sent_; }
    uint64_t dropped() const { return dropped_; }

private:
    struct Datagram {
        uint32_t at;
        uint64_t order;
        uint32_t sent_at;
        std::string bytes;
        bool operator>(const Datagram& other) const {
            int32_t d = static_cast<int32_t>(at - other.at);
            return d != 0 ? d > 0 : order > other.order;
        }
    };

    bool Chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p; }
    uint32_t Uniform(uint32_t lo, uint32_t hi) {
        return hi <= lo ? lo : std::uniform_int_distribution<uint32_t>(lo, hi)(rng_);
    }

    void Schedule(uint32_t now, const char* data, int len) {
        uint32_t delay = Uniform(config_.delay_min, config_.delay_max);
        if (Chance(config_.reorder)) {
            delay += Uniform(1, config_.delay_max > 0 ? config_.delay_max : 1);
        }
        queue_.push(Datagram{now + delay, order_++, now, std::string(data, static_cast<size_t>(len))});
    }

    LinkConfig config_;
    std::mt19937_64 rng_;
    std::priority_queue<Datagram, std::vector<Datagram>, std::greater<Datagram>> queue_;
    uint64_t order_ = 0;
    uint64_t sent_ = 0;
    uint64_t dropped_ = 0;
};

// The settings of the device link: stream mode, fast no-delay, windows 512/4096.
inline void ApplyDeviceLinkSettings(IKCPCB* kcp, int mtu = 1024, bool stream = true) {
    kcp->stream = stream ? 1 : 0;
    ikcp_nodelay(kcp, 1, 10, 4, 1);
    ikcp_wndsize(kcp, 512, 4096);
    ikcp_setmtu(kcp, mtu);
}

// Two engines joined by a link in each direction, driven by a virtual clock that starts at
// `start` (close to the 32-bit wrap by default, so every run crosses it).
class Pair {
public:
    struct Side {
        IKCPCB* kcp = nullptr;
        Link* out = nullptr;
        Pair* pair = nullptr;
    };

    Pair(const LinkConfig& config, uint64_t seed, uint32_t conv = 0x5e1f0001u, uint32_t start = 0xfffff000u)
        : now_(start), ab_(config, seed * 2 + 1), ba_(config, seed * 2 + 2) {
        a_.kcp = ikcp_create(conv, &a_);
        b_.kcp = ikcp_create(conv, &b_);
        a_.out = &ab_;
        b_.out = &ba_;
        a_.pair = b_.pair = this;
        for (IKCPCB* kcp : {a_.kcp, b_.kcp}) {
            ikcp_setoutput(kcp, &Pair::Output);
        }
    }
    ~Pair() {
        ikcp_release(a_.kcp);
        ikcp_release(b_.kcp);
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    IKCPCB* a() { return a_.kcp; }
    IKCPCB* b() { return b_.kcp; }
    uint32_t now() const { return now_; }
    Link& ab() { return ab_; }
    Link& ba() { return ba_; }

    // Flush right after an input that left acknowledgements, as the device link does.
    void set_flush_on_input(bool on) { flush_on_input_ = on; }
    // Called for every datagram delivered, with its one-way trip in virtual ms.
    void set_on_deliver(std::function<void(uint32_t)> f) { on_deliver_ = std::move(f); }

    // Advances the virtual clock by one millisecond: delivers due datagrams, then updates.
    void Step() {
        ++now_;
        Deliver(ab_, b_.kcp);
        Deliver(ba_, a_.kcp);
        ikcp_update(a_.kcp, now_);
        ikcp_update(b_.kcp, now_);
    }

private:
    static int Output(const char* buf, int len, IKCPCB*, void* user) {
        auto* side = static_cast<Side*>(user);
        side->out->Send(side->pair->now_, buf, len);
        return 0;
    }

    void Deliver(Link& link, IKCPCB* to) {
        link.DeliverDue(now_, [&](const char* data, long size, uint32_t sent_at) {
            if (on_deliver_) {
                on_deliver_(now_ - sent_at);
            }
            to->current = now_;
            ikcp_input(to, data, size);
            if (flush_on_input_ && to->ackcount > 0) {
                ikcp_flush(to);
            }
        });
    }

    uint32_t now_;
    Link ab_;
    Link ba_;
    Side a_;
    Side b_;
    bool flush_on_input_ = true;
    std::function<void(uint32_t)> on_deliver_;
};

// Deterministic byte stream for checking delivery byte by byte.
class Pattern {
public:
    explicit Pattern(uint32_t seed) : state_(seed | 1u) {}
    void Fill(char* out, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            state_ ^= state_ << 13;
            state_ ^= state_ >> 17;
            state_ ^= state_ << 5;
            out[i] = static_cast<char>(state_);
        }
    }

private:
    uint32_t state_;
};

// One direction of a byte-exact stream transfer: writes `total` pattern bytes into `from`
// (as fast as the window allows, or `rate` bytes per virtual ms), reads everything `to` delivers
// and checks it byte by byte. Records, per written chunk, the virtual ms from send to delivery.
class StreamCheck {
public:
    StreamCheck(IKCPCB* from, IKCPCB* to, size_t total, uint32_t seed, size_t rate = 0)
        : from_(from), to_(to), total_(total), rate_(rate), writer_(seed), reader_(seed) {}

    // Either end may be null for a one-sided check (the other end being a foreign peer).
    void Pump(uint32_t now) {
        if (from_ != nullptr) {
            Write(now);
        }
        if (to_ != nullptr) {
            Read(now);
        }
    }

    bool done() const { return received_ == total_; }
    bool ok() const { return mismatch_at_ == SIZE_MAX; }
    size_t received() const { return received_; }
    size_t mismatch_at() const { return mismatch_at_; }
    const std::vector<uint32_t>& latencies() const { return latencies_; }

private:
    void Write(uint32_t now) {
        size_t budget;
        if (rate_ == 0) {
            budget = ikcp_waitsnd(from_) < 1024 ? 16384 : 0;
        } else {
            credit_ += rate_;
            budget = credit_;
        }
        budget = std::min(budget, total_ - written_);
        if (budget == 0) {
            return;
        }
        chunk_.resize(budget);
        writer_.Fill(chunk_.data(), budget);
        if (ikcp_send(from_, chunk_.data(), static_cast<int>(budget)) != 0) {
            return;
        }
        written_ += budget;
        if (rate_ != 0) {
            credit_ -= budget;
        }
        sends_.push({written_, now});
        // New data leaves at once, as on the device link.
        ikcp_flush(from_);
    }

    void Read(uint32_t now) {
        for (;;) {
            int n = ikcp_peeksize(to_);
            if (n <= 0) {
                break;
            }
            got_.resize(static_cast<size_t>(n));
            if (ikcp_recv(to_, got_.data(), n) != n) {
                break;
            }
            want_.resize(static_cast<size_t>(n));
            reader_.Fill(want_.data(), want_.size());
            if (ok() && std::memcmp(got_.data(), want_.data(), want_.size()) != 0) {
                for (size_t i = 0; i < want_.size(); ++i) {
                    if (got_[i] != want_[i]) {
                        mismatch_at_ = received_ + i;
                        break;
                    }
                }
            }
            received_ += static_cast<size_t>(n);
            while (!sends_.empty() && sends_.front().first <= received_) {
                latencies_.push_back(now - sends_.front().second);
                sends_.pop();
            }
        }
    }

    IKCPCB* from_;
    IKCPCB* to_;
    size_t total_;
    size_t rate_;
    size_t credit_ = 0;
    size_t written_ = 0;
    size_t received_ = 0;
    size_t mismatch_at_ = SIZE_MAX;
    Pattern writer_;
    Pattern reader_;
    std::string chunk_, got_, want_;
    std::queue<std::pair<size_t, uint32_t>> sends_;
    std::vector<uint32_t> latencies_;
};

}  // namespace kcpsim
