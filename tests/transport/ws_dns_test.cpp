// The WebSocket link on the HTTP client's own loop (as on "tcpthread"): its connect candidates
// with HTTP DNS from the backend simulator, and many connect cycles next to the HTTP client.
#include <dirent.h>

#include "log_capture.h"
#include "service_env.h"
#include "source/utils/query_http_dns.h"
#include "ws_link_fixture.h"

namespace orrin::core::kcptest {
namespace {

using State = TransportState::State;
using nlohmann::json;

size_t OpenDescriptors()
{
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++n;
        }
        closedir(dir);
    }
    return n;
}

class WsDnsTest : public svctest::ServiceTest {
protected:
    void TearDown() override
    {
        if (link_) {
            CloseAndWait(link_);
            link_.reset();
        }
    }

    std::shared_ptr<WSTransport> Make()
    {
        link_ = std::make_shared<WSTransport>(false, "dev-1", env_->http_thread);
        link_->AddStateChangeCallback(1, [this](State, State s) { states_.Add(s); });
        return link_;
    }

    std::vector<std::string> Candidates()
    {
        std::vector<std::string> out;
        env_->http_thread->AddTask(UV_FROM_HERE, [&] { out = link_->Candidates(); }, true);
        return out;
    }

    // The addresses of the attempts so far, from the log's "begin connect" lines.
    static std::vector<std::string> Attempts(testsupport::LogCapture& log, uint16_t port)
    {
        std::vector<std::string> out;
        const std::string tail = ":" + std::to_string(port);
        for (const auto& line : log.Matching({"|dev-1|ws| begin connect "})) {
            const size_t begin = line.find("begin connect ") + 14;
            const size_t end = line.rfind(tail);
            out.push_back(line.substr(begin, end - begin));
        }
        return out;
    }

    std::shared_ptr<WSTransport> link_;
    Recorder<State> states_;
};

TEST_F(WsDnsTest, HostFirstThenTheHttpDnsAddressInTurnANewHostReplacesTheFirst)
{
    env_->sim().Script(QueryHttpDns::kPath,
                       json::array({json{{"json", {{"code", 0}, {"message", "ok"}, {"data", {"127.0.0.2", "127.0.0.3"}}}}}}));
    TcpPort refused(false);  // nobody answers on either address: every attempt fails at once
    testsupport::LogCapture log;
    auto link = Make();
    link->Open("127.0.0.1", refused.port(), {});
    ASSERT_TRUE(states_.WaitFor([](const auto& v) { return std::count(v.begin(), v.end(), State::Lost) >= 6; }, 8s));
    EXPECT_EQ(Candidates(), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
    link->Open("localhost", refused.port(), {});
    ASSERT_TRUE(states_.WaitFor([](const auto& v) { return std::count(v.begin(), v.end(), State::Lost) >= 7; }, 8s));
    EXPECT_EQ(Candidates(), (std::vector<std::string>{"localhost", "127.0.0.2"}));
    CloseAndWait(link);
    link_.reset();

    const auto attempts = Attempts(log, refused.port());
    ASSERT_GE(attempts.size(), 7u);
    EXPECT_EQ(attempts[0], "127.0.0.1");
    // Attempt n takes candidate n modulo the count: once the lookup answered, odd attempts go to
    // its first address and even ones to the host of the time.
    bool known = false;
    bool renamed = false;
    for (size_t n = 1; n < attempts.size(); ++n) {
        SCOPED_TRACE(n);
        known = known || attempts[n] == "127.0.0.2";
        renamed = renamed || attempts[n] == "localhost";
        if (n % 2 == 1 && known) {
            EXPECT_EQ(attempts[n], "127.0.0.2");
        } else if (n % 2 == 0) {
            EXPECT_EQ(attempts[n], renamed ? "localhost" : "127.0.0.1");
        }
    }
    EXPECT_TRUE(known);
    EXPECT_TRUE(renamed);
    // One lookup per transport, however many attempts.
    EXPECT_EQ(env_->sim().Requests().size(), 1u);
}

TEST_F(WsDnsTest, ManyConnectCyclesLeakNothingAndTheHttpClientKeepsAnswering)
{
    devsim::DeviceSimProcess sim;
    const size_t descriptors = OpenDescriptors();
    for (int cycle = 0; cycle < 15; ++cycle) {
        SCOPED_TRACE(cycle);
        states_.Clear();
        auto link = Make();
        link->Open("127.0.0.1", sim.Port(), {});
        ASSERT_TRUE(states_.WaitFor(
            [](const auto& v) { return std::find(v.begin(), v.end(), State::Ready) != v.end(); }, 5s));
        if (cycle % 3 == 0) {
            sim.Command("ws close 1001");  // a loss and a reconnection inside the cycle
            ASSERT_TRUE(states_.WaitFor(
                [](const auto& v) { return std::count(v.begin(), v.end(), State::Ready) >= 2; }, 5s));
        }
        CloseAndWait(link);
        link_.reset();
        link.reset();
    }
    // The contexts' teardowns finish on the loop; give them a few turns.
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(OpenDescriptors(), descriptors + 2);
    EXPECT_GE(sim.TakeEvents("ws-close").size(), 15u);

    env_->sim().Script(QueryHttpDns::kPath,
                       json::array({json{{"json", {{"code", 0}, {"message", "ok"}, {"data", {"10.0.0.9"}}}}}}));
    Recorder<std::vector<std::string>> answers;
    std::make_shared<QueryHttpDns>(false, "device.test")
        ->Execute([&answers](int32_t, std::string, const std::vector<std::string>& ips) { answers.Add(ips); });
    ASSERT_TRUE(answers.WaitCount(1));
    EXPECT_EQ(answers.Values()[0], (std::vector<std::string>{"10.0.0.9"}));
}

}  // namespace
}  // namespace orrin::core::kcptest
