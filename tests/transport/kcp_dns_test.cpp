// How the KCP link resolves the device host: the system lookup (a scripted resolver standing in
// for the system's) and HTTP DNS from the backend simulator, side by side, decided row by row.
#include <algorithm>
#include <netdb.h>
#include <uv.h>

#include "common/net/dns_resolver.h"
#include "common/net/dns_session.h"
#include "common/uvw2/source_location.h"
#include "common/uvw2/uvw.h"
#include "kcp_link_fixture.h"
#include "log_capture.h"
#include "service_env.h"
#include "source/utils/network_observer.h"
#include "source/utils/query_http_dns.h"

namespace orrin::core::kcptest {
namespace {

using State = TransportState::State;
using nlohmann::json;

// What the scripted system lookups answer: the address after delay_ms, or a failure when it is
// empty; and how many lookups were started.
struct LookupScript {
    LookupScript(std::string address, uint64_t delay_ms) : address(std::move(address)), delay_ms(delay_ms) {}
    const std::string address;
    const uint64_t delay_ms;
    std::atomic<int> starts{0};
};

// One lookup as the script says, on the DNS thread of its session.
class ScriptedResolver final : public net::DnsResolver {
public:
    explicit ScriptedResolver(std::shared_ptr<LookupScript> script) : script_(std::move(script)) {}

    int Start(uvw2::UVContext& context, const std::string&, const addrinfo&, Handlers handlers) override
    {
        script_->starts.fetch_add(1);
        handlers_ = std::move(handlers);
        timer_ = context.GetResource<uvw::timer_handle>();
        timer_->on<uvw::timer_event>([this](uvw::timer_event&, uvw::timer_handle&) {
            auto handlers = std::move(handlers_);
            handlers_ = {};
            if (script_->address.empty()) {
                if (handlers.on_error) {
                    handlers.on_error(UV_EAI_NONAME);
                }
                return;
            }
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_flags = AI_NUMERICHOST;
            addrinfo* result = nullptr;
            getaddrinfo(script_->address.c_str(), nullptr, &hints, &result);
            if (handlers.on_answer) {
                handlers.on_answer(Answer(result, &freeaddrinfo));
            }
        });
        timer_->start(uvw::timer_handle::time{script_->delay_ms}, uvw::timer_handle::time{0});
        return 0;
    }
    void Cancel() override {}
    void Reset() override
    {
        handlers_ = {};
        if (timer_) {
            timer_->stop();
        }
    }

private:
    const std::shared_ptr<LookupScript> script_;
    Handlers handlers_;
    std::shared_ptr<uvw::timer_handle> timer_;
};

class KcpDnsTest : public svctest::ServiceTest {
protected:
    void SetUp() override
    {
        svctest::ServiceTest::SetUp();
        sim_ = std::make_unique<devsim::DeviceSimProcess>();
    }
    void TearDown() override
    {
        if (link_) {
            CloseAndWait(link_);
            link_.reset();
        }
        // Lookup threads end before the next row opens its log (and before the test ends).
        EXPECT_TRUE(net::DnsSession::JoinReapers(5s));
    }

    // HTTP DNS answers B (or fails) after delay_ms.
    void ScriptHttp(const std::string& address, uint64_t delay_ms, int times = 1)
    {
        json answers = json::array();
        for (int i = 0; i < times; ++i) {
            answers.push_back(address.empty()
                                  ? json{{"delay_ms", delay_ms}, {"status", 500}}
                                  : json{{"delay_ms", delay_ms},
                                         {"json", {{"code", 0}, {"message", "ok"}, {"data", {address}}}}});
        }
        env_->sim().Script(QueryHttpDns::kPath, answers);
    }

