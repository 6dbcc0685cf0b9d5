// The web content manager against a loopback TLS server (CA made for the run): the start-up
// choice of version, retries, unpacking with progress, and the fall-back to the built-in package.
#include <chrono>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include <QTimer>

#include "SettingsManager.h"
#include "WebContentManager.h"
#include "archive_maker.h"
#include "main_pump.h"
#include "test_files.h"
#include "test_http_server.h"
#include "tls_suite.h"

namespace fs = std::filesystem;
using nlohmann::json;
using orrin::net::test::RecordedRequest;
using orrin::net::test::Reply;
using orrin::net::test::TestHttpServer;
using Clock = std::chrono::steady_clock;

namespace {

// Each test gets its own temporary tree with a documents folder, an external documents folder and
// a resources folder, so no test sees versions another one left on disk. Servers come from the TLS
// suite base, and the manager under test runs on the test's own thread, where its results arrive
// only while the main queue is pumped.
class WebContent : public testsupport::TlsSuite {
protected:
    void SetUp() override
    {
        fs::create_directories(tmp_.path() / "resources/web");
        testsupport::WriteFile(tmp_.path() / "resources/web/index.html", "built-in");
        // The settings object is shared by the whole process, unlike the temporary tree. Without
        // this reset, a version stored by an earlier test would still be there when the next
        // manager starts.
        SettingsManager::shared().setValue(std::nullopt, SettingsKey::webVersion);
    }
    // The two document folders are kept apart because the manager uses them differently: the
    // downloaded archive goes under docs, the unpacked versions under home/Documents. The CA file
    // lets the client accept the certificate of the loopback server.
    WebContentManager::Options Options() const
    {
        WebContentManager::Options o;
        o.documentsDir = (tmp_.path() / "docs").string();
        o.externalDocumentsDir = (tmp_.path() / "home/Documents").string();
        o.resourcesDir = (tmp_.path() / "resources").string();
        o.caFile = CaFile();
        return o;
    }
    fs::path Root() const { return tmp_.path() / "home/Documents/OrrinWebContent"; }
    // With withIndex false the web folder exists but stays empty, which gives a version that looks
    // installed and has no entry file.
    void AddVersion(const std::string& name, bool withIndex = true)
    {
        fs::create_directories(Root() / name / "web");
        if (withIndex) {
            testsupport::WriteFile(Root() / name / "web/index.html", name);
        }
    }
    // Lists everything directly under the root, hidden entries and leftovers included, so
    // comparing the whole list also catches a stray working folder. The root must exist, or the
    // iterator throws. Directory order is unspecified, hence the sort.
    std::vector<std::string> Versions() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(Root())) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // What one preparation reported. Both end callbacks add to calls, so a second completion, or a
    // failure after a success, shows up as 2. The overall values stay in the order they arrived.
    struct Outcome {
        std::optional<std::string> index;
        std::optional<WebContentError> error;
        std::vector<double> overall;
        int calls = 0;
    };
    // Runs one preparation to its end and returns what the callbacks recorded. On a timeout the
    // expectation fails but the outcome is still returned with index and error both empty, so
    // callers assert on the one they need before dereferencing it.
    Outcome Prepare(WebContentManager& m, const std::optional<std::string>& url, const std::optional<std::string>& version,
                    std::chrono::seconds limit = std::chrono::seconds(10))
    {
        PumpMainQueue();  // the start-up check's own update is not part of this preparation
        Outcome out;
        DownloadCompletion c;
        c.onProgress = [&](const DownloadProgress& p) { out.overall.push_back(p.overallProgress); };
        c.onCompleted = [&](const std::string& index) { out.index = index; ++out.calls; };
        c.onFailed = [&](const WebContentError& e) { out.error = e; ++out.calls; };
        m.prepareWebContent(url, version, c);
        EXPECT_TRUE(PumpUntil([&] { return out.calls > 0; }, limit));
        // Another pump after the first end callback delivers whatever is still queued: a wrong
        // second completion would be counted below, and the manager's last progress update lands
        // before the test reads it.
        PumpMainQueue();
        EXPECT_EQ(out.calls, 1);
        return out;
    }

    testsupport::TempDir tmp_;
};

