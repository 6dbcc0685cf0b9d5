#pragma once

// A KCP session on its own loop thread, connected to the device simulator on loopback, with
// everything its callbacks deliver recorded for the test thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/kcp_session.h"
#include "common/net/tlv.h"
#include "common/uvw2/clock.h"
#include "common/uvw2/source_location.h"
#include "common/uvw2/uvthread.h"
#include "device_sim_process.h"
#include "source/utils/brask_version.h"

namespace kcptest {

using namespace std::chrono_literals;
using orrin::net::DisconnectStatus;
using orrin::net::KcpSession;
using orrin::net::NetworkReport;
using orrin::net::NotifyID;
using orrin::net::tlv;

struct ReceivedFrame {
    uint16_t type;
    std::string payload;
};

// What the session's three callbacks delivered, readable from the test thread.
class Recorder {
public:
    struct State {
        std::vector<ReceivedFrame> frames;
        int disconnects = 0;
        int reports = 0;
        int wait_sends = 0;
        NetworkReport report;  // the latest
    };

    void Attach(KcpSession& session)
    {
        session.SetOnRead([this](const tlv& header, const uint8_t* payload) {
            Change([&](State& s) {
                s.frames.push_back({header.type, std::string(reinterpret_cast<const char*>(payload), header.length)});
            });
        });
        session.SetOnDisconnect([this](DisconnectStatus status) {
            EXPECT_EQ(status, DisconnectStatus::kDead);
            Change([](State& s) { ++s.disconnects; });
        });
        session.SetOnNotify([this](NotifyID id, const uint8_t* data, uint32_t length) {
            if (id == NotifyID::kNetworkReport) {
                EXPECT_EQ(length, sizeof(NetworkReport));
                Change([&](State& s) {
                    std::memcpy(&s.report, data, sizeof s.report);
                    ++s.reports;
                });
            } else {
                EXPECT_EQ(id, NotifyID::kWaitSend);
                EXPECT_EQ(length, 4u);
                Change([](State& s) { ++s.wait_sends; });
            }
        });
    }

    bool WaitFor(const std::function<bool(const State&)>& predicate, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return predicate(state_); });
    }

    State Snapshot()
    {
        std::lock_guard lock(mutex_);
        return state_;
    }

private:
    template <typename F>
    void Change(F change)
    {
        std::lock_guard lock(mutex_);
        change(state_);
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    State state_;
};

// The session's clock as the test steers it: real steady time (or, frozen, a fixed instant) plus
// an offset the test moves forward. It counts its readings, and can run a hook once from inside
// the next reading, on the loop thread, at a point in the session's work the test chooses.
class TestClock {
public:
    uint64_t Read()
    {
        calls_.fetch_add(1);
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook.swap(once_);
        }
        if (hook) {
            hook();
        }
        return (frozen_.load() ? base_ : orrin::uvw2::Time::Now(false)) + offset_.load();
    }
    void Advance(uint64_t ms) { offset_.fetch_add(ms); }
    void Freeze() { frozen_ = true; }
    uint64_t Calls() const { return calls_.load(); }
    void RunOnNextRead(std::function<void()> hook)
    {
        std::lock_guard lock(mutex_);
        once_ = std::move(hook);
    }

private:
    const uint64_t base_ = orrin::uvw2::Time::Now(false);
    std::atomic<uint64_t> offset_{0};
    std::atomic<bool> frozen_{false};
    std::atomic<uint64_t> calls_{0};
    std::mutex mutex_;
    std::function<void()> once_;
};

class KcpSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        loop_ = std::make_shared<orrin::uvw2::UVThread>("bsthread");
        loop_->Start();
    }

    void TearDown() override
    {
        if (session_) {
            session_->Disconnect();
            session_.reset();
        }
        Barrier();
        loop_->Stop();
    }

    void StartSim(const std::vector<std::string>& options = {})
    {
        sim_ = std::make_unique<devsim::DeviceSimProcess>(options);
    }

    // A session towards the simulator on a clock the test can move forward, its callbacks
    // recorded; connected unless told otherwise.
    std::shared_ptr<KcpSession> MakeSession(uint32_t conv, const std::string& version = "", bool connect = true)
    {
        auto clock = clock_;
        session_ = std::make_shared<KcpSession>(conv, loop_, "127.0.0.1", sim_->Port(), [clock] { return clock->Read(); });
        if (!version.empty()) {
            auto peer = std::make_shared<orrin::core::BraskVersion>();
            peer->Update(version, orrin::core::Version());
            session_->SetBraskVersion(peer);
        }
        recorder_.Attach(*session_);
        if (connect) {
            session_->Connect();
        }
        return session_;
    }

    // Moves the session's clock; the next 10 ms tick sees the new time.
    void Advance(uint64_t ms)
    {
        clock_->Advance(ms);
        Barrier();
        std::this_thread::sleep_for(30ms);  // a few ticks
        Barrier();
    }

    // Returns once the session has read its clock `reads` more times: each tick reads it twice
    // (the tick, then the status check), so 4 reads take in one whole tick begun after the call.
    bool WaitClockReads(uint64_t reads, std::chrono::milliseconds timeout = 3s)
    {
        const uint64_t target = clock_->Calls() + reads;
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (clock_->Calls() < target) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Returns once everything posted to the loop so far has run.
    void Barrier() { loop_->AddTask(UV_FROM_HERE, [] {}, true); }

    void SendFrame(uint16_t type, const std::string& payload)
    {
        auto frame = std::make_shared<std::string>();
        orrin::net::make_tlv_packet(type, payload.data(), static_cast<int>(payload.size()), *frame);
        session_->Send(frame, 1);
    }

    bool WaitStatus(KcpSession::Status status, std::chrono::milliseconds timeout = 3s)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (session_->GetStatus() != status) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // The session has taken stream data, which arms keepalives, heartbeats and liveness.
    void FeedStreamData()
    {
        ASSERT_TRUE(sim_->WaitEvent("peer", 5s));
        sim_->Command("send 4660 00");
        ASSERT_TRUE(recorder_.WaitFor([](const Recorder::State& s) { return s.frames.size() >= 1; }));
    }

    std::shared_ptr<orrin::uvw2::UVThread> loop_;
    std::unique_ptr<devsim::DeviceSimProcess> sim_;
    std::shared_ptr<KcpSession> session_;
    Recorder recorder_;
    std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
};

// Little-endian hex of a 32-bit value, for simulator commands.
inline std::string Hex32(uint32_t value)
{
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < 4; ++i) {
        const uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

inline std::string HexFloat(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return Hex32(bits);
}

}  // namespace kcptest