    // Opens the business link with an auth step that never answers (the attempt stays in
    // Authing) or that fails at once asking for a retry.
    void Open(std::shared_ptr<LookupScript> script, bool auth_fails = false)
    {
        link_ = std::make_shared<KCPTransport>(false, "dev-1", false, env_->loop_b);
        link_->SetDnsResolver([script] { return std::make_shared<ScriptedResolver>(script); });
        link_->AddStateChangeCallback(1, [this](State, State s) { states_.Add({s, std::chrono::steady_clock::now()}); });
        opened_ = std::chrono::steady_clock::now();
        link_->Open("device.test", static_cast<uint16_t>(sim_->Port() + 1),
                    [auth_fails](PBTransport::AuthCompletion done) {
                        if (auth_fails) {
                            done({false, true});
                        }
                    });
    }
    std::vector<std::string> Cached()
    {
        std::vector<std::string> ips;
        env_->loop_b->AddTask(UV_FROM_HERE, [&] { ips = link_->CachedAddresses(); }, true);
        return ips;
    }
    // The first time the link entered state, counted from Open.
    std::optional<std::chrono::milliseconds> When(State state, std::chrono::milliseconds limit = 4s)
    {
        const bool seen = states_.WaitFor(
            [state](const auto& v) {
                return std::any_of(v.begin(), v.end(), [state](const auto& e) { return e.first == state; });
            },
            limit);
        if (!seen) {
            return std::nullopt;
        }
        for (const auto& [s, at] : states_.Values()) {
            if (s == state) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(at - opened_);
            }
        }
        return std::nullopt;
    }
    std::vector<State> States()
    {
        std::vector<State> out;
        for (const auto& e : states_.Values()) {
            out.push_back(e.first);
        }
        return out;
    }