TEST_F(WebContent, StartUpWithNothingOnDisk)
{
    auto m = WebContentManager::create(Options());
    EXPECT_EQ(m->activeWebVersion(), "1.0");
    EXPECT_FALSE(m->isReady());
    // The start-up check posts its progress through the main queue, so the message can be read
    // only after pumping, while the active version and readiness are set as soon as create
    // returns.
    PumpMainQueue();
    EXPECT_EQ(m->progress().statusMessage, "No web content found");
    EXPECT_EQ(m->progress().currentStep, DownloadStep::idle);
    EXPECT_EQ(m->webRootPath(), Root().string());
}

// The newest folder holding web/index.html wins and is stored; folders without the entry file and
// hidden ones do not count, however high their names.
TEST_F(WebContent, StartUpPicksTheNewestUsableVersion)
{
    AddVersion("1.2.237");
    AddVersion("1.2.300");
    // By number 1.10.0 beats 1.2.300, since 10 is more than 2 in the second part, so only the
    // missing index.html rules it out.
    AddVersion("1.10.0", false);
    // This folder does have its index.html, so the leading dot alone must exclude it.
    AddVersion(".9.9.9");
    // The stored version is also present and usable, so picking 1.2.300 shows that the newest
    // folder wins over the setting.
    SettingsManager::shared().setValue("1.2.237", SettingsKey::webVersion);
    auto m = WebContentManager::create(Options());
    EXPECT_EQ(m->activeWebVersion(), "1.2.300");
    EXPECT_TRUE(m->isReady());
    EXPECT_EQ(SettingsManager::shared().stringValue(SettingsKey::webVersion), "1.2.300");
    PumpMainQueue();
    EXPECT_EQ(m->progress().statusMessage, "Web content ready");
    EXPECT_EQ(m->indexURLIfReady(), (Root() / "1.2.300/web/index.html").string());
}

// Three attempts in all, 1 s and then 2 s apart, then the built-in package: still onCompleted.
// The delays are the ones the manager chose; the server's gaps can only be longer on a busy machine.
TEST_F(WebContent, NotFoundRetriesTwiceThenUsesTheBuiltInPackage)
{
    std::mutex mutex;
    std::vector<Clock::time_point> times;
    auto server = Serve([&](const RecordedRequest&) {
        std::lock_guard lock(mutex);
        times.push_back(Clock::now());
        return Reply::Respond(404, "no");
    });
    auto options = Options();
    std::vector<std::chrono::milliseconds> delays;
    // Records each delay and then really waits, so both the chosen values and the gaps seen by the
    // server can be checked. The precise timer matters: Qt's default coarse timer may fire
    // slightly early and break the lower bounds below.
    options.retryTimer = [&](std::chrono::milliseconds delay, std::function<void()> run) {
        delays.push_back(delay);
        QTimer::singleShot(delay, Qt::PreciseTimer, std::move(run));
    };
    auto m = WebContentManager::create(options);
    // The two waits add up to 3 seconds, well inside the default limit of 10.
    const auto out = Prepare(*m, server->Url("/web.zip", "localhost"), "1.2.400");
    ASSERT_TRUE(out.index) << (out.error ? out.error->description : "");
    // The built-in package goes into a folder under its own version, not under the requested
    // 1.2.400.
    EXPECT_EQ(*out.index, (Root() / "1.2.237/web/index.html").string());
    EXPECT_EQ(testsupport::ReadFile(*out.index), "built-in");
    EXPECT_EQ(m->activeWebVersion(), "1.2.237");
    // Comparing the whole list also proves that no further retry was scheduled after the third
    // attempt.
    EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(2)}));
    std::lock_guard lock(mutex);
    ASSERT_EQ(times.size(), 3u);
    EXPECT_GE(times[1] - times[0], std::chrono::milliseconds(1000));
    EXPECT_GE(times[2] - times[1], std::chrono::milliseconds(2000));
}

