#pragma once

// Several devices driven through the C interface at once, each against its own device simulator
// on loopback (a simulator serves its latest client, so one each keeps the streams apart). Every
// callback a device or its stream makes is written down with its time; every request made with a
// callback is entered in a ledger that counts its answers; video frames are kept as digests of
// their bytes, to be matched against what the simulator says it sent.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_sim_process.h"
#include "pattern.h"
#include "qor_sdk.h"

namespace sdktest {

using Clock = std::chrono::steady_clock;

// Requests made with a callback, and how often each was answered and with what.
class Rig;

class Ledger {
public:
    struct Entry {
        Ledger* ledger = nullptr;
        Rig* rig = nullptr;
        size_t id = 0;
    };
    // A user pointer for one request; it lives as long as the ledger.
    Entry* Open(Rig* rig)
    {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::make_unique<Entry>(Entry{this, rig, entries_.size()}));
        answers_.emplace_back();
        return entries_.back().get();
    }
    // The request was refused at the call: its callback must never run.
    void Refused(Entry* e)
    {
        std::lock_guard lock(mutex_);
        refused_.push_back(e->id);
    }
    void Answer(Entry* e, uint64_t code)
    {
        std::lock_guard lock(mutex_);
        answers_[e->id].push_back(code);
    }
    size_t Size()
    {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }
    // The answers of request `id`, in order.
    std::vector<uint64_t> Answers(size_t id)
    {
        std::lock_guard lock(mutex_);
        return answers_[id];
    }
    bool WasRefused(size_t id)
    {
        std::lock_guard lock(mutex_);
        for (const size_t r : refused_) {
            if (r == id) {
                return true;
            }
        }
        return false;
    }
    // How many requests are answered (at least once) so far.
    size_t Answered()
    {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const auto& a : answers_) {
            n += a.empty() ? 0 : 1;
        }
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::vector<std::vector<uint64_t>> answers_;
    std::vector<size_t> refused_;
};

// One device, its simulator and what its callbacks saw.
class Rig {
public:
    struct Event {
        Clock::time_point at;
        std::string what;  // "ready", "play-ready", "exception <code>", "device-exception <code>", "kick <type>"
    };

    Rig(const char* name, QorTransportType transport, std::vector<std::string> sim_options = {})
        : name_(name), transport_(transport), options_(std::move(sim_options))
    {
        StartSim();
    }

    const std::string& Name() const { return name_; }
    devsim::DeviceSimProcess& Sim() { return *sim_; }
    void* Device() const { return device_; }
    QorTransportType Transport() const { return transport_; }

    // Starts the simulator (again on the same ports once it ran before, as a restarted device).
    void StartSim()
    {
        auto options = options_;
        if (port_ != 0) {
            options.insert(options.end(), {"--port", std::to_string(port_)});
        }
        options.insert(options.end(), {"--media-trace", "on"});
        sim_ = std::make_unique<devsim::DeviceSimProcess>(options);
        port_ = sim_->Port();
        sims_.push_back(std::vector<uint64_t>{});
    }
    // Ends the simulator process: every link to it dies without a word (it falls silent first,
    // so that the frames it sent are all known). Keeps the digests of the frames it had sent.
    void KillSim()
    {
        sim_->Command("silence on");
        CollectSent();
        sim_.reset();
    }

    int Add(void* sdk)
    {
        QorDeviceParam param{name_.c_str(), "127.0.0.1", port_, "user-1", "tok0123456789abcdef", 8, transport_};
        QorDeviceNotifies n{};
        n.ready_notify = [](void*, void* u) { static_cast<Rig*>(u)->Note("ready"); };
        n.kick_out_notify = [](void*, const QorKickOut* k, void* u) {
            static_cast<Rig*>(u)->Note("kick " + std::to_string(k->type));
        };
        n.exception_status_notify = [](void*, uint64_t code, const char*, void* u) {
            static_cast<Rig*>(u)->Note("device-exception " + std::to_string(code));
        };
        return QOR_SDK_Device_Add(sdk, &param, &device_, &n, this);
    }

    int Play()
    {
        QorRealPlayParam p{};
        p.capture_size = {720, 1280};
        p.fps = 30;
        p.video_support = "h264";
        p.user = this;
        p.stream_timeout_ms = 60000;
        p.no_op_timeout_ms = 600000;
        p.notifies.ready = [](void*, void* u) { static_cast<Rig*>(u)->Note("play-ready"); };
        p.notifies.exception_callback = [](void*, uint64_t code, const char*, void* u) {
            static_cast<Rig*>(u)->Note("exception " + std::to_string(code));
        };
        p.notifies.video_callback = [](const QorVideoParam* h, void*, const uint8_t* data, int32_t size, void* u) {
            auto* r = static_cast<Rig*>(u);
            r->Late();
            const uint64_t digest = devsim::DigestFrame(0, 1046, data, static_cast<uint32_t>(size));
            std::lock_guard lock(r->mutex_);
            r->video_.push_back(digest);
            if (h->len != size) {
                r->bad_len_++;
            }
        };
        p.notifies.audio_callback = [](const QorAudioParam*, void*, const uint8_t*, int32_t, void* u) {
            static_cast<Rig*>(u)->Late();
        };
        p.notifies.net_statistic_notify = [](void*, const QorNetworkStat*, void* u) { static_cast<Rig*>(u)->Late(); };
        return QOR_SDK_Device_StartRealPlay(device_, &p);
    }

