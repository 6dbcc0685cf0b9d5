// The API client and the storage credential against the backend simulator on loopback (HTTPS with
// a CA made for the run, an RSA key made by the simulator for the run).
#include <gtest/gtest.h>

#include <QTimer>

#include <atomic>
#include <future>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FileUploader.h"
#include "MainExecutor.h"
#include "QorEncryptionUtil.h"
#include "QorNetworkManager.h"
#include "SerialQueue.h"
#include "ToviGlobalAPI.h"
#include "QorHttpSession.h"
#include "VersionResponse.h"
#include "backend_sim_process.h"
#include "deep_json.h"
#include "main_pump.h"
#include "stdout_capture.h"
#include "test_files.h"
#include "test_http_server.h"

#include "Crypto.h"

namespace {

using Json = nlohmann::json;
using orrin::net::test::TestCa;
using Envelope = QorAPIResponse<EmptyResponse>;

// One CA and one simulator process serve the whole suite, so what a test leaves behind could reach
// the next one; SetUp clears the simulator and puts the static encryption settings back before
// each test.
class Backend : public ::testing::Test {
protected:
    // The order matters: the simulator needs the files of a certificate issued by the CA, and the
    // modulus has to be asked of a running simulator. With it the client encrypts to a key the
    // simulator holds.
    static void SetUpTestSuite()
    {
        ca_ = new TestCa();
        ASSERT_TRUE(ca_->ok());
        const auto cert = ca_->Issue("localhost");
        ASSERT_TRUE(cert);
        sim_ = new backendsim::BackendSimProcess(backendsim::BackendSimProcess::Options{
            cert->cert_file, cert->key_file, platform::crypto::Base64Encode(*platform::crypto::RandomBytes(16)),
            "sign", 1, {}, {}, {}, {}});
        modulus_ = sim_->Command({{"cmd", "rsa"}}).at("modulus").get<std::string>();
    }
    static void TearDownTestSuite()
    {
        delete sim_;
        delete ca_;
    }
    void SetUp() override
    {
        sim_->Clear();
        // Both settings are static and outlive a test. Tests below overwrite them with unusable
        // moduli or other versions, which would spoil the next test without this.
        QorEncryptionUtil::setServerModulus(modulus_);
        QorEncryptionUtil::setClientVersion("1.2.3");
    }

    static std::string Host() { return "localhost:" + std::to_string(sim_->port(0)); }
    static QorNetworkManager::Options Options() { return {Host(), ca_->ca_file()}; }
    // The same, with each retry the manager arms noted in `delays` (and run on a precise timer).
    static QorNetworkManager::Options Noting(std::vector<std::chrono::milliseconds>& delays,
                                             QorNetworkManager::Options options = Options())
    {
        // Stands in for the manager's own timer, so a test sees the delay that was asked for and
        // not a measured one. `delays` is captured by reference and has to outlive the manager;
        // tests declare it first.
        options.retryTimer = [&delays](std::chrono::milliseconds delay, std::function<void()> run) {
            delays.push_back(delay);
            QTimer::singleShot(delay, Qt::PreciseTimer, std::move(run));
        };
        return options;
    }

    // Makes an asynchronous request look synchronous: the main queue is pumped until the
    // completion has stored its result. After 10 s without one the EXPECT fails and the caller
    // gets an `unknown` error.
    template <typename T>
    static QorNetworkManager::Result<T> Run(QorNetworkManager& manager, const QorAPIEndpoint& endpoint,
                                            std::optional<ResponseParsingStrategy> strategy = std::nullopt)
    {
        std::optional<QorNetworkManager::Result<T>> result;
        manager.request<T>(endpoint, [&](QorNetworkManager::Result<T> r) { result = std::move(r); }, strategy);
        EXPECT_TRUE(PumpUntil([&] { return result.has_value(); }, std::chrono::seconds(10)));
        return result.value_or(NetworkError::of(NetworkError::Kind::unknown));
    }

    // A list, because a key may stand more than once in a query: `system` gives {"4", "4"}. An
    // empty list means the key is absent, while {""} means it was sent without a value.
    static std::vector<std::string> QueryValues(const Json& record, const std::string& key)
    {
        std::vector<std::string> values;
        for (const auto& pair : record.at("query")) {
            if (pair[0] == key) {
                values.push_back(pair[1]);
            }
        }
        return values;
    }

    static std::optional<FileUploader::OBSConfig> Fetch(FileUploader& uploader)
    {
        // A separate flag, because an empty credential is a valid outcome: `got` alone could not
        // tell a refusal from a completion that has not come yet.
        bool done = false;
        std::optional<FileUploader::OBSConfig> got;
        uploader.fetchStorageCredential("userFile", [&](std::optional<FileUploader::OBSConfig> c) {
            got = std::move(c);
            done = true;
        });
        EXPECT_TRUE(PumpUntil([&] { return done; }, std::chrono::seconds(10)));
        return got;
    }

