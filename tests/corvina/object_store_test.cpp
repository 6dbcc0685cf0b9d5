// The uploader and the upload queue against the backend simulator's object store on loopback. The
// uploader reaches "<bucket>.<endpoint>" through the simulator's SOCKS5 proxy, so Host and SNI are
// the real names; the store checks every signature itself and again with botocore.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <regex>

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>

#include "Crypto.h"
#include "ErrorBodyScrubber.h"
#include "FileUploader.h"
#include "InstalledService.h"
#include "LogMessageHandler.h"
#include "MultiFileUploadManager.h"
#include "QorNetworkManager.h"
#include "UploadSigning.h"
#include "backend_sim_process.h"
#include "corvina_fakes.h"
#include "main_pump.h"
#include "stdout_capture.h"
#include "test_files.h"
#include "test_http_server.h"

namespace {

using Json = nlohmann::json;
using orrin::net::test::TestCa;
using testsupport::StdoutCapture;
using testsupport::TempDir;
using testsupport::WriteFile;
using namespace std::chrono_literals;

// The test bucket is "files", so requests go to files.obs.sim-1.test. The SigV4 test expects the
// region "sim-1", which is the second label of this host.
const char* kStoreHost = "obs.sim-1.test";
const char* kCalculating = "计算中...";

// The web log as the uploader and the queue write it (from any thread).
using RecordingWebLog = testsupport::RecordingLogMessageHandler;

// What one upload reported back. The callbacks made in Start() fill it while the test pumps the
// main queue, and done tells "not finished yet" from "finished with a failure".
struct UploadResult {
    bool done = false;
    std::string path;
    std::optional<UploadError> error;
    std::string url;
    bool success = false;
    // Fraction, speed text, remaining-time text and the moment the report arrived. The arrival
    // time lets a test check what was shown during the first half second.
    std::vector<std::tuple<float, std::string, std::string, std::chrono::steady_clock::time_point>> progress;
};

// One certificate authority and one simulator process serve the whole suite, because starting them
// is suite-level work. Each test gets its own web log, log folder and uploader, and clears the
// simulator's records first so that counts of requests start from zero.
class ObjectStore : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ca_ = new TestCa();
        ASSERT_TRUE(ca_->ok());
        const auto api = ca_->Issue("localhost");
        // A wildcard certificate stands for exactly one label, so "*.obs.sim-1.test" covers
        // files.obs.sim-1.test. A bucket name with a dot in it would fail the TLS host check.
        const auto store = ca_->Issue(std::string("*.") + kStoreHost);
        ASSERT_TRUE(api && store);
        backendsim::BackendSimProcess::Options options{
            api->cert_file, api->key_file, platform::crypto::Base64Encode(*platform::crypto::RandomBytes(16)), "sign",
            1, store->cert_file, store->key_file, kStoreHost, {}};
        sim_ = new backendsim::BackendSimProcess(options);
        ASSERT_NE(sim_->proxyPort(), 0);
    }
    static void TearDownTestSuite()
    {
        // The simulator was started with certificate files issued by ca_, so it goes before the
        // authority does.
        delete sim_;
        delete ca_;
    }
    void SetUp() override
    {
        sim_->Clear();
        // The store keeps its own request log, read through StoreLog(), apart from the API
        // requests read through sim_->Requests(). Each has its own clearing call.
        sim_->Command({{"cmd", "store_clear"}});
        webLog_ = std::make_shared<RecordingWebLog>();
        // Installed before the uploader exists, so nothing it logs is missed. The fixture keeps
        // its own pointer in order to read the lines afterwards.
        InstalledService<LogMessageHandler>::install(webLog_);
        logDir_ = std::make_unique<TempDir>();
        uploader_ = MakeUploader("u-42");
    }
    void TearDown() override
    {
        // The uploader goes first and the queue is pumped after it, so that callbacks already
        // posted to the main queue run while the recording log is still installed.
        uploader_.reset();
        PumpMainQueue();
        InstalledService<LogMessageHandler>::install(nullptr);
    }

    // Builds an uploader that trusts the test authority, goes through the simulator's proxy and
    // takes logDir_ as its log folder. With nullopt the user lookup returns no user, which is how
    // a test acts as someone not signed in.
    std::unique_ptr<FileUploader> MakeUploader(std::optional<std::string> uid)
    {
        // The uid is captured by value because the lookup is called after this function has
        // returned.
        FileUploader::Options options{ca_->ca_file(), 30s, {}, [uid] {
                                          std::optional<QorDomesticUser> user;
                                          if (uid) {
                                              user = QorDomesticUser{};
                                              user->uid = uid;
                                          }
                                          return user;
                                      },
                                      "127.0.0.1:" + std::to_string(sim_->proxyPort()), logDir_->path().string()};
        auto uploader = std::make_unique<FileUploader>(options);
        uploader->credentialConfig = Credential("session-token-sim");
        return uploader;
    }

    // A credential good for one hour from now. The token decides the signing scheme: with a token
    // the upload is signed with SigV4, with an empty one it carries the "OBS key:signature"
    // authorization header.
    static FileUploader::OBSConfig Credential(const std::string& token)
    {
        FileUploader::OBSConfig credential;
        credential.ak = "AKTESTSIM";
        credential.sk = "sk-secret-from-sim";
        credential.bucket = "files";
        credential.endPoint = sim_->storeEndpoint();
        credential.token = token;
        credential.validSecond = 3600;
        credential.expiredAt = std::time(nullptr) + 3600;
        return credential;
    }

    // The path must start with a slash and be percent-encoded already; it is appended as it
    // stands.
    static std::string Url(const std::string& encodedPath)
    {
        return "https://files." + sim_->storeEndpoint() + encodedPath;
    }

    // Starts an upload and returns without waiting, so a test can look at what was reported on the
    // calling thread or run several uploads side by side. Both callbacks share ownership of the
    // result, so a late report still has somewhere to write after the caller has let go.
    std::shared_ptr<UploadResult> Start(FileUploader& uploader, const std::string& name, const std::string& path)
    {
        auto result = std::make_shared<UploadResult>();
        uploader.uploadFile(
            name, path,
            [result](float fraction, const std::string& speed, const std::string& remaining) {
                result->progress.emplace_back(fraction, speed, remaining, std::chrono::steady_clock::now());
            },
            [result](const std::string& p, const std::optional<UploadError>& error, const std::string& url, bool ok) {
                // An upload must complete exactly once; this catches a second call, which would
                // otherwise quietly overwrite the first outcome.
                EXPECT_FALSE(result->done) << "a second completion";
                result->done = true;
                result->path = p;
                result->error = error;
                result->url = url;
                result->success = ok;
            });
        return result;
    }

    // Starts an upload on the fixture's uploader and pumps the main queue until it completes.
    // After 20 seconds without a completion the expectation fails, and the result comes back with
    // done and success still false.
    UploadResult Upload(const std::string& name, const std::string& path)
    {
        auto result = Start(*uploader_, name, path);
        EXPECT_TRUE(PumpUntil([&] { return result->done; }, 20s));
        return *result;
    }

    static Json StoreLog() { return sim_->Command({{"cmd", "store_requests"}}); }
    // The store's log with anything but PUT left out, so reading objects back with Get() does not
    // change the number of uploads a test counts.
    static std::vector<Json> Puts()
    {
        std::vector<Json> puts;
        // The log needs a name of its own: looping directly over StoreLog()["requests"] would walk
        // a reference into a temporary that is already destroyed.
        const Json log = StoreLog();
        for (const auto& r : log["requests"]) {
            if (r["method"] == "PUT") {
                puts.push_back(r);
            }
        }
        return puts;
    }
    // Pass the name in lower case, since the recorded name is lowered before the comparison and
    // the argument is not. The first match wins, and "<absent>" keeps a missing header apart from
    // an empty one.
    static std::string Header(const Json& record, const std::string& name)
    {
        for (const auto& pair : record["headers"]) {
            if (QString::fromStdString(pair[0]).toLower().toStdString() == name) {
                return pair[1];
            }
        }
        return "<absent>";
    }

    // GET through the proxy, as a reader of the bucket would.
    static std::pair<int, std::string> Get(const std::string& url)
    {
        QNetworkAccessManager manager;
        manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", sim_->proxyPort()));
        // StrictMode turns a badly encoded URL into an invalid one instead of repairing it, so a
        // URL the uploader encoded wrongly cannot pass here by being corrected on the way.
        QNetworkRequest request(QUrl::fromEncoded(QByteArray::fromStdString(url), QUrl::StrictMode));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // The store's certificate comes from the test authority, which the system does not know,
        // so the default list of authorities is replaced for this request.
        tls.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(ca_->ca_file())));
        request.setSslConfiguration(tls);
        QNetworkReply* reply = manager.get(request);
        bool finished = false;
        QObject::connect(reply, &QNetworkReply::finished, [&] { finished = true; });
        EXPECT_TRUE(PumpUntil([&] { return finished; }, 10s));
        // Without any HTTP answer the attribute is empty and the status becomes 0, which no test
        // mistakes for 200.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const std::string body = reply->readAll().toStdString();
        delete reply;
        return {status, body};
    }

    // Writes a file into files_, which lies outside the uploader's log folder, and returns its
    // full path.
    std::string File(const std::string& name, const std::string& content)
    {
        const auto path = files_.path() / name;
        WriteFile(path, content);
        return path.string();
    }

    static TestCa* ca_;
    static backendsim::BackendSimProcess* sim_;
    std::shared_ptr<RecordingWebLog> webLog_;
    std::unique_ptr<TempDir> logDir_;
    // A folder apart from logDir_, so the log upload test can use its files as ones that must be
    // refused.
    TempDir files_;
    std::unique_ptr<FileUploader> uploader_;
};

