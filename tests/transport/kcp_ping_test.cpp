// The KCP ping probe against the device simulator, which echoes pings and records them.
#include <uv.h>

#include <atomic>
#include <map>

#include "common/net/dns_resolver.h"
#include "common/net/dns_session.h"
#include "common/uvw2/source_location.h"
#include "kcp_link_fixture.h"
#include "log_capture.h"
#include "source/transport/kcp_ping.h"

namespace orrin::core::kcptest {
namespace {

// The probe's wall clock as a test holds it: each reading is later than the one before by a
// step that grows, so any two readings are apart by an amount of their own, and a round trip
// counted from the wrong pair of stamps shows. The probe stamps and reports on its one loop
// thread, so the last reading when a callback runs is the stamp that callback was made from.
class SteppingWallClock {
public:
    static constexpr uint64_t kBase = 1'800'000'000'000;  // a wall time; never 0, which reads as no stamp
    SteppingWallClock()
    {
        reads_ = 0;
        last_ = 0;
        KCPPing::SetWallClockForTest(&Read);
    }
    ~SteppingWallClock() { KCPPing::SetWallClockForTest(nullptr); }
    SteppingWallClock(const SteppingWallClock&) = delete;
    SteppingWallClock& operator=(const SteppingWallClock&) = delete;
    static uint64_t Last() { return last_.load(); }

private:
    static uint64_t Read()
    {
        const uint64_t k = reads_.fetch_add(1) + 1;
        last_ = kBase + 10 * k * k;
        return last_.load();
    }
    static inline std::atomic<uint64_t> reads_{0};
    static inline std::atomic<uint64_t> last_{0};
};

struct PingResult {
    void* ping;
    bool has_ip;
    int32_t seq;
    int32_t rtt;
    std::chrono::steady_clock::time_point at;
    uint64_t stamp;  // the held wall clock's last reading, when a test holds it
};

void OnResult(void* ping, const char* ip, int32_t seq, int32_t rtt, void* user)
{
    static_cast<Recorder<PingResult>*>(user)->Add(
        PingResult{ping, ip != nullptr, seq, rtt, std::chrono::steady_clock::now(), SteppingWallClock::Last()});
}

// A resolver whose lookups cannot start: the session reports an error at once.
class FailingResolver final : public net::DnsResolver {
public:
    int Start(uvw2::UVContext&, const std::string&, const addrinfo&, Handlers) override { return UV_EAI_NONAME; }
    void Cancel() override {}
    void Reset() override {}
};

class KcpPingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        loop_ = std::make_shared<uvw2::UVThread>("taskthread");
        loop_->Start();
        sim_ = std::make_unique<devsim::DeviceSimProcess>();
    }
    void TearDown() override
    {
        if (ping_) {
            ping_->Stop();
            ping_.reset();
        }
        loop_->Stop();
        EXPECT_TRUE(net::DnsSession::JoinReapers(5s));
    }
    void Start(int32_t interval_ms, std::shared_ptr<net::DnsResolver> resolver = nullptr)
    {
        ping_ = std::make_shared<KCPPing>("127.0.0.1", static_cast<uint16_t>(sim_->Port() + 1), 64, interval_ms,
                                          &OnResult, &results_, loop_, std::move(resolver));
        ping_->Start();
    }

    std::shared_ptr<uvw2::UVThread> loop_;
    std::unique_ptr<devsim::DeviceSimProcess> sim_;
    Recorder<PingResult> results_;
    std::shared_ptr<KCPPing> ping_;
};