    // The user loader reports nobody, so credential requests carry no x-uid or x-token unless a
    // test replaces it. Tests of expiry pass their own `now`.
    FileUploader::Options UploaderOptions(std::function<int64_t()> now = {})
    {
        return {ca_->ca_file(), std::chrono::milliseconds(30000), std::move(now), [] { return std::optional<QorDomesticUser>(); }, {}, {}};
    }

    static TestCa* ca_;
    static backendsim::BackendSimProcess* sim_;
    static std::string modulus_;
};

TestCa* Backend::ca_ = nullptr;
backendsim::BackendSimProcess* Backend::sim_ = nullptr;
std::string Backend::modulus_;

TEST_F(Backend, PlainEndpointsOnTheWire)
{
    QorNetworkManager manager(Options());
    const auto version = Run<VersionResponse>(manager, ToviGlobalAPI::versionJson());
    ASSERT_TRUE(std::holds_alternative<VersionResponse>(version));
    EXPECT_EQ(std::get<VersionResponse>(version).pcClientVersion, "1.0.0");
    ASSERT_TRUE(std::holds_alternative<Envelope>(Run<Envelope>(manager, ToviGlobalAPI::fileCheck("d41d8cd98f00b204e9800998ecf8427e"))));
    // 3ull << 30 is 3221225472, more than a signed 32-bit number holds; clampedSize cuts it to
    // 2147483647, the value expected in the query below. The blanks and slashes have to survive
    // URL encoding.
    ASSERT_TRUE(std::holds_alternative<Envelope>(Run<Envelope>(
        manager, ToviGlobalAPI::fileUpload("m", "a b.png", "https://store/x/a b.png", ToviGlobalAPI::clampedSize(3ull << 30),
                                           FileType::picture, "a b.png"))));

    const auto journal = sim_->Requests();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0]["method"], "GET");
    EXPECT_EQ(journal[0]["path"], "/api/en/sys/version-json");
    EXPECT_EQ(QueryValues(journal[0], "system"), (std::vector<std::string>{"4", "4"}));
    for (const auto& record : journal) {
        EXPECT_EQ(record["headers"]["content-type"], "multipart/form-data");
        EXPECT_EQ(record["headers"]["accept-encoding"], "gzip,deflate");
        EXPECT_EQ(record["headers"]["x-client-type"], "MAC");
        // Parameters travel in the query, for POST as well: the body is empty although the content
        // type says multipart/form-data.
        EXPECT_EQ(record["body"], "");
    }
    EXPECT_EQ(journal[1]["method"], "POST");
    EXPECT_EQ(journal[1]["path"], "/api/en/dor/user/file/check");
    EXPECT_EQ(QueryValues(journal[1], "md5"), std::vector<std::string>{"d41d8cd98f00b204e9800998ecf8427e"});
    // No user was given here; uid and token are then sent empty rather than left out.
    EXPECT_EQ(QueryValues(journal[1], "uid"), std::vector<std::string>{""});
    EXPECT_EQ(QueryValues(journal[1], "token"), std::vector<std::string>{""});
    EXPECT_EQ(journal[2]["path"], "/api/en/dor/user/file/upload");
    EXPECT_EQ(QueryValues(journal[2], "fileType"), std::vector<std::string>{"2"});
    EXPECT_EQ(QueryValues(journal[2], "size"), std::vector<std::string>{"2147483647"});
    EXPECT_EQ(QueryValues(journal[2], "path"), std::vector<std::string>{"https://store/x/a b.png"});
    EXPECT_EQ(QueryValues(journal[2], "appName"), std::vector<std::string>{"a b.png"});
    EXPECT_EQ(journal[2]["query"].size(), 8u);
}