TEST_F(WebContent, GoodPackageLeavesOneVersionWithRisingProgress)
{
    AddVersion("1.2.100");
    // Two entries here and twenty scripts from the loop make 22; the directory entry counts as a
    // progress step too.
    json entries = json::array({{{"name", "web/"}, {"type", "dir"}}, {{"name", "web/index.html"}, {"data", "served"}}});
    for (int i = 0; i < 20; ++i) {
        entries.push_back({{"name", "web/assets/" + std::to_string(i) + ".js"}, {"data", "x"}});
    }
    const std::string zip = (tmp_.path() / "web.zip").string();
    ASSERT_TRUE(testsupport::MakeArchive(zip, "zip", entries));
    const std::string body = testsupport::ReadFile(zip);
    auto server = Serve([&](const RecordedRequest&) { return Reply::Respond(200, body); });
    auto m = WebContentManager::create(Options());
    const auto out = Prepare(*m, server->Url("/web.zip", "localhost"), "1.2.400");
    ASSERT_TRUE(out.index);
    EXPECT_EQ(testsupport::ReadFile(*out.index), "served");
    // The older 1.2.100 must be gone: a successful install removes the other versions.
    EXPECT_EQ(Versions(), std::vector<std::string>{"1.2.400"});
    EXPECT_FALSE(fs::exists(tmp_.path() / "docs/temp_download.zip"));
    // The bar only moves forward: the download up to 0.4, then 0.45 (old files cleaned), 0.5, 0.55,
    // one step per entry up to 0.9, then 0.95; the 1.0 lands after the completion has been called.
    ASSERT_TRUE(std::is_sorted(out.overall.begin(), out.overall.end()));
    // Repeated values are dropped so that each distinct step counts once. unique only removes
    // neighbours, which is enough because the list was just shown to be sorted.
    std::vector<double> steps = out.overall;
    steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
    const auto from = std::find(steps.begin(), steps.end(), 0.4);
    // If 0.4 was never reported, from equals end and the distance is 0, so this stops the test
    // before from[1] reads past the end.
    ASSERT_GE(steps.end() - from, 6);
    EXPECT_DOUBLE_EQ(from[1], 0.45);
    EXPECT_DOUBLE_EQ(from[2], 0.5);
    EXPECT_DOUBLE_EQ(from[3], 0.55);
    // The 4 are 0.4, 0.45, 0.5 and 0.55, and the 1 is 0.95, giving 27. Each entry moves the bar by
    // 0.35 / 22, about 0.016.
    EXPECT_EQ(steps.end() - from, 4 + 22 + 1);  // one step per entry of the 22
    EXPECT_NEAR(steps[steps.size() - 2], 0.9, 1e-9);
    EXPECT_DOUBLE_EQ(steps.back(), 0.95);
    EXPECT_DOUBLE_EQ(m->progress().overallProgress, 1.0);
    EXPECT_EQ(m->progress().statusMessage, "下载解压完成！");
}

// A package that is broken, hostile or without its entry file costs nothing that worked: the
// built-in package is used, the versions already on disk stay, nothing is written outside.
TEST_F(WebContent, BadPackagesFallBackAndKeepTheOtherVersions)
{
    // A null entry list marks the case whose body is plain text instead of an archive. The
    // escaping package carries a valid index.html, so its bad name is the only reason to refuse
    // it.
    const std::vector<std::pair<const char*, json>> packages = {
        {"no entry file", json::array({{{"name", "web/other.html"}, {"data", "x"}}})},
        {"escaping name", json::array({{{"name", "web/index.html"}, {"data", "x"}}, {{"name", "../../evil"}, {"data", "x"}}})},
        {"not a zip", json()},
    };
    for (const auto& [what, entries] : packages) {
        // The rounds share one temporary tree, so the root is emptied and the old version put
        // back; otherwise the built-in folder from the previous round would already be there.
        fs::remove_all(Root());
        AddVersion("1.2.300");
        const std::string zip = (tmp_.path() / "web.zip").string();
        if (entries.is_null()) {
            testsupport::WriteFile(zip, "not a zip");
        } else {
            ASSERT_TRUE(testsupport::MakeArchive(zip, "zip", entries));
        }
        const std::string body = testsupport::ReadFile(zip);
        auto server = Serve([&](const RecordedRequest&) { return Reply::Respond(200, body); });
        SettingsManager::shared().setValue("1.2.300", SettingsKey::webVersion);
        auto m = WebContentManager::create(Options());
        const auto out = Prepare(*m, server->Url("/web.zip", "localhost"), "1.2.400");
        ASSERT_TRUE(out.index) << what;
        EXPECT_EQ(*out.index, (Root() / "1.2.237/web/index.html").string()) << what;
        // Unlike after a good install, 1.2.300 survives, and no partly unpacked 1.2.400 is left
        // behind.
        EXPECT_EQ(Versions(), (std::vector<std::string>{"1.2.237", "1.2.300"})) << what;
        // From a version folder, ../../evil climbs past the root into its parent; the next check
        // covers a file that climbs one level less.
        EXPECT_FALSE(fs::exists(Root().parent_path() / "evil")) << what;
        EXPECT_FALSE(fs::exists(Root() / "evil")) << what;
    }
}