TEST_F(KcpPingTest, PingsEveryIntervalAndReportsEchoes)
{
    testsupport::LogCapture log;
    SteppingWallClock clock;
    Start(1000);
    // Sent callbacks 0, 1, 2 with rtt 0, each answered; a sent one is reported before its answer.
    ASSERT_TRUE(results_.WaitCount(6, 15s));
    const auto all = results_.Values();
    std::vector<int32_t> sent;
    std::vector<int32_t> answered;
    std::vector<std::chrono::steady_clock::time_point> sent_at;
    std::map<int32_t, uint64_t> sent_stamp;
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(all[i].ping, ping_.get());
        EXPECT_TRUE(all[i].has_ip);
        // Each report comes from a reading of its own: a send stamped or an answer timed by another
        // clock leaves the last one standing.
        EXPECT_GT(all[i].stamp, i == 0 ? 0u : all[i - 1].stamp) << "reported without reading the clock, " << i;
        if (all[i].rtt == 0 && !sent_stamp.contains(all[i].seq)) {
            sent.push_back(all[i].seq);
            sent_at.push_back(all[i].at);
            sent_stamp[all[i].seq] = all[i].stamp;
        } else {
            answered.push_back(all[i].seq);
            // The round trip is the answer's stamp less its own ping's, in milliseconds, whenever
            // a busy machine let the answer in: an answer before the next ping or after it.
            ASSERT_TRUE(sent_stamp.contains(all[i].seq)) << "an answer before its ping, seq " << all[i].seq;
            EXPECT_EQ(all[i].rtt, static_cast<int64_t>(all[i].stamp - sent_stamp[all[i].seq])) << "seq " << all[i].seq;
        }
    }
    EXPECT_EQ(sent, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(answered, (std::vector<int32_t>{0, 1, 2}));
    // The spacing the ping's timer was armed with, at once and then every interval; the
    // callbacks only show it repeats, however late a busy machine ran each.
    const auto armed = log.Matching({"ping 127.0.0.1 timer armed, "});
    ASSERT_EQ(armed.size(), 1u);
    EXPECT_NE(armed[0].find("due in 0 ms, every 1000 ms"), std::string::npos) << armed[0];
    for (size_t i = 1; i < sent_at.size(); ++i) {
        EXPECT_GT(sent_at[i], sent_at[i - 1]);
    }
    // What the device received: envelope seq n + 1, a login-domain ping of 64 zero bytes.
    std::vector<devsim::SimLine> msgs;
    for (int i = 0; i < 3; ++i) {
        auto msg = sim_->WaitEvent("msg", 1s);  // the lines may trail the answers
        ASSERT_TRUE(msg);
        msgs.push_back(*msg);
    }
    for (uint32_t n = 0; n < 3; ++n) {
        EXPECT_EQ(msgs[n].Text("sub_type"), "5");
        EXPECT_EQ(msgs[n].Text("type"), "0");
        EXPECT_EQ(msgs[n].Number("seq"), n + 1);
        EXPECT_EQ(msgs[n].Number("ping_seq"), n);
        EXPECT_EQ(msgs[n].Number("mtu"), 64u);
        EXPECT_EQ(msgs[n].Number("fill"), 64u);
        EXPECT_EQ(msgs[n].Text("zeros"), "1");
    }

    // Stopped from this thread: returns after the teardown, whose close segment the device sees.
    ping_->Stop();
    const size_t count = results_.Values().size();
    EXPECT_TRUE(sim_->WaitEvent("close", 2s));
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(results_.Values().size(), count);
    EXPECT_TRUE(sim_->TakeEvents("msg").empty());
}

TEST_F(KcpPingTest, AnswersThatAreNoPingEchoAreDropped)
{
    for (const char* script : {"answer 5 garble", "answer 5 ok 0a026f6b", "answer 5 code 0"}) {
        SCOPED_TRACE(script);
        sim_->Command(script);
        results_.Clear();
        Start(100);
        ASSERT_TRUE(results_.WaitCount(3, 2s));
        std::this_thread::sleep_for(100ms);
        ping_->Stop();
        // Sent callbacks only: none reads as an answer with seq 0 and a made-up round trip.
        for (const auto& r : results_.Values()) {
            EXPECT_EQ(r.rtt, 0);
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(sim_->WaitEvent("msg", 1s));  // the pings did reach the device
        }
        sim_->TakeEvents("msg");
        ping_.reset();
    }
}

TEST_F(KcpPingTest, FailedLookupReportsOnceAndNothingElse)
{
    Start(100, std::make_shared<FailingResolver>());
    ASSERT_TRUE(results_.WaitCount(1, 2s));
    std::this_thread::sleep_for(300ms);
    const auto values = results_.Values();
    ASSERT_EQ(values.size(), 1u);
    EXPECT_FALSE(values[0].has_ip);
    EXPECT_EQ(values[0].seq, -1);
    EXPECT_EQ(values[0].rtt, -1);
    EXPECT_FALSE(sim_->WaitEvent("peer", 10ms));
}

}  // namespace
}  // namespace orrin::core::kcptest