TEST_F(Backend, ServerFailuresRetriedOnlyWhereSafe)
{
    std::vector<std::chrono::milliseconds> delays;
    QorNetworkManager manager(Noting(delays));
    // Three failures, then the simulator's default answer: the third retry reaches it, which makes
    // four requests and three delays.
    sim_->Script("/api/en/sys/version-json", Json::array({{{"status", 503}}, {{"status", 503}}, {{"status", 503}}, Json::object()}));
    EXPECT_TRUE(std::holds_alternative<VersionResponse>(Run<VersionResponse>(manager, ToviGlobalAPI::versionJson())));
    // Each retry waits the 1 s the manager chose; the simulator's gaps can only be longer.
    EXPECT_EQ(delays, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(1000)));
    auto journal = sim_->Requests();
    ASSERT_EQ(journal.size(), 4u);
    for (size_t i = 1; i < journal.size(); ++i) {
        EXPECT_GE(journal[i]["at_ms"].get<int64_t>() - journal[i - 1]["at_ms"].get<int64_t>(), 950);
    }

    sim_->Clear();
    // The fifth answer would succeed, but the client stops after the first send and three retries,
    // so it is never asked for. This endpoint is a POST, so being one does not by itself rule out
    // a retry.
    sim_->Script("/api/en/dor/user/file/check", Json::array({{{"status", 503}}, {{"status", 503}}, {{"status", 503}}, {{"status", 503}}, Json::object()}));
    const auto failed = Run<Envelope>(manager, ToviGlobalAPI::fileCheck("m"));
    EXPECT_EQ(std::get<NetworkError>(failed).errorDescription(), "服务器错误 (503): 服务器错误");
    EXPECT_EQ(sim_->Requests().size(), 4u);

    // A file record may have been stored before the failure: a second send would store it twice.
    sim_->Clear();
    // Just one failure is queued: a second send would get the default success, and
    // std::get<NetworkError> would then throw.
    sim_->Script("/api/en/dor/user/file/upload", Json::array({{{"status", 502}}}));
    const auto upload = Run<Envelope>(manager, ToviGlobalAPI::fileUpload("m", "a", "p", 1, FileType::app, "a"));
    EXPECT_EQ(std::get<NetworkError>(upload).errorDescription(), "服务器错误 (502): 服务器错误");
    EXPECT_EQ(sim_->Requests().size(), 1u);

    // Nor when the server closes the connection before answering: the HTTP stack would send it
    // again by itself; the record's outcome is that error.
    sim_->Clear();
    sim_->Script("/api/en/dor/user/file/upload", Json::array({{{"drop", true}}}));
    const auto dropped = Run<Envelope>(manager, ToviGlobalAPI::fileUpload("m", "a", "p", 1, FileType::app, "a"));
    EXPECT_EQ(std::get<NetworkError>(dropped).kind, NetworkError::Kind::networkError);
    EXPECT_EQ(sim_->Requests().size(), 1u);
    // A second send would have been answered; the next record is.
    EXPECT_TRUE(std::holds_alternative<Envelope>(Run<Envelope>(manager, ToviGlobalAPI::fileUpload("m", "b", "p", 1, FileType::app, "b"))));
    EXPECT_EQ(sim_->Requests().size(), 2u);
}

TEST_F(Backend, AnswersMappedToTheirErrors)
{
    QorNetworkManager manager(Options());
    struct Case {
        Json answer;
        std::optional<ResponseParsingStrategy> strategy;
        std::string description;  // empty: success
    };
    // An HTML body has no envelope, so the HTTP status makes the message. A `code` in the envelope
    // wins over the status (404 becomes 1001), while an envelope with `msg` alone keeps the status
    // and lends its text. A number where forceVer should be a string fails with -1 although the
    // status is fine. Compressed answers have to read like plain ones.
    const std::vector<Case> cases = {
        {{{"status", 404}, {"body", "<html>not here</html>"}, {"content_type", "text/html"}}, {}, "服务器错误 (404): 请求失败"},
        {{{"status", 404}, {"json", {{"code", 1001}}}}, {}, "请求错误 (1001): 未知错误"},
        {{{"status", 400}}, {}, "请求错误 (400): bad envelope"},
        {{{"json", {{"forceVer", -1}}}}, {}, "请求错误 (-1): 未知错误"},
        {{{"body_hex", "fffe7b"}}, ResponseParsingStrategy::direct(), "数据解析错误: 数据不是有效的JSON"},
        {{{"json", {{"forceVer", "2"}}}, {"gzip", true}}, {}, ""},
        {{{"json", {{"forceVer", "2"}}}, {"deflate", true}}, {}, ""},
        {{{"body_hex", "1f8b0800"}, {"gzip", false}}, ResponseParsingStrategy::direct(), "数据解析错误: 数据不是有效的JSON"},
    };
    for (const auto& c : cases) {
        Json answer = c.answer;
        // The 400 row gets its envelope here; value() falls back to 200 for rows without a status,
        // so those stay as they are.
        if (answer.value("status", 200) == 400) {
            answer["json"] = {{"msg", "bad envelope"}};
        }
        sim_->Script("/api/en/sys/version-json", Json::array({answer}));
        const auto result = Run<VersionResponse>(manager, ToviGlobalAPI::versionJson(), c.strategy);
        if (c.description.empty()) {
            ASSERT_TRUE(std::holds_alternative<VersionResponse>(result)) << answer.dump();
            EXPECT_EQ(std::get<VersionResponse>(result).forceVer, "2");
        } else {
            ASSERT_TRUE(std::holds_alternative<NetworkError>(result)) << answer.dump();
            EXPECT_EQ(std::get<NetworkError>(result).errorDescription(), c.description) << answer.dump();
        }
    }
    EXPECT_EQ(sim_->Requests().size(), cases.size());
}

