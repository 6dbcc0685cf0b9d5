// Event reports against the backend simulator over HTTPS on loopback: what arrives, in which
// order, with which envelope, and when nothing may be sent. The simulator is Python, so the
// envelope is read by another JSON implementation than ours.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "QorClientParamsObc.h"
#include "QorDataReport.h"
#include "QorDevice.h"
#include "QorDeviceVideoView.h"
#include "QorVideoViewCore.h"
#include "backend_sim_process.h"
#include "demux_support.h"
#include "main_pump.h"
#include "test_files.h"
#include "test_http_server.h"

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// All tests share one simulator process, certificate authority and directory, since these are made
// once per suite. What differs per test is the config file and the simulator's cleared request
// list.
class DataReportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ca_ = new orrin::net::test::TestCa();
        dir_ = new TempDir();
        auto cert = ca_->ok() ? ca_->Issue("localhost") : std::nullopt;
        // Without a certificate sim_ stays null, and SetUp then fails each test before its body
        // runs.
        if (cert) {
            sim_ = new backendsim::BackendSimProcess(
                {cert->cert_file, cert->key_file, "AAECAwQFBgcICQoLDA0ODw==", "sign-key-for-tests", 1, {}, {}, {}, {}});
        }
        // Set once, before the report thread reads it; the tests rewrite the file instead.
        ::setenv("CORVINA_CONFIG", (dir_->path() / "config.json").c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        // Reports still queued need the simulator and the config file, so they are flushed before
        // either is deleted.
        DataReportFlush();
        delete sim_;
        delete dir_;
        delete ca_;
        ::unsetenv("CORVINA_CONFIG");
    }
    void SetUp() override
    {
        ASSERT_NE(sim_, nullptr) << "no backend simulator";
        // Flushing before Clear keeps a report left over from the previous test out of this test's
        // requests.
        DataReportFlush();
        sim_->Clear();
        // The certificate was issued for "localhost", so the endpoint must use that name, and
        // ca_file lets the client accept the test authority.
        Configure(json{{"event_report", "localhost:" + std::to_string(sim_->port())}, {"ca_file", ca_->ca_file()}});
    }
    // Replaces the whole file, so a key that is not passed is gone afterwards. Flush first if a
    // queued report should still go out under the old settings.
    static void Configure(const json& qorclient)
    {
        WriteFile(dir_->path() / "config.json", json{{"qorclient", qorclient}}.dump());
    }
    static std::shared_ptr<QorDevice> Device(bool withClient)
    {
        auto device = std::make_shared<QorDevice>();
        QorDeviceParamsObc config;
        config.uid = "user-7";
        config.deviceID = "phone-42";
        config.transport = 1;
        device->setConfig(config);
        if (withClient) {
            auto client = std::make_shared<QorClientParamsObc>();
            client->isOversea = true;
            client->appKey = "app-key-1";
            device->setClientConfig(client);
        }
        return device;
    }
    // A snapshot of the event reports received so far. It does not wait, so callers flush or wait
    // for requests first.
    static std::vector<json> Events()
    {
        std::vector<json> out;
        for (const json& r : sim_->Requests()) {
            if (r["path"] == "/client/sdk_log_trace") {
                out.push_back(r);
            }
        }
        return out;
    }

    static inline orrin::net::test::TestCa* ca_ = nullptr;
    static inline TempDir* dir_ = nullptr;
    static inline backendsim::BackendSimProcess* sim_ = nullptr;
};

}  // namespace

TEST_F(DataReportTest, ReportsArriveInOrderWithTheEnvelope)
{
    auto device = Device(true);
    // The bounds are whole seconds and the test may finish within one, so report_time is compared
    // inclusively on both sides.
    const int64_t before = std::time(nullptr);
    DataReport("sdk_report_media_connect_info", MediaConnectInfoReport(device.get(), 7, 1));
    DataReport("sdk_report_h265_error", H265DecoderReport(device.get(), -12909, std::nullopt));
    DataReport("sdk_report_media_connect_info", MediaConnectInfoReport(nullptr, 0, 2));
    auto requests = sim_->WaitForRequests(3, 10s);
    const int64_t after = std::time(nullptr);
    ASSERT_EQ(requests.size(), 3u);

    std::vector<std::string> events;
    for (const json& r : requests) {
        EXPECT_EQ(r["method"], "POST");
        EXPECT_EQ(r["path"], "/client/sdk_log_trace");
        EXPECT_EQ(r["headers"]["content-type"], "application/json");
        const json& envelope = r["json"];
        ASSERT_TRUE(envelope.is_object()) << r["body"];
        // Exactly app_name, system, report_time, event and data; an additional field fails the
        // test.
        EXPECT_EQ(envelope.size(), 5u);
        EXPECT_EQ(envelope["app_name"], 0);
        EXPECT_EQ(envelope["system"], 3);
        // Seconds, not milliseconds, and an integer.
        ASSERT_TRUE(envelope["report_time"].is_number_integer());
        EXPECT_GE(envelope["report_time"].get<int64_t>(), before);
        EXPECT_LE(envelope["report_time"].get<int64_t>(), after);
        ASSERT_TRUE(envelope["data"].is_string()) << "the payload travels as text";
        events.push_back(envelope["event"]);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"sdk_report_media_connect_info", "sdk_report_h265_error",
                                                "sdk_report_media_connect_info"}));

    // data is JSON inside a JSON string, so it is parsed a second time. Object equality ignores
    // key order but fails on a missing or extra key.
    EXPECT_EQ(json::parse(requests[0]["json"]["data"].get<std::string>()),
              (json{{"appid", "app-key-1"}, {"net_type", 2}, {"oversea", true}, {"error_code", 7},
                    {"uid", "user-7"}, {"device_id", "phone-42"}, {"client_type", 3}, {"transport_type", 1}}));
    // A missing description arrives as an empty error_desc, not as an absent key. This payload has
    // device_info but no net_type or transport_type.
    EXPECT_EQ(json::parse(requests[1]["json"]["data"].get<std::string>()),
              (json{{"appid", "app-key-1"}, {"oversea", true}, {"error_code", -12909}, {"error_desc", ""},
                    {"uid", "user-7"}, {"device_id", "phone-42"}, {"device_info", "mac"}, {"client_type", 3}}));
    // With a null device the keys stay and hold empty strings and false. transport_type is still
    // 2, so it comes from the argument and not from the device.
    EXPECT_EQ(json::parse(requests[2]["json"]["data"].get<std::string>()),
              (json{{"appid", ""}, {"net_type", 2}, {"oversea", false}, {"error_code", 0},
                    {"uid", ""}, {"device_id", ""}, {"client_type", 3}, {"transport_type", 2}}));
}