    std::unique_ptr<devsim::DeviceSimProcess> sim_;
    std::shared_ptr<KCPTransport> link_;
    Recorder<std::pair<State, std::chrono::steady_clock::time_point>> states_;
    std::chrono::steady_clock::time_point opened_;
};

const std::string kA = "127.0.0.1";
const std::string kB = "127.0.0.2";

TEST_F(KcpDnsTest, DecisionTable)
{
    struct Row {
        const char* name;
        std::string system;  // empty: fails
        uint64_t system_ms;
        std::string http;    // empty: fails
        uint64_t http_ms;
        bool ok;
        uint64_t decided_ms;  // when the completion comes at the earliest
        std::vector<std::string> ips;
        const char* after;   // the answer the decision follows in the link's log
        const char* before;  // one it comes before (the decision does not wait for it), or none
    };
    const Row rows[] = {
        {"system address, http earlier", kA, 600, kB, 0, true, 600, {kA, kB}, "system dns resolve ok", nullptr},
        {"system address, http later", kA, 0, kB, 600, true, 0, {kA, kB}, "system dns resolve ok", "http dns resolve ok"},
        {"system fails, http succeeded earlier", "", 600, kB, 0, true, 600, {kB}, "system dns resolve fail", nullptr},
        {"system fails, http succeeds later", "", 0, kB, 600, true, 600, {kB}, "http dns resolve ok", nullptr},
        {"both fail", "", 0, "", 600, false, 600, {}, "http dns fail code", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        states_.Clear();
        env_->sim().Clear();
        ScriptHttp(row.http, row.http_ms, row.ok ? 1 : 5);  // a failing row fails its retries too
        testsupport::LogCapture log;
        Open(std::make_shared<LookupScript>(row.system, row.system_ms));
        const auto decided = When(row.ok ? State::Authing : State::Lost);
        ASSERT_TRUE(decided);
        // Never before the answer it needs; that it did not wait for more is read from the order of
        // the link's own lines below, not from a ceiling a busy machine could pass.
        EXPECT_GE(*decided, std::chrono::milliseconds(row.decided_ms));
        // Whatever answers later changes the cache, never the decision.
        std::this_thread::sleep_for(900ms);
        if (row.ok) {
            EXPECT_EQ(States(), (std::vector<State>{State::NetworkConnecting, State::Authing}));
            EXPECT_EQ(Cached(), row.ips);
        } else {
            EXPECT_EQ(States().at(1), State::Lost);
        }
        TearDown();
        const auto sessions = log.Matching({"create kcp succeed, ip:"});
        if (row.ok) {
            ASSERT_EQ(sessions.size(), 1u);
            EXPECT_NE(sessions[0].find("ip:" + row.ips[0] + ","), std::string::npos);
        } else {
            EXPECT_TRUE(sessions.empty());
            // One completion per attempt: as many failures as the link saw Lost.
            const auto states = States();
            const auto lost = std::count(states.begin(), states.end(), State::Lost);
            EXPECT_EQ(log.Matching({"dns resolve failed, server:device.test"}).size(), static_cast<size_t>(lost));
        }
        EXPECT_TRUE(log.Matching({"connect completion ignored"}).empty());
        const auto lines = log.Lines();
        const auto first = [&lines](const char* text) {
            return std::find_if(lines.begin(), lines.end(),
                                [text](const std::string& l) { return l.find(text) != std::string::npos; }) -
                   lines.begin();
        };
        const auto decision = first(row.ok ? "create kcp succeed, ip:" : "dns resolve failed, server:device.test");
        ASSERT_LT(static_cast<size_t>(decision), lines.size());
        EXPECT_LT(first(row.after), decision) << row.after;
        if (row.before) {
            EXPECT_LT(decision, first(row.before)) << row.before;
            EXPECT_LT(static_cast<size_t>(first(row.before)), lines.size()) << row.before;
        }
    }
}

TEST_F(KcpDnsTest, RoundRobinThenANetworkEventEmptiesTheCache)
{
    ScriptHttp(kB, 0, 2);
    // The system address comes well after HTTP DNS's, so both are cached for the first pick.
    auto resolver = std::make_shared<LookupScript>(kA, 700);
    testsupport::LogCapture log;
    Open(resolver, true);  // every auth step fails: attempt after attempt
    ASSERT_TRUE(states_.WaitFor(
        [](const auto& v) { return std::count_if(v.begin(), v.end(), [](const auto& e) { return e.first == State::Authing; }) >= 3; },
        8s));
    EXPECT_EQ(resolver->starts.load(), 1);  // one resolution serves every attempt
    GetNetworkObserver()->SetNetworkChange(true);
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(states_.WaitFor(
        [](const auto& v) { return std::count_if(v.begin(), v.end(), [](const auto& e) { return e.first == State::Authing; }) >= 5; },
        8s));
    EXPECT_EQ(resolver->starts.load(), 2);  // the cache was emptied: resolved again
    TearDown();
    const auto sessions = log.Matching({"create kcp succeed, ip:"});
    ASSERT_GE(sessions.size(), 3u);
    EXPECT_NE(sessions[0].find("ip:" + kA + ","), std::string::npos);
    EXPECT_NE(sessions[1].find("ip:" + kB + ","), std::string::npos);
    EXPECT_NE(sessions[2].find("ip:" + kA + ","), std::string::npos);
}

TEST_F(KcpDnsTest, FailureRetriesWithANewResolution)
{
    ScriptHttp("", 0, 3);
    auto resolver = std::make_shared<LookupScript>("", 0);
    Open(resolver);
    ASSERT_TRUE(When(State::Lost));
    // The back-off brings a new attempt, which resolves again (nothing was cached).
    ASSERT_TRUE(states_.WaitFor(
        [](const auto& v) { return std::count_if(v.begin(), v.end(), [](const auto& e) { return e.first == State::Lost; }) >= 2; },
        5s));
    EXPECT_GE(resolver->starts.load(), 2);
    EXPECT_GE(env_->sim().Requests().size(), 2u);
}

TEST_F(KcpDnsTest, EmptyCacheAtPickTimeFailsTheAttemptAndTheNextResolvesAgain)
{
    // HTTP DNS answers B at once; the network comes back (emptying the cache) before the system
    // lookup fails, which decides "dns ok" with nothing left to pick.
    ScriptHttp(kB, 0, 2);
    auto resolver = std::make_shared<LookupScript>("", 2500);
    testsupport::LogCapture log;
    Open(resolver);
    // B is cached (HTTP DNS answered) while the system lookup still runs.
    for (int i = 0; i < 200 && Cached().empty(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(Cached(), std::vector<std::string>{kB});
    GetNetworkObserver()->SetNetworkChange(true);
    ASSERT_TRUE(When(State::Lost, 5s));
    ASSERT_TRUE(states_.WaitFor(
        [](const auto& v) { return std::count_if(v.begin(), v.end(), [](const auto& e) { return e.first == State::NetworkConnecting; }) >= 2; },
        5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_GE(resolver->starts.load(), 2);
    TearDown();
    EXPECT_EQ(log.Matching({"dns resolve failed, server:device.test"}).size() >= 1, true);
}

TEST_F(KcpDnsTest, LookupAnsweringAfterItsAttemptEndedDoesNothing)
{
    ScriptHttp(kB, 800);
    auto resolver = std::make_shared<LookupScript>("", 0);
    testsupport::LogCapture log;
    Open(resolver);
    ASSERT_TRUE(env_->sim().WaitForRequests(1, 2s).size() >= 1);
    ASSERT_TRUE(CloseAndWait(link_));
    std::this_thread::sleep_for(1200ms);  // the HTTP answer has come by now
    EXPECT_TRUE(Cached().empty());
    EXPECT_EQ(States(), (std::vector<State>{State::NetworkConnecting, State::Finish}));
    link_.reset();
    EXPECT_TRUE(log.Matching({"create kcp succeed"}).empty());
    EXPECT_FALSE(sim_->WaitEvent("peer", 10ms));
}

}  // namespace
}  // namespace orrin::core::kcptest