TEST_F(Backend, AnswerBodiesCappedAsReceivedAndInflated)
{
    QorNetworkManager manager(Options());
    constexpr size_t kBody = QorHttpSession::kMaxBodyBytes;
    constexpr size_t kInflated = QorHttpSession::kMaxInflatedBytes;
    // The messages below spell the limits out in bytes (8 MiB is 8388608, 16 MiB is 16777216);
    // changing either constant stops the build here instead of failing later on a text.
    static_assert(kBody == 8u << 20 && kInflated == 16u << 20);
    const std::string received = "网络错误: 响应数据超过 8388608 字节";
    const std::string inflated = "网络错误: 解压后的响应数据超过 16777216 字节";
    struct Case {
        Json answer;
        std::string description;  // empty: the answer is read
    };
    const Json version = {{"forceVer", "2"}};
    // Each limit is tried at its last accepted size and one byte beyond. The compressed rows are
    // padded before compression: a 16 MiB body passes the 8 MiB limit on received bytes because it
    // is small on the wire, and is then measured by its inflated size.
    const std::vector<Case> cases = {
        {{{"json", version}, {"pad_to", kBody}}, ""},
        {{{"json", version}, {"pad_to", kBody + 1}}, received},
        {{{"json", version}, {"pad_to", kInflated}, {"gzip", true}}, ""},
        {{{"json", version}, {"pad_to", kInflated + 1}, {"gzip", true}}, inflated},
        {{{"json", version}, {"pad_to", kInflated + 1}, {"deflate", true}}, inflated},
    };
    for (const auto& c : cases) {
        sim_->Script("/api/en/sys/version-json", Json::array({c.answer}));
        const auto result = Run<VersionResponse>(manager, ToviGlobalAPI::versionJson());
        if (c.description.empty()) {
            ASSERT_TRUE(std::holds_alternative<VersionResponse>(result)) << c.answer.dump();
            EXPECT_EQ(std::get<VersionResponse>(result).forceVer, "2");
        } else {
            ASSERT_TRUE(std::holds_alternative<NetworkError>(result)) << c.answer.dump();
            EXPECT_EQ(std::get<NetworkError>(result).errorDescription(), c.description) << c.answer.dump();
        }
    }
    // Refused answers are not asked again.
    EXPECT_EQ(sim_->Requests().size(), cases.size());
}

