/*
 * Runs transport managers against a simulator process and turns their state callbacks into lists
 * that a test can wait on. StartSim comes before Make, because Make reads the simulator's port,
 * and the links are then opened with Login, Accept or Hold as their auth step. Callbacks record
 * into bs_seen_ and av_seen_ on whichever thread fires them, while the test thread waits through
 * WaitState. The loop threads last for the whole suite; managers and recorded transports are
 * released after each test.
 */
#pragma once

// A device's transport manager on the library's own loop threads, against the device simulator
// on loopback. The factory records every transport it makes; the WebSocket kind is the real
// WSTransport or a StandInWs.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/dns_session.h"
#include "common/sdk/protocol/pb_lite/qor_login.pb.h"
#include "common/uvw2/clock.h"
#include "common/uvw2/uvthread_pool.h"
#include "device_sim_process.h"
#include "kcp_link_fixture.h"
#include "source/client_core_sdk/thread_names.h"
#include "source/transport/kcp_transport.h"
#include "source/transport/transport_manager.h"
#include "source/utils/network_observer.h"
#include "source/utils/process_observer.h"
#include "stand_in_ws.h"

namespace orrin::core::mgrtest {

using namespace std::chrono_literals;
using kcptest::Recorder;
using State = TransportState::State;
using linktest::StandInWs;

inline std::string ThreadName()
{
    // Zeroed, so a failed lookup gives an empty name instead of stray bytes. Linux thread names
    // take at most 16 bytes with the terminator, so 32 is enough.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// One state change as the owner saw it, with what it could read at that moment.
struct Seen {
    State old_state;
    State new_state;
    std::string thread;
    int32_t type;  // GetCurrentTransportType inside the callback
};

class ManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { uvw2::GetUVThreadPool()->Create(sdk::kThreadNames); }
    static void TearDownTestSuite() { uvw2::GetUVThreadPool()->Destroy(); }

    void SetUp() override
    {
        // These observers are shared by the whole process, so values left by one test would reach
        // the next. TearDown sets the same two values again.
        GetProcessObserver()->SetProcessPriority(false);
        GetNetworkObserver()->SetNetworkChange(true);
    }

    void TearDown() override
    {
        // The state callbacks are cleared first, so that changes caused by the closes below are
        // not recorded as part of the test.
        for (auto& manager : managers_) {
            manager->SetBSStateChangeCallback({});
            manager->SetAVStateChangeCallback({});
            manager->CloseAVTransport(true);
            manager->CloseBSTransport(true);
            manager->Destroy();
        }
        managers_.clear();
        {
            // made_ shares ownership of every recorded transport, so none of them can be destroyed
            // before this clear. It comes after the managers have been closed, destroyed and
            // released.
            std::lock_guard lock(made_mutex_);
            made_.clear();
        }
        GetProcessObserver()->SetProcessPriority(false);
        GetNetworkObserver()->SetNetworkChange(true);
        EXPECT_TRUE(net::DnsSession::JoinReapers(5s));
    }

    void StartSim(const std::vector<std::string>& options = {})
    {
        // On a second call the new simulator is constructed before the assignment destroys the old
        // one.
        sim_ = std::make_unique<devsim::DeviceSimProcess>(options);
    }

    TransportFactory Factory()
    {
        TransportFactory factory;
        // Copied out of the fixture so that the session clock holds its own reference to the
        // offset and does not reach through the fixture.
        auto offset = offset_;
        factory.kcp = [this, offset](bool oversea, const std::string& id, bool is_av) -> std::shared_ptr<PBTransport> {
            auto transport = std::make_shared<KCPTransport>(oversea, id, is_av);
            // The offset is loaded at each reading, so a store to offset_ moves the clock of
            // transports that already exist: after storing 500, each reading is 500 higher than
            // the real clock.
            transport->SetSessionClock([offset] { return uvw2::Time::Now(false) + offset->load(); });
            Remember(transport);
            return transport;
        };
        factory.ws = [this](bool oversea, const std::string& id) -> std::shared_ptr<PBTransport> {
            std::shared_ptr<PBTransport> transport;
            // Read when a transport is made, not when Factory runs, so a test may still set the
            // flag until the manager asks for a WebSocket.
            if (real_ws_) {
                transport = DefaultTransportFactory().ws(oversea, id);
            } else {
                transport = std::make_shared<StandInWs>(id, uvw2::GetUVThreadPool()->Get(sdk::kTcpThread));
            }
            Remember(transport);
            return transport;
        };
        return factory;
    }

    // Needs a running simulator, since sim_ is dereferenced for the port. The callbacks are
    // attached after Init, so a state change during Init would not be recorded.
    std::shared_ptr<TransportManager> Make(int32_t type, const std::string& device_id = "dev-1",
                                           bool oversea = false)
    {
        auto manager = std::make_shared<TransportManager>(oversea, device_id, type, "127.0.0.1", sim_->Port(), Factory());
        manager->SetBraskVersion(std::make_shared<BraskVersion>());
        manager->Init();
        // The manager keeps these callbacks, so a shared_ptr captured in them would form a cycle
        // and keep the manager alive.
        std::weak_ptr<TransportManager> weak = manager;
        manager->SetBSStateChangeCallback([this, weak](State o, State n) { Record(bs_seen_, weak, o, n); });
        manager->SetAVStateChangeCallback([this, weak](State o, State n) { Record(av_seen_, weak, o, n); });
        managers_.push_back(manager);
        return manager;
    }

    // The device session's login on the business link; a refusal for authentication ends it.
    static PBTransport::AuthFunc Login(const std::shared_ptr<TransportManager>& manager, uint64_t timeout_ms = 3000)
    {
        // Weak for the same reason as in Make. If the manager is already gone when the auth step
        // runs, the step returns without calling done.
        std::weak_ptr<TransportManager> weak = manager;
        return [weak, timeout_ms](PBTransport::AuthCompletion done) {
            auto m = weak.lock();
            if (!m) {
                return;
            }
            transport::Request login;
            login.link = transport::kLinkBusiness;
            login.sub_type = 1;
            // This login is what brings the link to Ready, so it must be allowed out before that
            // state is reached.
            login.need_ready = false;
            login.timeout_ms = timeout_ms;
            login.payload = std::make_shared<std::string>();
            m->SendRequest(login, [done](const SdkErrorPtr& error, const char* p, size_t n) {
                qor_protobuf::LoginRes res;
                if (!error->ok() || !res.ParseFromArray(p, static_cast<int>(n))) {
                    // A transport error, a timeout or an unreadable reply says nothing about the
                    // credentials, so the attempt fails but may be retried.
                    done({false, true});
                    return;
                }
                // Code 0 gives {true, true} and the link becomes ready; code 3 gives {false,
                // false} and ends it; another code such as 5 gives {false, true}, which asks for a
                // new attempt.
                done({res.common().code() == 0, res.common().code() != 3});
            });
        };
    }
    // The media link's auth step reduced to its verdict.
    static PBTransport::AuthFunc Accept()
    {
        return [](PBTransport::AuthCompletion done) { done({true, false}); };
    }
    // Held: the link stays Authing until the test lets it go.
    PBTransport::AuthFunc Hold(std::shared_ptr<std::vector<PBTransport::AuthCompletion>> held)
    {
        return [this, held](PBTransport::AuthCompletion done) {
            // The auth step runs off the test thread, so a test must also take made_mutex_ before
            // it looks into held.
            std::lock_guard lock(made_mutex_);
            held->push_back(std::move(done));
        };
    }

    // Counts every matching entry since the last Clear, not just those after the call. With Ready,
    // Lost, Ready recorded, occurrences 2 is met at once; to wait for a fresh Ready, clear the
    // recorder or raise the count.
    static bool WaitState(Recorder<Seen>& seen, State state, size_t occurrences = 1,
                          std::chrono::milliseconds limit = 5s)
    {
        return seen.WaitFor(
            [state, occurrences](const std::vector<Seen>& v) {
                return static_cast<size_t>(std::count_if(v.begin(), v.end(), [state](const Seen& s) {
                           return s.new_state == state;
                       })) >= occurrences;
            },
            limit);
    }

    std::vector<std::shared_ptr<PBTransport>> Made()
    {
        // Returns a copy taken under the lock, since the factory may add a transport from another
        // thread meanwhile.
        std::lock_guard lock(made_mutex_);
        return made_;
    }

    std::unique_ptr<devsim::DeviceSimProcess> sim_;
    // The WebSocket kind: the real WSTransport against the simulator's WebSocket port, or the
    // in-memory StandInWs.
    bool real_ws_ = false;
    std::shared_ptr<std::atomic<uint64_t>> offset_ = std::make_shared<std::atomic<uint64_t>>(0);
    Recorder<Seen> bs_seen_;
    Recorder<Seen> av_seen_;
    std::vector<std::shared_ptr<TransportManager>> managers_;
    std::mutex made_mutex_;

private:
    void Remember(std::shared_ptr<PBTransport> transport)
    {
        std::lock_guard lock(made_mutex_);
        made_.push_back(std::move(transport));
    }
    static void Record(Recorder<Seen>& seen, const std::weak_ptr<TransportManager>& weak, State o, State n)
    {
        // Runs inside the callback, so ThreadName gives the thread that delivered the change. A
        // type of -1 means that the manager was already gone.
        auto m = weak.lock();
        seen.Add(Seen{o, n, ThreadName(), m ? m->GetCurrentTransportType() : -1});
    }

    std::vector<std::shared_ptr<PBTransport>> made_;
};

}  // namespace orrin::core::mgrtest
