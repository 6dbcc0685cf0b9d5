#pragma once

// One device session on the library's loop threads against the device simulator on loopback, with
// the backend simulator answering the public-IP probe. Every callback the device makes is written
// down as one line of text, in order.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libwebsockets.h>

#include "common/net/dns_session.h"
#include "common/uvw2/clock.h"
#include "common/uvw2/uvthread_pool.h"
#include "device_sim_process.h"
#include "log_capture.h"
#include "service_env.h"
#include "source/client_core_sdk/thread_names.h"
#include "source/core/device.h"
#include "source/transport/kcp_transport.h"
#include "source/utils/network_observer.h"
#include "source/utils/process_observer.h"
#include "source/utils/public_ip_prober.h"

namespace orrin::core::devtest {

using namespace std::chrono_literals;

inline std::string Unhex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string Hex(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out.push_back(kDigits[static_cast<uint8_t>(c) >> 4]);
        out.push_back(kDigits[static_cast<uint8_t>(c) & 0xf]);
    }
    return out;
}

// What the device called, one line per call; the device handle is checked on the way.
class Calls {
public:
    void Add(void* device, std::string line)
    {
        std::lock_guard lock(mutex_);
        if (device != expected_device) {
            line += " (wrong device handle)";
        }
        lines_.push_back(std::move(line));
        changed_.notify_all();
    }
    // Waits until `count` lines begin with `prefix`.
    bool WaitFor(const std::string& prefix, size_t count = 1, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return CountLocked(prefix) >= count; });
    }
    size_t Count(const std::string& prefix)
    {
        std::lock_guard lock(mutex_);
        return CountLocked(prefix);
    }
    std::vector<std::string> All()
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void Clear()
    {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

    void* expected_device = nullptr;

    // Run inside the rotation and kick-out callbacks (on the link's thread) when set.
    void SetOnRotation(std::function<void(int32_t)> hook)
    {
        std::lock_guard lock(mutex_);
        on_rotation_ = std::move(hook);
    }
    void SetOnKickOut(std::function<void()> hook)
    {
        std::lock_guard lock(mutex_);
        on_kick_out_ = std::move(hook);
    }
    std::function<void(int32_t)> OnRotation()
    {
        std::lock_guard lock(mutex_);
        return on_rotation_;
    }
    std::function<void()> OnKickOut()
    {
        std::lock_guard lock(mutex_);
        return on_kick_out_;
    }

private:
    size_t CountLocked(const std::string& prefix) const
    {
        size_t n = 0;
        for (const auto& line : lines_) {
            n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::function<void(int32_t)> on_rotation_;
    std::function<void()> on_kick_out_;
};

// What callbacks delivered, taken in arrival order by the test thread.
template <typename T>
class Queue {
public:
    void Push(T item)
    {
        std::lock_guard lock(mutex_);
        list_.push_back(std::move(item));
        changed_.notify_all();
    }
    std::optional<T> Next(std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return taken_ < list_.size(); })) {
            return std::nullopt;
        }
        return list_[taken_++];
    }
    size_t Count()
    {
        std::lock_guard lock(mutex_);
        return list_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> list_;
    size_t taken_ = 0;
};

inline std::string Text(const char* text) { return text ? text : "(null)"; }

// The time-outs the device's links armed for requests of one kind (its name in the log, e.g.
// "DEVICE_TYPE_ADB_COMMAND"), in order, as each link read its timer back from its loop. A test judges
// these, not when the answer reached it: a loaded machine delays the second, never the first.
inline std::vector<int64_t> ArmedTimeoutsMs(testsupport::LogCapture& log, const std::string& sub_type)
{
    const std::string marker = "sub_type:" + sub_type + ", time-out due in ";
    std::vector<int64_t> out;
    for (const auto& line : log.Lines()) {
        const size_t at = line.find(marker);
        if (at != std::string::npos) {
            out.push_back(std::stoll(line.substr(at + marker.size())));
        }
    }
    return out;
}

// How many requests of one kind a link gave up on at their time-out.
inline size_t TimedOut(testsupport::LogCapture& log, const std::string& sub_type)
{
    return log.Matching({"sub_type:" + sub_type + " timeout ("}).size();
}