TestCa* ObjectStore::ca_ = nullptr;
backendsim::BackendSimProcess* ObjectStore::sim_ = nullptr;

TEST_F(ObjectStore, BothSchemesPassTheStoresChecksAndTheObjectReadsBack)
{
    // The first round has a token and is signed with SigV4, the second has none and uses the
    // authorization header.
    for (const std::string token : {"session-token-sim", ""}) {
        SCOPED_TRACE("token '" + token + "'");
        sim_->Command({{"cmd", "store_clear"}});
        uploader_->credentialConfig = Credential(token);
        // The content differs between the rounds, although both write the same object, so the read
        // at the end cannot be satisfied by what the first round left in the store.
        const std::string content = "picture bytes " + token;
        const std::string path = File("a b.png", content);
        const auto result = Upload("a b.png", path);
        ASSERT_TRUE(result.success) << (result.error ? result.error->message : "");
        EXPECT_EQ(result.path, path);
        EXPECT_EQ(result.url, Url("/file/a%20b.png"));

        const auto puts = Puts();
        ASSERT_EQ(puts.size(), 1u) << StoreLog().dump();
        const auto& put = puts[0];
        EXPECT_EQ(put["problems"], Json::array()) << put.dump();
        EXPECT_EQ(put["target"], "/file/a%20b.png");
        // Host carries the full endpoint the store reports, while the TLS server name below is the
        // bare host name.
        EXPECT_EQ(put["host"], "files." + sim_->storeEndpoint());
        EXPECT_EQ(put["sni"], std::string("files.") + kStoreHost);
        EXPECT_EQ(Header(put, "x-obs-acl"), "public-read");
        EXPECT_EQ(Header(put, "content-type"), "image/png");
        // The proxy was asked for the name and not for an address, so the test host needs no DNS
        // entry on the machine.
        EXPECT_EQ(StoreLog()["connects"][0], "files." + sim_->storeEndpoint());
        if (token.empty()) {
            EXPECT_EQ(put["scheme"], "header");
            EXPECT_EQ(put["header_signature_ok"], true);
            // rfind with position 0 can match at the start alone, so comparing with 0 is a prefix
            // test.
            EXPECT_EQ(Header(put, "authorization").rfind("OBS AKTESTSIM:", 0), 0u);
            EXPECT_NE(Header(put, "date"), "<absent>");
        } else {
            EXPECT_EQ(put["scheme"], "sigv4");
            // The store's own computation of the signature and botocore's are checked separately;
            // both must agree with what the uploader sent.
            EXPECT_EQ(put["sigv4_own"], true);
            EXPECT_EQ(put["sigv4_botocore"], true);
            EXPECT_EQ(put["region"], "sim-1");
            // The two schemes carry their time differently: the header scheme sends Date, and the
            // SigV4 request must not.
            EXPECT_EQ(Header(put, "date"), "<absent>");
            EXPECT_EQ(Header(put, "x-amz-security-token"), token);
        }
        // This read is unsigned, so it succeeds because of the public-read ACL sent with the
        // upload.
        EXPECT_EQ(Get(result.url), std::make_pair(200, content));
    }
}

