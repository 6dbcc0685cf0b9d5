#pragma once

// A KCP device link against the device simulator on loopback: the loop, a clock the sessions
// judge liveness by (tests move it forward instead of waiting), a login step standing in for the
// device session's, and recorders for what reaches the link's callbacks.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/sdk/protocol/pb_lite/qor_common.pb.h"
#include "common/sdk/protocol/pb_lite/qor_login.pb.h"
#include "common/net/dns_session.h"
#include "common/uvw2/clock.h"
#include "common/uvw2/source_location.h"
#include "common/uvw2/uvthread.h"
#include "device_sim_process.h"
#include "source/transport/kcp_transport.h"
#include "source/utils/brask_version.h"

namespace orrin::core::kcptest {

using namespace std::chrono_literals;

// Values added from any thread, waited for from the test.
template <typename T>
class Recorder {
public:
    void Add(T value)
    {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
        changed_.notify_all();
    }
    bool WaitFor(const std::function<bool(const std::vector<T>&)>& done, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(values_); });
    }
    bool WaitCount(size_t n, std::chrono::milliseconds limit = 5s)
    {
        return WaitFor([n](const std::vector<T>& v) { return v.size() >= n; }, limit);
    }
    void Clear()
    {
        std::lock_guard lock(mutex_);
        values_.clear();
    }
    std::vector<T> Values()
    {
        std::lock_guard lock(mutex_);
        return values_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> values_;
};

// Bytes as the simulator's commands take them.
inline std::string Hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Closes the link and waits for the close to complete; false (and a failure) when it does not.
// A completion that comes after the wait gave up finds its record still there.
inline bool CloseAndWait(const std::shared_ptr<PBTransport>& transport)
{
    auto closed = std::make_shared<Recorder<int>>();
    transport->Close([closed](const SdkErrorPtr&) { closed->Add(0); });
    const bool done = closed->WaitCount(1);
    EXPECT_TRUE(done) << "close never completed";
    return done;
}

struct Answer {
    int64_t code;
    std::string message;
    std::string payload;
};

class KcpLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        loop_ = std::make_shared<uvw2::UVThread>("bsthread");
        loop_->Start();
    }
    void TearDown() override
    {
        for (auto& transport : transports_) {
            CloseAndWait(transport);
        }
        transports_.clear();
        loop_->Stop();
        for (auto& loop : other_loops_) {
            loop->Stop();
        }
        other_loops_.clear();
        // Each lookup's thread is stopped by a reaper; none may outlive the test.
        EXPECT_TRUE(net::DnsSession::JoinReapers(5s));
    }

    void StartSim(const std::vector<std::string>& options = {})
    {
        sim_ = std::make_unique<devsim::DeviceSimProcess>(options);
    }

    // Steady milliseconds plus what the test added.
    net::KcpSession::Clock Clock()
    {
        auto offset = offset_;
        return [offset] { return uvw2::Time::Now(false) + offset->load(); };
    }
    void Advance(uint64_t ms) { offset_->fetch_add(ms); }

    // A loop thread besides the fixture's, stopped after the links are closed.
    std::shared_ptr<uvw2::UVThread> StartLoop(const std::string& name)
    {
        auto loop = std::make_shared<uvw2::UVThread>(name);
        loop->Start();
        other_loops_.push_back(loop);
        return loop;
    }

    // A link on the fixture's loop, or on `loop`.
    std::shared_ptr<KCPTransport> Make(bool is_av, std::shared_ptr<uvw2::UVThread> loop = nullptr)
    {
        auto transport = std::make_shared<KCPTransport>(false, "dev-1", is_av, loop ? loop : loop_);
        transport->SetSessionClock(Clock());
        transport->SetBraskVersion(version_);
        transport->AddStateChangeCallback(1, [this](TransportState::State, TransportState::State s) { states_.Add(s); });
        transport->SetOnNotify([this](const qor_protobuf::CommonMessage& m) { notes_.Add(m); });
        transports_.push_back(transport);
        return transport;
    }

    // The login a device session makes, answered by the device's LoginRes.
    PBTransport::AuthFunc LoginStep(const std::shared_ptr<PBTransport>& transport, uint32_t link)
    {
        std::weak_ptr<PBTransport> weak = transport;
        auto version = version_;
        return [weak, link, version, this](PBTransport::AuthCompletion done) {
            auto t = weak.lock();
            if (!t) {
                return;
            }
            qor_protobuf::Login login;
            login.set_token("token-for-tests");
            transport::Request request;
            request.link = link;
            request.sub_type = 1;
            request.need_ready = false;
            request.timeout_ms = 3000;
            request.payload = std::make_shared<std::string>(login.SerializeAsString());
            t->SendRequest(request, [done, version, this](const SdkErrorPtr& error, const char* p, size_t n) {
                if (!error->ok()) {
                    auth_codes_.Add(error->code());
                    done({false, true});
                    return;
                }
                qor_protobuf::LoginRes res;
                if (!res.ParseFromArray(p, static_cast<int>(n))) {
                    auth_codes_.Add(10);
                    done({false, true});
                    return;
                }
                version->Update(res.pb_ver());
                const int64_t code = res.common().code();
                auth_codes_.Add(code);
                done({code == 0, code != 3});
            });
        };
    }

    // With the simulator answering 40001 with 0a02aaaa and 40002 with 0a02bbbb: the first answer
    // is held back so the second overtakes it, and each still finds its request (by seq).
    void ExpectAnswersMatchBySeq(const std::shared_ptr<PBTransport>& link)
    {
        sim_->Command("delay 300");
        auto first = Request(link, 40001);
        std::this_thread::sleep_for(50ms);
        sim_->Command("delay 0");
        auto second = Request(link, 40002);
        ASSERT_TRUE(first->WaitCount(1));
        ASSERT_TRUE(second->WaitCount(1));
        EXPECT_EQ(first->Values()[0].payload, std::string("\x0a\x02\xaa\xaa"));
        EXPECT_EQ(second->Values()[0].payload, std::string("\x0a\x02\xbb\xbb"));
    }

    bool WaitState(TransportState::State state, std::chrono::milliseconds limit = 5s)
    {
        return states_.WaitFor(
            [state](const std::vector<TransportState::State>& v) {
                return std::find(v.begin(), v.end(), state) != v.end();
            },
            limit);
    }

    std::shared_ptr<KCPTransport> OpenReady(bool is_av)
    {
        auto transport = Make(is_av);
        const uint16_t port = static_cast<uint16_t>(sim_->Port() + (is_av ? 0 : 1));
        transport->Open("127.0.0.1", port, LoginStep(transport, is_av ? 2 : 1));
        EXPECT_TRUE(WaitState(TransportState::Ready));
        return transport;
    }

    // A request with a callback; the answer lands in the returned recorder.
    std::shared_ptr<Recorder<Answer>> Request(const std::shared_ptr<PBTransport>& transport, uint64_t sub_type,
                                              std::string payload = {}, bool need_ready = true,
                                              uint64_t timeout_ms = 3000)
    {
        auto answers = std::make_shared<Recorder<Answer>>();
        transport::Request request;
        request.sub_type = sub_type;
        request.need_ready = need_ready;
        request.timeout_ms = timeout_ms;
        request.payload = std::make_shared<std::string>(std::move(payload));
        transport->SendRequest(request, [answers](const SdkErrorPtr& error, const char* p, size_t n) {
            answers->Add(Answer{error->code(), error->message(), p ? std::string(p, n) : std::string()});
        });
        return answers;
    }

    std::shared_ptr<uvw2::UVThread> loop_;
    std::vector<std::shared_ptr<uvw2::UVThread>> other_loops_;
    std::unique_ptr<devsim::DeviceSimProcess> sim_;
    std::shared_ptr<std::atomic<uint64_t>> offset_ = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<BraskVersion> version_ = std::make_shared<BraskVersion>();
    std::vector<std::shared_ptr<KCPTransport>> transports_;
    Recorder<TransportState::State> states_;
    Recorder<qor_protobuf::CommonMessage> notes_;
    Recorder<int64_t> auth_codes_;
};

}  // namespace orrin::core::kcptest