    // An ADB command entered in `ledger`; returns the call's result.
    int Request(Ledger& ledger)
    {
        auto* entry = ledger.Open(this);
        const int r = QOR_SDK_Device_AdbCommand(
            device_, "echo 1",
            [](uint64_t code, const char*, int32_t, void* u) {
                auto* e = static_cast<Ledger::Entry*>(u);
                e->rig->Late();
                e->ledger->Answer(e, code);
            },
            entry);
        if (r != 0) {
            ledger.Refused(entry);
        }
        return r;
    }

    // Deletes the device; any callback that starts afterwards counts as late.
    void Delete()
    {
        QOR_SDK_Device_Delete(device_);
        gone_ = true;
    }
    // For a clean-up that ends every device at once.
    void MarkGone() { gone_ = true; }
    int LateCalls() const { return late_.load(); }

    size_t VideoCount()
    {
        std::lock_guard lock(mutex_);
        return video_.size();
    }
    std::vector<uint64_t> Video()
    {
        std::lock_guard lock(mutex_);
        return video_;
    }
    int BadLengths()
    {
        std::lock_guard lock(mutex_);
        return bad_len_;
    }
    std::vector<Event> Events()
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The event texts alone, without exceptions of `skip` (e.g. the no-video alarm).
    std::vector<std::string> Texts()
    {
        std::vector<std::string> out;
        for (const auto& e : Events()) {
            out.push_back(e.what);
        }
        return out;
    }
    size_t Count(const std::string& what)
    {
        size_t n = 0;
        for (const auto& e : Events()) {
            n += e.what == what ? 1 : 0;
        }
        return n;
    }
    // When `what` happened for the n-th time (1-based), or nothing.
    std::optional<Clock::time_point> At(const std::string& what, size_t nth = 1)
    {
        for (const auto& e : Events()) {
            if (e.what == what && --nth == 0) {
                return e.at;
            }
        }
        return std::nullopt;
    }

    // The digests of the frames each simulator run sent, in order (the running one's so far).
    std::vector<std::vector<uint64_t>> Sent()
    {
        CollectSent();
        return sims_;
    }

    // The frames received so far against those sent (see FramesAsSent).
    ::testing::AssertionResult StreamAsSent(size_t min_each);

private:
    void Note(const std::string& what)
    {
        Late();
        std::lock_guard lock(mutex_);
        events_.push_back({Clock::now(), what});
    }
    void Late()
    {
        if (gone_) {
            late_++;
        }
    }
    void CollectSent()
    {
        if (!sim_) {
            return;
        }
        // The simulator reports a frame after sending it, so a frame may arrive before its report.
        // A command's reply follows every report of what was sent before the command.
        sim_->Command("stats");
        for (const auto& e : sim_->TakeEvents("video")) {
            sims_.back().push_back(e.Number("digest"));
        }
    }

    std::string name_;
    QorTransportType transport_;
    std::vector<std::string> options_;
    std::unique_ptr<devsim::DeviceSimProcess> sim_;
    uint16_t port_ = 0;
    void* device_ = nullptr;
    std::atomic<bool> gone_{false};
    std::atomic<int> late_{0};

    std::mutex mutex_;
    std::vector<Event> events_;
    std::vector<uint64_t> video_;
    int bad_len_ = 0;
    std::vector<std::vector<uint64_t>> sims_;
};

// Whether `received` is, in order, a leading run of each simulator run's frames one after the
// other (frames in flight when a simulator died are lost, none is repeated, reordered or
// altered). `min_each` frames at least from each run.
inline ::testing::AssertionResult FramesAsSent(const std::vector<uint64_t>& received,
                                                const std::vector<std::vector<uint64_t>>& sent, size_t min_each)
{
    size_t at = 0;
    for (size_t run = 0; run < sent.size(); ++run) {
        size_t n = 0;
        while (at < received.size() && n < sent[run].size() && received[at] == sent[run][n]) {
            ++at;
            ++n;
        }
        if (n < min_each) {
            return ::testing::AssertionFailure() << "run " << run << ": " << n << " frames as sent (of "
                                                 << sent[run].size() << " sent), frame " << at << " of "
                                                 << received.size() << " received differs";
        }
    }
    if (at != received.size()) {
        return ::testing::AssertionFailure() << received.size() - at << " frames received that were not sent, first at "
                                             << at;
    }
    return ::testing::AssertionSuccess();
}

// Received first: every frame received then was sent before the simulator's reports are read.
inline ::testing::AssertionResult Rig::StreamAsSent(size_t min_each)
{
    const auto received = Video();
    return FramesAsSent(received, Sent(), min_each);
}

}  // namespace sdktest