inline QorDeviceNotifies RecordingNotifies()
{
    QorDeviceNotifies n{};
    n.ready_notify = [](void* d, void* u) { static_cast<Calls*>(u)->Add(d, "ready"); };
    n.kick_out_notify = [](void* d, const QorKickOut* k, void* u) {
        auto* calls = static_cast<Calls*>(u);
        calls->Add(d, "kick " + std::to_string(k->type));
        if (auto hook = calls->OnKickOut()) {
            hook();
        }
    };
    n.ime_status_notify = [](void* d, const QorIMEStatus* s, void* u) {
        static_cast<Calls*>(u)->Add(d, "ime show=" + std::to_string(s->show_soft_input) + " input_type=" +
                                           std::to_string(s->input_type) + " action=" + std::to_string(s->action) +
                                           " package=" + Text(s->package) + " content=" + Text(s->content) +
                                           " active=" + std::to_string(s->ime_active));
    };
    n.record_start_notify = [](void* d, const QorRecordStart* s, void* u) {
        const auto& i = s->info;
        static_cast<Calls*>(u)->Add(d, "record_start channels=" + std::to_string(i.channels) + " rate=" +
                                           std::to_string(i.sample_rate) + " samples=" + std::to_string(i.samples) +
                                           " bits=" + std::to_string(i.bit_per_sample) + " codec_id=" +
                                           std::to_string(i.codec_id) + " codec=" + Text(i.codec) +
                                           " layout=" + Text(i.channel_layout));
    };
    n.record_stop_notify = [](void* d, const QorRecordStop* s, void* u) {
        static_cast<Calls*>(u)->Add(d, "record_stop " + std::to_string(s->reserved));
    };
    n.camera_start_notify = [](void* d, const QorCameraStart* s, void* u) {
        const auto& i = s->info;
        static_cast<Calls*>(u)->Add(
            d, "camera_start codec_id=" + std::to_string(i.codec_id) + " fps=" + std::to_string(i.fps) + " size=" +
                   std::to_string(i.video_size.width) + "x" + std::to_string(i.video_size.height) + " original=" +
                   std::to_string(i.original_size.width) + "x" + std::to_string(i.original_size.height) +
                   " codec=" + Text(i.codec) + " type=" + std::to_string(s->type));
    };
    n.camera_stop_notify = [](void* d, const QorCameraStop* s, void* u) {
        static_cast<Calls*>(u)->Add(d, "camera_stop " + std::to_string(s->reserved));
    };
    n.clip_data_notify = [](void* d, const QorClipData* c, void* u) {
        static_cast<Calls*>(u)->Add(d, "clip " + Text(c->content) + " " + std::to_string(c->timestamp));
    };
    n.orientation_change_notify = [](void* d, QorRotationAngle r, void* u) {
        auto* calls = static_cast<Calls*>(u);
        calls->Add(d, "rotation " + std::to_string(r));
        if (auto hook = calls->OnRotation()) {
            hook(r);
        }
    };
    n.screen_change_notify = [](void* d, const QorSize* s, void* u) {
        static_cast<Calls*>(u)->Add(d, "screen " + std::to_string(s->width) + "x" + std::to_string(s->height));
    };
    n.exception_status_notify = [](void* d, uint64_t code, const char* msg, void* u) {
        static_cast<Calls*>(u)->Add(d, "exception " + std::to_string(code) + " '" + Text(msg) + "'");
    };
    n.server_push_msg_notify = [](void* d, const char* text, int32_t length, void* u) {
        static_cast<Calls*>(u)->Add(d, "push " + std::string(text, static_cast<size_t>(length)) + " " +
                                           std::to_string(length));
    };
    n.active_package_notify = [](void* d, const char* name, int32_t length, void* u) {
        static_cast<Calls*>(u)->Add(d, "package " + std::string(name, static_cast<size_t>(length)) + " " +
                                           std::to_string(length));
    };
    return n;
}

class DeviceTest : public svctest::ServiceTest {
protected:
    static constexpr const char* kToken = "tok0123456789abcdefXYZ";  // 22 characters
    static constexpr int32_t kKcp = 2;
    static constexpr int32_t kWebSocket = 1;

