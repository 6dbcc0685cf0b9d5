// The connection statistics of automatic devices as the backend simulator's event sink receives
// them over HTTPS (test CA), with the device simulator over KCP.
#include <algorithm>
#include <regex>

#include "common/net/http_client.h"
#include "manager_fixture.h"
#include "service_env.h"
#include "source/utils/service_config.h"

namespace orrin::core::mgrtest {
namespace {

struct Event {
    int listener;
    std::string device_id;
    nlohmann::json data;
    nlohmann::json record;
};

class ReportTest : public ManagerTest {
protected:
    static void SetUpTestSuite()
    {
        ManagerTest::SetUpTestSuite();
        env_ = new svctest::ServiceEnv();
    }
    static void TearDownTestSuite()
    {
        delete env_;
        env_ = nullptr;
        ManagerTest::TearDownTestSuite();
    }
    void SetUp() override
    {
        ManagerTest::SetUp();
        env_->sim().Clear();
        Apply(SinkOnly());
    }

    // As in the library: the HTTP client on "tcpthread", the WebSocket transport's loop.
    static void Apply(const ServiceConfig& config)
    {
        env_->Apply(config);
        net::ResetHttpClient(uvw2::GetUVThreadPool()->Get(sdk::kTcpThread));
    }

    // Only the event sink: the device host is an address, and no other service may be asked.
    static ServiceConfig SinkOnly()
    {
        const ServiceConfig full = env_->Config();
        ServiceConfig config;
        config.event_report = full.event_report;
        config.ca_file = full.ca_file;
        return config;
    }

    // The events that reached the sink so far, in arrival order.
    static std::vector<Event> Events()
    {
        std::vector<Event> out;
        for (const auto& record : env_->sim().Requests()) {
            if (record.value("path", "") != "/client/sdk_log_trace") {
                continue;
            }
            Event event{record.value("listener", -1), "", nullptr, record};
            const auto& body = record["json"];
            if (body.is_object() && body.contains("data") && body["data"].is_string()) {
                event.data = nlohmann::json::parse(body["data"].get<std::string>(), nullptr, false);
                if (event.data.is_object()) {
                    event.device_id = event.data.value("device_id", "");
                }
            }
            out.push_back(std::move(event));
        }
        return out;
    }
    // A device's events ordered by link ("av" before "bs") and status: separate requests may
    // reach the sink in either order.
    static std::vector<Event> EventsOf(const std::string& device_id, size_t count, std::chrono::milliseconds limit = 5s)
    {
        std::vector<Event> mine;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            mine.clear();
            for (auto& e : Events()) {
                if (e.device_id == device_id) {
                    mine.push_back(e);
                }
            }
            if (mine.size() >= count) {
                break;
            }
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        std::stable_sort(mine.begin(), mine.end(), [](const Event& a, const Event& b) {
            return std::make_pair(a.data.value("connection_type", ""), a.data.value("connection_status", -1)) <
                   std::make_pair(b.data.value("connection_type", ""), b.data.value("connection_status", -1));
        });
        return mine;
    }
    // An automatic device whose business link comes up at the first KCP attempt; its two events
    // mark that everything sent earlier has arrived (one client, one connection per host).
    void Marker(const std::string& device_id)
    {
        auto manager = Make(0, device_id);
        manager->OpenBSTransport(Login(manager));
        ASSERT_EQ(EventsOf(device_id, 2).size(), 2u);
    }