TEST_F(ObjectStore, RawTargetIsTheSignedPathForAnyName)
{
    // Each name with the exact path expected on the wire. UTF-8 bytes are escaped one by one, so 照
    // becomes %E7%85%A7; "~", "." and letters stay, while "*", "," and "(" are escaped. An apk
    // extension in any case moves the object to /apk/, but it must be the last one: notes.apk.txt
    // stays under /file/.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"my holiday photo.jpg", "/file/my%20holiday%20photo.jpg"},
        {"照片 1.png", "/file/%E7%85%A7%E7%89%87%201.png"},
        {"$&+'()=:@!.txt", "/file/%24%26%2B%27%28%29%3D%3A%40%21.txt"},
        {"x,y;z*~.bin", "/file/x%2Cy%3Bz%2A~.bin"},
        {"game.APK", "/apk/game.APK"},
        {"notes.apk.txt", "/file/notes.apk.txt"},
    };
    for (const auto& [name, target] : names) {
        SCOPED_TRACE(name);
        sim_->Command({{"cmd", "store_clear"}});
        const auto result = Upload(name, File(name, "content of " + name));
        ASSERT_TRUE(result.success) << (result.error ? result.error->message : "");
        const auto puts = Puts();
        ASSERT_EQ(puts.size(), 1u);
        // The raw target must match byte for byte, because the signature is computed over this
        // path: another escaping of the same name would be a different string to sign.
        EXPECT_EQ(puts[0]["target"], target);
        EXPECT_EQ(puts[0]["problems"], Json::array()) << puts[0].dump();
        EXPECT_EQ(result.url, Url(target));
        EXPECT_EQ(Get(result.url), std::make_pair(200, "content of " + name));
    }
}

TEST_F(ObjectStore, StoreFailuresReachTheCaller)
{
    const std::string xml = "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code></Error>";
    struct Case {
        Json answer;
        int64_t code;
        std::string message;  // a prefix when the code is -1
    };
    // A readable body is appended to the message after the status, and an empty one leaves the
    // text ending in ": ". The bytes c3 28 ff are not valid UTF-8, since 28 cannot follow c3 and
    // ff never occurs, so that message is the bare text without a status. A dropped connection has
    // no HTTP status and gives the code -1.
    const std::vector<Case> cases = {
        {{{"status", 403}, {"body", xml}}, 403, "上传失败 (HTTP 403): " + xml},
        {{{"status", 500}}, 500, "上传失败 (HTTP 500): "},
        {{{"status", 400}, {"body_hex", "c328ff"}}, 400, "上传失败"},
        {{{"reset", true}}, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        // Qt sends a request again on a fresh connection when one drops (a few times):
        // every attempt meets the same answer.
        sim_->Command({{"cmd", "store_clear"}});
        sim_->Command({{"cmd", "store_script"}, {"answers", Json::array({c.answer, c.answer, c.answer, c.answer, c.answer, c.answer, c.answer, c.answer})}});
        const auto result = Upload("f.bin", File("f.bin", std::string(200000, 'r')));
        EXPECT_FALSE(result.success) << StoreLog().dump().substr(0, 3000);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->domain, "UploadError");
        EXPECT_EQ(result.error->code, c.code);
        // Without a status the wording is left open; it is enough that the caller gets some text.
        if (c.code == -1) {
            EXPECT_FALSE(result.error->message.empty());
        } else {
            EXPECT_EQ(result.error->message, c.message);
        }
        EXPECT_EQ(result.url, "");
    }
    // A store that wants "x-obs-acl" signed refuses the header signature; its XML reaches the caller.
    sim_->Command({{"cmd", "store_clear"}});
    sim_->Command({{"cmd", "store_mode"}, {"obs_acl_signed", true}});
    // Without a token the uploader uses the header signature, the scheme this store mode refuses.
    uploader_->credentialConfig = Credential("");
    const auto refused = Upload("f.bin", File("f.bin", "x"));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, 403);
    EXPECT_NE(refused.error->message.find("SignatureDoesNotMatch"), std::string::npos) << refused.error->message;
}

