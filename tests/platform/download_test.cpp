// The HTTPS downloader against a loopback TLS server (CA made with the openssl command line for the
// run): complete files only, https only (redirects too), caps and time limits, cancellation.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Crypto.h"
#include "HttpsDownloader.h"
#include "main_pump.h"
#include "test_files.h"
#include "test_http_server.h"
#include "tls_suite.h"

namespace fs = std::filesystem;
using orrin::net::test::RecordedRequest;
using orrin::net::test::Reply;
using orrin::net::test::TestCa;
using orrin::net::test::TestHttpServer;
using platform::HttpsDownloader;

namespace {

// Fixture for the downloader tests. GoogleTest builds a new object for each test, so each gets its
// own temporary directory, but all downloads within one test that use File() write to the same
// path, and a later download meets what an earlier one left there.
class Download : public testsupport::TlsSuite {
protected:
    // Both limits lie below the 10 seconds Run() waits, so a transfer that hangs ends with the
    // downloader's own timeout error rather than with an empty result. Tests change the returned
    // copy when they need other limits.
    HttpsDownloader::Options Options() const
    {
        HttpsDownloader::Options o;
        o.caFile = CaFile();
        o.stallTimeout = std::chrono::milliseconds(3000);
        o.totalTimeout = std::chrono::milliseconds(5000);
        return o;
    }
    std::string File() const { return (tmp_.path() / "file").string(); }

    // Turns the asynchronous start() into a blocking call by pumping the main loop until the done
    // callback has stored its result. On the way it checks the callback contract for its callers:
    // done never runs inside start(), and it runs exactly once.
    HttpsDownloader::Result Run(HttpsDownloader& d, const std::string& url, std::vector<uint64_t>* seen = nullptr)
    {
        std::optional<HttpsDownloader::Result> result;
        int calls = 0;
        d.start(url, File(), [&](uint64_t got, int64_t) { if (seen) seen->push_back(got); },
                [&](HttpsDownloader::Result r) {
                    ++calls;
                    result = std::move(r);
                });
        EXPECT_FALSE(result.has_value()) << "done ran inside start()";
        EXPECT_TRUE(PumpUntil([&] { return result.has_value(); }, std::chrono::seconds(10)));
        // The condition is never true, so this pumps for the full 20 ms; a second done call
        // arriving late would raise calls to 2.
        PumpUntil([] { return false; }, std::chrono::milliseconds(20));
        EXPECT_EQ(calls, 1);
        return result.value_or(HttpsDownloader::Result{"no answer"});
    }

    testsupport::TempDir tmp_;
};

// Repeats a to z, so byte 26 is 'a' again. Since 26 does not divide the usual buffer sizes, a lost
// or swapped chunk shows in the content: dropping 4096 bytes shifts the letters after it by 14.
std::string Body(size_t size)
{
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        body[i] = static_cast<char>('a' + i % 26);
    }
    return body;
}

TEST_F(Download, WholeFileWithRisingProgressAndAFollowedHttpsRedirect)
{
    const std::string body = Body(3 << 20);
    auto server = Serve([&](const RecordedRequest& r) {
        if (r.target == "/moved") {
            return Reply{Reply::Head(302, {{"Location", "/file"}, {"Content-Length", "0"}}), false, {}};
        }
        return Reply::Respond(200, body);
    });
    for (const char* path : {"/file", "/moved"}) {
        HttpsDownloader d(Options());
        std::vector<uint64_t> seen;
        const auto r = Run(d, server->Url(path, "localhost"), &seen);
        ASSERT_TRUE(r.ok()) << path << ": " << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.bytes, body.size());
        EXPECT_EQ(platform::crypto::Sha256File(File()), platform::crypto::Sha256(body));
        ASSERT_FALSE(seen.empty());
        // Equal neighbours pass, so the same count may be reported twice; only a falling count
        // fails. The last report must be the full size.
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        EXPECT_EQ(seen.back(), body.size());
    }
}