    static void SetUpTestSuite()
    {
        // As the library's start does: libwebsockets' own log writes one shared buffer from
        // every context's thread.
        lws_set_log_level(0, nullptr);
        ServiceTest::SetUpTestSuite();
        uvw2::GetUVThreadPool()->Create(sdk::kThreadNames);
    }
    static void TearDownTestSuite()
    {
        uvw2::GetUVThreadPool()->Destroy();
        ServiceTest::TearDownTestSuite();
    }

    void SetUp() override
    {
        ServiceTest::SetUp();
        GetPublicIpProber()->Reset();
        GetProcessObserver()->SetProcessPriority(false);
        GetNetworkObserver()->SetNetworkChange(true);
        sim_ = std::make_unique<devsim::DeviceSimProcess>();
    }

    void TearDown() override
    {
        Device::SetTimeoutDivisorForTest(1);
        for (auto& device : devices_) {
            device->Close(true);
        }
        devices_.clear();
        GetPublicIpProber()->Reset();
        EXPECT_TRUE(net::DnsSession::JoinReapers(5s));
    }

    // A device on the simulator; its KCP links run on a clock the test can move forward.
    std::shared_ptr<Device> Make(int32_t transport = kKcp, bool with_notifies = true, const char* token = kToken)
    {
        QorDeviceParam param{};
        param.device_id = "dev-7";
        param.host = "127.0.0.1";
        param.port = sim_->Port();
        param.uid = "user-42";
        param.token = token;
        param.client_type = 8;
        param.transport = transport;
        const QorDeviceNotifies notifies = RecordingNotifies();
        auto device = std::make_shared<Device>("app-key-1", false, &param, with_notifies ? &notifies : nullptr,
                                               &calls_);
        calls_.expected_device = device.get();
        TransportFactory factory = DefaultTransportFactory();
        auto offset = offset_;
        factory.kcp = [offset](bool oversea, const std::string& id, bool is_av) -> std::shared_ptr<PBTransport> {
            auto transport = std::make_shared<KCPTransport>(oversea, id, is_av);
            transport->SetSessionClock([offset] { return uvw2::Time::Now(false) + offset->load(); });
            return transport;
        };
        device->SetTransportFactory(factory);
        devices_.push_back(device);
        return device;
    }

    std::shared_ptr<Device> Open(int32_t transport = kKcp)
    {
        auto device = Make(transport);
        device->Init();
        EXPECT_TRUE(calls_.WaitFor("ready"));
        return device;
    }

    // Lets what must not happen have its chance: a marker notification behind it on the same link
    // arrives after it would have. Lines() leaves the markers out.
    void Marker(const std::string& link = "bs")
    {
        const std::string name = "marker" + std::to_string(++markers_);
        const std::string payload = std::string(1, '\x0a') + static_cast<char>(name.size()) + name;
        sim_->Command("notify " + link + " 40016 " + Hex(payload));
        ASSERT_TRUE(calls_.WaitFor("package " + name));
    }
    std::vector<std::string> Lines()
    {
        std::vector<std::string> out;
        for (auto& line : calls_.All()) {
            if (line.rfind("package marker", 0) != 0) {
                out.push_back(line);
            }
        }
        return out;
    }

    // The simulator's count of login requests so far.
    size_t Logins()
    {
        size_t n = 0;
        for (const auto& e : sim_->TakeEvents("msg")) {
            n += e.Text("sub_type") == "1" && e.Text("type") == "0" ? 1 : 0;
        }
        logins_ += n;
        return logins_;
    }

    // Kills the business link from the device's side: over KCP the device forgets the
    // conversation and the session's clock runs past its dead time; over WebSocket it closes.
    void KillLink(int32_t transport)
    {
        if (transport == kWebSocket) {
            sim_->Command("ws close 1001");
        } else {
            sim_->Command("drop bs");
            offset_->fetch_add(8100);
        }
    }

    Calls calls_;
    std::unique_ptr<devsim::DeviceSimProcess> sim_;
    std::vector<std::shared_ptr<Device>> devices_;
    std::shared_ptr<std::atomic<uint64_t>> offset_ = std::make_shared<std::atomic<uint64_t>>(0);
    size_t logins_ = 0;
    int markers_ = 0;
};

}  // namespace orrin::core::devtest
