// The public-IP prober against the backend simulator's IP-region endpoint.
#include "source/utils/public_ip_prober.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/uvw2/source_location.h"
#include "service_env.h"

namespace orrin::core {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using svctest::Results;
using svctest::Flush;
using svctest::ServiceEnv;

// One answer as its callback saw it. on_own_loop is worked out inside the callback, because
// afterwards nothing tells which thread it ran on.
struct Got {
    std::string tag;
    std::string ip;
    bool on_own_loop;
};

class PublicIpProbe : public svctest::ServiceTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first, then the prober is reset and its clock replaced by
        // now_, so a test moves time by storing a number instead of sleeping.
        ServiceTest::SetUp();
        prober_->Reset();
        prober_->SetClock([this] { return now_.load(); });
    }
    void TearDown() override
    {
        prober_->Reset();
        // The clock set in SetUp captures this, so it is taken out again before the fixture is
        // destroyed; left in, the prober could read now_ of a dead object.
        prober_->SetClock({});
    }

    void Probe(const std::shared_ptr<uvw2::UVThread>& loop, const std::string& tag)
    {
        // The callback holds its own reference to the collector. ProbeOnce swaps results_ for a
        // new one, and a late answer still goes to the collector that was current when its probe
        // was started.
        auto results = results_;
        prober_->Probe(loop, [results, loop, tag](const std::string& ip) { results->Add(Got{tag, ip, loop->IsOwn()}); });
    }
    // One probe on loop_a: its answer.
    std::string ProbeOnce()
    {
        // A new collector per call makes WaitFor(1) and at(0) refer to this probe alone, whatever
        // earlier ones delivered.
        results_ = std::make_shared<Results<Got>>();
        Probe(env_->loop_a, "once");
        EXPECT_TRUE(results_->WaitFor(1));
        const auto values = results_->values();
        EXPECT_TRUE(values.at(0).on_own_loop);
        return values.at(0).ip;
    }
    static json Answer(const std::string& ip, int delay_ms = 0)
    {
        return {{"json", {{"code", 0}, {"data", {{"ip", ip}}}}}, {"delay_ms", delay_ms}};
    }

    std::shared_ptr<PublicIpProber> prober_ = GetPublicIpProber();
    std::shared_ptr<Results<Got>> results_ = std::make_shared<Results<Got>>();
    // Milliseconds, like kCacheLifetimeMs. Atomic because the clock may be read on another thread
    // than the one on which the test stores it.
    std::atomic<uint64_t> now_{1000000};
};

// Callers that come while a probe runs wait for it: one request, every caller answered on its
// own loop, each loop's callers in call order.
TEST_F(PublicIpProbe, ConcurrentCallersShareOneRequest)
{
    // The 300 ms delay keeps the first request open while the other three calls come in.
    env_->sim().Script(PublicIpProber::kPath, json::array({Answer("198.51.100.7", 300)}));
    Probe(env_->loop_a, "a1");
    Probe(env_->loop_b, "b1");
    Probe(env_->loop_a, "a2");
    Probe(env_->loop_b, "b2");
    ASSERT_TRUE(results_->WaitFor(4));
    // The order is checked per loop only: two threads add to the collector, so how a and b answers
    // interleave is left open.
    std::vector<std::string> on_a;
    std::vector<std::string> on_b;
    for (const auto& got : results_->values()) {
        EXPECT_EQ(got.ip, "198.51.100.7");
        EXPECT_TRUE(got.on_own_loop) << got.tag;
        (got.tag[0] == 'a' ? on_a : on_b).push_back(got.tag);
    }
    EXPECT_EQ(on_a, (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(on_b, (std::vector<std::string>{"b1", "b2"}));
    const auto requests = env_->sim().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["target"], "/api/rest/sys/ip/region");
}

TEST_F(PublicIpProbe, CachedForOneMinute)
{
    // With a second, different answer scripted, a request sent too early shows in the address as
    // well as in the count.
    env_->sim().Script(PublicIpProber::kPath, json::array({Answer("198.51.100.1"), Answer("198.51.100.2")}));
    EXPECT_EQ(ProbeOnce(), "198.51.100.1");
    // The clock stands still during the probe, so this is exactly the time of the answer. An age
    // of kCacheLifetimeMs - 1 is still served from the cache; an age of kCacheLifetimeMs is not.
    const uint64_t answered = now_.load();
    now_ = answered + PublicIpProber::kCacheLifetimeMs - 1;
    EXPECT_EQ(ProbeOnce(), "198.51.100.1");  // from the cache, still posted to the loop
    EXPECT_EQ(env_->sim().Requests().size(), 1u);
    now_ = answered + PublicIpProber::kCacheLifetimeMs;
    EXPECT_EQ(ProbeOnce(), "198.51.100.2");
    EXPECT_EQ(env_->sim().Requests().size(), 2u);
}

// A failed probe answers "" and caches nothing: the next caller probes again.
TEST_F(PublicIpProbe, FailuresAnswerEmptyAndAreNotCached)
{
    // The first row carries a valid address under status 500, so the status alone has to reject
    // it; the last is JSON cut off in the middle.
    const std::vector<json> failures = {
        {{"status", 500}, {"json", {{"data", {{"ip", "198.51.100.9"}}}}}},
        {{"status", 204}, {"body", ""}},
        Answer(""),
        Answer("not-an-ip"),
        {{"body", "{\"data\":"}},
    };
    for (size_t i = 0; i < failures.size(); ++i) {
        SCOPED_TRACE(failures[i].dump());
        env_->sim().Script(PublicIpProber::kPath, json::array({failures[i]}));
        EXPECT_EQ(ProbeOnce(), "");
        // The count grows by one per row, which shows that the row before left nothing in the
        // cache.
        EXPECT_EQ(env_->sim().Requests().size(), i + 1);
    }
    env_->sim().Script(PublicIpProber::kPath, json::array({Answer("198.51.100.3")}));
    EXPECT_EQ(ProbeOnce(), "198.51.100.3");
}

TEST_F(PublicIpProbe, ResetDropsWaitersAndTheLateAnswer)
{
    env_->sim().Script(PublicIpProber::kPath, json::array({Answer("198.51.100.4", 300), Answer("198.51.100.5")}));
    Probe(env_->loop_a, "dropped");
    // Reset must meet a request in flight, so the test goes on only once the simulator has
    // received it.
    ASSERT_EQ(env_->sim().WaitForRequests(1, 5s).size(), 1u);
    prober_->Reset();
    std::this_thread::sleep_for(700ms);  // the late answer arrives (300 ms) and is ignored
    Flush(env_->http_thread);
    Flush(env_->loop_a);
    EXPECT_TRUE(results_->values().empty());
    // Had the late answer been cached, this would come from the cache without a request.
    EXPECT_EQ(ProbeOnce(), "198.51.100.5");
    EXPECT_EQ(env_->sim().Requests().size(), 2u);
}

TEST_F(PublicIpProbe, NoContextOrCallbackDoesNothing)
{
    prober_->Probe(nullptr, [](const std::string&) { FAIL(); });
    prober_->Probe(env_->loop_a, nullptr);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(env_->sim().Requests().empty());
}

}  // namespace
}  // namespace orrin::core