    static svctest::ServiceEnv* env_;
};

svctest::ServiceEnv* ReportTest::env_ = nullptr;

// status, trans type, retry count, is_switch, link
using Row = std::tuple<int, std::string, uint64_t, int, std::string>;
Row RowOf(const Event& e)
{
    return {e.data.value("connection_status", -1), e.data.value("connection_trans_type", ""),
            e.data.value("retry_count", uint64_t{99}), e.data.value("is_switch", -1), e.data.value("connection_type", "")};
}

TEST_F(ReportTest, AFirstKcpAttemptReachingReadyReportsItsStartAndItsReadiness)
{
    StartSim();
    const int64_t before = static_cast<int64_t>(uvw2::Time::Now(true) / 1000);
    auto manager = Make(0, "dev-r1");
    manager->OpenBSTransport(Login(manager));
    const auto events = EventsOf("dev-r1", 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(RowOf(events[0]), Row(0, "kcp", 0, 0, "bs"));
    EXPECT_EQ(RowOf(events[1]), Row(1, "kcp", 0, 0, "bs"));
    const std::string id = events[0].data.value("connection_id", "");
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
    EXPECT_EQ(events[1].data.value("connection_id", ""), id);

    const auto& record = events[1].record;
    EXPECT_EQ(record["method"], "POST");
    EXPECT_EQ(record["listener"], 0);
    EXPECT_EQ(record["headers"].value("content-type", ""), "application/json");
    // The body byte for byte: compact, members in key order, the data object as a string and
    // the report time as a string of wall-clock seconds.
    const std::string time_text = record["json"].value("report_time", "");
    ASSERT_FALSE(time_text.empty()) << "report_time is a JSON string";
    const int64_t report_time = std::stoll(time_text);
    EXPECT_GE(report_time, before);
    EXPECT_LE(report_time, before + 10);
    const std::string expected =
        R"({"data":"{\"connection_id\":\")" + id +
        R"(\",\"connection_status\":1,\"connection_trans_type\":\"kcp\",\"connection_type\":\"bs\",)"
        R"(\"device_id\":\"dev-r1\",\"is_background\":0,\"is_network_available\":1,\"is_switch\":0,)"
        R"(\"retry_count\":0}","event":"sdk_report_connection_auto_switch_statistic","report_time":")" +
        time_text + R"("})";
    EXPECT_EQ(record["body"], expected);

    // The media link over KCP reports the same way, under its own id.
    manager->OpenAVTransport(Accept());
    const auto both = EventsOf("dev-r1", 4);
    ASSERT_EQ(both.size(), 4u);
    EXPECT_EQ(RowOf(both[0]), Row(0, "kcp", 0, 0, "av"));
    EXPECT_EQ(RowOf(both[1]), Row(1, "kcp", 0, 0, "av"));
    EXPECT_EQ(both[0].data.value("connection_id", ""), both[1].data.value("connection_id", ""));
    EXPECT_NE(both[0].data.value("connection_id", ""), id);
    // The period is over: a reconnection reports nothing more.
    manager->CloseAVTransport(true);
    Marker("dev-mark");
    EXPECT_EQ(EventsOf("dev-r1", 4).size(), 4u);
}

TEST_F(ReportTest, TheSwitchCountsBothRetriesAndTheMediaLinkOverWebSocketReportsOnce)
{
    for (const bool real : {true, false}) {
        SCOPED_TRACE(real ? "WSTransport" : "stand-in");
        real_ws_ = real;
        const std::string id = real ? "dev-sw-ws" : "dev-sw";
        StartSim({"--kcp", "off"});
        auto manager = Make(0, id);
        manager->OpenBSTransport(Login(manager, 150));
        const auto events = EventsOf(id, 2, 10s);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(RowOf(events[0]), Row(0, "kcp", 0, 0, "bs"));
        EXPECT_EQ(RowOf(events[1]), Row(1, "ws", 2, 1, "bs"));
        EXPECT_EQ(manager->GetCurrentTransportType(), 1);

        // A media link opened on the WebSocket link: its first attempt is the shared link's next.
        manager->OpenAVTransport(Accept());
        auto shared = manager->SelectReadyTransport(transport::kLinkMedia);
        ASSERT_TRUE(shared);
        auto drop = [&] {
            if (real) {
                sim_->Command("ws close 1001");
            } else {
                std::static_pointer_cast<StandInWs>(shared)->DropLink();
            }
        };
        bs_seen_.Clear();
        drop();
        ASSERT_TRUE(WaitState(bs_seen_, TransportState::Ready, 1, 10s));
        const auto media = EventsOf(id, 3);
        ASSERT_EQ(media.size(), 3u);
        EXPECT_EQ(RowOf(media[0]), Row(0, "ws", 0, 0, "av"));
        drop();
        ASSERT_TRUE(WaitState(bs_seen_, TransportState::Ready, 2, 10s));
        sim_->Command("kcp on");
        Marker("dev-mark");
        EXPECT_EQ(EventsOf(id, 3).size(), 3u) << "nothing after the media link's one event";
        TearDown();
        env_->sim().Clear();
        bs_seen_.Clear();
    }
}

TEST_F(ReportTest, FixedTypesAndAMissingHostSendNothingAndOverseasUsesTheOtherHost)
{
    StartSim();
    for (const int32_t type : {1, 2}) {
        auto manager = Make(type, "dev-fixed");
        manager->OpenBSTransport(Login(manager));
        manager->OpenAVTransport(Accept());
    }
    ASSERT_TRUE(WaitState(bs_seen_, TransportState::Ready, 2));
    ServiceConfig none = SinkOnly();
    none.event_report = {};
    Apply(none);
    auto unconfigured = Make(0, "dev-nohost");
    unconfigured->OpenBSTransport(Login(unconfigured));
    ASSERT_TRUE(WaitState(bs_seen_, TransportState::Ready, 3));
    // Let the task thread compose whatever it would have composed.
    svctest::Flush(uvw2::GetUVThreadPool()->Get(sdk::kTaskThread));
    Apply(SinkOnly());

    auto overseas = Make(0, "dev-abroad", true);
    overseas->OpenBSTransport(Login(overseas));
    const auto abroad = EventsOf("dev-abroad", 2);
    ASSERT_EQ(abroad.size(), 2u);
    for (const auto& e : abroad) {
        EXPECT_EQ(e.listener, 1);
        EXPECT_EQ(e.record["path"], "/client/sdk_log_trace");
    }
    Marker("dev-mark");
    EXPECT_TRUE(EventsOf("dev-fixed", 1, 0ms).empty());
    EXPECT_TRUE(EventsOf("dev-nohost", 1, 0ms).empty());
}

}  // namespace
}  // namespace orrin::core::mgrtest