// Each case must end with an error and leave the store's request log empty. Start() is used
// instead of Upload() because whether the answer came before any pumping is part of what is
// checked.
TEST_F(ObjectStore, RefusalsBeforeTheTransferSendNothing)
{
    const std::string path = File("x.txt", "x");
    struct Refusal {
        // Whether the uploader has a credential at all when the upload starts.
        bool credential;
        std::string path;
        int64_t code;
        std::string message;
    };
    const std::vector<Refusal> refusals = {
        {false, path, 401, "凭证配置为空，请先获取上传凭证"},
        {true, (files_.path() / "missing.txt").string(), 404, "文件读取失败"},
    };
    for (const auto& r : refusals) {
        if (!r.credential) {
            uploader_->credentialConfig.reset();
        } else {
            uploader_->credentialConfig = Credential("t");
        }
        auto result = Start(*uploader_, "x.txt", r.path);
        // Told at once, on the calling thread.
        ASSERT_TRUE(result->done);
        ASSERT_TRUE(result->error);
        EXPECT_EQ(result->error->code, r.code);
        EXPECT_EQ(result->error->message, r.message);
        EXPECT_FALSE(result->success);
    }
    uploader_->credentialConfig = Credential("t");
    // The bucket becomes part of the host name, and a space there makes the URL invalid, which is
    // reported as 400 before anything is sent.
    uploader_->credentialConfig->bucket = "bad bucket";
    auto badUrl = Start(*uploader_, "x.txt", path);
    ASSERT_TRUE(badUrl->done && badUrl->error);
    EXPECT_EQ(badUrl->error->code, 400);
    EXPECT_EQ(badUrl->error->message, "无效的上传 URL");
    // A path that exists but cannot be read fails in the hashing, off the calling thread.
    uploader_->credentialConfig = Credential("t");
    // A directory passes the check that the path exists but cannot be read as a file. The
    // completion arrives through the main queue, so done is still false right after the start.
    auto unreadable = Start(*uploader_, "dir", files_.path().string());
    EXPECT_FALSE(unreadable->done);
    ASSERT_TRUE(PumpUntil([&] { return unreadable->done; }, 10s));
    ASSERT_TRUE(unreadable->error);
    // A prefix test, because this message may go on after the fixed words, unlike the one for a
    // missing file.
    EXPECT_EQ(unreadable->error->message.rfind("文件读取失败", 0), 0u) << unreadable->error->message;
    EXPECT_FALSE(unreadable->success);
    // Lets anything still queued run before the store is asked, so a late request would have its
    // chance to show.
    PumpMainQueue();
    EXPECT_EQ(StoreLog()["requests"].size(), 0u);
}

// Through a proxy Qt hands the whole body to its proxy socket at once, so its progress reports
// run ahead of a slow store: what shows here is the first report and the quiet first half second;
// the refresh itself is pinned with a clock of the test's own in the signing suite.
TEST_F(ObjectStore, SlowStoreShowsCalculatingFirst)
{
    // The store reads at 4 MiB a second, so the 6 MiB body takes about 1.5 seconds.
    sim_->Command({{"cmd", "store_script"}, {"answers", Json::array({{{"read_rate", 4 << 20}}})}});
    const auto started = std::chrono::steady_clock::now();
    const auto result = Upload("big.bin", File("big.bin", std::string(6 << 20, 'b')));
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(result.success) << (result.error ? result.error->message : "");
    // Kept below the expected 1.5 seconds to leave room for timing. If the store read at full
    // speed, the checks on early progress would prove little.
    EXPECT_GE(ended - started, 1200ms) << "the store did not read slowly";
    ASSERT_GE(result.progress.size(), 2u);
    EXPECT_EQ(std::get<1>(result.progress.front()), kCalculating);
    EXPECT_EQ(std::get<2>(result.progress.front()), kCalculating);
    const auto first = std::get<3>(result.progress.front());
    float last = 0;
    for (const auto& [fraction, speedText, remainingText, at] : result.progress) {
        EXPECT_GE(fraction, last);
        last = fraction;
        // The texts must stay on "calculating" for half a second; 450 ms leaves a margin, since
        // the times are taken on arrival and not where the report was made.
        if (at - first < 450ms) {
            EXPECT_EQ(speedText, kCalculating);
            EXPECT_EQ(remainingText, kCalculating);
        }
    }
    EXPECT_EQ(last, 1.0f);
}

TEST_F(ObjectStore, TwoUploadsAtOnceStayApart)
{
    // One slow answer for each of the two uploads. At 4 MiB a second the 3 MiB file takes about
    // 0.75 seconds and the 1 MiB file about 0.25, so they overlap.
    sim_->Command({{"cmd", "store_script"},
                   {"answers", Json::array({{{"read_rate", 4 << 20}}, {{"read_rate", 4 << 20}}})}});
    // The bodies differ in both length and content, so a mix-up between the uploads shows when
    // they are read back.
    const std::string one(3 << 20, '1');
    const std::string two(1 << 20, '2');
    auto first = Start(*uploader_, "one.bin", File("one.bin", one));
    auto second = Start(*uploader_, "two.bin", File("two.bin", two));
    ASSERT_TRUE(PumpUntil([&] { return first->done && second->done; }, 20s));
    ASSERT_TRUE(first->success && second->success);
    EXPECT_EQ(first->url, Url("/file/one.bin"));
    EXPECT_EQ(second->url, Url("/file/two.bin"));
    EXPECT_EQ(Get(first->url).second, one);
    EXPECT_EQ(Get(second->url).second, two);
    // Each upload must see its own progress rise without a step back, which would fail if reports
    // of one reached the callback of the other.
    for (const auto& r : {first, second}) {
        float last = 0;
        for (const auto& p : r->progress) {
            EXPECT_GE(std::get<0>(p), last);
            last = std::get<0>(p);
        }
    }
    const auto puts = Puts();
    ASSERT_EQ(puts.size(), 2u);
    for (const auto& put : puts) {
        EXPECT_EQ(put["problems"], Json::array());
    }
    // Hashing, signing and the transfers ran on the uploader's own thread (the kernel keeps 15
    // characters of its name).
    bool found = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        // The comm file ends in a newline, and "FileUploader.op" is exactly the 15 characters that
        // are kept. The thread is still there because uploader_ lives until TearDown().
        found = found || testsupport::ReadFile(task.path() / "comm") == "FileUploader.op\n";
    }
    EXPECT_TRUE(found);
}