// An answer that announces more than it sends and closes broke off. Below 500 it is no answer at
// all, whatever its status said, and not sent again. From 500 on it is still a server error (whose
// body counts for nothing): retried up to three times and told by its status. The same bytes
// announced as they are make a whole answer.
TEST_F(Backend, AnswerCutShortIsAFailureRetriedFrom500)
{
    QorNetworkManager manager(Options());
    // The JSON itself is 16 bytes and gets 20 more as padding, so announcing 36 is the truth and
    // announcing 37 is the smallest possible cut.
    const Json body = {{"body", R"({"forceVer":"2"})"}, {"pad_to", 36}};  // 36 bytes of JSON
    const std::string network = "network";
    struct Case {
        Json more;
        int queued;        // times the answer is queued; the default (a whole version answer) after
        size_t requests;   // as the simulator saw them
        std::string status;   // as logged
        std::string outcome;  // empty: the version; "network": a network error; else the description
    };
    // The cut rows below 500 queue four copies, so an unwanted retry would meet the same answer
    // and show in the count. 499 and 500 are the two sides of the border. The 500 row uses up its
    // four copies; the 503 row has five and leaves one, since three retries are the limit. The 502
    // row has one, so its first retry gets the default answer and succeeds with two requests.
    const std::vector<Case> cases = {
        {Json::object(), 1, 1, "200", ""},
        {{{"announce", 36}}, 1, 1, "200", ""},
        {{{"announce", 5000}}, 4, 1, "0", network},
        {{{"announce", 37}}, 4, 1, "0", network},
        {{{"announce", 5000}, {"status", 404}}, 4, 1, "0", network},
        {{{"announce", 5000}, {"status", 499}}, 4, 1, "0", network},
        {{{"announce", 5000}, {"status", 500}}, 4, 4, "500", "服务器错误 (500): 服务器错误"},
        {{{"announce", 37}, {"status", 503}}, 5, 4, "503", "服务器错误 (503): 服务器错误"},
        {{{"announce", 5000}, {"status", 502}}, 1, 2, "200", ""},
    };
    for (const auto& c : cases) {
        Json answer = body;
        answer.update(c.more);
        SCOPED_TRACE(answer.dump());
        sim_->Clear();
        Json queued = Json::array();
        for (int i = 0; i < c.queued; ++i) queued.push_back(answer);
        sim_->Script("/api/en/sys/version-json", queued);
        // The capture spans the request alone and is stopped before the checks, so it does not
        // swallow their failure messages.
        testsupport::StdoutCapture log;
        const auto result = Run<VersionResponse>(manager, ToviGlobalAPI::versionJson());
        log.Stop();
        const std::string text = log.Text();
        EXPECT_EQ(sim_->Requests().size(), c.requests);
        // One response log, after the last attempt.
        const size_t at = text.find("📊 Status Code: ");
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.find("📊 Status Code: ", at + 1), std::string::npos) << text;
        EXPECT_EQ(text.substr(at, text.find('\n', at) - at), "📊 Status Code: " + c.status) << text;
        if (c.outcome.empty()) {
            ASSERT_TRUE(std::holds_alternative<VersionResponse>(result));
            // A retry is answered by the simulator's default version answer.
            EXPECT_EQ(std::get<VersionResponse>(result).forceVer, c.requests == 1 ? "2" : "1.0");
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<NetworkError>(result));
        const auto& error = std::get<NetworkError>(result);
        if (c.outcome == network) {
            EXPECT_EQ(error.kind, NetworkError::Kind::networkError) << error.errorDescription();
            // The wording of the cause is not fixed here; the test asks only that some cause
            // follows the prefix.
            EXPECT_GT(error.errorDescription().size(), std::string("网络错误: ").size());
        } else {
            EXPECT_EQ(error.errorDescription(), c.outcome);
        }
        // A broken-off body must be neither logged nor parsed, even though the bytes that did
        // arrive are complete JSON in these rows.
        EXPECT_EQ(text.find("📄 Response Body"), std::string::npos) << text;
        EXPECT_EQ(text.find("直接解析成功"), std::string::npos) << text;
    }
}

// The version answer asked for at every start, nested far beyond the limit: an error, not a crash.
TEST_F(Backend, DeepVersionAnswerIsADecodingError)
{
    QorNetworkManager manager(Options());
    // One answer for each of the two runs: a 200 with one field nested too deep, then a 404 whose
    // whole body is.
    sim_->Script("/api/en/sys/version-json",
                 Json::array({{{"body", R"({"force_ver":)" + testsupport::NestedArrays(testsupport::kStackBreakingDepth) + "}"}},
                              {{"status", 404}, {"body", testsupport::NestedArrays(testsupport::kStackBreakingDepth)}}}));
    const auto deep = Run<VersionResponse>(manager, ToviGlobalAPI::versionJson());
    ASSERT_TRUE(std::holds_alternative<NetworkError>(deep));
    // The nesting limit of 256 ends the parse before recursion can exhaust the stack, and the
    // result is reported like any other text that is not JSON.
    EXPECT_EQ(std::get<NetworkError>(deep).underlying, "数据不是有效的JSON: nested deeper than 256 levels");
    const auto failed = Run<VersionResponse>(manager, ToviGlobalAPI::versionJson());
    ASSERT_TRUE(std::holds_alternative<NetworkError>(failed));
    // An error body that cannot be read counts as no envelope, so the status alone makes the
    // message, as for an HTML page.
    EXPECT_EQ(std::get<NetworkError>(failed).errorDescription(), "服务器错误 (404): 请求失败");
}

