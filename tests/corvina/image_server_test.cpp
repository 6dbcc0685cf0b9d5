// The local image server on 127.0.0.1 with raw requests over real sockets (status lines, headers
// and bodies byte for byte), its limits and retries; the port finder; the screenshot saver.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "DownloadsImageSaveManager.h"
#include "FileLogger.h"
#include "HTTPPortManager.h"
#include "LocalImageServer.h"
#include "WebPImageCheck.h"
#include "main_pump.h"
#include "stdout_capture.h"
#include "test_files.h"
#include "webp_samples.h"
#include "web_fakes.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::StdoutCapture;

bool AnyContains(const std::vector<std::string>& lines, const std::string& part)
{
    for (const auto& l : lines) {
        if (l.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> CaptureLines(const std::function<void()>& run)
{
    StdoutCapture out;
    run();
    out.Stop();
    return out.Lines();
}

// A free port of the system's choosing (nothing listens on it afterwards).
uint16_t FreePort()
{
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    return probe.serverPort();
}

class RawClient {
public:
    explicit RawClient(uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval timeout{3, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    void send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    void setReadTimeout(std::chrono::milliseconds limit)
    {
        timeval timeout{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    // Everything until the server closes; `closed` tells whether it did before the read timeout.
    std::string readAll(bool* closed = nullptr)
    {
        std::string out;
        char buffer[4096];
        while (true) {
            const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (n > 0) {
                out.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (closed) {
                *closed = n == 0 || errno == ECONNRESET;
            }
            return out;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

class ImageServer : public ::testing::Test {
protected:
    void SetUp() override { FileLogger::shared(); }

    std::unique_ptr<LocalImageServer> Start(LocalImageServer::Options options = {})
    {
        settings_->values["screenshotHttpPort"] = std::to_string(FreePort());
        auto server = std::make_unique<LocalImageServer>(settings_, std::move(options));
        server->setAllowedOrigin(std::string("corvina://app"));
        server->start();
        EXPECT_TRUE(server->isListening());
        tok_ = "/" + server->token();
        return server;
    }

    std::string Ask(const LocalImageServer& server, const std::string& request)
    {
        RawClient client(server.port());
        EXPECT_TRUE(client.connected());
        client.send(request);
        return client.readAll();
    }

    std::string Host(const LocalImageServer& server) { return "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"; }
    // "GET <token>/status ..." for the server started last.
    std::string Get(const LocalImageServer& server, const std::string& path)
    {
        return "GET " + tok_ + path + " HTTP/1.1\r\n" + Host(server) + "\r\n";
    }

    std::string tok_;

    std::shared_ptr<testsupport::RecordingSettings> settings_ = std::make_shared<testsupport::RecordingSettings>();
};

const std::string kAllow =
    "Access-Control-Allow-Origin: corvina://app\r\nAccess-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n"
    "Access-Control-Allow-Headers: *\r\n";

std::string Text(const std::string& status, const std::string& body)
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\nAccess-Control-Allow-Origin: corvina://app\r\n\r\n" + body;
}

TEST_F(ImageServer, RawRequestsGetExactAnswers)
{
    auto server = Start();
    const std::string host = Host(*server);
    const std::string port = std::to_string(server->port());
    const std::string webp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);
    const std::string image =
        "HTTP/1.1 200 OK\r\nContent-Type: image/webp\r\nContent-Length: 16\r\nCache-Control: no-store, no-cache, "
        "must-revalidate, max-age=0\r\nPragma: no-cache\r\nExpires: 0\r\nConnection: close\r\n" + kAllow + "\r\n";
    const std::string emptyStatus = "{\n    \"status\": \"running\",\n    \"port\": " + port +
                                    ",\n    \"cached_images\": 0,\n    \"total_size_mb\": 0.0\n}";
    struct Case {
        std::string request;
        std::string reply;
    };
    const std::vector<Case> before = {
        {"OPTIONS " + tok_ + "/anything HTTP/1.1\r\n" + host + "\r\n",
         "HTTP/1.1 204 Unknown\r\nContent-Length: 0\r\nConnection: close\r\n" + kAllow + "\r\n"},
        {"POST " + tok_ + "/status HTTP/1.1\r\n" + host + "\r\n", Text("405 Method Not Allowed", "Method Not Allowed")},
        {"GET " + tok_ + "/status HTTP/1.1\r\n" + host + "\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
             std::to_string(emptyStatus.size()) + "\r\nConnection: close\r\n" + kAllow + "\r\n" + emptyStatus},
        // The status answers HEAD as it answers GET, body included.
        {"HEAD " + tok_ + "/status HTTP/1.1\r\n" + host + "\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
             std::to_string(emptyStatus.size()) + "\r\nConnection: close\r\n" + kAllow + "\r\n" + emptyStatus},
        {"HEAD " + tok_ + " HTTP/1.1\r\n" + host + "\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
             std::to_string(emptyStatus.size()) + "\r\nConnection: close\r\n" + kAllow + "\r\n" + emptyStatus},
        {"GET " + tok_ + "/screenshot HTTP/1.1\r\n" + host + "\r\n", Text("400 Bad Request", "Missing image ID")},
        {"GET " + tok_ + "/screenshot?deviceId HTTP/1.1\r\n" + host + "\r\n", Text("400 Bad Request", "Missing image ID")},
        {"GET " + tok_ + "/screenshot?deviceId=%zz HTTP/1.1\r\n" + host + "\r\n", Text("400 Bad Request", "Missing image ID")},
        {"GET " + tok_ + "/screenshot?deviceId= HTTP/1.1\r\n" + host + "\r\n", Text("404 Not Found", "Image not found")},
        {"GET " + tok_ + "/screenshot?deviceId=7 HTTP/1.1\r\n" + host + "\r\n", Text("404 Not Found", "Image not found")},
        {"GET " + tok_ + "/index.html HTTP/1.1\r\n" + host + "\r\n", Text("404 Not Found", "Not Found")},
        {"GET\r\n" + host + "\r\n", Text("400 Bad Request", "Bad Request")},
        {"GET " + tok_ + "/status HTTP/1.1\r\nX: \xff\xfe\r\n" + host + "\r\n", Text("400 Bad Request", "Bad Request")},
        // Only our own host names with our port.
        {"GET " + tok_ + "/status HTTP/1.1\r\nHost: rebound.example:" + port + "\r\n\r\n", Text("400 Bad Request", "Bad Request")},
        {"GET " + tok_ + "/status HTTP/1.1\r\nHost: localhost:" + std::to_string(server->port() + 1) + "\r\n\r\n",
         Text("400 Bad Request", "Bad Request")},
        {"GET " + tok_ + "/status HTTP/1.1\r\nHost: localhost\r\n\r\n", Text("400 Bad Request", "Bad Request")},
        {"GET " + tok_ + "/status HTTP/1.1\r\n\r\n", Text("400 Bad Request", "Bad Request")},
    };
    for (const auto& c : before) {
        EXPECT_EQ(Ask(*server, c.request), c.reply) << c.request;
    }

    server->storeImage(std::vector<uint8_t>(webp.begin(), webp.end()), "7");
    server->storeImage({'B', 'M', 1, 2, 3, 4, 5, 6, 7, 8, 9}, "a b");  // 11 bytes
    const std::vector<Case> after = {
        {"GET " + tok_ + "/screenshot?deviceId=7 HTTP/1.1\r\n" + host + "\r\n", image + webp},
        {"HEAD " + tok_ + "/screenshot?other=1&deviceId=7 HTTP/1.1\r\nHost: [::1]:" + port + "\r\n\r\n", image},
        {"GET " + tok_ + "/screenshot?deviceId=7 HTTP/1.1\r\nhost: LOCALHOST:" + port + "\r\n\r\n", image + webp},
        {"GET " + tok_ + "/status HTTP/1.1\r\n" + host + "\r\n",
         std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: ") +
             std::to_string(emptyStatus.size() + 18) + "\r\nConnection: close\r\n" + kAllow + "\r\n{\n    \"status\": \"running\",\n    \"port\": " +
             port + ",\n    \"cached_images\": 2,\n    \"total_size_mb\": 2.574920654296875e-05\n}"},
    };
    for (const auto& c : after) {
        EXPECT_EQ(Ask(*server, c.request), c.reply) << c.request;
    }
    // Without this run's token as the first segment nothing is answered, the stored picture's
    // address included.
    const std::string token = server->token();
    for (const std::string& path : {std::string("/screenshot?deviceId=7"), std::string("/status"), std::string("/"),
                                    "/" + std::string(32, '0') + "/screenshot?deviceId=7", tok_ + "0/screenshot?deviceId=7",
                                    tok_.substr(0, 32) + "/screenshot?deviceId=7", "/x" + tok_ + "/status",
                                    "/screenshot?deviceId=7&t=" + token}) {
        EXPECT_EQ(Ask(*server, "GET " + path + " HTTP/1.1\r\n" + host + "\r\n"), Text("404 Not Found", "Not Found")) << path;
    }
    EXPECT_EQ(Ask(*server, "OPTIONS /anything HTTP/1.1\r\n" + host + "\r\n"), Text("404 Not Found", "Not Found"));
    // The token alone is the status.
    EXPECT_EQ(Ask(*server, "GET " + tok_ + " HTTP/1.1\r\n" + host + "\r\n").rfind("HTTP/1.1 200 OK\r\nContent-Type: application/json", 0), 0u);
    const std::string small = Ask(*server, "GET " + tok_ + "/screenshot?deviceId=a%20b HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(small.rfind("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 11\r\n", 0), 0u) << small;

    // No origin set: no page may read the answers.
    server->setAllowedOrigin(std::nullopt);
    EXPECT_EQ(Ask(*server, "GET " + tok_ + "/nothing HTTP/1.1\r\n" + host + "\r\n"),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\nConnection: "
              "close\r\n\r\nNot Found");
}

TEST_F(ImageServer, AnHttpClientFetchesTheHandedOutUrl)
{
    auto server = Start();
    const std::vector<uint8_t> picture = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 2, 3};
    const std::string url = server->storeImage(picture, "id 5");
    QNetworkAccessManager client;
    struct Fetched {
        int status = 0;
        QByteArray body;
        QByteArray type;
        QByteArray origin;
        bool done = false;
    };
    auto fetch = [&](const QString& address, const QByteArray& method) {
        auto* reply = client.sendCustomRequest(QNetworkRequest(QUrl(address)), method);
        Fetched f;
        EXPECT_TRUE(PumpUntil([&] { return reply->isFinished(); }, 5s));
        f.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        f.body = reply->readAll();
        f.type = reply->rawHeader("Content-Type");
        f.origin = reply->rawHeader("Access-Control-Allow-Origin");
        reply->deleteLater();
        return f;
    };
    // The page's address: 127.0.0.1 (never a name that may resolve to [::1]) and this run's token.
    EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(server->port()) + "/" + server->token() + "/screenshot?deviceId=id 5");
    EXPECT_EQ(server->token().size(), 32u);
    EXPECT_EQ(server->token().find_first_not_of("0123456789abcdef"), std::string::npos);
    // The id goes into the URL as it stands; the client encodes the blank.
    const auto image = fetch(QString::fromStdString(url), "GET");
    EXPECT_EQ(image.status, 200);
    EXPECT_EQ(image.type, "image/jpeg");
    EXPECT_EQ(image.origin, "corvina://app");
    EXPECT_EQ(std::vector<uint8_t>(image.body.begin(), image.body.end()), picture);
    const auto head = fetch(QString::fromStdString(url), "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.isEmpty());
    const auto status = fetch(QString("http://127.0.0.1:%1%2/status").arg(server->port()).arg(QString::fromStdString(tok_)), "GET");
    EXPECT_EQ(status.status, 200);
    const auto parsed = nlohmann::json::parse(status.body.toStdString());
    EXPECT_EQ(parsed["cached_images"], 1);
    EXPECT_EQ(parsed["port"], server->port());
    const auto missing = fetch(QString("http://localhost:%1%2/screenshot?deviceId=6").arg(server->port()).arg(QString::fromStdString(tok_)), "GET");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "Image not found");
    const auto guessed = fetch(QString("http://127.0.0.1:%1/screenshot?deviceId=id%205").arg(server->port()), "GET");
    EXPECT_EQ(guessed.status, 404);
    EXPECT_EQ(guessed.body, "Not Found");
    // Another server (another run) has another token.
    settings_->values["screenshotHttpPort"] = std::to_string(FreePort());
    LocalImageServer second(settings_, {});
    EXPECT_NE(second.token(), server->token());
}

TEST_F(ImageServer, StatusBodyReadsBackAsJsonWithTheExpectedNumbers)
{
    // The fraction is always written; other readers than ours take the body.
    EXPECT_EQ(LocalImageServer::statusJson(80, 0, 0).substr(LocalImageServer::statusJson(80, 0, 0).rfind(':')), ": 0.0\n}");
    EXPECT_NE(LocalImageServer::statusJson(80, 1, 3u << 20).find("\"total_size_mb\": 3.0\n}"), std::string::npos);
    EXPECT_NE(LocalImageServer::statusJson(80, 1, 1536u << 10).find("\"total_size_mb\": 1.5\n}"), std::string::npos);
    const auto parsed = nlohmann::json::parse(LocalImageServer::statusJson(9988, 4, 1u << 19));
    EXPECT_EQ(parsed, nlohmann::json::parse(R"({"status":"running","port":9988,"cached_images":4,"total_size_mb":0.5})"));
}

TEST_F(ImageServer, MimeTypes)
{
    auto with = [](std::string head) {
        head.resize(12, '\0');
        return std::vector<uint8_t>(head.begin(), head.end());
    };
    EXPECT_EQ(LocalImageServer::imageMimeType(with("GIF89a")), "image/gif");
    EXPECT_EQ(LocalImageServer::imageMimeType(with("\xFF\xD8\xFF")), "image/jpeg");
    EXPECT_EQ(LocalImageServer::imageMimeType(with("\x89PNG")), "image/png");
    EXPECT_EQ(LocalImageServer::imageMimeType(with(std::string("RIFF\0\0\0\0WEBP", 12))), "image/webp");
    EXPECT_EQ(LocalImageServer::imageMimeType(with("BM")), "image/bmp");
    EXPECT_EQ(LocalImageServer::imageMimeType(with("hello")), "application/octet-stream");
    EXPECT_EQ(LocalImageServer::imageMimeType(std::vector<uint8_t>(11, 'G')), "application/octet-stream");
}

TEST_F(ImageServer, RequestIsReadUntilTheBlankLineOr64KiB)
{
    const LocalImageServer::Options defaults;
    EXPECT_EQ(defaults.maxRequestBytes, 65536u);
    EXPECT_EQ(defaults.requestTimeout, 5000ms);
    EXPECT_EQ(defaults.maxConnections, 32);
    EXPECT_EQ(defaults.firstRetry, 100ms);
    EXPECT_EQ(defaults.maxRetry, 5000ms);

    auto server = Start();
    // In pieces: the answer waits for the blank line.
    {
        RawClient client(server->port());
        client.send("GET " + tok_ + "/status HTTP/1.1\r\n");
        std::this_thread::sleep_for(50ms);
        client.send(Host(*server));
        client.setReadTimeout(200ms);
        bool closed = false;
        EXPECT_EQ(client.readAll(&closed), "");
        EXPECT_FALSE(closed);
        client.setReadTimeout(3000ms);
        client.send("\r\n");
        EXPECT_EQ(client.readAll(&closed).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        EXPECT_TRUE(closed);
    }
    // One byte short of 64 KiB waits; the 65536th byte is the end of the request.
    {
        RawClient client(server->port());
        const std::string head = "GET " + tok_ + "/status HTTP/1.1\r\n" + Host(*server) + "X-Pad: ";
        client.send(head + std::string(65535 - head.size(), 'a'));
        client.setReadTimeout(300ms);
        bool closed = false;
        EXPECT_EQ(client.readAll(&closed), "");
        EXPECT_FALSE(closed);
        client.setReadTimeout(3000ms);
        client.send("a");
        EXPECT_EQ(client.readAll(&closed).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    }
}

TEST_F(ImageServer, SlowRequestIsDroppedAtItsTimeLimit)
{
    LocalImageServer::Options options;
    options.requestTimeout = 300ms;
    auto server = Start(options);
    RawClient client(server->port());
    client.send("GET " + tok_ + "/status HTTP/1.1\r\n");
    const auto began = Clock::now();
    bool closed = false;
    EXPECT_EQ(client.readAll(&closed), "");
    const auto waited = Clock::now() - began;
    EXPECT_TRUE(closed);
    EXPECT_GE(waited, 280ms);
    EXPECT_LE(waited, 450ms);
}

// Whether the server has closed the client's connection, waiting at most `limit` for it.
bool ClosedWithin(RawClient& client, std::chrono::milliseconds limit)
{
    client.setReadTimeout(limit);
    bool closed = false;
    client.readAll(&closed);
    return closed;
}

TEST_F(ImageServer, IdleConnectionsGiveWayToANewRequest)
{
    auto server = Start();
    // 40 connections that never send: the 33rd and later each close the oldest idle one.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<RawClient>(server->port()));
        ASSERT_TRUE(idle.back()->connected());
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(ClosedWithin(*idle[i], 2000ms)) << i;
    }
    // The 32 newest stay open (a cap of 31 would have closed the 9th by now).
    EXPECT_FALSE(ClosedWithin(*idle[8], 100ms));
    EXPECT_FALSE(ClosedWithin(*idle[39], 10ms));
    // A request on a new connection is answered at once, not after the idle ones time out (5 s),
    // and it closes the oldest idle one.
    const auto began = Clock::now();
    EXPECT_EQ(Ask(*server, Get(*server, "/status")).rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_LT(Clock::now() - began, 1000ms);
    EXPECT_TRUE(ClosedWithin(*idle[8], 2000ms));
    EXPECT_FALSE(ClosedWithin(*idle[9], 10ms));
}

TEST_F(ImageServer, HalfClosedPartialRequestIsClosedAtOnce)
{
    LocalImageServer::Options options;
    options.requestTimeout = 3000ms;
    auto server = Start(options);
    // Part of a request, or nothing at all, then the client ends its side: closed right away with
    // no answer (not the status the part names), not only at the time limit.
    for (const std::string& part : {"GET " + tok_ + "/status HTTP/1.1\r\n" + Host(*server), std::string()}) {
        SCOPED_TRACE(part);
        RawClient client(server->port());
        if (!part.empty()) {
            client.send(part);
        }
        EXPECT_FALSE(ClosedWithin(client, 200ms));
        ::shutdown(client.fd(), SHUT_WR);
        const auto began = Clock::now();
        client.setReadTimeout(2500ms);
        bool closed = false;
        EXPECT_EQ(client.readAll(&closed), "");
        EXPECT_TRUE(closed);
        EXPECT_LT(Clock::now() - began, 1000ms);
    }
    // A whole request then a half-close is still answered in full.
    {
        RawClient client(server->port());
        client.send(Get(*server, "/status"));
        ::shutdown(client.fd(), SHUT_WR);
        EXPECT_EQ(client.readAll().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    }
}

TEST_F(ImageServer, AListenerOnTheIpv6LoopbackNeverGetsThePagesRequests)
{
    // Another account listens on [::1] at the saved port before the server starts.
    const uint16_t saved = FreePort();
    QTcpServer foreign;
    if (!foreign.listen(QHostAddress::LocalHostIPv6, saved)) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    EXPECT_FALSE(HTTPPortManager::isPortAvailable(saved));
    settings_->values["screenshotHttpPort"] = std::to_string(saved);
    LocalImageServer server(settings_, {});
    server.start();
    ASSERT_TRUE(server.isListening());
    EXPECT_NE(server.port(), saved);
    // And one that takes [::1] at our port once we listen.
    QTcpServer late;
    const bool lateListens = late.listen(QHostAddress::LocalHostIPv6, server.port());

    const std::vector<uint8_t> picture = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 2, 3};
    const std::string url = server.storeImage(picture, "9");
    QNetworkAccessManager client;
    auto* reply = client.get(QNetworkRequest(QUrl(QString::fromStdString(url))));
    ASSERT_TRUE(PumpUntil([&] { return reply->isFinished(); }, 5s));
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    const QByteArray body = reply->readAll();
    EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.end()), picture);
    reply->deleteLater();
    EXPECT_FALSE(foreign.waitForNewConnection(0));
    if (lateListens) {
        EXPECT_FALSE(late.waitForNewConnection(0));
    }
}

TEST_F(ImageServer, SavedPortReusedTakenPortSearchedAndSaved)
{
    const uint16_t saved = FreePort();
    settings_->values["screenshotHttpPort"] = "+" + std::to_string(saved);
    {
        StdoutCapture out;
        LocalImageServer server(settings_, {});
        server.start();
        server.start();
        out.Stop();
        EXPECT_EQ(server.port(), saved);
        EXPECT_TRUE(AnyContains(out.Lines(), "✅ 复用已保存的本地图片端口: " + std::to_string(saved)));
        EXPECT_TRUE(AnyContains(out.Lines(), "⚠️ 服务器已在运行"));
        EXPECT_TRUE(AnyContains(out.Lines(), "✅ 本地图片服务器已启动: http://127.0.0.1:" + std::to_string(saved)));
        StdoutCapture stored;
        EXPECT_EQ(server.storeImage({1}, "3"),
                  "http://127.0.0.1:" + std::to_string(saved) + "/" + server.token() + "/screenshot?deviceId=3");
        stored.Stop();
        // The log names the picture, never the token.
        EXPECT_TRUE(AnyContains(stored.Lines(), "✅ 图片已存储，本地链接: http://127.0.0.1:" + std::to_string(saved) +
                                                    "/…/screenshot?deviceId=3"));
        EXPECT_FALSE(AnyContains(stored.Lines(), server.token()));
        server.stop();
        EXPECT_FALSE(RawClient(saved).connected());
    }

    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    EXPECT_FALSE(HTTPPortManager::isPortAvailable(taken.serverPort()));
    settings_->values["screenshotHttpPort"] = std::to_string(taken.serverPort());
    const uint16_t searched = FreePort();
    LocalImageServer::Options options;
    options.findAvailablePort = [searched] { return std::optional<uint16_t>(searched); };
    StdoutCapture out;
    LocalImageServer server(settings_, options);
    server.start();
    ASSERT_TRUE(PumpMainQueue());
    out.Stop();
    EXPECT_EQ(server.port(), searched);
    EXPECT_TRUE(AnyContains(out.Lines(), "✅ 使用新的本地图片端口: " + std::to_string(searched)));
    EXPECT_EQ(settings_->values["screenshotHttpPort"], std::to_string(searched));
    server.storeImage({'x'}, "3");
    server.stop();
    EXPECT_TRUE(AnyContains(CaptureLines([&] { server.stop(); }), "⚠️ 服务器已停止，缓存已清空"));
}

TEST_F(ImageServer, FailedListenerRetriesDoublingUpToTheCap)
{
    QTcpServer blocker;
    ASSERT_TRUE(blocker.listen(QHostAddress::LocalHost, 0));
    const uint16_t port = blocker.serverPort();
    std::mutex lock;
    std::vector<Clock::time_point> attempts;
    LocalImageServer::Options options;
    options.firstRetry = 100ms;
    options.maxRetry = 400ms;
    options.isPortAvailable = [](uint16_t) { return false; };
    options.findAvailablePort = [&] {
        std::lock_guard<std::mutex> guard(lock);
        attempts.push_back(Clock::now());
        return std::optional<uint16_t>(port);
    };
    StdoutCapture out;
    LocalImageServer server(settings_, options);
    server.start();
    EXPECT_FALSE(server.isListening());
    ASSERT_TRUE(PumpUntil([&] {
        std::lock_guard<std::mutex> guard(lock);
        return attempts.size() >= 6;
    }, 3s));
    blocker.close();  // the port frees up: the next attempt listens
    ASSERT_TRUE(PumpUntil([&] { return server.isListening(); }, 2s));
    out.Stop();
    std::lock_guard<std::mutex> guard(lock);
    const std::vector<std::chrono::milliseconds> expected = {100ms, 200ms, 400ms, 400ms, 400ms};
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i + 1] - attempts[i]);
        EXPECT_GE(gap, expected[i] - 10ms) << i;
        EXPECT_LE(gap, expected[i] * 3 / 2) << i;
    }
    int failures = 0;
    for (const auto& l : out.Lines()) {
        failures += l.find("❌ 服务器启动失败: ") != std::string::npos && l.find("，将自动切换端口重试") != std::string::npos;
    }
    EXPECT_EQ(failures, static_cast<int>(attempts.size()) - 1);
}

TEST(PortFinder, SearchOrderAndMessages)
{
    struct Case {
        std::set<uint16_t> free;
        std::optional<uint16_t> found;
        std::string line;
        size_t probes;
    };
    const std::vector<Case> cases = {
        {{8000, 3000}, 8000, "✅ 找到常用可用端口: 8000", 1},
        {{9000}, 9000, "✅ 找到常用可用端口: 9000", 6},
        {{8001, 9500}, 8001, "✅ 找到可用端口: 8001", 8},
        {{9001}, 9001, "✅ 找到可用端口（扩展范围）: 9001", 6 + 1001 + 2},
        {{10000}, 10000, "✅ 找到可用端口（扩展范围）: 10000", 6 + 1001 + 1001},
        {{10001, 7999}, std::nullopt, "❌ 未找到可用端口", 6 + 1001 + 1001},
    };
    for (const auto& c : cases) {
        std::vector<uint16_t> probed;
        std::optional<uint16_t> found;
        const auto lines = CaptureLines([&] {
            found = HTTPPortManager::findAvailablePort([&](uint16_t p) {
                probed.push_back(p);
                return c.free.count(p) > 0;
            });
        });
        EXPECT_EQ(found, c.found) << c.line;
        EXPECT_EQ(probed.size(), c.probes) << c.line;
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
    std::vector<uint16_t> probed;
    HTTPPortManager::findAvailablePort([&](uint16_t p) {
        probed.push_back(p);
        return false;
    });
    EXPECT_EQ(std::vector<uint16_t>(probed.begin(), probed.begin() + 8),
              (std::vector<uint16_t>{8000, 8080, 8888, 3000, 5000, 9000, 8000, 8001}));
}

TEST(PortFinder, BindTestSeesATakenPort)
{
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    const uint16_t port = taken.serverPort();
    EXPECT_FALSE(HTTPPortManager::isPortAvailable(port));
    taken.close();
    EXPECT_TRUE(HTTPPortManager::isPortAvailable(port));
    // Taken on [::1] alone is taken too.
    QTcpServer takenV6;
    if (takenV6.listen(QHostAddress::LocalHostIPv6, port)) {
        EXPECT_FALSE(HTTPPortManager::isPortAvailable(port));
        takenV6.close();
        EXPECT_TRUE(HTTPPortManager::isPortAvailable(port));
    }
}

class Screenshots : public ::testing::Test {
protected:
    void SetUp() override { FileLogger::shared(); }
    ImageSaveResult Save(const std::string& name, std::vector<uint8_t> data = {'R', 'I', 'F', 'F'})
    {
        ImageSaveResult result;
        saver_.saveWebPImage(std::move(data), name, [&](const ImageSaveResult& r) { result = r; });
        return result;
    }
    std::string Read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    testsupport::TempDir dir_;
    DownloadsImageSaveManager saver_{dir_.path().string()};
};

TEST_F(Screenshots, FreeNamesAndOneExtension)
{
    struct Case {
        std::string name;
        std::string saved;
    };
    const std::vector<Case> cases = {
        {"shot", "shot.webp"},        {"shot", "shot (1).webp"},      {"shot.webp", "shot (2).webp"},
        {"shot.WebP", "shot.WebP"},   {"shot.WebP", "shot (1).WebP"}, {"a/../b", "a_.._b.webp"},
        {"..", "_.webp"},             {".", "_ (1).webp"},            {"", "_ (2).webp"},
        {std::string("x\0y", 3), "x_y.webp"},
    };
    for (const auto& c : cases) {
        const auto result = Save(c.name, {'A'});
        ASSERT_TRUE(result.ok()) << c.name;
        EXPECT_EQ(*result.filePath, (dir_.path() / c.saved).string());
        EXPECT_EQ(Read(dir_.path() / c.saved), "A");
    }
    // The first file stays as it was.
    std::ofstream(dir_.path() / "keep.webp") << "original";
    EXPECT_EQ(*Save("keep").filePath, (dir_.path() / "keep (1).webp").string());
    EXPECT_EQ(Read(dir_.path() / "keep.webp"), "original");
    EXPECT_EQ(Read(dir_.path() / "keep (1).webp"), "RIFF");
    // Nothing but these files appeared.
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_.path())) {
        ++count;
    }
    EXPECT_EQ(count, 12u);  // the ten above, keep.webp and keep (1).webp
}

TEST_F(Screenshots, NeverWritesThroughALink)
{
    testsupport::TempDir outside;
    const fs::path target = outside.path() / "victim";
    std::ofstream(target) << "victim";
    fs::create_symlink(target, dir_.path() / "link.webp");
    fs::create_symlink(outside.path() / "dangling", dir_.path() / "link (1).webp");
    const auto result = Save("link");
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result.filePath, (dir_.path() / "link (2).webp").string());
    EXPECT_EQ(Read(target), "victim");
    EXPECT_FALSE(fs::exists(outside.path() / "dangling"));
}

TEST_F(Screenshots, FailuresReportAndLeaveNoFile)
{
    fs::create_directory(dir_.path() / "ro");
    ::chmod((dir_.path() / "ro").c_str(), 0500);
    DownloadsImageSaveManager readOnly((dir_.path() / "ro").string());
    ImageSaveResult result;
    const auto lines = CaptureLines(
        [&] { readOnly.saveWebPImage({'A'}, "shot", [&](const ImageSaveResult& r) { result = r; }); });
    if (::geteuid() != 0) {
        EXPECT_FALSE(result.ok());
        EXPECT_TRUE(result.errorDescription.has_value());
        EXPECT_TRUE(AnyContains(lines, "❌ 保存失败: "));
        EXPECT_TRUE(fs::is_empty(dir_.path() / "ro"));
    }

    // A write cut short by the file size limit (in a child, so the limit stays there).
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{8, 8};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        DownloadsImageSaveManager saver(dir_.path().string());
        bool failed = false;
        saver.saveWebPImage(std::vector<uint8_t>(4096, 'x'), "big", [&](const ImageSaveResult& r) { failed = !r.ok(); });
        ::_exit(failed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(dir_.path() / "big.webp"));
}

TEST_F(Screenshots, EmptyDataIsRefusedAndAMissingFolderIsMade)
{
    const fs::path nested = dir_.path() / "home/Downloads";
    DownloadsImageSaveManager saver(nested.string());
    ImageSaveResult empty{std::string("unset"), std::nullopt};
    saver.saveWebPImage({}, "shot", [&](const ImageSaveResult& r) { empty = r; });
    EXPECT_FALSE(empty.ok());
    EXPECT_EQ(empty.errorDescription, "empty image");
    EXPECT_FALSE(fs::exists(nested / "shot.webp"));

    ImageSaveResult saved;
    saver.saveWebPImage(testsupport::kWebPLossy3x2, "shot", [&](const ImageSaveResult& r) { saved = r; });
    ASSERT_TRUE(saved.ok()) << saved.errorDescription.value_or("");
    EXPECT_EQ(*saved.filePath, (nested / "shot.webp").string());
    EXPECT_EQ(fs::file_size(nested / "shot.webp"), testsupport::kWebPLossy3x2.size());
}

TEST(WebPImageCheck, TellsPicturesFromEverythingElse)
{
    using V = WebPImageCheck::Verdict;
    auto with = [](std::vector<uint8_t> bytes, size_t at, std::vector<uint8_t> put) {
        std::copy(put.begin(), put.end(), bytes.begin() + static_cast<long>(at));
        return bytes;
    };
    auto cut = [](std::vector<uint8_t> bytes, size_t n) {
        bytes.resize(bytes.size() - n);
        return bytes;
    };
    const auto& lossy = testsupport::kWebPLossy3x2;
    const auto& lossless = testsupport::kWebPLossless3x2;
    const auto& alpha = testsupport::kWebPAlpha3x2;
    auto grown = lossy;
    grown.push_back(0);  // bytes after the container are left alone
    // The extended header alone, its picture chunks gone (RIFF size 4 + 18).
    std::vector<uint8_t> headerOnly(alpha.begin(), alpha.begin() + 30);
    headerOnly[4] = 22;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        V verdict;
    } cases[] = {
        {"lossy", lossy, V::picture},
        {"lossless", lossless, V::picture},
        {"extended with alpha", alpha, V::picture},
        {"trailing byte", grown, V::picture},
        {"empty", {}, V::empty},
        {"RIFF only", {'R', 'I', 'F', 'F'}, V::notWebP},
        {"PNG signature", {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 3}, V::notWebP},
        {"last byte missing", cut(lossy, 1), V::notWebP},
        {"no WEBP form", with(lossy, 8, {'W', 'A', 'V', 'E'}), V::notWebP},
        {"lossy start code broken", with(lossy, 23, {0x9c}), V::notWebP},
        {"lossy width 0", with(lossy, 26, {0, 0}), V::notWebP},
        {"lossy inter frame", with(lossy, 20, {0xd1}), V::notWebP},
        {"lossless signature broken", with(lossless, 20, {0x2e}), V::notWebP},
        {"lossless version 1", with(lossless, 24, {0x20}), V::notWebP},
        {"chunk longer than the file", with(lossy, 16, {0x31}), V::notWebP},
        {"unknown first chunk", with(lossy, 12, {'A', 'B', 'C', 'D'}), V::notWebP},
        {"extended without a picture", headerOnly, V::notWebP},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WebPImageCheck::check(c.bytes), c.verdict) << c.name;
    }
}

}  // namespace