// Every one of these fails, names why, and leaves no file behind.
TEST_F(Download, FailuresLeaveNoFile)
{
    TestHttpServer plain([](const RecordedRequest&) { return Reply::Respond(200, "plain"); });
    auto server = Serve([&](const RecordedRequest& r) {
        if (r.target == "/404") return Reply::Respond(404, "missing");
        if (r.target == "/to-http") return Reply{Reply::Head(301, {{"Location", plain.Url("/x")}, {"Content-Length", "0"}}), false, {}};
        if (r.target == "/loop") return Reply{Reply::Head(307, {{"Location", "/loop"}, {"Content-Length", "0"}}), false, {}};
        if (r.target == "/short") return Reply{Reply::Head(200, {{"Content-Length", "1000"}}) + Body(500), false, {}};
        if (r.target == "/101") return Reply::Respond(200, Body(101));
        if (r.target == "/100") return Reply::Respond(200, Body(100));
        if (r.target == "/unsized") return Reply{Reply::Head(200, {{"Connection", "close"}}) + Body(101), false, {}};
        return Reply::Respond(200, "x");
    });
    // One download and its expected end. An error of "*" asks for a failure but leaves its text
    // open. The status is that of the last response received, so a refused redirect keeps its 301,
    // and 0 means that no response came at all.
    struct Case {
        std::string url;
        std::string error;  // empty: success
        int status;
    };
    // The order matters: the "/100" row succeeds and leaves a file at File(), and the row after it
    // expects none there, so even a URL refused at once has to clear the destination.
    const std::vector<Case> cases = {
        {server->Url("/404", "localhost"), "HTTP 404", 404},
        {server->Url("/to-http", "localhost"), "redirect to a URL that is not https", 301},
        {server->Url("/loop", "localhost"), "too many redirects", 307},
        {server->Url("/short", "localhost"), "*", 200},
        {server->Url("/101", "localhost"), "download larger than 100 bytes", 200},
        {server->Url("/unsized", "localhost"), "download larger than 100 bytes", 200},
        {server->Url("/100", "localhost"), "", 200},
        {plain.Url("/x"), "not an https URL", 0},
        {"https://", "not an https URL", 0},
        {"ftp://localhost/x", "not an https URL", 0},
    };
    for (const auto& c : cases) {
        auto options = Options();
        // The cap is inclusive: 100 bytes pass and 101 fail. "/unsized" sends no Content-Length,
        // so there the excess can only be found by counting the bytes as they arrive.
        options.maxBytes = 100;
        HttpsDownloader d(options);
        const auto r = Run(d, c.url);
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << c.url << ": " << r.error;
            EXPECT_EQ(fs::file_size(File()), 100u);
            continue;
        }
        EXPECT_FALSE(r.ok()) << c.url;
        if (c.error != "*") {
            EXPECT_EQ(r.error, c.error) << c.url;
        }
        EXPECT_EQ(r.status, c.status) << c.url;
        EXPECT_FALSE(fs::exists(File())) << c.url;
    }
    // Covers both ways to the plain server, the direct URL and the redirect from "/to-http": each
    // must be refused before a request goes out.
    EXPECT_EQ(plain.requests().size(), 0u) << "an http URL was fetched";

    HttpsDownloader d(Options());
    std::optional<HttpsDownloader::Result> unwritable;
    // The parent directory "missing" does not exist, so the destination cannot be created. The
    // progress callback is empty, which start() has to accept.
    d.start(server->Url("/100", "localhost"), (tmp_.path() / "missing/file").string(), {},
            [&](HttpsDownloader::Result r) { unwritable = r; });
    ASSERT_TRUE(PumpUntil([&] { return unwritable.has_value(); }));
    EXPECT_EQ(unwritable->error, "cannot write the downloaded file");
}

TEST_F(Download, CertificateFromAnotherAuthorityIsRefused)
{
    TestCa other;
    ASSERT_TRUE(other.ok());
    // The certificate names the right host, localhost, so its issuer is the only ground for
    // refusal. The handshake fails before any HTTP response, hence status 0 below.
    TestHttpServer server([](const RecordedRequest&) { return Reply::Respond(200, "x"); }, *other.Issue("localhost"));
    HttpsDownloader d(Options());
    const auto r = Run(d, server.Url("/f", "localhost"));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::exists(File()));
}