// Finds a port nobody listens on: bind with the zeroed sin_port makes the system pick a free one,
// getsockname reads it back, and the socket is closed without ever listening. A connection to it
// is then refused.
int ClosedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST_F(Backend, TransportFailures)
{
    std::vector<std::chrono::milliseconds> delays;
    QorNetworkManager refused(Noting(delays, {"127.0.0.1:" + std::to_string(ClosedPort()), ca_->ca_file()}));
    const auto error = std::get<NetworkError>(Run<VersionResponse>(refused, ToviGlobalAPI::versionJson()));
    EXPECT_EQ(error.kind, NetworkError::Kind::networkError);
    EXPECT_EQ(error.errorDescription().rfind("网络错误: ", 0), 0u);
    EXPECT_TRUE(delays.empty());  // no retry

    // The simulator's certificate is not signed by this second CA, so the handshake fails; the
    // empty journal shows that no request got through.
    TestCa other;
    QorNetworkManager stranger({Host(), other.ca_file()});
    const auto tls = std::get<NetworkError>(Run<VersionResponse>(stranger, ToviGlobalAPI::versionJson()));
    EXPECT_EQ(tls.kind, NetworkError::Kind::networkError);
    EXPECT_TRUE(sim_->Requests().empty());

    // These hosts are turned down before a request is sent, with a message of their own.
    for (const std::string host : {"", "bad host"}) {
        QorNetworkManager unconfigured({host, ca_->ca_file()});
        const auto none = std::get<NetworkError>(Run<VersionResponse>(unconfigured, ToviGlobalAPI::versionJson()));
        EXPECT_EQ(none.errorDescription(), "网络错误: 未配置API主机");
    }
    EXPECT_TRUE(sim_->Requests().empty());

    // A held connection ends at the client's total time-out, once.
    QorNetworkManager impatient({Host(), ca_->ca_file(), std::chrono::milliseconds(300)});
    sim_->Script("/api/en/dor/user/file/upload", Json::array({{{"delay_ms", 1500}, {"drop", true}}}));
    const auto held = std::get<NetworkError>(Run<Envelope>(impatient, ToviGlobalAPI::fileUpload("m", "a", "p", 1, FileType::all, "a")));
    EXPECT_EQ(held.kind, NetworkError::Kind::networkError);
}

TEST_F(Backend, CompletionOnceOnTheMainThreadWhileAQueueWaits)
{
    QorNetworkManager manager(Options());
    platform::SerialQueue queue("com.orrin.upload.preparation");
    std::atomic<int> calls{0};
    std::atomic<bool> onMain{false};
    std::atomic<bool> queueDone{false};
    // The job blocks the queue's thread until the completion has run, while the main thread is
    // pumping. A completion that needed this queue would never get its turn, and the test would
    // time out.
    queue.Post([&] {
        std::promise<void> signalled;
        manager.request<Envelope>(ToviGlobalAPI::fileCheck("m"), [&](QorNetworkManager::Result<Envelope> r) {
            onMain = platform::MainExecutor::IsMainThread() && std::holds_alternative<Envelope>(r);
            // A promise can be set once; a second set_value would throw. The guard also keeps a
            // repeated completion away from `signalled`, which is gone once the job has ended.
            if (++calls == 1) {
                signalled.set_value();
            }
        });
        signalled.get_future().wait();
        queueDone = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return queueDone.load(); }, std::chrono::seconds(10)));
    // One more round, so that a second completion still waiting in the main queue would run and be
    // counted.
    PumpMainQueue();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(onMain);
}

TEST_F(Backend, CredentialThroughTheEnvelope)
{
    FileUploader uploader(UploaderOptions());
    uploader.authDomain = Host() + "/api";
    const auto first = Fetch(uploader);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->ak, "AKTESTSIM");
    EXPECT_EQ(first->cdn, "https://cdn.test");
    ASSERT_TRUE(Fetch(uploader));
    const auto journal = sim_->Requests();
    ASSERT_EQ(journal.size(), 2u);
    for (const auto& record : journal) {
        // The simulator names here what it finds wrong with an envelope, for example
        // "X-Client-Version" when that header is missing; an empty list means no complaint.
        EXPECT_EQ(record["envelope_problems"], Json::array()) << record.dump();
        EXPECT_EQ(record["payload"], Json({{"policyId", "userFile"}}));
        EXPECT_EQ(record["headers"].value("x-client-version", ""), "1.2.3");
        EXPECT_FALSE(record["headers"].contains("x-uid"));
        EXPECT_FALSE(record["headers"].contains("x-token"));
    }
    // Both requests ask for the same thing, so a header equal in the two would be a value reused
    // instead of made anew. The same goes for the AES key below.
    for (const char* name : {"x-encrypt-key", "x-nonce", "x-timestamp", "x-signature"}) {
        EXPECT_NE(journal[0]["headers"][name], journal[1]["headers"][name]) << name;
    }
    EXPECT_NE(journal[0]["aes_key"], journal[1]["aes_key"]);

    struct Case {
        Json answer;
        bool accepted;
    };
    Json full = {{"ak", "a"}, {"sk", "s"}, {"bucket", "b"}, {"cdn", "c"}, {"endPoint", "e"}, {"token", "t"}, {"validSecond", 60}, {"expiredAt", 5}};
    auto without = [&](const char* key) { Json c = full; c.erase(key); return c; };
    auto with = [&](const char* key, Json v) { Json c = full; c[key] = v; return c; };
    // The envelope decides, not the HTTP status: a 500 with a full credential is accepted, a plain
    // 500 is not. A missing token or cdn refuses the whole credential, although OBSConfig can hold
    // an empty cdn. expiredAt has to be a JSON integer: 5 passes, 5.5 and "5" do not.
    const std::vector<Case> cases = {
        {{{"credential", full}}, true},
        {{{"credential", without("token")}}, false},
        {{{"credential", without("cdn")}}, false},
        {{{"credential", with("expiredAt", 5.5)}}, false},
        {{{"credential", with("expiredAt", "5")}}, false},
        {{{"status", 500}, {"credential", full}}, true},
        {{{"status", 500}, {"plain", true}}, false},
        {{{"key", "0123456789abcdef0123456789abcdef"}}, false},
        {{{"body", "not json"}}, false},
    };
    for (const auto& c : cases) {
        sim_->Script("/api/tw/storage/getCredential", Json::array({c.answer}));
        const auto got = Fetch(uploader);
        EXPECT_EQ(got.has_value(), c.accepted) << c.answer.dump();
        if (got) {
            EXPECT_EQ(got->expiredAt, 5);
        }
    }

    // Qt itself sends a request again (three times) when the server closes before any answer:
    // harmless for a credential, which stores nothing (a file record leaves once, above).
    sim_->Clear();
    // Four of the five drops are used: the first send and Qt's three repeats.
    sim_->Script("/api/tw/storage/getCredential", Json::array({{{"drop", true}}, {{"drop", true}}, {{"drop", true}},
                                                                {{"drop", true}}, {{"drop", true}}}));
    EXPECT_FALSE(Fetch(uploader));
    EXPECT_EQ(sim_->Requests().size(), 4u);
    sim_->Clear();
}