TEST_F(ObjectStore, LogFilesOnlyFromTheLogFolder)
{
    const auto logFile = logDir_->path() / "web-2026-12-14.log";
    WriteFile(logFile, "log line\n");
    // Runs one log upload to its end and returns error, text and success. If no completion comes
    // within 10 seconds the expectation fails and the result counts as unsuccessful.
    const auto upload = [&](FileUploader& uploader, const std::string& name, const std::string& path) {
        std::optional<std::tuple<std::optional<UploadError>, std::string, bool>> got;
        // Naming the handler types selects the overload that reports an UploadError and a URL, not
        // the bridge form used further down.
        uploader.uploadLogFile(name, path, FileUploader::ProgressHandler(),
                               FileUploader::LogUploadCompletion(
                                   [&](const std::optional<UploadError>& e, const std::string& text, bool ok) {
                                       got.emplace(e, text, ok);
                                   }));
        EXPECT_TRUE(PumpUntil([&] { return got.has_value(); }, 10s));
        return got.value_or(std::make_tuple(std::optional<UploadError>(), std::string(), false));
    };
    auto [error, url, ok] = upload(*uploader_, logFile.filename().string(), logFile.string());
    ASSERT_TRUE(ok) << (error ? error->message : "");
    // The key is made of the user's uid and the file name, here u-42 and web-2026-12-14.log.
    EXPECT_EQ(url, Url("/ios-client-log/u-42/Mac/web-2026-12-14.log"));
    auto puts = Puts();
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(Header(puts[0], "content-type"), "text/plain");
    EXPECT_EQ(puts[0]["problems"], Json::array());
    EXPECT_EQ(Get(url).second, "log line\n");

    // The web bridge's form of the same call: progress fractions, then no error text.
    IFileUploader& bridge = *uploader_;
    std::vector<double> fractions;
    // The outer optional says whether the completion was called, the inner one holds its error
    // text. A success is therefore a set value that contains nullopt.
    std::optional<std::optional<std::string>> bridged;
    bridge.uploadLogFile(
        logFile.filename().string(), logFile.string(), [&](double f) { fractions.push_back(f); },
        [&](std::optional<std::string> e) { bridged = std::move(e); });
    ASSERT_TRUE(PumpUntil([&] { return bridged.has_value(); }, 10s));
    EXPECT_EQ(*bridged, std::nullopt);
    ASSERT_FALSE(fractions.empty());
    EXPECT_EQ(fractions.back(), 1.0);

    auto anonymous = MakeUploader(std::nullopt);
    // Without a user the literal word "userID" takes the place of the uid in the key.
    EXPECT_EQ(std::get<1>(upload(*anonymous, logFile.filename().string(), logFile.string())),
              Url("/ios-client-log/userID/Mac/web-2026-12-14.log"));

    // Outside the folder, through "..", by a link, or with a uid that would add folders to the key.
    const std::string outside = File("secret.txt", "not a log");
    // The link itself stands in the log folder while its target does not, so comparing the path as
    // written would let it through; the refusal needs the link resolved.
    std::filesystem::create_symlink(outside, logDir_->path() / "link.log");
    auto sneaky = MakeUploader("../../x");
    const std::vector<std::tuple<FileUploader*, std::string, std::string>> refused = {
        {uploader_.get(), "secret.txt", outside},
        {uploader_.get(), "secret.txt", (logDir_->path() / ".." / files_.path().filename() / "secret.txt").string()},
        {uploader_.get(), "link.log", (logDir_->path() / "link.log").string()},
        {sneaky.get(), logFile.filename().string(), logFile.string()},
    };
    sim_->Command({{"cmd", "store_clear"}});
    for (const auto& [who, name, path] : refused) {
        SCOPED_TRACE(path);
        StdoutCapture out;
        auto [e, text, success] = upload(*who, name, path);
        out.Stop();
        EXPECT_FALSE(success);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, 404);
        // On a refusal the text argument carries the path that was asked for, where a success
        // carries the URL.
        EXPECT_EQ(text, path);
        EXPECT_NE(out.Text().find("FileUploader.uploadLogFile refused"), std::string::npos) << out.Text();
    }
    EXPECT_EQ(StoreLog()["requests"].size(), 0u);
}