// Only https reaches the network; unusable version names never become folders.
TEST_F(WebContent, RefusedUrlsAndVersionNamesUseTheBuiltInPackage)
{
    TestHttpServer plain([](const RecordedRequest&) { return Reply::Respond(200, "x"); });
    auto server = Serve([](const RecordedRequest&) { return Reply::Respond(200, "x"); });
    struct Case {
        std::string url;
        std::optional<std::string> version;
        int64_t code;
    };
    // The first two cases have a good version and a refused address, the other four a good address
    // and a refused version, so each has one reason to fail. As a path, \"..\" would mean the
    // root's parent, and \".\" or an empty name the root itself.
    const std::vector<Case> cases = {
        {plain.Url("/web.zip"), "1.2.400", -1},
        {"not a url at all", "1.2.400", -1},
        {server->Url("/web.zip", "localhost"), "..", -5},
        {server->Url("/web.zip", "localhost"), ".", -5},
        {server->Url("/web.zip", "localhost"), "", -5},
        {server->Url("/web.zip", "localhost"), ".hidden", -5},
    };
    for (const auto& c : cases) {
        auto m = WebContentManager::create(Options());
        const auto out = Prepare(*m, c.url, c.version);
        ASSERT_TRUE(out.index) << c.url;
        EXPECT_EQ(*out.index, (Root() / "1.2.237/web/index.html").string());
    }
    // Both servers would have answered 200, so empty request lists show that the refusal came
    // before any request was sent.
    EXPECT_EQ(plain.requests().size(), 0u);
    EXPECT_EQ(server->requests().size(), 0u);
    EXPECT_EQ(Versions(), std::vector<std::string>{"1.2.237"});
}

TEST_F(WebContent, MissingBuiltInPackageFails)
{
    fs::remove_all(tmp_.path() / "resources/web");
    auto m = WebContentManager::create(Options());
    // With no address given, the built-in package is the only source, so there is nothing to fall
    // back to and onFailed is called.
    const auto out = Prepare(*m, std::nullopt, std::nullopt);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, -3);
    EXPECT_EQ(out.error->description, "内置 Web 包缺少 web/index.html");
    EXPECT_EQ(m->progress().currentStep, DownloadStep::failed);
    EXPECT_EQ(m->progress().statusMessage, "内置 Web 资源加载失败：内置 Web 包缺少 web/index.html");
}

TEST(WebContentNames, SanitizingAndTheBuiltInComparison)
{
    // The space and the slash each become one underscore, while dots, hyphens, underscores and
    // Chinese characters are kept.
    EXPECT_EQ(WebContentManager::sanitize("2.0 beta/1"), "2.0_beta_1");
    EXPECT_EQ(WebContentManager::sanitize("1.2.237"), "1.2.237");
    EXPECT_EQ(WebContentManager::sanitize("版本-1_a"), "版本-1_a");
    // A missing or blank version counts as older. Parts compare as numbers: 99 is below 237, so
    // 1.2.99 is older, and 10 is above 2, so 1.10 is not. Surrounding whitespace is ignored, and
    // an equal version is not older.
    for (const auto& [version, older] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {std::nullopt, true}, {" \n", true}, {"1.2.99", true}, {"1.2.236", true},
             {"1.2.237", false}, {" 1.2.238\n", false}, {"1.10", false}}) {
        EXPECT_EQ(isWebVersionOlderThanBuiltIn(version), older) << version.value_or("(none)");
    }
    // The raw values are the Chinese display texts themselves, so changing a text also changes
    // what can be parsed back; an unknown text gives an empty result.
    EXPECT_EQ(rawValue(DownloadStep::extracting), "正在解压");
    EXPECT_EQ(downloadStepFromRawValue("全部完成"), DownloadStep::completed);
    EXPECT_FALSE(downloadStepFromRawValue("done").has_value());
}

}  // namespace