// The version comes from the installation's manifest; the backend refuses an envelope without one.
TEST_F(Backend, ClientVersionFromTheInstalledManifest)
{
    FileUploader uploader(UploaderOptions());
    uploader.authDomain = Host() + "/api";
    testsupport::TempDir dir;
    const auto manifest = dir.path() / "app-info.json";
    struct Case {
        std::string manifest;
        std::optional<std::string> sent;
    };
    // A usable version is a JSON string: a missing one, the number 456 and an empty file all count
    // as none.
    const std::vector<Case> cases = {
        {R"({"identifier": "com.orrin.corvina", "version": "4.5.6", "build": "7"})", "4.5.6"},
        {R"({"identifier": "com.orrin.corvina", "build": "7"})", std::nullopt},
        {R"({"version": 456})", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        sim_->Clear();
        testsupport::WriteFile(manifest, c.manifest);
        // Replaces the version from SetUp and from the row before: after "4.5.6", an unusable
        // manifest has to leave no version at all rather than the old one.
        QorEncryptionUtil::useInstalledVersion(manifest.string());
        EXPECT_EQ(Fetch(uploader).has_value(), c.sent.has_value()) << c.manifest;
        const auto journal = sim_->Requests();
        // The request leaves even without a version and it is the simulator that refuses it, so
        // the journal has one entry for each row.
        ASSERT_EQ(journal.size(), 1u) << c.manifest;
        const auto& headers = journal[0]["headers"];
        if (c.sent) {
            EXPECT_EQ(headers.value("x-client-version", ""), *c.sent);
            EXPECT_EQ(journal[0]["envelope_problems"], Json::array());
        } else {
            EXPECT_FALSE(headers.contains("x-client-version")) << c.manifest;
            EXPECT_EQ(journal[0]["envelope_problems"], Json::array({"X-Client-Version"}));
        }
    }
}

TEST_F(Backend, CredentialNotSentWithoutItsConfiguration)
{
    FileUploader uploader(UploaderOptions());
    // Turns true only when the completion has run and brought no credential. Nothing is pumped
    // before the check, so the call must complete before it returns.
    bool done = false;
    uploader.fetchStorageCredential("userFile", [&](auto c) { done = !c; });
    EXPECT_TRUE(done);  // no address: answered at once

    uploader.authDomain = Host() + "/api";
    // With no usable modulus the fetch ends without a credential and nothing is sent, as the empty
    // journal shows. SetUp puts the real modulus back for the next test.
    for (const std::string modulus : {"", "12x"}) {
        QorEncryptionUtil::setServerModulus(modulus);
        EXPECT_FALSE(Fetch(uploader));
    }
    EXPECT_TRUE(sim_->Requests().empty());
}

TEST_F(Backend, RefreshHonoursExpiryAndSharesOneRequest)
{
    int64_t now = 1'000'000;
    FileUploader uploader(UploaderOptions([&] { return now; }));
    uploader.authDomain = Host() + "/api";
    // Expires at 1000301. With `now` at 1000000 there are 301 s left, just enough to do without a
    // refresh.
    FileUploader::OBSConfig held{"a", "s", "b", std::nullopt, "e", "t", 60, now + 301};
    uploader.credentialConfig = held;
    int completions = 0;
    // The completion comes even when there is nothing to fetch, so a caller can wait for it in
    // both cases.
    uploader.updateAuthCredentialIfNeeded([&] { ++completions; });
    ASSERT_TRUE(PumpUntil([&] { return completions == 1; }));
    EXPECT_TRUE(sim_->Requests().empty());

    now += 1;  // 300 s left: too close to start an upload with
    // Both calls are made before the main queue is pumped, so the second joins the request of the
    // first. Each completion still runs, which brings the count from 1 to 3 for one request.
    uploader.updateAuthCredentialIfNeeded([&] { ++completions; });
    uploader.updateAuthCredentialIfNeeded([&] { ++completions; });
    ASSERT_TRUE(PumpUntil([&] { return completions == 3; }, std::chrono::seconds(10)));
    EXPECT_EQ(sim_->Requests().size(), 1u);
    ASSERT_TRUE(uploader.credentialConfig);
    EXPECT_EQ(uploader.credentialConfig->ak, "AKTESTSIM");

    // A failed refresh leaves no expired credential behind.
    uploader.credentialConfig = held;
    // No time is left and the plain answer is refused. The completion runs all the same, so a
    // caller has to look at credentialConfig and not take the completion for success.
    now = held.expiredAt;
    sim_->Script("/api/tw/storage/getCredential", Json::array({{{"plain", true}}}));
    uploader.updateAuthCredentialIfNeeded([&] { ++completions; });
    ASSERT_TRUE(PumpUntil([&] { return completions == 4; }, std::chrono::seconds(10)));
    EXPECT_FALSE(uploader.credentialConfig);
}

TEST_F(Backend, NoSecretReachesStandardOutput)
{
    const std::string token = "tok-9f8e7d6c5b4a39281706";
    QorDomesticUser user;
    user.uid = "uid-1";
    user.token = token;
    // Stopped only after the block below has destroyed the manager and the uploader, so anything
    // they print on the way out is searched too.
    testsupport::StdoutCapture capture;
    {
        QorNetworkManager manager(Options());
        auto check = ToviGlobalAPI::fileCheck("m");
        check.setUserLoader([&] { return std::optional<QorDomesticUser>(user); });
        sim_->Script("/api/en/dor/user/file/check", Json::array({{{"json", {{"code", 0}, {"echo", "x"}}}}}));
        Run<Envelope>(manager, check);
        FileUploader::Options options = UploaderOptions();
        options.userLoader = [&] { return std::optional<QorDomesticUser>(user); };
        FileUploader uploader(options);
        uploader.authDomain = Host() + "/api";
        int completions = 0;
        uploader.updateAuthCredentialIfNeeded([&] { ++completions; });
        ASSERT_TRUE(PumpUntil([&] { return completions == 1; }, std::chrono::seconds(10)));
        ASSERT_TRUE(uploader.credentialConfig);
        // Unfinished JSON takes the uploader through its failure path, whose log could quote the
        // answer. Without the reset() below, the credential just fetched might make a new request
        // needless.
        sim_->Script("/api/tw/storage/getCredential", Json::array({{{"body", "{"}}}));
        uploader.credentialConfig.reset();
        uploader.updateAuthCredentialIfNeeded([&] { ++completions; });
        ASSERT_TRUE(PumpUntil([&] { return completions == 2; }, std::chrono::seconds(10)));
    }
    capture.Stop();
    const std::string text = capture.Text();
    const auto journal = sim_->Requests();
    ASSERT_EQ(journal.size(), 3u);
    // These checks show that the token did leave with the requests, so its absence from the log
    // means something.
    EXPECT_EQ(QueryValues(journal[0], "token"), std::vector<std::string>{token});
    EXPECT_EQ(journal[1]["headers"]["x-token"], token);
    EXPECT_EQ(journal[1]["headers"]["x-uid"], "uid-1");
    // The parameters and the credential's expiry must have been logged; otherwise an empty output
    // would pass the searches below.
    EXPECT_NE(text.find("📦 Parameters:"), std::string::npos);
    EXPECT_NE(text.find("过期时间"), std::string::npos);
    EXPECT_EQ(text.find(token), std::string::npos);
    EXPECT_EQ(text.find("sk-secret-from-sim"), std::string::npos);
    EXPECT_EQ(text.find("session-token-sim"), std::string::npos);
    for (const auto& record : journal) {
        // A plain request such as the file check has no AES key in its record, so it is passed
        // over.
        if (record.contains("aes_key") && record["aes_key"].is_string()) {
            EXPECT_EQ(text.find(record["aes_key"].get<std::string>()), std::string::npos);
        }
    }
}

}  // namespace