TEST_F(DataReportTest, APayloadThatIsNoJsonTextTravelsAsEmptyData)
{
    // nlohmann's dump throws on invalid UTF-8 by default, yet the caller must get a dictionary
    // with empty data and no exception.
    json payload = {{"error_desc", std::string("\xff\xfe")}};  // not UTF-8
    EXPECT_EQ(createReportDictionaryWithJsonString("e", payload)["data"], "");
    // An array is valid JSON but is refused as well, so being serializable is not enough.
    EXPECT_EQ(createReportDictionaryWithJsonString("e", json::array({1}))["data"], "");
}

TEST_F(DataReportTest, NothingIsSentWithoutAnEndpointOrToAnUntrustedServer)
{
    Configure(json::object());
    DataReport("sdk_report_media_connect_info", MediaConnectInfoReport(nullptr, 1, 1));
    // The config is rewritten next. Without this flush the first report could still be waiting and
    // go out with the endpoint set below.
    DataReportFlush();
    // The system's CA bundle does not know the test CA.
    Configure(json{{"event_report", "localhost:" + std::to_string(sim_->port())}});
    // The check is relative to this count, so handshakes that failed earlier do not matter.
    const int failures = sim_->HandshakeFailures();
    DataReport("sdk_report_media_connect_info", MediaConnectInfoReport(nullptr, 2, 1));
    DataReportFlush();
    EXPECT_EQ(sim_->WaitForHandshakeFailures(failures + 1, 5s), failures + 1) << "one attempt, no retry";
    // Covers both halves of the test, since the request list was last cleared in SetUp.
    EXPECT_TRUE(Events().empty());
}

TEST_F(DataReportTest, TheViewReportsBadHevcDataAtMostOnceAMinute)
{
    // The clock outlives the view, which still reads it while it is destroyed.
    std::atomic<double> now{500.0};
    QorDeviceVideoView view;
    // The cast is unchecked and relies on the view's delegate really being a QorVideoViewCore.
    auto core = std::static_pointer_cast<QorVideoViewCore>(view.videoDelegate());
    core->setClock([&] { return now.load(); });
    auto device = Device(true);
    view.setDevice(device);

    // Moves the clock, feeds a damaged copy of the sample and returns the total number of reports
    // so far, not the increase. The flush settles that total before it is read.
    auto reportsAfter = [&](double at, const std::shared_ptr<const VideoSample>& sample) {
        now = at;
        EXPECT_EQ(core->videoSampleBuffer(demux_test::CorruptSample(*sample)), QorDeviceVideoDelegate::kBadData);
        DataReportFlush();
        return Events().size();
    };

    // A damaged picture after a good key frame, as the decoder sees it mid-stream.
    auto h264 = demux_test::MakeStream(media_gen::VideoCodec::H264, 2);
    core->videoFormatDesc(h264.desc);
    ASSERT_EQ(core->videoSampleBuffer(h264.samples[0]), 0);
    EXPECT_EQ(reportsAfter(500.0, h264.samples[1]), 0u) << "H.264 is never reported";

    auto hevc = demux_test::MakeStream(media_gen::VideoCodec::HEVC, 2);
    core->videoFormatDesc(hevc.desc);
    ASSERT_EQ(core->videoSampleBuffer(hevc.samples[0]), 0);
    // The bad H.264 picture one second earlier must not have started the minute, or this report
    // would be held back.
    EXPECT_EQ(reportsAfter(501.0, hevc.samples[1]), 1u);
    EXPECT_EQ(reportsAfter(501.1, hevc.samples[1]), 1u);
    EXPECT_EQ(reportsAfter(560.9, hevc.samples[1]), 1u);
    // The minute runs from the last report at 501.0: 501.1 and 560.9 (59.9 s later) stay silent,
    // while 561.0 is exactly 60 s later and reports again.
    EXPECT_EQ(reportsAfter(561.0, hevc.samples[1]), 2u);

    device->setClientConfig(nullptr);
    // 139 s have passed since the last report, so the time limit cannot be what holds this one
    // back; only the missing client can.
    EXPECT_EQ(reportsAfter(700.0, hevc.samples[1]), 2u) << "a device without a client reports nothing";
    const auto events = Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["json"]["event"], "sdk_report_h265_error");
    EXPECT_EQ(json::parse(events[0]["json"]["data"].get<std::string>())["error_code"], -12909);
}