// Uploads once with each signing scheme and searches the web log and standard output for the
// secret key, the token and the signatures actually sent.
TEST_F(ObjectStore, NoSecretInAnyLine)
{
    StdoutCapture out;
    const auto sigv4 = Upload("s.txt", File("s.txt", "s"));
    uploader_->credentialConfig = Credential("");
    const auto header = Upload("h.txt", File("h.txt", "h"));
    out.Stop();
    ASSERT_TRUE(sigv4.success && header.success);
    std::vector<std::string> secrets = {"sk-secret-from-sim", "session-token-sim"};
    // The signatures change from run to run, so they are taken from what the store received.
    for (const auto& put : Puts()) {
        const std::string authorization = Header(put, "authorization");
        const auto at = authorization.find("Signature=");
        // SigV4 ends in "Signature=" and the value, and that label is 10 characters long. The
        // other scheme reads "OBS AKTESTSIM:" and the value, so there everything after the colon
        // is taken.
        secrets.push_back(at != std::string::npos ? authorization.substr(at + 10)
                                                  : authorization.substr(authorization.find(':') + 1));
    }
    std::vector<std::string> lines = webLog_->lines();
    const auto printed = out.Lines();
    lines.insert(lines.end(), printed.begin(), printed.end());
    // With an empty web log the search below would pass without having checked anything there.
    ASSERT_FALSE(webLog_->lines().empty());
    for (const auto& line : lines) {
        for (const auto& secret : secrets) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}

// ---- the upload queue --------------------------------------------------------------------------

class UploadQueue : public ObjectStore {
protected:
    void SetUp() override
    {
        ObjectStore::SetUp();
        // The API certificate was issued for "localhost", so the address must use that name and
        // not 127.0.0.1.
        network_ = std::make_unique<QorNetworkManager>(
            QorNetworkManager::Options{"localhost:" + std::to_string(sim_->port(0)), ca_->ca_file(), 10s, 100ms});
        manager_ = std::make_unique<MultiFileUploadManager>(*uploader_, *network_);
        // Each notification is counted and its task list copied, so a test can check both how
        // often the queue reported and what it showed last.
        manager_->setOnTasksUpdated([this](const std::vector<UploadTask>& tasks) {
            ++updates_;
            last_ = tasks;
        });
        manager_->setOnAllTasksCompleted([this] { ++completed_; });
    }
    void TearDown() override
    {
        // The manager was built on the network manager and the uploader, so it goes before either
        // of them; the base class then takes down the uploader.
        manager_.reset();
        network_.reset();
        ObjectStore::TearDown();
    }

    // The size is what the queue is told, not the length of the content, so a test can claim 3 GiB
    // for a file of three bytes. The id is "uuid-" plus the name, which is how tests address a
    // task later.
    SelectedUploadFile Pick(const std::string& name, const std::string& content, int64_t size, int type)
    {
        return SelectedUploadFile{File(name, content), "uuid-" + name, size, type};
    }

    // Requests that reached the API side of the simulator on exactly this path; uploads to the
    // store are found through Puts() instead.
    static std::vector<Json> Records(const std::string& path)
    {
        std::vector<Json> found;
        for (const auto& r : sim_->Requests()) {
            if (r["path"] == path) {
                found.push_back(r);
            }
        }
        return found;
    }
    // Returns the first value for the key, or "<absent>" when the query has none, so a missing
    // parameter differs from an empty one.
    static std::string Query(const Json& record, const std::string& key)
    {
        for (const auto& pair : record["query"]) {
            if (pair[0] == key) {
                return pair[1];
            }
        }
        return "<absent>";
    }
    static std::string Md5(const std::string& content) { return platform::crypto::HexEncode(platform::crypto::Md5(content)); }

    std::unique_ptr<QorNetworkManager> network_;
    std::unique_ptr<MultiFileUploadManager> manager_;
    int updates_ = 0;
    int completed_ = 0;
    // The task list as last reported, a copy that stays readable whatever the queue does next.
    std::vector<UploadTask> last_;
};

TEST_F(UploadQueue, ThreeFilesOneRefusedAtFileCheck)
{
    // The answers are used in the order the files are checked: a.png passes with code 200, b.txt
    // is refused with 500 and c.bin passes with code 0. Both 200 and 0 therefore count as a pass.
    sim_->Script("/api/en/dor/user/file/check", Json::array({{{"json", {{"code", 200}, {"msg", "ok"}}}},
                                                             {{"json", {{"code", 500}, {"msg", "refused"}}}},
                                                             {{"json", {{"code", 0}}}}}));
    // The cast comes before the shift because 3 << 30 does not fit a 32-bit int. The result is
    // 3221225472.
    const int64_t threeGiB = int64_t(3) << 30;
    const std::vector<SelectedUploadFile> files = {Pick("a.png", "AAA", threeGiB, 2), Pick("b.txt", "BBB", 3, 3),
                                                   Pick("c.bin", "CCC", 3, 0)};
    manager_->addFiles(files);
    ASSERT_TRUE(PumpUntil([&] { return completed_ > 0; }, 20s));
    // The condition is never true, so this simply pumps for 300 ms more and gives a second
    // completion notice the chance to arrive before the count is checked.
    PumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(completed_, 1);

    ASSERT_EQ(last_.size(), 3u);
    EXPECT_EQ(last_[0].status, FileUploadStatus::success);
    EXPECT_EQ(last_[1].status, FileUploadStatus::failed);
    EXPECT_EQ(last_[1].errorMessage, "文件校验失败");
    EXPECT_EQ(last_[2].status, FileUploadStatus::success);
    EXPECT_EQ(last_[0].uploadedURL, Url("/file/a.png"));
    EXPECT_EQ(last_[0].progress, 1.0);
    EXPECT_EQ(last_[0].md5, Md5("AAA"));
    const auto counts = manager_->statistics();
    EXPECT_EQ(std::vector<int>({counts.total, counts.waiting, counts.uploading, counts.success, counts.failed}),
              std::vector<int>({3, 0, 0, 2, 1}));

    const auto records = Records("/api/en/dor/user/file/upload");
    // The refused file must leave no record, so the second record belongs to the third file.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(Query(records[0], "md5"), Md5("AAA"));
    // The claimed 3221225472 bytes exceed a signed 32-bit number, and the record carries the
    // largest such value instead.
    EXPECT_EQ(Query(records[0], "size"), "2147483647");
    EXPECT_EQ(Query(records[0], "fileType"), "2");
    EXPECT_EQ(Query(records[0], "path"), Url("/file/a.png"));
    EXPECT_EQ(Query(records[0], "appName"), "a.png");
    EXPECT_EQ(Query(records[1], "md5"), Md5("CCC"));

    // The trace lines expected for a file that passes every step, in order. The OBS response line
    // names the full local path, while the others use the file name.
    const auto passed = [&](const SelectedUploadFile& file, const std::string& name, const std::string& md5) {
        const std::string url = Url("/file/" + name);
        return std::vector<std::string>{
            "[upload-trace] upload start file=" + name + ", size=" + std::to_string(file.size) + ", uuid=" + file.uuid,
            "[upload-trace] md5 ready file=" + name + ", md5=" + md5,
            "[upload-trace] file check success file=" + name + ", md5=" + md5,
            "[upload-trace] OBS response file=" + file.fileURL + ", status=200, error=none",
            "[upload-trace] OBS upload success file=" + name + ", status=2xx, url=" + url,
            "[upload-trace] file record success file=" + name + ", md5=" + md5 + ", path=" + url,
        };
    };
    const std::string b = Md5("BBB");
    std::vector<std::string> expected = passed(files[0], "a.png", Md5("AAA"));
    for (const std::string& line : {
             // The first element is made a std::string explicitly so that all four have one type,
             // which the loop over a braced list needs.
             std::string("[upload-trace] upload start file=b.txt, size=3, uuid=uuid-b.txt"),
             "[upload-trace] md5 ready file=b.txt, md5=" + b,
             "[upload-trace] file check failed file=b.txt, md5=" + b + ", result=success(code: 500, msg: refused)",
             "[upload-trace] upload blocked by file check file=b.txt, md5=" + b,
         }) {
        expected.push_back(line);
    }
    const auto third = passed(files[2], "c.bin", Md5("CCC"));
    expected.insert(expected.end(), third.begin(), third.end());
    // Checks the expected list itself: the start line shows the real 64-bit size, not the capped
    // one sent with the record.
    ASSERT_EQ(expected[0], "[upload-trace] upload start file=a.png, size=3221225472, uuid=uuid-a.png");
    // An exact comparison of the whole log. It holds because the queue finishes one file before it
    // starts the next, so lines of different files never mix, and a refused file does not stop the
    // third.
    EXPECT_EQ(webLog_->lines(), expected);
}

// A signature mismatch answered as S3 words it echoes the signature, the string signed and the
// canonical request with the session token: the task's error keeps the code and message only.
TEST_F(UploadQueue, RefusalBodyReachesTheTaskScrubbed)
{
    const std::string signature = "6f1c0e0b9d2a4c5e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e";
    // The session token stands twice inside CanonicalRequest, once as a query parameter and once
    // as a header, next to the key id, the string to sign and the signature.
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SignatureDoesNotMatch</Code><Message>The request "
        "signature we calculated does not match the signature you provided.</Message><AWSAccessKeyId>AKIDSIMULATED01"
        "</AWSAccessKeyId><StringToSign>AWS4-HMAC-SHA256\n20261215T100000Z\n20261215/cn/s3/aws4_request\n"
        "0a1b2c3d4e5f</StringToSign><SignatureProvided>" + signature + "</SignatureProvided><CanonicalRequest>PUT\n"
        "/file/x.bin\nX-Amz-Security-Token=session-token-sim\nhost:store\nx-amz-security-token:session-token-sim\n"
        "</CanonicalRequest><RequestId>4442587FB7D0A2F9</RequestId></Error>";
    const Json answer = {{"status", 403}, {"body", body}};
    sim_->Command({{"cmd", "store_script"}, {"answers", Json::array({answer, answer, answer, answer})}});
    StdoutCapture out;
    manager_->addFiles({Pick("x.bin", "X", 1, 0)});
    ASSERT_TRUE(PumpUntil([&] { return completed_ > 0; }, 20s));
    out.Stop();
    ASSERT_EQ(last_.size(), 1u);
    EXPECT_EQ(last_[0].status, FileUploadStatus::failed);
    ASSERT_TRUE(last_[0].errorMessage);
    // The sensitive elements keep their tags and lose their whole content. Code, Message and
    // RequestId stay readable, so the failure can still be traced.
    EXPECT_EQ(*last_[0].errorMessage,
              "上传失败 (HTTP 403): <?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SignatureDoesNotMatch</Code>"
              "<Message>The request signature we calculated does not match the signature you provided.</Message>"
              "<AWSAccessKeyId>***</AWSAccessKeyId><StringToSign>***</StringToSign><SignatureProvided>***"
              "</SignatureProvided><CanonicalRequest>***</CanonicalRequest><RequestId>4442587FB7D0A2F9</RequestId>"
              "</Error>");
    std::vector<std::string> lines = webLog_->lines();
    const auto printed = out.Lines();
    lines.insert(lines.end(), printed.begin(), printed.end());
    // Makes sure the refusal was logged at all; otherwise finding no secret in the lines below
    // would mean nothing.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("SignatureDoesNotMatch") != std::string::npos; }));
    for (const auto& line : lines) {
        for (const std::string& secret : {signature, std::string("session-token-sim"), std::string("AKIDSIMULATED01"),
                                         std::string("0a1b2c3d4e5f")}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}

TEST(ErrorBodyScrubberTest, SignaturesAndTokensGoWhereverTheyStand)
{
    // A body, the exact strings to mask wherever they occur in it, and the text that must come
    // out.
    struct Case {
        std::string body;
        std::vector<std::string> secrets;
        std::string shown;
    };
    // Element and parameter names match in any letter case and keep the case they had. Names must
    // match whole, so NotSignature=keep stays. A query value ends at "&", a token header's value
    // at the next space, and Authorization is masked to the end of its line.
    const std::vector<Case> cases = {
        {"<Error><Code>AccessDenied</Code></Error>", {}, "<Error><Code>AccessDenied</Code></Error>"},
        {"<signatureprovided>abc</SIGNATUREPROVIDED>", {}, "<signatureprovided>***</SIGNATUREPROVIDED>"},
        {"<StringToSignBytes>41 57</StringToSignBytes><CanonicalRequestBytes>50</CanonicalRequestBytes>", {},
         "<StringToSignBytes>***</StringToSignBytes><CanonicalRequestBytes>***</CanonicalRequestBytes>"},
        {"<Token>t1</Token><SecurityToken>t2</SecurityToken>", {}, "<Token>***</Token><SecurityToken>***</SecurityToken>"},
        // An element cut off at the end of the body is masked to the end.
        {"<StringToSign>PUT\nsecret", {}, "<StringToSign>***"},
        {"url ?X-Amz-Credential=AK%2F1&X-Amz-Signature=ff00&x-amz-security-token=tok&keep=1", {},
         "url ?X-Amz-Credential=***&X-Amz-Signature=***&x-amz-security-token=***&keep=1"},
        {"x-obs-security-token: tok tail\nAuthorization: AWS4-HMAC-SHA256 Credential=AK/1, Signature=ff\nnext", {},
         "x-obs-security-token: *** tail\nAuthorization: ***\nnext"},
        {"Signature=abc NotSignature=keep", {}, "Signature=*** NotSignature=keep"},
        {"the key sk-123 and sk-123 again", {"sk-123", ""}, "the key *** and *** again"},
        {"", {"x"}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorBodyScrubber::scrub(c.body, c.secrets), c.shown) << c.body;
    }
}

TEST_F(UploadQueue, CancelTakesOnlyWaitingTasks)
{
    // The first file is 4 MiB read at 4 MiB a second, so it stays in transfer for about a second
    // while the cancellations below are made.
    sim_->Command({{"cmd", "store_script"}, {"answers", Json::array({{{"read_rate", 4 << 20}}})}});
    manager_->addFiles({Pick("one.bin", std::string(4 << 20, '1'), 4 << 20, 0), Pick("two.bin", "2", 1, 0),
                        Pick("three.bin", "3", 1, 0)});
    // addFiles() starts the first task before it returns, so it is already running here although
    // nothing has been pumped.
    ASSERT_EQ(manager_->uploadQueue()[0]->status, FileUploadStatus::uploading);
    const int before = updates_;
    manager_->cancelTask("uuid-one.bin");  // running
    manager_->cancelTask("uuid-none");
    // Cancelling a running task or an unknown id changes nothing and sends no update.
    EXPECT_EQ(updates_, before);
    EXPECT_EQ(manager_->uploadQueue().size(), 3u);
    manager_->cancelTask("uuid-three.bin");
    EXPECT_EQ(updates_, before + 1);
    ASSERT_EQ(last_.size(), 2u);
    // The cancelled third task is gone and the waiting second one keeps its place behind the
    // running one.
    EXPECT_EQ(last_[1].id, "uuid-two.bin");
    ASSERT_TRUE(PumpUntil([&] { return completed_ > 0; }, 20s));
    EXPECT_EQ(manager_->statistics().success, 2);
    // A finished task cannot be cancelled either; it stays in the queue as part of the result.
    manager_->cancelTask("uuid-two.bin");  // finished
    EXPECT_EQ(manager_->uploadQueue().size(), 2u);
}

TEST_F(UploadQueue, ClearQueueDuringATransferHoldsTheNextAndDropsTheOutcome)
{
    sim_->Command({{"cmd", "store_script"}, {"answers", Json::array({{{"read_rate", 4 << 20}}})}});
    const std::string slow(6 << 20, 's');
    manager_->addFiles({Pick("slow.bin", slow, int64_t(slow.size()), 0)});
    // Waits until the transfer has reported progress, so the queue is cleared in the middle of an
    // upload and not before it began.
    ASSERT_TRUE(PumpUntil([&] { return !last_.empty() && last_[0].progress > 0; }, 10s));
    manager_->clearQueue();
    EXPECT_TRUE(last_.empty());
    StdoutCapture out;
    manager_->addFiles({Pick("next.txt", "next", 4, 3)});
    out.Stop();
    EXPECT_NE(out.Text().find("⏳ 已有任务正在上传，等待中..."), std::string::npos);
    // The cleared queue is empty, yet the old transfer still occupies the uploader, so the new
    // task must wait rather than start beside it.
    EXPECT_EQ(manager_->uploadQueue()[0]->status, FileUploadStatus::waiting);
    ASSERT_TRUE(PumpUntil([&] { return completed_ > 0; }, 20s));

    // The cleared task's upload ended, but nothing of it was recorded; the next one went through.
    ASSERT_EQ(last_.size(), 1u);
    EXPECT_EQ(last_[0].status, FileUploadStatus::success);
    // The single record belongs to next.txt, told apart by its MD5: the outcome of the cleared
    // task was dropped instead of being recorded.
    const auto records = Records("/api/en/dor/user/file/upload");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Query(records[0], "md5"), Md5("next"));
    for (const auto& line : webLog_->lines()) {
        EXPECT_EQ(line.find("OBS upload success file=slow.bin"), std::string::npos) << line;
    }
    // Clearing the queue does not abort the running transfer, so the store saw both uploads.
    EXPECT_EQ(Puts().size(), 2u);
}

TEST_F(UploadQueue, EmptyQueueCompletesAtOnceAndProgressLineCutsThePercentage)
{
    StdoutCapture out;
    // Adding no files still sends one update and one completion, both before the call returns, so
    // nothing needs pumping here.
    manager_->addFiles({});
    out.Stop();
    EXPECT_EQ(updates_, 1);
    EXPECT_EQ(completed_, 1);
    EXPECT_NE(out.Text().find("📝 已添加 0 个上传任务，队列总数: 0"), std::string::npos);
    EXPECT_NE(out.Text().find("✅ 所有上传任务已完成"), std::string::npos);
    // The percentage is cut, not rounded: 0.999 gives 99%, so 100% appears when the fraction has
    // really reached 1.
    const std::vector<std::pair<float, std::string>> lines = {{0.999f, "99%"}, {0.5f, "50%"}, {1.0f, "100%"}, {0.f, "0%"}};
    for (const auto& [fraction, percent] : lines) {
        EXPECT_EQ(MultiFileUploadManager::progressLine("f.bin", fraction, "2.00 KB/s", "1分30秒"),
                  "📊 [f.bin] 进度: " + percent + " | 速度: 2.00 KB/s | 剩余: 1分30秒");
    }
}

}  // namespace