// A server that stops sending is given up after the stall limit, and a transfer that runs too long
// after the total limit: not before, and with the limits armed as set.
TEST_F(Download, TimeLimitsEndATransferOnTime)
{
    std::atomic<std::chrono::steady_clock::rep> answered{0};
    auto server = Serve([&](const RecordedRequest&) {
        answered = std::chrono::steady_clock::now().time_since_epoch().count();
        // Promises 100 bytes and sends 10, so the transfer cannot complete and only a time limit
        // can end it.
        return Reply{Reply::Head(200, {{"Content-Length", "100"}}) + Body(10), true, {}};
    });
    // The stall clock runs from the last byte received, the total clock from the start. The other
    // limit is a minute away, so whichever fires is the one the case is about.
    for (const auto& [stall, total] : {std::pair{600, 60000}, std::pair{60000, 500}}) {
        SCOPED_TRACE(std::to_string(stall) + "/" + std::to_string(total));
        auto options = Options();
        options.stallTimeout = std::chrono::milliseconds(stall);
        options.totalTimeout = std::chrono::milliseconds(total);
        std::vector<std::chrono::milliseconds> armed;
        // Records each limit as it is armed. The check below wants exactly two entries, total
        // before stall.
        options.limitArmed = [&](std::chrono::milliseconds limit) { armed.push_back(limit); };
        HttpsDownloader d(options);
        std::optional<HttpsDownloader::Result> result;
        const auto start = std::chrono::steady_clock::now();
        d.start(server->Url("/f", "localhost"), File(), {}, [&](HttpsDownloader::Result r) { result = r; });
        // Twenty seconds is well short of the minute-long limit, so a pass means the short one
        // fired.
        ASSERT_TRUE(PumpUntil([&] { return result.has_value(); }, std::chrono::seconds(20)));
        const auto end = std::chrono::steady_clock::now();
        EXPECT_EQ(result->error, "download timed out");
        EXPECT_EQ(armed, (std::vector<std::chrono::milliseconds>{options.totalTimeout, options.stallTimeout}));
        // Not before the limit: the stall clock last started when the bytes came, after the server
        // sent them (a stall clock left running from the start fires less than 600 ms after that,
        // the handshake being in between); the total clock started after `start`.
        const auto from = stall < total ? std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(answered.load()))
                                        : start;
        EXPECT_GE(end - from, std::chrono::milliseconds(std::min(stall, total)));
        EXPECT_FALSE(fs::exists(File()));
    }
    server->Release();
}

TEST_F(Download, CancelReportsCancelledLaterAndRemovesThePartialFile)
{
    auto server = Serve([](const RecordedRequest&) {
        return Reply{Reply::Head(200, {{"Content-Length", "100000"}}) + Body(5000), true, {}};
    });
    HttpsDownloader d(Options());
    std::optional<HttpsDownloader::Result> result;
    bool started = false;
    d.start(server->Url("/f", "localhost"), File(), [&](uint64_t, int64_t) { started = true; },
            [&](HttpsDownloader::Result r) { result = r; });
    // Waits for the first progress report, so that cancel() lands in mid-transfer, with at most
    // 5000 of the 100000 bytes received.
    ASSERT_TRUE(PumpUntil([&] { return started; }));
    d.cancel();
    // After cancel() the downloader already counts as stopped, while done is still pending and
    // comes on a later turn of the loop.
    EXPECT_FALSE(result.has_value()) << "done ran inside cancel()";
    EXPECT_FALSE(d.running());
    ASSERT_TRUE(PumpUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(result->cancelled);
    EXPECT_FALSE(result->ok());
    EXPECT_FALSE(fs::exists(File()));
    server->Release();
}

// The size is 1060921 bytes, which leaves 57 after the last full 64-byte block. SHA-256 padding
// needs at least 9 more, and 66 exceeds 64, so the digest ends with an extra block.
TEST(Sha256File, MatchesTheSystemToolOnALargeOddSizedFile)
{
    testsupport::TempDir tmp;
    const auto path = tmp.path() / "big";
    testsupport::WriteFile(path, Body((1 << 20) + 12345));
    const std::string command = "sha256sum " + path.string() + " > " + (tmp.path() / "sum").string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    // sha256sum prints the 64 hex digits first and the file name after them.
    const std::string expected = testsupport::ReadFile(tmp.path() / "sum").substr(0, 64);
    EXPECT_EQ(platform::crypto::HexEncode(*platform::crypto::Sha256File(path.string())), expected);
    // A file that cannot be opened gives no value, not the digest of empty input.
    EXPECT_FALSE(platform::crypto::Sha256File((tmp.path() / "missing").string()).has_value());
}

}  // namespace
