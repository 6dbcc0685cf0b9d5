// The local image server on both loopbacks with raw requests over real sockets (status lines,
// headers and bodies byte for byte), its limits, retries and the accounts it serves; the owner of a
// connection's far end; the port finder; the screenshot saver.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "DownloadsImageSaveManager.h"
#include "FileLogger.h"
#include "HTTPPortManager.h"
#include "LocalImageServer.h"
#include "PeerOwner.h"
#include "WebFields.h"
#include "WebPImageCheck.h"
#include "account_child.h"
#include "child_program.h"
#include "loopback_address.h"
#include "main_pump.h"
#include "stdout_capture.h"
#include "test_files.h"
#include "webp_samples.h"
#include "web_fakes.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::AccountChild;
using testsupport::kNobody;
using testsupport::AddressSize;
using testsupport::Loopback;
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
    explicit RawClient(uint16_t port, int family = AF_INET)
    {
        fd_ = ::socket(family, SOCK_STREAM, 0);
        timeval timeout{3, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        const sockaddr_storage address = Loopback(family, port);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), AddressSize(family)) == 0;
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
        return server;
    }

    // A server with `options`, that lost the first connection (its request unanswered) and served
    // the next.
    std::unique_ptr<LocalImageServer> LosesTheFirstAndServesTheNext(LocalImageServer::Options options)
    {
        auto server = Start(std::move(options));
        RawClient client(server->port());
        EXPECT_TRUE(client.connected());
        client.send(Get(*server, "/status"));
        EXPECT_EQ(client.readAll(), "") << "the first connection was answered";
        EXPECT_EQ(Ask(*server, Get(*server, "/status")).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        return server;
    }

    std::string Ask(const LocalImageServer& server, const std::string& request, int family = AF_INET)
    {
        RawClient client(server.port(), family);
        EXPECT_TRUE(client.connected());
        client.send(request);
        return client.readAll();
    }

    std::string Host(const LocalImageServer& server) { return "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"; }
    std::string Get(const LocalImageServer& server, const std::string& path)
    {
        return "GET " + path + " HTTP/1.1\r\n" + Host(server) + "\r\n";
    }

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

// The waits the server asks for before telling the refusal lines it left out, on the test's clock:
// the test ends them by calling the last `due` once it has moved its clock.
struct LeftOutWaits {
    std::mutex lock;
    std::vector<std::chrono::milliseconds> waits;
    std::function<void()> due;

    static std::function<void(std::chrono::milliseconds, std::function<void()>)> Recorder(const std::shared_ptr<LeftOutWaits>& self)
    {
        return [self](std::chrono::milliseconds wait, std::function<void()> due) {
            std::lock_guard<std::mutex> hold(self->lock);
            self->waits.push_back(wait);
            self->due = std::move(due);
        };
    }
    std::vector<std::chrono::milliseconds> Waits()
    {
        std::lock_guard<std::mutex> hold(lock);
        return waits;
    }
    void End()
    {
        std::function<void()> call;
        {
            std::lock_guard<std::mutex> hold(lock);
            call = due;
        }
        ASSERT_TRUE(call) << "no wait was asked for";
        call();
    }
};

// The captured lines that start with `prefix`, once there are `count` of them (within 20 s).
std::vector<std::string> AwaitLines(const StdoutCapture& out, const std::string& prefix, size_t count)
{
    const auto deadline = Clock::now() + 20s;
    std::vector<std::string> found;
    do {
        found.clear();
        for (const auto& line : out.Lines()) {
            if (line.rfind(prefix, 0) == 0) {
                found.push_back(line);
            }
        }
        if (found.size() >= count) {
            break;
        }
        std::this_thread::sleep_for(2ms);
    } while (Clock::now() < deadline);
    return found;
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
        {"OPTIONS /anything HTTP/1.1\r\n" + host + "\r\n",
         "HTTP/1.1 204 Unknown\r\nContent-Length: 0\r\nConnection: close\r\n" + kAllow + "\r\n"},
        {"POST /status HTTP/1.1\r\n" + host + "\r\n", Text("405 Method Not Allowed", "Method Not Allowed")},
        {"GET /status HTTP/1.1\r\n" + host + "\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
             std::to_string(emptyStatus.size()) + "\r\nConnection: close\r\n" + kAllow + "\r\n" + emptyStatus},
        // The status answers HEAD as it answers GET, body included.
        {"HEAD /status HTTP/1.1\r\n" + host + "\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
             std::to_string(emptyStatus.size()) + "\r\nConnection: close\r\n" + kAllow + "\r\n" + emptyStatus},
        {"GET / HTTP/1.1\r\n" + host + "\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
             std::to_string(emptyStatus.size()) + "\r\nConnection: close\r\n" + kAllow + "\r\n" + emptyStatus},
        {"HEAD / HTTP/1.1\r\n" + host + "\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
             std::to_string(emptyStatus.size()) + "\r\nConnection: close\r\n" + kAllow + "\r\n" + emptyStatus},
        // The status has exactly these two paths.
        {"GET /status/ HTTP/1.1\r\n" + host + "\r\n", Text("404 Not Found", "Not Found")},
        {"GET /status?x=1 HTTP/1.1\r\n" + host + "\r\n", Text("404 Not Found", "Not Found")},
        {"GET /x/status HTTP/1.1\r\n" + host + "\r\n", Text("404 Not Found", "Not Found")},
        {"GET /screenshot HTTP/1.1\r\n" + host + "\r\n", Text("400 Bad Request", "Missing image ID")},
        {"GET /screenshot?deviceId HTTP/1.1\r\n" + host + "\r\n", Text("400 Bad Request", "Missing image ID")},
        {"GET /screenshot?deviceId=%zz HTTP/1.1\r\n" + host + "\r\n", Text("400 Bad Request", "Missing image ID")},
        {"GET /screenshot?deviceId= HTTP/1.1\r\n" + host + "\r\n", Text("404 Not Found", "Image not found")},
        {"GET /screenshot?deviceId=7 HTTP/1.1\r\n" + host + "\r\n", Text("404 Not Found", "Image not found")},
        {"GET /index.html HTTP/1.1\r\n" + host + "\r\n", Text("404 Not Found", "Not Found")},
        {"GET\r\n" + host + "\r\n", Text("400 Bad Request", "Bad Request")},
        {"GET /status HTTP/1.1\r\nX: \xff\xfe\r\n" + host + "\r\n", Text("400 Bad Request", "Bad Request")},
        // Only our own host names with our port.
        {"GET /status HTTP/1.1\r\nHost: rebound.example:" + port + "\r\n\r\n", Text("400 Bad Request", "Bad Request")},
        {"GET /status HTTP/1.1\r\nHost: localhost:" + std::to_string(server->port() + 1) + "\r\n\r\n",
         Text("400 Bad Request", "Bad Request")},
        {"GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n", Text("400 Bad Request", "Bad Request")},
        {"GET /status HTTP/1.1\r\n\r\n", Text("400 Bad Request", "Bad Request")},
    };
    // The same answers on both loopbacks.
    for (const int family : {AF_INET, AF_INET6}) {
        for (const auto& c : before) {
            EXPECT_EQ(Ask(*server, c.request, family), c.reply) << family << " " << c.request;
        }
    }

    server->storeImage(std::vector<uint8_t>(webp.begin(), webp.end()), "7");
    server->storeImage({'B', 'M', 1, 2, 3, 4, 5, 6, 7, 8, 9}, "a b");  // 11 bytes
    const std::vector<Case> after = {
        {"GET /screenshot?deviceId=7 HTTP/1.1\r\n" + host + "\r\n", image + webp},
        {"HEAD /screenshot?other=1&deviceId=7 HTTP/1.1\r\nHost: [::1]:" + port + "\r\n\r\n", image},
        {"GET /screenshot?deviceId=7 HTTP/1.1\r\nhost: LOCALHOST:" + port + "\r\n\r\n", image + webp},
        {"GET /status HTTP/1.1\r\n" + host + "\r\n",
         std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: ") +
             std::to_string(emptyStatus.size() + 18) + "\r\nConnection: close\r\n" + kAllow + "\r\n{\n    \"status\": \"running\",\n    \"port\": " +
             port + ",\n    \"cached_images\": 2,\n    \"total_size_mb\": 2.574920654296875e-05\n}"},
    };
    for (const int family : {AF_INET, AF_INET6}) {
        for (const auto& c : after) {
            EXPECT_EQ(Ask(*server, c.request, family), c.reply) << family << " " << c.request;
        }
    }
    const std::string small = Ask(*server, "GET /screenshot?deviceId=a%20b HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(small.rfind("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 11\r\n", 0), 0u) << small;

    // No origin set: no page may read the answers.
    server->setAllowedOrigin(std::nullopt);
    EXPECT_EQ(Ask(*server, "GET /nothing HTTP/1.1\r\n" + host + "\r\n"),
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
    // The address any page builds from the port alone.
    EXPECT_EQ(url, "http://localhost:" + std::to_string(server->port()) + "/screenshot?deviceId=id 5");
    // The id goes into the URL as it stands; the client encodes the blank.
    const auto image = fetch(QString::fromStdString(url), "GET");
    EXPECT_EQ(image.status, 200);
    EXPECT_EQ(image.type, "image/jpeg");
    EXPECT_EQ(image.origin, "corvina://app");
    EXPECT_EQ(std::vector<uint8_t>(image.body.begin(), image.body.end()), picture);
    const auto head = fetch(QString::fromStdString(url), "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.isEmpty());
    for (const QString host : {"localhost", "127.0.0.1", "[::1]"}) {
        for (const QString path : {"/", "/status"}) {
            const auto status = fetch(QString("http://%1:%2%3").arg(host).arg(server->port()).arg(path), "GET");
            EXPECT_EQ(status.status, 200) << host.toStdString() << path.toStdString();
            const auto parsed = nlohmann::json::parse(status.body.toStdString(), nullptr, false);
            EXPECT_EQ(parsed, nlohmann::json({{"status", "running"}, {"port", server->port()}, {"cached_images", 1},
                                              {"total_size_mb", 14 / 1024.0 / 1024.0}}))
                << host.toStdString() << path.toStdString() << ": " << status.body.toStdString();
        }
        const auto picture = fetch(QString("http://%1:%2/screenshot?deviceId=id%205").arg(host).arg(server->port()), "GET");
        EXPECT_EQ(picture.status, 200) << host.toStdString();
        EXPECT_EQ(picture.body.size(), 14);
    }
    const auto missing = fetch(QString("http://localhost:%1/screenshot?deviceId=6").arg(server->port()), "GET");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "Image not found");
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
        client.send("GET /status HTTP/1.1\r\n");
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
        const std::string head = "GET /status HTTP/1.1\r\n" + Host(*server) + "X-Pad: ";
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
    std::mutex lock;
    std::vector<std::chrono::milliseconds> armed;
    options.requestTimerArmed = [&](std::chrono::milliseconds limit) {
        std::lock_guard<std::mutex> guard(lock);
        armed.push_back(limit);
    };
    auto server = Start(options);
    // Read before connecting, so the limit cannot have begun before it: the close comes no sooner
    // than 300 ms after it, however late this thread runs. How much later is the machine's say;
    // the limit the connection was armed with is the server's.
    const auto began = Clock::now();
    RawClient client(server->port());
    client.send("GET /status HTTP/1.1\r\n");
    bool closed = false;
    EXPECT_EQ(client.readAll(&closed), "");
    EXPECT_TRUE(closed);
    EXPECT_GE(Clock::now() - began, 300ms);
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(armed, std::vector<std::chrono::milliseconds>{300ms});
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
    // Idle connections time out only after a minute, so a request that waited for them would not
    // be answered within the client's 3 s read limit.
    LocalImageServer::Options options;
    options.requestTimeout = 60s;
    auto server = Start(options);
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
    // A request on a new connection is answered at once, not after the idle ones time out, and it
    // closes the oldest idle one.
    EXPECT_EQ(Ask(*server, Get(*server, "/status")).rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_TRUE(ClosedWithin(*idle[8], 2000ms));
    EXPECT_FALSE(ClosedWithin(*idle[9], 10ms));
}

TEST_F(ImageServer, AnotherAccountsConnectionsNeverTakeThePlaceOfThisOnes)
{
    const uint32_t me = ::geteuid();
    auto accepted = std::make_shared<std::atomic<int>>(0);
    LocalImageServer::Options options;
    // The first connection is this account's, every later one another account's.
    options.peerOwner = [me, accepted](int) { return std::optional<uint32_t>(accepted->fetch_add(1) == 0 ? me : me + 1); };
    auto server = Start(options);
    RawClient ours(server->port());
    ASSERT_TRUE(ours.connected());
    // 40 idle connections of the other account after it, from the same address: they make room
    // among themselves (the 8 oldest close), and this account's idle one stays.
    std::vector<std::unique_ptr<RawClient>> others;
    for (int i = 0; i < 40; ++i) {
        others.push_back(std::make_unique<RawClient>(server->port()));
        ASSERT_TRUE(others.back()->connected());
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(ClosedWithin(*others[i], 2000ms)) << i;
    }
    EXPECT_FALSE(ClosedWithin(*others[8], 10ms));
    ours.setReadTimeout(3000ms);
    ours.send(Get(*server, "/status"));
    EXPECT_EQ(ours.readAll().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

// Other accounts hold at most 64 connections in all, however many peers they make of addresses
// and accounts: beyond that each new one closes the idlest of theirs, so they cannot fill the
// program's descriptor table. This account's own idle connections are not theirs to close.
TEST_F(ImageServer, OtherAccountsHoldAtMost64ConnectionsInAll)
{
    const uint32_t me = ::geteuid();
    auto accepted = std::make_shared<std::atomic<uint32_t>>(0);
    LocalImageServer::Options options;
    EXPECT_EQ(options.maxForeignConnections, 64);
    options.requestTimeout = 60s;
    // The first connection is this account's, each later one a peer of its own: another account.
    options.peerOwner = [me, accepted](int) {
        const uint32_t n = accepted->fetch_add(1);
        return std::optional<uint32_t>(n == 0 ? me : me + n);
    };
    auto server = Start(options);
    RawClient ours(server->port());
    ASSERT_TRUE(ours.connected());
    std::vector<std::unique_ptr<RawClient>> others;
    for (int i = 0; i < 80; ++i) {
        others.push_back(std::make_unique<RawClient>(server->port()));
        ASSERT_TRUE(others.back()->connected());
    }
    // The 65th to the 80th each closed the oldest: 16 gone, the 64 newest open (a cap of 63
    // would have closed the 17th by now, one of 65 left the 16th open).
    for (int i = 0; i < 16; ++i) {
        EXPECT_TRUE(ClosedWithin(*others[static_cast<size_t>(i)], 2000ms)) << i;
    }
    EXPECT_FALSE(ClosedWithin(*others[16], 100ms));
    EXPECT_FALSE(ClosedWithin(*others[79], 10ms));
    ours.setReadTimeout(3000ms);
    ours.send(Get(*server, "/status"));
    EXPECT_EQ(ours.readAll().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(ImageServer, HalfClosedPartialRequestIsClosedAtOnce)
{
    LocalImageServer::Options options;
    options.requestTimeout = 60s;
    auto server = Start(options);
    // Part of a request, or nothing at all, then the client ends its side: closed right away with
    // no answer (not the status the part names), not only at the time limit, a minute away: the
    // read gives up long before it.
    for (const std::string& part : {"GET /status HTTP/1.1\r\n" + Host(*server), std::string()}) {
        SCOPED_TRACE(part);
        RawClient client(server->port());
        if (!part.empty()) {
            client.send(part);
        }
        EXPECT_FALSE(ClosedWithin(client, 200ms));
        ::shutdown(client.fd(), SHUT_WR);
        client.setReadTimeout(20s);
        bool closed = false;
        EXPECT_EQ(client.readAll(&closed), "");
        EXPECT_TRUE(closed);
    }
    // A whole request then a half-close is still answered in full.
    {
        RawClient client(server->port());
        client.send(Get(*server, "/status"));
        ::shutdown(client.fd(), SHUT_WR);
        EXPECT_EQ(client.readAll().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    }
}

// The thread of this process with the name `name`, as the kernel keeps it (cut to 15 bytes); 0:
// none.
pid_t ThreadNamed(const std::string& name)
{
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(entry.path() / "comm");
        std::string line;
        std::getline(in, line);
        if (line == name.substr(0, 15)) {
            return static_cast<pid_t>(std::stol(entry.path().filename().string()));
        }
    }
    return 0;
}

// The CPU time a thread has used, from its stat file opened beforehand and read again in place: no
// descriptor is taken while the table is full (nor a stream, whose sanitizer checks would want one).
std::chrono::milliseconds CpuTime(int statFd)
{
    char buffer[1024];
    const ssize_t n = ::pread(statFd, buffer, sizeof(buffer) - 1, 0);
    buffer[std::max<ssize_t>(n, 0)] = '\0';
    const char* name = std::strrchr(buffer, ')');
    if (n <= 0 || !name) {
        ADD_FAILURE() << "the thread's stat could not be read";
        return {};
    }
    // After the name: the state, then utime and stime as the 12th and 13th fields.
    const char* at = name + 1;
    for (int field = 0; field < 11 && at; ++field) {
        at = std::strchr(at + 1, ' ');
    }
    if (!at) {
        ADD_FAILURE() << "the thread's stat is cut short: " << buffer;
        return {};
    }
    char* end = nullptr;
    const long long user = std::strtoll(at, &end, 10);
    const long long system = std::strtoll(end, nullptr, 10);
    return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// The process's descriptor table made full but for `spare` numbers while it lives: the soft limit
// is lowered to the lowest free number plus `spare`, and restored at the end.
class FullDescriptorTable {
public:
    explicit FullDescriptorTable(int spare)
    {
        ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
        const int lowestFree = ::dup(STDIN_FILENO);
        ::close(lowestFree);
        rlimit full = saved_;
        full.rlim_cur = static_cast<rlim_t>(lowestFree + spare);
        ok_ = ok_ && lowestFree >= 0 && ::setrlimit(RLIMIT_NOFILE, &full) == 0;
    }
    ~FullDescriptorTable() { Restore(); }
    FullDescriptorTable(const FullDescriptorTable&) = delete;
    FullDescriptorTable& operator=(const FullDescriptorTable&) = delete;
    bool ok() const { return ok_; }
    void Restore()
    {
        if (ok_) {
            ::setrlimit(RLIMIT_NOFILE, &saved_);
            ok_ = false;
        }
    }

private:
    rlimit saved_{};
    bool ok_ = false;
};

// Client sockets made while descriptors are free: connecting them takes none more.
struct Clients {
    explicit Clients(int count)
    {
        for (int i = 0; i < count; ++i) {
            fds.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        }
    }
    ~Clients() { Close(); }
    Clients(const Clients&) = delete;
    Clients& operator=(const Clients&) = delete;
    bool Connect(uint16_t port)
    {
        const sockaddr_storage address = Loopback(AF_INET, port);
        return std::all_of(fds.begin(), fds.end(), [&](int fd) {
            return fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), AddressSize(AF_INET)) == 0;
        });
    }
    void Close()
    {
        for (const int fd : fds) {
            ::close(fd);
        }
        fds.clear();
    }
    std::vector<int> fds;
};

// With the process's descriptor table full, connections wait in the listener's queue that the
// server cannot take (accept fails with EMFILE). It stops accepting for 100 ms at a time instead of
// trying again at once, which spins its thread on accept; it says so once until it takes a
// connection again; and it keeps its port and its queue, whose requests it answers once
// descriptors are free. Costs about 2.5 s.
TEST_F(ImageServer, AFullDescriptorTablePausesAcceptingAndKeepsTheQueue)
{
    // What the server did, in its order: 'A' a connection taken, 'P' a pause armed.
    std::mutex lock;
    std::string events;
    std::vector<std::chrono::milliseconds> pauses;
    LocalImageServer::Options options;
    // The connections it takes stay open through the test.
    options.requestTimeout = 60s;
    options.peerOwner = [&](int) {
        std::lock_guard<std::mutex> guard(lock);
        events += 'A';
        return std::optional<uint32_t>(::geteuid());
    };
    options.acceptPauseArmed = [&](std::chrono::milliseconds pause) {
        std::lock_guard<std::mutex> guard(lock);
        events += 'P';
        pauses.push_back(pause);
    };
    const auto pauseCount = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return pauses.size();
    };
    const auto awaitPauses = [&](size_t count) {
        const auto deadline = Clock::now() + 20s;
        while (pauseCount() < count && Clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
        }
        return pauseCount() >= count;
    };
    // The lines due so far: one at each pause that follows a connection taken (or none yet).
    // Descriptors of the test's other threads come free at their own pace, and with them a
    // connection now and then.
    const auto linesDue = [&] {
        std::lock_guard<std::mutex> guard(lock);
        long due = 0;
        for (size_t i = 0; i < events.size(); ++i) {
            due += events[i] == 'P' && (i == 0 || events[i - 1] == 'A');
        }
        return due;
    };
    const auto eventText = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return events;
    };
    const std::string exhausted = "⚠️ 本地图片服务器的文件描述符或内存已用尽，暂停接受连接，每 100 毫秒重试一次";
    const auto linesSaid = [&](const StdoutCapture& out) {
        const auto lines = out.Lines();
        return static_cast<long>(std::count(lines.begin(), lines.end(), exhausted));
    };
    auto server = Start(options);
    const uint16_t port = server->port();
    // A request served first: what the server runs with the table full has run once before. The
    // sanitizers' type checks take a pipe the first time they meet a type, and without descriptors
    // would take a sound object for a bad one.
    EXPECT_EQ(Ask(*server, Get(*server, "/status")).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    const pid_t thread = ThreadNamed("com.orrin.imageserver");
    ASSERT_NE(thread, 0);
    const int stat = ::open(("/proc/self/task/" + std::to_string(thread) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(stat, 0);
    StdoutCapture out;
    long said = 0;
    std::chrono::milliseconds used{};
    std::chrono::milliseconds elapsed{};
    size_t paused = 0;
    {
        // 16 connections, about 3 of which the server can take.
        Clients clients(16);
        FullDescriptorTable full(3);
        ASSERT_TRUE(full.ok());
        ASSERT_TRUE(clients.Connect(port));
        // The last one's request waits in the queue.
        const std::string request = Get(*server, "/status");
        ASSERT_EQ(::send(clients.fds.back(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        ASSERT_TRUE(awaitPauses(1));
        // 2 s of the server's thread while the table stays full.
        const auto began = Clock::now();
        const size_t pausedBefore = pauseCount();
        const auto cpuBefore = CpuTime(stat);
        std::this_thread::sleep_for(2s);
        used = CpuTime(stat) - cpuBefore;
        paused = pauseCount() - pausedBefore;
        elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
        // Descriptors come free: the queued request is answered, from the queue the listener kept.
        const int queued = clients.fds.back();
        clients.fds.pop_back();
        clients.Close();
        full.Restore();
        timeval timeout{10, 0};
        ::setsockopt(queued, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        std::string reply;
        char buffer[4096];
        for (ssize_t n = 0; (n = ::recv(queued, buffer, sizeof(buffer), 0)) > 0;) {
            reply.append(buffer, static_cast<size_t>(n));
        }
        ::close(queued);
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
        EXPECT_EQ(Ask(*server, Get(*server, "/status")).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        out.Stop();
        said = linesSaid(out);
    }
    // A thread spinning on accept uses the whole 2 s; one that pauses, next to nothing.
    EXPECT_LT(used, elapsed / 10) << used.count() << " ms of CPU in " << elapsed.count() << " ms";
    // Each pause was 100 ms: consecutive ones are at least that far apart on the server's timer.
    EXPECT_LE(paused, static_cast<size_t>(elapsed / 100ms) + 1) << paused << " pauses in " << elapsed.count() << " ms";
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(pauses.size(), 100ms));
    }
    // Once, not at each pause, and the listener never failed: same port, no error.
    EXPECT_GE(said, 1) << out.Text();
    EXPECT_EQ(said, linesDue()) << eventText();
    EXPECT_EQ(server->port(), port);
    EXPECT_FALSE(AnyContains(out.Lines(), "❌")) << out.Text();

    // Having taken connections since, it says so again when the table is full again.
    StdoutCapture again;
    {
        Clients clients(16);
        FullDescriptorTable full(3);
        ASSERT_TRUE(full.ok());
        const size_t before = pauseCount();
        ASSERT_TRUE(clients.Connect(port));
        ASSERT_TRUE(awaitPauses(before + 1));
    }
    EXPECT_EQ(Ask(*server, Get(*server, "/status")).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    again.Stop();
    EXPECT_GE(linesSaid(again), 1) << again.Text();
    EXPECT_EQ(said + linesSaid(again), linesDue()) << eventText();
    ::close(stat);
}

// The errors accept can give, each made to come once through the accept seam while two requests
// wait in the listener's queue: what the server did first (took the next connection, paused, or
// went to the error path) and what became of the waiting requests, the port and the listener. A
// connection's own error comes in that connection's place, which has left the queue: for those the
// seam takes one connection and closes it, as the kernel does.
TEST_F(ImageServer, EachAcceptErrorSkipsPausesOrFailsAsItMeans)
{
    enum class Does { Next, Pause, Fail };
    struct Case {
        int error;
        Does does;
        bool ownError;  // a connection's own: it leaves the queue with its error
    };
    const Case cases[] = {
        {EINTR, Does::Next, false},
        {EAGAIN, Does::Next, false},
        {ECONNABORTED, Does::Next, true},
        {EPERM, Does::Next, true},
        {EPROTO, Does::Next, true},
        {ENETDOWN, Does::Next, true},
        {ENOPROTOOPT, Does::Next, true},
        {EHOSTDOWN, Does::Next, true},
        {ENONET, Does::Next, true},
        {EHOSTUNREACH, Does::Next, true},
        {EOPNOTSUPP, Does::Next, true},
        {ENETUNREACH, Does::Next, true},
        {ETIMEDOUT, Does::Next, true},
        {ENOSR, Does::Next, true},
        {ESOCKTNOSUPPORT, Does::Next, true},
        {EPROTONOSUPPORT, Does::Next, true},
        {EMFILE, Does::Pause, false},
        {ENFILE, Does::Pause, false},
        {ENOBUFS, Does::Pause, false},
        {ENOMEM, Does::Pause, false},
        // One that accept(2) does not name: the port and the queue are kept all the same.
        {EIO, Does::Pause, false},
        {EBADF, Does::Fail, false},
        {ENOTSOCK, Does::Fail, false},
        {EINVAL, Does::Fail, false},
        {EFAULT, Does::Fail, false},
    };
    const auto served = [](const std::string& reply) { return reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0; };
    for (const auto& c : cases) {
        SCOPED_TRACE(strerrorname_np(c.error));
        struct Seen {
            std::mutex lock;
            // In the server's order: 'A' a connection taken, 'P' a pause armed, 'F' the error
            // path's next attempt armed.
            std::string events;
            std::vector<std::chrono::milliseconds> pauses;
            bool injected = false;
        };
        auto seen = std::make_shared<Seen>();
        std::promise<void> queued;
        std::shared_future<void> bothQueued = queued.get_future().share();
        LocalImageServer::Options options;
        // The error path's next attempt stays away while the case is looked at.
        options.firstRetry = 60s;
        options.accept = [seen, bothQueued, c](int listener) {
            bool inject = false;
            {
                std::lock_guard<std::mutex> guard(seen->lock);
                inject = !std::exchange(seen->injected, true);
            }
            if (inject) {
                bothQueued.wait_for(10s);
                if (c.ownError) {
                    const int gone = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                    if (gone >= 0) {
                        ::close(gone);
                    }
                }
                errno = c.error;
                return -1;
            }
            const int descriptor = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (descriptor >= 0) {
                std::lock_guard<std::mutex> guard(seen->lock);
                seen->events += 'A';
            }
            return descriptor;
        };
        options.acceptPauseArmed = [seen](std::chrono::milliseconds pause) {
            std::lock_guard<std::mutex> guard(seen->lock);
            seen->events += 'P';
            seen->pauses.push_back(pause);
        };
        options.retryArmed = [seen](std::chrono::milliseconds) {
            std::lock_guard<std::mutex> guard(seen->lock);
            seen->events += 'F';
        };
        const auto events = [&] {
            std::lock_guard<std::mutex> guard(seen->lock);
            return seen->events;
        };
        auto server = Start(options);
        const uint16_t port = server->port();
        const std::string request = Get(*server, "/status");
        StdoutCapture out;
        RawClient first(port);
        RawClient second(port);
        ASSERT_TRUE(first.connected() && second.connected());
        first.send(request);
        second.send(request);
        queued.set_value();
        const auto deadline = Clock::now() + 10s;
        while (events().empty() && Clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
        }
        const std::string firstReply = first.readAll();
        const std::string secondReply = second.readAll();
        out.Stop();
        const std::string seenEvents = events();
        ASSERT_FALSE(seenEvents.empty());
        const std::string pauseLine =
            c.error == EIO ? "⚠️ 本地图片服务器接受连接出错: " + std::string(std::strerror(EIO)) + "，暂停接受连接，每 100 毫秒重试一次"
                           : "⚠️ 本地图片服务器的文件描述符或内存已用尽，暂停接受连接，每 100 毫秒重试一次";
        const std::string failLine = "❌ 服务器启动失败: " + std::string(std::strerror(c.error)) + "，将自动切换端口重试";
        const auto lines = out.Lines();
        switch (c.does) {
        case Does::Next:
            // The next connection at once, from the same listener: nothing lost but the
            // connection whose error it was.
            EXPECT_EQ(seenEvents.substr(0, 1), "A") << seenEvents;
            EXPECT_EQ(seenEvents.find_first_of("PF"), std::string::npos) << seenEvents;
            EXPECT_EQ(firstReply.empty(), c.ownError) << firstReply;
            EXPECT_TRUE(c.ownError || served(firstReply)) << firstReply;
            EXPECT_TRUE(served(secondReply)) << secondReply;
            EXPECT_FALSE(AnyContains(lines, "❌")) << out.Text();
            EXPECT_FALSE(AnyContains(lines, "暂停接受连接")) << out.Text();
            break;
        case Does::Pause:
            // 100 ms first, then both waiting requests from the queue the listener kept.
            EXPECT_EQ(seenEvents.substr(0, 1), "P") << seenEvents;
            EXPECT_EQ(seenEvents.find('F'), std::string::npos) << seenEvents;
            EXPECT_TRUE(served(firstReply)) << firstReply;
            EXPECT_TRUE(served(secondReply)) << secondReply;
            EXPECT_EQ(std::count(lines.begin(), lines.end(), pauseLine), 1) << out.Text();
            EXPECT_FALSE(AnyContains(lines, "❌")) << out.Text();
            {
                std::lock_guard<std::mutex> guard(seen->lock);
                EXPECT_EQ(seen->pauses, std::vector<std::chrono::milliseconds>{100ms});
            }
            break;
        case Does::Fail:
            // The listeners closed, and the waiting requests with them.
            EXPECT_EQ(seenEvents, "F");
            EXPECT_EQ(firstReply, "");
            EXPECT_EQ(secondReply, "");
            EXPECT_EQ(std::count(lines.begin(), lines.end(), failLine), 1) << out.Text();
            EXPECT_FALSE(server->isListening());
            break;
        }
        if (c.does != Does::Fail) {
            EXPECT_TRUE(server->isListening());
            EXPECT_EQ(server->port(), port);
            EXPECT_TRUE(served(Ask(*server, request)));
        }
    }
}

// A socket that does not take its descriptor has closed it itself (Qt's engine closes one it
// cannot make non-blocking) or found it not open, and another thread (the web engine) may open a
// file under that number at once. The seam does what that socket and that thread would, in one
// step: the number holds a pipe of the test's from then on. The server goes on to the next
// connection and never closes the number.
TEST_F(ImageServer, ADescriptorItsSocketRefusedIsNeverClosedAgain)
{
    struct Refused {
        std::mutex lock;
        int number = -1;
        struct stat held {};
    };
    auto refused = std::make_shared<Refused>();
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    LocalImageServer::Options options;
    options.adopt = [refused, stand = pipeEnds[0]](QTcpSocket& socket, int descriptor) {
        std::lock_guard<std::mutex> guard(refused->lock);
        if (refused->number >= 0) {
            return socket.setSocketDescriptor(descriptor);
        }
        refused->number = descriptor;
        ::dup3(stand, descriptor, O_CLOEXEC);
        ::fstat(descriptor, &refused->held);
        return false;
    };
    // Its connection went with the socket that refused it; the next one is served, taken after
    // the refused one was dealt with.
    auto server = LosesTheFirstAndServesTheNext(options);
    std::lock_guard<std::mutex> guard(refused->lock);
    ASSERT_GE(refused->number, 0);
    struct stat now {};
    const bool same = ::fstat(refused->number, &now) == 0 && now.st_dev == refused->held.st_dev &&
                      now.st_ino == refused->held.st_ino;
    EXPECT_TRUE(same) << "descriptor " << refused->number
                      << ", opened anew after its socket had closed it, was closed by the server";
    if (same) {
        ::close(refused->number);
    }
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

// A descriptor whose socket address cannot be read (here a pipe's end in a connection's place)
// is one Qt would refuse without closing: the server closes it itself, before any socket has it,
// and goes on to the next connection.
TEST_F(ImageServer, ADescriptorQtWouldRefuseOpenIsClosedByTheServer)
{
    struct Given {
        std::mutex lock;
        int readEnd = -1;
        int writeEnd = -1;
    };
    auto given = std::make_shared<Given>();
    LocalImageServer::Options options;
    options.accept = [given](int listener) {
        const int descriptor = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        std::lock_guard<std::mutex> guard(given->lock);
        if (descriptor < 0 || given->readEnd >= 0) {
            return descriptor;
        }
        // The connection goes; a pipe's read end stands in its place.
        ::close(descriptor);
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            return -1;
        }
        given->readEnd = ends[0];
        given->writeEnd = ends[1];
        return ends[0];
    };
    auto server = LosesTheFirstAndServesTheNext(options);
    std::lock_guard<std::mutex> guard(given->lock);
    ASSERT_GE(given->writeEnd, 0);
    // With its read end closed, the pipe refuses a write.
    ::signal(SIGPIPE, SIG_IGN);
    const char byte = 'x';
    EXPECT_EQ(::write(given->writeEnd, &byte, 1), -1) << "the pipe's read end is still open: the server never closed it";
    EXPECT_EQ(errno, EPIPE);
    ::close(given->writeEnd);
}

// A plain socket of another program bound to 127.0.0.1:<port> or [::1]:<port> (-1: not bound).
int Squat(int family, uint16_t port, bool listens)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_storage address = Loopback(family, port);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), AddressSize(family)) == 0 &&
        (!listens || ::listen(fd, 4) == 0)) {
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

TEST_F(ImageServer, ASquatterOnEitherLoopbackMakesTheServerSearchAnotherPort)
{
    struct Case {
        const char* name;
        int family;
        bool listens;
        // The bind test passes the saved port once: the squatter came between the test and the
        // listen, and the listener itself meets it.
        bool metByListener;
    };
    const Case cases[] = {
        {"bound on 127.0.0.1", AF_INET, false, false},
        {"listening on 127.0.0.1", AF_INET, true, false},
        {"bound on [::1]", AF_INET6, false, false},
        {"listening on [::1]", AF_INET6, true, false},
        {"bound on 127.0.0.1, met by the listener", AF_INET, false, true},
        {"listening on [::1], met by the listener", AF_INET6, true, true},
    };
    const std::vector<uint8_t> picture = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 2, 3};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t saved = FreePort();
        const int squatter = Squat(c.family, saved, c.listens);
        ASSERT_GE(squatter, 0);
        EXPECT_FALSE(HTTPPortManager::isPortAvailable(saved));
        settings_->values["screenshotHttpPort"] = std::to_string(saved);
        uint16_t searched = FreePort();
        while (searched == saved) {
            searched = FreePort();
        }
        LocalImageServer::Options options;
        options.firstRetry = 10ms;
        auto passes = std::make_shared<std::atomic<int>>(c.metByListener ? 1 : 0);
        options.isPortAvailable = [passes](uint16_t port) {
            return passes->fetch_sub(1) > 0 || HTTPPortManager::isPortAvailable(port);
        };
        options.findAvailablePort = [searched] { return std::optional<uint16_t>(searched); };
        {
            LocalImageServer server(settings_, options);
            server.start();
            ASSERT_TRUE(PumpUntil([&] { return server.isListening(); }, 3s));
            EXPECT_EQ(server.port(), searched);
            ASSERT_TRUE(PumpMainQueue());
            EXPECT_EQ(settings_->values["screenshotHttpPort"], std::to_string(searched));
            // Both loopbacks are the server's at its port: no other program can take either.
            for (const int family : {AF_INET, AF_INET6}) {
                const int late = Squat(family, searched, false);
                EXPECT_LT(late, 0) << family;
                if (late >= 0) {
                    ::close(late);
                }
            }
            // The address a page builds reaches the server whichever loopback "localhost" gives.
            const std::string url = server.storeImage(picture, "9");
            QNetworkAccessManager client;
            auto* reply = client.get(QNetworkRequest(QUrl(QString::fromStdString(url))));
            ASSERT_TRUE(PumpUntil([&] { return reply->isFinished(); }, 5s));
            EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
            const QByteArray body = reply->readAll();
            EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.end()), picture);
            reply->deleteLater();
            for (const int family : {AF_INET, AF_INET6}) {
                EXPECT_EQ(Ask(server, Get(server, "/status"), family).rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << family;
            }
        }
        if (c.listens) {
            pollfd waiting{squatter, POLLIN, 0};
            EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "the squatter got a connection";
        }
        ::close(squatter);
    }
}

TEST_F(ImageServer, AnotherAccountsClientIsRefusedAndLogged)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a client of another account (nobody) needs this test to run as root";
    }
    auto server = Start();
    const std::vector<uint8_t> picture = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 2, 3};
    server->storeImage(picture, "7");
    const std::string request = Get(*server, "/screenshot?deviceId=7");
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family);
        StdoutCapture out;
        AccountChild child(true, [&] {
            RawClient client(server->port(), family);
            if (!client.connected() ||
                ::send(client.fd(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
                return std::string("not sent");
            }
            return client.readAll();
        });
        bool exitedWell = false;
        const std::string reply = child.Finish(&exitedWell);
        out.Stop();
        ASSERT_TRUE(exitedWell);
        EXPECT_EQ(reply, Text("403 Unknown", "Forbidden"));
        const std::string peer = family == AF_INET ? "127.0.0.1" : "::1";
        int refusals = 0;
        for (const auto& line : out.Lines()) {
            refusals += line.rfind("⛔ 拒绝其他用户的连接: " + peer + " 端口 ", 0) == 0 && line.find("(uid 65534)") != std::string::npos;
        }
        EXPECT_EQ(refusals, 1) << out.Text();
        // The refused request was never looked at, and its answer writes no line of its own.
        EXPECT_FALSE(AnyContains(out.Lines(), "🔍 请求图片 ID")) << out.Text();
        EXPECT_FALSE(AnyContains(out.Lines(), "http 发送响应")) << out.Text();
        // This account's client is served.
        const std::string served = Ask(*server, request, family);
        EXPECT_EQ(served.rfind("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n", 0), 0u) << served.substr(0, 200);
        EXPECT_EQ(served.substr(served.size() - picture.size()), std::string(picture.begin(), picture.end()));
    }
}

TEST_F(ImageServer, OnlyConnectionsOfThisAccountAreAnswered)
{
    const uint32_t me = ::geteuid();
    struct Case {
        const char* name;
        std::function<std::optional<uint32_t>(int)> owner;
        std::string logged;  // empty: served
    };
    const Case cases[] = {
        {"owner unknown (the peer has gone)", [](int) { return std::optional<uint32_t>(); }, "(uid 未知)"},
        {"another account", [me](int) { return std::optional<uint32_t>(me + 1); }, "(uid " + std::to_string(me + 1) + ")"},
        // The real lookup, of the accepted socket the server hands over.
        {"this account", [](int socket) { return PeerOwner::ofConnection(socket); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalImageServer::Options options;
        options.peerOwner = c.owner;
        auto server = Start(options);
        StdoutCapture out;
        const std::string reply = Ask(*server, Get(*server, "/status"));
        out.Stop();
        if (c.logged.empty()) {
            EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
            EXPECT_FALSE(AnyContains(out.Lines(), "⛔")) << out.Text();
        } else {
            EXPECT_EQ(reply, Text("403 Unknown", "Forbidden"));
            EXPECT_TRUE(AnyContains(out.Lines(), "⛔ 拒绝其他用户的连接: 127.0.0.1 端口 ")) << out.Text();
            EXPECT_TRUE(AnyContains(out.Lines(), c.logged)) << out.Text();
        }
    }
}

// Another account connecting in a loop: its refusals are written once per peer (address and
// account) in 10 s on the server's clock, the next line saying how many were left out; each
// connection is refused all the same.
TEST_F(ImageServer, RefusalsAreLoggedOncePerPeerIn10Seconds)
{
    const uint32_t other = ::geteuid() + 1;
    auto now = std::make_shared<std::atomic<int64_t>>(0);  // milliseconds on the server's clock
    auto account = std::make_shared<std::atomic<uint32_t>>(other);
    LocalImageServer::Options options;
    options.peerOwner = [account](int) { return std::optional<uint32_t>(account->load()); };
    const auto base = Clock::now();
    options.clock = [now, base] { return base + std::chrono::milliseconds(now->load()); };
    auto waits = std::make_shared<LeftOutWaits>();
    options.waitForLeftOut = LeftOutWaits::Recorder(waits);
    auto server = Start(options);
    struct Step {
        int64_t at;
        int family;
        uint32_t account;
        std::optional<std::string> line;  // how the written line ends; none: nothing written
    };
    const std::string uid = "(uid " + std::to_string(other) + ")";
    const std::string otherUid = "(uid " + std::to_string(other + 1) + ")";
    const Step steps[] = {
        {0, AF_INET, other, uid},
        {1, AF_INET, other, std::nullopt},
        {9999, AF_INET, other, std::nullopt},
        {9999, AF_INET6, other, uid},            // another address
        {9999, AF_INET, other + 1, otherUid},    // another account
        {10000, AF_INET, other, uid + "，此前略去 2 条同类记录"},
        {10001, AF_INET6, other, std::nullopt},  // that address's own 10 s run from 9999
        {19999, AF_INET, other, std::nullopt},
        {20000, AF_INET, other, uid + "，此前略去 1 条同类记录"},
        {30000, AF_INET, other, uid},
        {30000, AF_INET6, other, uid + "，此前略去 1 条同类记录"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::to_string(step.at) + " ms, family " + std::to_string(step.family) + ", uid " + std::to_string(step.account));
        now->store(step.at);
        account->store(step.account);
        StdoutCapture out;
        const std::string reply = Ask(*server, Get(*server, "/status"), step.family);
        out.Stop();
        EXPECT_EQ(reply, Text("403 Unknown", "Forbidden"));
        // A refusal writes its own line or nothing: not the answer's line either.
        const std::vector<std::string> lines = out.Lines();
        for (const auto& line : lines) {
            EXPECT_EQ(line.rfind("⛔ 拒绝其他用户的连接: ", 0), 0u) << line;
        }
        if (!step.line) {
            EXPECT_TRUE(lines.empty()) << out.Text();
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << out.Text();
        const std::string start = "⛔ 拒绝其他用户的连接: " + std::string(step.family == AF_INET ? "127.0.0.1" : "::1") + " 端口 ";
        EXPECT_EQ(lines[0].rfind(start, 0), 0u) << lines[0];
        EXPECT_TRUE(lines[0].size() >= step.line->size() &&
                    lines[0].compare(lines[0].size() - step.line->size(), step.line->size(), *step.line) == 0)
            << lines[0];
    }
    // The first line left out waited for its window's end at 10000 ms, [::1]'s for 19999 ms; a
    // line that was then told with the peer's next one leaves nothing to tell at its end.
    EXPECT_EQ(waits->Waits(), (std::vector<std::chrono::milliseconds>{9999ms, 9998ms}));
    // A peer that never comes back: its count is told when its window ends, on the test's clock.
    now->store(30001);
    account->store(other);
    Ask(*server, Get(*server, "/status"));
    Ask(*server, Get(*server, "/status"));
    ASSERT_EQ(waits->Waits().size(), 3u);
    EXPECT_EQ(waits->Waits().back(), 9999ms);
    StdoutCapture out;
    now->store(39999);
    waits->End();
    // Too early: nothing told, and the rest of the window waited for.
    const auto deadline = Clock::now() + 20s;
    while (waits->Waits().size() < 4 && Clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(waits->Waits().size(), 4u);
    EXPECT_EQ(waits->Waits().back(), 1ms);
    EXPECT_TRUE(out.Lines().empty()) << out.Text();
    now->store(40000);
    waits->End();
    const auto told = AwaitLines(out, "⛔ ", 1);
    out.Stop();
    EXPECT_EQ(told, (std::vector<std::string>{"⛔ 已略去 2 条拒绝其他用户连接的记录: 127.0.0.1 " + uid}));
    EXPECT_EQ(out.Lines(), told);
}

// The server's own timer tells the lines left out, with no wait of the test's in its place: it
// fires at the window's end as the server's clock reckons it, finds the window still open while the
// test holds that clock back, and tells the count once the clock reaches the end.
TEST_F(ImageServer, TheServersOwnTimerTellsTheRefusalsLeftOut)
{
    const uint32_t other = ::geteuid() + 1;
    auto now = std::make_shared<std::atomic<int64_t>>(0);  // milliseconds on the server's clock
    auto reads = std::make_shared<std::atomic<int>>(0);
    LocalImageServer::Options options;
    options.peerOwner = [other](int) { return std::optional<uint32_t>(other); };
    const auto base = Clock::now();
    options.clock = [now, reads, base] {
        ++*reads;
        return base + std::chrono::milliseconds(now->load());
    };
    auto server = Start(options);
    const std::string uid = "(uid " + std::to_string(other) + ")";
    StdoutCapture out;
    EXPECT_EQ(Ask(*server, Get(*server, "/status")), Text("403 Unknown", "Forbidden"));
    // 10 ms before the window's end: left out, and the timer armed for those 10 ms.
    now->store(9990);
    EXPECT_EQ(Ask(*server, Get(*server, "/status")), Text("403 Unknown", "Forbidden"));
    // The timer has fired once the server reads its clock again (for the window's end, then for
    // the rest of the wait): too early, nothing told.
    const int readsAfterRefusal = reads->load();
    const auto deadline = Clock::now() + 20s;
    while (reads->load() < readsAfterRefusal + 2 && Clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    if (reads->load() < readsAfterRefusal + 2) {
        out.Stop();
        FAIL() << "the server's timer never fired: " << out.Text();
    }
    EXPECT_TRUE(AwaitLines(out, "⛔ 已略去", 0).empty()) << out.Text();
    now->store(10000);
    const auto told = AwaitLines(out, "⛔ 已略去", 1);
    out.Stop();
    EXPECT_EQ(told, (std::vector<std::string>{"⛔ 已略去 1 条拒绝其他用户连接的记录: 127.0.0.1 " + uid}));
    const auto lines = out.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("⛔ ", 0) == 0; }), 2) << out.Text();
}

PeerOwner::Endpoint EndOf(int fd, bool peer);

// The n-th loopback address of a flood: 127.0.0.1 to 127.0.0.250, then 127.0.1.1 and on.
std::string FloodAddress(size_t n) { return "127.0." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1); }

// A client that sends `count` whole requests to `port`, one connection each, from `spread` loopback
// addresses in turn (as FloodAddress names them), and prints "refused" when every answer was
// `expected`.
const char* const kFloodScript = R"PY(
import socket, sys
port, count, spread = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
request, expected = sys.argv[4].encode(), sys.argv[5].encode()
for i in range(count):
    n = i % spread
    client = socket.socket()
    client.bind(('127.0.%d.%d' % (n // 250, n % 250 + 1), 0))
    client.connect(('127.0.0.1', port))
    client.sendall(request)
    reply = b''
    while True:
        chunk = client.recv(4096)
        if not chunk:
            break
        reply += chunk
    client.close()
    if reply != expected:
        sys.exit('request %d answered %r' % (i, reply[:200]))
print('refused')
)PY";

// Another account (nobody) sends 10,000 whole requests, one connection each, from one loopback
// address or spread over 300, while this account stores previews and fetches them. The refusals
// write one line for each address and account in 10 s on the server's clock (the first 256
// addresses apart, the rest as one), nothing else, and the counts left out are told when the
// window ends although no peer comes back: every request is either a line or counted.
TEST_F(ImageServer, AnotherAccountsFloodWritesOneLinePerPeerIn10Seconds)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a client of another account (nobody) needs this test to run as root";
    }
    constexpr size_t kRequests = 10000;
    constexpr size_t kPeersApart = 256;
    for (const size_t addresses : {size_t(1), size_t(300)}) {
        SCOPED_TRACE(std::to_string(addresses) + " addresses");
        auto now = std::make_shared<std::atomic<int64_t>>(0);
        auto waits = std::make_shared<LeftOutWaits>();
        LocalImageServer::Options options;
        const auto base = Clock::now();
        options.clock = [now, base] { return base + std::chrono::milliseconds(now->load()); };
        options.waitForLeftOut = LeftOutWaits::Recorder(waits);
        auto server = Start(options);
        const std::string request = Get(*server, "/screenshot?deviceId=7");
        const std::string refusal = Text("403 Unknown", "Forbidden");
        StdoutCapture out;
        // A program of its own, not a fork of this one: a sanitized test process shares its pages
        // with a forked child, and each one the server then writes is copied for as long as the
        // child lives.
        std::promise<testsupport::ChildRun> flooded;
        std::thread flood([&] {
            flooded.set_value(testsupport::RunChild({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                                     "/usr/bin/python3", "-c", kFloodScript, std::to_string(server->port()),
                                                     std::to_string(kRequests), std::to_string(addresses), request, refusal},
                                                    180s));
        });
        // This account's previews, stored and fetched all along.
        std::atomic<bool> flooding{true};
        std::atomic<int> served{0};
        std::atomic<int> failed{0};
        std::thread ours([&] {
            for (uint8_t k = 0; flooding; ++k) {
                const std::vector<uint8_t> picture = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 2, k};
                server->storeImage(picture, "7");
                const std::string reply = Ask(*server, request);
                const bool whole = reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && reply.size() > picture.size() &&
                                   reply.compare(reply.size() - picture.size(), picture.size(), std::string(picture.begin(), picture.end())) == 0;
                (whole ? served : failed)++;
                // A page's pace, not a second flood.
                std::this_thread::sleep_for(20ms);
            }
        });
        const testsupport::ChildRun run = flooded.get_future().get();
        flood.join();
        flooding = false;
        ours.join();
        ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.errors;
        ASSERT_EQ(run.lines, std::vector<std::string>{"refused"}) << run.errors;
        EXPECT_GT(served.load(), 0);
        EXPECT_EQ(failed.load(), 0);

        // How many requests came from each address, and which are told apart.
        std::map<std::string, uint64_t> sent;
        for (size_t i = 0; i < kRequests; ++i) {
            ++sent[FloodAddress(i % addresses)];
        }
        const size_t apart = std::min(addresses, kPeersApart);
        std::set<std::string> expectedLines;
        std::map<std::string, uint64_t> expectedLeftOut;
        for (size_t i = 0; i < apart; ++i) {
            expectedLeftOut[FloodAddress(i) + " (uid 65534)"] = sent[FloodAddress(i)] - 1;
            expectedLines.insert(FloodAddress(i));
        }
        if (addresses > kPeersApart) {
            // The first address beyond names the shared line.
            expectedLines.insert(FloodAddress(kPeersApart));
            uint64_t beyond = 0;
            for (size_t i = kPeersApart; i < addresses; ++i) {
                beyond += sent[FloodAddress(i)];
            }
            expectedLeftOut["其他对端"] = beyond - 1;
        }
        const auto refusalLines = [&] {
            std::set<std::string> lines;
            for (const auto& line : out.Lines()) {
                const std::string start = "⛔ 拒绝其他用户的连接: ";
                if (line.rfind(start, 0) == 0) {
                    EXPECT_NE(line.find(" (uid 65534)"), std::string::npos) << line;
                    EXPECT_EQ(line.find("略去"), std::string::npos) << line;
                    EXPECT_TRUE(lines.insert(line.substr(start.size(), line.find(' ', start.size()) - start.size())).second) << line;
                }
            }
            return lines;
        };
        EXPECT_EQ(refusalLines(), expectedLines);
        // The whole flood fell in one window of the server's clock, whose end it waits for.
        EXPECT_EQ(waits->Waits(), (std::vector<std::chrono::milliseconds>{10000ms}));
        now->store(10000);
        waits->End();
        const auto told = AwaitLines(out, "⛔ 已略去 ", expectedLeftOut.size());
        std::map<std::string, uint64_t> leftOut;
        for (const auto& line : told) {
            const std::string start = "⛔ 已略去 ";
            const std::string middle = " 条拒绝其他用户连接的记录: ";
            const size_t at = line.find(middle);
            ASSERT_NE(at, std::string::npos) << line;
            leftOut[line.substr(at + middle.size())] = std::stoull(line.substr(start.size(), at - start.size()));
        }
        EXPECT_EQ(leftOut, expectedLeftOut);
        uint64_t accounted = expectedLines.size();
        for (const auto& [peer, count] : leftOut) {
            accounted += count;
        }
        EXPECT_EQ(accounted, kRequests);
        out.Stop();
        // Nothing else was written but this account's own requests' lines.
        const char* const ours_[] = {"⛔ ", "✅ 图片已存储", "📥 收到请求", "🔍 请求图片 ID", "✅ 从内存缓存返回图片", "http 发送响应 sendImageResponse"};
        for (const auto& line : out.Lines()) {
            EXPECT_TRUE(std::any_of(std::begin(ours_), std::end(ours_), [&](const char* p) { return line.rfind(p, 0) == 0; })) << line;
        }
        EXPECT_EQ(refusalLines().size() + told.size(), expectedLines.size() + expectedLeftOut.size());
        EXPECT_EQ(waits->Waits().size(), 1u) << "nothing more to tell";
    }
}

// A client that closes right after its request leaves an end no file holds, whose owner the kernel
// gives as 0: the server asks after the close and refuses it as a peer of no known account, also
// when it runs as root.
TEST_F(ImageServer, APeerThatClosesRightAfterItsRequestIsRefused)
{
    auto closed = std::make_shared<std::promise<void>>();
    std::shared_future<void> clientClosed = closed->get_future().share();
    LocalImageServer::Options options;
    options.requestTimeout = 60s;
    auto first = std::make_shared<std::atomic<bool>>(true);
    options.peerOwner = [clientClosed, first](int socket) {
        if (first->exchange(false)) {
            clientClosed.wait_for(20s);
        }
        return PeerOwner::ofConnection(socket);
    };
    auto server = Start(options);
    StdoutCapture out;
    uint16_t clientPort = 0;
    {
        RawClient client(server->port());
        ASSERT_TRUE(client.connected());
        clientPort = EndOf(client.fd(), false).port;
        client.send(Get(*server, "/status"));
    }
    closed->set_value();
    const auto lines = AwaitLines(out, "⛔ ", 1);
    EXPECT_EQ(lines, (std::vector<std::string>{"⛔ 拒绝其他用户的连接: 127.0.0.1 端口 " + std::to_string(clientPort) + " (uid 未知)"}));
    // A client of this account that waits for its answer is served.
    EXPECT_EQ(Ask(*server, Get(*server, "/status")).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    out.Stop();
    const auto written = out.Lines();
    EXPECT_EQ(std::count_if(written.begin(), written.end(), [](const std::string& l) { return l.rfind("📥 收到请求", 0) == 0; }), 1)
        << out.Text();
}

// The server's thread and storeImage's caller print at once: each line reaches the output whole,
// with its own line feed.
TEST(PrintedLines, TwoThreadsPrintingAtOnceNeverShareALine)
{
    constexpr int kLines = 5000;
    StdoutCapture out;
    std::thread other([] {
        for (int i = 0; i < kLines; ++i) {
            WebFields::printLine("⛔ other " + std::to_string(i));
        }
    });
    for (int i = 0; i < kLines; ++i) {
        WebFields::printLine("✅ this " + std::to_string(i));
    }
    other.join();
    out.Stop();
    const auto lines = out.Lines();
    EXPECT_EQ(lines.size(), 2u * kLines);
    std::map<std::string, int> next;
    for (const auto& line : lines) {
        const size_t blank = line.rfind(' ');
        const std::string who = line.substr(0, blank == std::string::npos ? 0 : blank);
        ASSERT_TRUE(who == "⛔ other" || who == "✅ this") << "'" << line << "'";
        EXPECT_EQ(line.substr(blank + 1), std::to_string(next[who]++)) << line;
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
        EXPECT_TRUE(AnyContains(out.Lines(), "✅ 本地图片服务器已启动: http://localhost:" + std::to_string(saved)));
        StdoutCapture stored;
        EXPECT_EQ(server.storeImage({1}, "3"), "http://localhost:" + std::to_string(saved) + "/screenshot?deviceId=3");
        stored.Stop();
        EXPECT_EQ(stored.Lines(), std::vector<std::string>{"✅ 图片已存储，本地链接: http://localhost:" + std::to_string(saved) +
                                                           "/screenshot?deviceId=3"});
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
    std::vector<std::chrono::milliseconds> armed;
    options.retryArmed = [&](std::chrono::milliseconds delay) {
        std::lock_guard<std::mutex> guard(lock);
        armed.push_back(delay);
    };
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
    // The delays are the ones the server armed; the gaps between attempts can only be longer.
    const std::vector<std::chrono::milliseconds> expected = {100ms, 200ms, 400ms, 400ms, 400ms};
    ASSERT_EQ(armed.size(), attempts.size() - 1);
    for (size_t i = 0; i < armed.size(); ++i) {
        EXPECT_EQ(armed[i], expected[std::min(i, expected.size() - 1)]) << i;
        EXPECT_GE(attempts[i + 1] - attempts[i], armed[i]) << i;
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

// ---- the owner of a connection's far end

sockaddr_storage AddressOf(const std::string& text, uint16_t port)
{
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
    } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
    }
    return storage;
}

// The socket's own end (or its peer's) as numeric text and port.
PeerOwner::Endpoint EndOf(int fd, bool peer)
{
    sockaddr_storage storage{};
    socklen_t size = sizeof(storage);
    (peer ? ::getpeername : ::getsockname)(fd, reinterpret_cast<sockaddr*>(&storage), &size);
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
        return {text, ntohs(v4->sin_port)};
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    return {text, ntohs(v6->sin6_port)};
}

// A listener on the loopback of `family` at a port of the system's choosing.
int ListenOn(int family, uint16_t* port)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_storage address = Loopback(family, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), AddressSize(family)) != 0 || ::listen(fd, 4) != 0) {
        return -1;
    }
    *port = EndOf(fd, false).port;
    return fd;
}

int AcceptWithin(int listener, std::chrono::milliseconds limit)
{
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) != 1) {
        return -1;
    }
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

int ConnectTo(const std::string& address, uint16_t port)
{
    const sockaddr_storage to = AddressOf(address, port);
    const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), AddressSize(to.ss_family)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

using OwnerSource = std::function<std::optional<uint32_t>(const PeerOwner::Endpoint&, const PeerOwner::Endpoint&)>;
const std::pair<const char*, OwnerSource> kOwnerSources[] = {
    {"lookup", [](const PeerOwner::Endpoint& peer, const PeerOwner::Endpoint& local) { return PeerOwner::lookup(peer, local); }},
    {"socket diag", PeerOwner::fromSocketDiag},
    {"proc tables", [](const PeerOwner::Endpoint& peer, const PeerOwner::Endpoint& local) {
         return PeerOwner::fromProcTables(peer, local);
     }},
};

// Connections made by a client of this account, or of nobody: each source names that account as
// the owner of the far end of the accepted socket, not the account that accepted it.
void ExpectOwnerOfConnections(bool asNobody)
{
    const uint32_t owner = asNobody ? kNobody : ::geteuid();
    struct Case {
        const char* name;
        int listenFamily;
        std::string target;
    };
    const Case cases[] = {
        {"IPv4", AF_INET, "127.0.0.1"},
        {"IPv6", AF_INET6, "::1"},
        {"an IPv6 socket to an IPv4 listener (IPv4-mapped)", AF_INET, "::ffff:127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t port = 0;
        const int listener = ListenOn(c.listenFamily, &port);
        ASSERT_GE(listener, 0);
        // The client keeps its connection until the accepted end closes.
        AccountChild child(asNobody, [&] {
            const int fd = ConnectTo(c.target, port);
            char byte = 0;
            return fd < 0 ? std::string("not connected") : ::recv(fd, &byte, 1, 0) == 0 ? std::string("closed") : std::string("?");
        });
        const int accepted = AcceptWithin(listener, 5000ms);
        ASSERT_GE(accepted, 0);
        const auto peer = EndOf(accepted, true);
        const auto local = EndOf(accepted, false);
        for (const auto& [name, source] : kOwnerSources) {
            EXPECT_EQ(source(peer, local), owner) << name << " " << peer.address << ":" << peer.port;
        }
        if (c.listenFamily == AF_INET) {
            // The same ends written as IPv4-mapped addresses.
            EXPECT_EQ(PeerOwner::lookup({"::ffff:" + peer.address, peer.port}, {"::ffff:" + local.address, local.port}), owner);
        }
        EXPECT_EQ(PeerOwner::ofConnection(accepted), owner);
        ::close(accepted);
        ::close(listener);
        bool exitedWell = false;
        EXPECT_EQ(child.Finish(&exitedWell), "closed");
        EXPECT_TRUE(exitedWell);
    }
}

TEST(PeerOwner, NamesThisAccountForItsOwnClients) { ExpectOwnerOfConnections(false); }

TEST(PeerOwner, NamesAnotherAccountForItsClients)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a client of another account (nobody) needs this test to run as root";
    }
    ExpectOwnerOfConnections(true);
}

// The state the kernel's table gives the IPv4 socket whose own port is `port` ("06": TIME_WAIT),
// connected to `remote` unless that is 0: a port can also be the own port of older connections
// to other places, still lingering.
std::string TableState(uint16_t port, uint16_t remote = 0)
{
    char wanted[8];
    char wantedRemote[8];
    std::snprintf(wanted, sizeof(wanted), ":%04X", port);
    std::snprintf(wantedRemote, sizeof(wantedRemote), ":%04X", remote);
    const auto endsWith = [](const std::string& field, const char* end) {
        return field.size() > 5 && field.compare(field.size() - 5, 5, end) == 0;
    };
    std::ifstream in("/proc/net/tcp");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, far, state;
        fields >> slot >> local >> far >> state;
        if (endsWith(local, wanted) && (remote == 0 || endsWith(far, wantedRemote))) {
            return state;
        }
    }
    return "";
}

// A connection to `listener` at `port` that its client closed first and we closed after it, so that
// the client's end lingers in TIME_WAIT: its ends as the accepted socket saw them (peer, local), or
// none when that did not come about within 5 s.
std::optional<std::pair<PeerOwner::Endpoint, PeerOwner::Endpoint>> LingeringConnection(int listener, uint16_t port)
{
    const int client = ConnectTo("127.0.0.1", port);
    const int accepted = AcceptWithin(listener, 5000ms);
    if (client < 0 || accepted < 0) {
        ::close(client);
        ::close(accepted);
        return std::nullopt;
    }
    const auto peer = EndOf(accepted, true);
    const auto local = EndOf(accepted, false);
    ::close(client);
    char byte = 0;
    pollfd hearing{accepted, POLLIN, 0};
    const bool heardEnd = ::poll(&hearing, 1, 5000) == 1 && ::recv(accepted, &byte, 1, 0) == 0;
    ::close(accepted);
    const auto deadline = Clock::now() + 5s;
    while (heardEnd && TableState(peer.port, local.port) != "06" && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    if (!heardEnd || TableState(peer.port, local.port) != "06") {
        return std::nullopt;
    }
    return std::make_pair(peer, local);
}

TEST(PeerOwner, NoOwnerForAGoneOrLingeringPeerOrAnUnreadableAddress)
{
    uint16_t port = 0;
    const int listener = ListenOn(AF_INET, &port);
    ASSERT_GE(listener, 0);
    // Reset by the client: its socket is gone at once.
    {
        const int client = ConnectTo("127.0.0.1", port);
        const int accepted = AcceptWithin(listener, 5000ms);
        ASSERT_GE(accepted, 0);
        const auto peer = EndOf(accepted, true);
        const auto local = EndOf(accepted, false);
        const linger reset{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        ::close(client);
        pollfd hearing{accepted, POLLIN, 0};
        ASSERT_EQ(::poll(&hearing, 1, 5000), 1);
        for (const auto& [name, source] : kOwnerSources) {
            EXPECT_EQ(source(peer, local), std::nullopt) << name;
        }
        EXPECT_EQ(PeerOwner::ofConnection(accepted), std::nullopt);
        ::close(accepted);
    }
    // Closed by the client first: its socket lingers in TIME_WAIT, where the tables give the owner as
    // 0 (root).
    {
        const auto lingering = LingeringConnection(listener, port);
        ASSERT_TRUE(lingering);
        for (const auto& [name, source] : kOwnerSources) {
            EXPECT_EQ(source(lingering->first, lingering->second), std::nullopt) << name;
        }
    }
    // Closed by the client while our end stays open: no file holds the client's end, which lingers
    // in FIN_WAIT2 with its owner given as 0 (root).
    {
        const int client = ConnectTo("127.0.0.1", port);
        const int accepted = AcceptWithin(listener, 5000ms);
        ASSERT_GE(accepted, 0);
        const auto peer = EndOf(accepted, true);
        const auto local = EndOf(accepted, false);
        ::close(client);
        const auto deadline = Clock::now() + 5s;
        while (TableState(peer.port, local.port) != "05" && Clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(TableState(peer.port, local.port), "05");
        for (const auto& [name, source] : kOwnerSources) {
            EXPECT_EQ(source(peer, local), std::nullopt) << name;
        }
        EXPECT_EQ(PeerOwner::ofConnection(accepted), std::nullopt);
        ::close(accepted);
    }
    // Nothing connected there, addresses that do not read, ends of two families.
    const std::pair<PeerOwner::Endpoint, PeerOwner::Endpoint> unknown[] = {
        {{"127.0.0.1", 1}, {"127.0.0.1", port}},
        {{"::1", 1}, {"::1", port}},
        {{"", 1}, {"127.0.0.1", port}},
        {{"localhost", 1}, {"127.0.0.1", port}},
        {{"127.0.0.1 ", 1}, {"127.0.0.1", port}},
        {{"127.0.0.1", 1}, {"::1", port}},
        {{"::ffff:127.0.0.1", 1}, {"::1", port}},
    };
    for (const auto& [peer, local] : unknown) {
        for (const auto& [name, source] : kOwnerSources) {
            EXPECT_EQ(source(peer, local), std::nullopt) << name << " '" << peer.address << "' '" << local.address << "'";
        }
    }
    EXPECT_EQ(PeerOwner::ofConnection(-1), std::nullopt);
    EXPECT_EQ(PeerOwner::ofConnection(listener), std::nullopt);
    ::close(listener);
}

TEST(PeerOwner, ReadsTheTablesAsTheKernelWritesThemAndSkipsAnythingElse)
{
    if constexpr (std::endian::native != std::endian::little) {
        GTEST_SKIP() << "the sample lines are those of a little-endian machine";
    }
    testsupport::TempDir dir;
    const std::string header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    const std::string tail = " 00000000:00000000 00:00000000 00000000 ";
    // 127.0.0.1 is 0100007F, port 8080 is 1F90; the uid follows the retransmit count.
    std::ofstream(dir.path() / "tcp")
        << header
        << "   0: 0100007F:9C40 0100007F:1F90 01" << tail << " 1000        0 1 1 0 20 4 30 10 -1\n"
        << "   1: 0100007F:9C41 0100007F:1F90 06" << tail << "    0        0 0 3 0\n"
        << "\n"
        << "garbage\n"
        << "   2: ZZZZZZZZ:9C42 0100007F:1F90 01" << tail << " 1000\n"
        << "   3: 0100007F:9C42 0100007F:1F90\n"
        << "   4: 0100007F:9C43 0100007F:1F90 01" << tail << " nobody\n"
        << "   5: 0100007F:9C44 0100007F:1F90 01" << tail << " 4294967296\n"
        << "   6: 0100007F:9C45 0100007F:1F90 0x" << tail << " 1000\n"
        << "   7: 0100007F:9C46 0100007F:1F90:1 01" << tail << " 1000        0 1 1 0 20 4 30 10 -1\n"
        // A client that closed first: no file holds its end, whose owner reads 0.
        << "   8: 0100007F:9C4A 0100007F:1F90 05" << tail << "    0        0 0 3 0\n"
        << "   9: 0100007F:9C4B 0100007F:1F90 01" << tail << " 1000        0 0 1 0 20 4 30 10 -1\n"
        << "  10: 0100007F:9C4C 0100007F:1F90 01" << tail << " 1000        0\n";
    std::ofstream(dir.path() / "tcp6")
        << header
        << "   0: 0000000000000000FFFF00000100007F:9C47 0000000000000000FFFF00000100007F:1F90 01" << tail << "   77        0 71 1 0\n"
        << "   1: 00000000000000000000000001000000:9C48 00000000000000000000000001000000:1F90 01" << tail << "   88        0 81 1 0\n"
        << "   2: 000000000000000000000000010000:9C49 00000000000000000000000001000000:1F90 01" << tail << "   99        0 91 1 0\n";
    struct Case {
        PeerOwner::Endpoint peer;
        PeerOwner::Endpoint local;
        std::optional<uint32_t> owner;
    };
    const Case cases[] = {
        {{"127.0.0.1", 40000}, {"127.0.0.1", 8080}, 1000},
        {{"::ffff:127.0.0.1", 40000}, {"::ffff:127.0.0.1", 8080}, 1000},
        {{"127.0.0.1", 40000}, {"127.0.0.1", 8081}, std::nullopt},   // another connection
        {{"127.0.0.1", 8080}, {"127.0.0.1", 40000}, std::nullopt},   // the ends the other way round
        {{"127.0.0.1", 40001}, {"127.0.0.1", 8080}, std::nullopt},   // TIME_WAIT
        {{"127.0.0.1", 40002}, {"127.0.0.1", 8080}, std::nullopt},   // fields missing
        {{"127.0.0.1", 40003}, {"127.0.0.1", 8080}, std::nullopt},   // no uid
        {{"127.0.0.1", 40004}, {"127.0.0.1", 8080}, std::nullopt},   // uid out of range
        {{"127.0.0.1", 40005}, {"127.0.0.1", 8080}, std::nullopt},   // state unreadable
        {{"127.0.0.1", 40006}, {"127.0.0.1", 8080}, std::nullopt},   // address unreadable
        {{"127.0.0.1", 40007}, {"127.0.0.1", 8080}, 77},             // an IPv6 socket, IPv4-mapped
        {{"::1", 40008}, {"::1", 8080}, 88},
        {{"::1", 40009}, {"::1", 8080}, std::nullopt},               // address cut short
        {{"127.0.0.1", 40010}, {"127.0.0.1", 8080}, std::nullopt},   // FIN_WAIT2, no file
        {{"127.0.0.1", 40011}, {"127.0.0.1", 8080}, std::nullopt},   // established, no file
        {{"127.0.0.1", 40012}, {"127.0.0.1", 8080}, std::nullopt},   // no inode
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PeerOwner::fromProcTables(c.peer, c.local, dir.path().string()), c.owner) << c.peer.address << ":" << c.peer.port;
    }
    EXPECT_EQ(PeerOwner::fromProcTables({"127.0.0.1", 40000}, {"127.0.0.1", 8080}, (dir.path() / "none").string()), std::nullopt);
}

// A line of the kernel's table (state 01, established) naming `uid` as the owner of the socket
// at `peer` connected to `local`, both IPv4.
std::string TableLine(const PeerOwner::Endpoint& peer, const PeerOwner::Endpoint& local, uint32_t uid)
{
    const auto field = [](const PeerOwner::Endpoint& end) {
        in_addr address{};
        ::inet_pton(AF_INET, end.address.c_str(), &address);
        uint32_t word = 0;
        std::memcpy(&word, &address, 4);
        char text[16];
        std::snprintf(text, sizeof(text), "%08X:%04X", word, end.port);
        return std::string(text);
    };
    return "   0: " + field(peer) + " " + field(local) + " 01 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) +
           "        0 1 1 0 20 4 30 10 -1\n";
}

// Where the kernel answers sock_diag, its answer alone decides: a lingering or unknown peer has no
// owner although the tables (here a folder of our own that names another uid for every connection)
// would give one. Only without sock_diag (a netlink family the kernel does not have: it has 0 to
// 31) are the tables read.
TEST(PeerOwner, ReadsTheTablesOnlyWhenTheKernelHasNoSocketDiag)
{
    constexpr uint32_t kFromTables = 4242;
    uint16_t port = 0;
    const int listener = ListenOn(AF_INET, &port);
    ASSERT_GE(listener, 0);
    // A client of this account that stays.
    const int live = ConnectTo("127.0.0.1", port);
    const int liveAccepted = AcceptWithin(listener, 5000ms);
    ASSERT_GE(liveAccepted, 0);
    const auto lingering = LingeringConnection(listener, port);
    ASSERT_TRUE(lingering);

    struct Case {
        const char* name;
        PeerOwner::Endpoint peer;
        PeerOwner::Endpoint local;
        std::optional<uint32_t> withDiag;
    };
    const Case cases[] = {
        {"a live client of this account", EndOf(liveAccepted, true), EndOf(liveAccepted, false), ::geteuid()},
        {"a client lingering in TIME_WAIT", lingering->first, lingering->second, std::nullopt},
        {"nothing connected there", {"127.0.0.1", 1}, {"127.0.0.1", port}, std::nullopt},
    };
    testsupport::TempDir dir;
    {
        std::ofstream tables(dir.path() / "tcp");
        tables << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
        for (const auto& c : cases) {
            tables << TableLine(c.peer, c.local, kFromTables);
        }
    }
    const PeerOwner::Sources withDiag{PeerOwner::kSocketDiag, dir.path().string(), {}};
    const PeerOwner::Sources withoutDiag{32, dir.path().string(), {}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PeerOwner::lookup(c.peer, c.local, withDiag), c.withDiag);
        EXPECT_EQ(PeerOwner::lookup(c.peer, c.local, withoutDiag), kFromTables);
    }
    EXPECT_EQ(PeerOwner::ofConnection(liveAccepted, withDiag), ::geteuid());
    EXPECT_EQ(PeerOwner::ofConnection(liveAccepted, withoutDiag), kFromTables);
    ::close(live);
    ::close(liveAccepted);
    ::close(listener);
}

// sock_diag in the kernel's place, answering with the kernel's own structures: what a real kernel
// cannot be made to say here (a family without its diag module, no answer at all) and the sockets
// it reports. Sockets are known by their two ports; every request's ports are kept in order.
struct DiagFixture {
    struct Socket {
        uint16_t own;
        uint16_t other;
        uint8_t state;
        uint32_t uid;
        uint32_t inode;
    };
    std::vector<Socket> sockets;
    bool answers = true;
    std::vector<std::pair<uint16_t, uint16_t>> asked;

    std::string Exchange(const std::string& bytes)
    {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 body;
        } request{};
        if (bytes.size() != sizeof(request)) {
            ADD_FAILURE() << "a request of " << bytes.size() << " bytes";
            return {};
        }
        std::memcpy(&request, bytes.data(), sizeof(request));
        EXPECT_EQ(request.header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
        EXPECT_EQ(request.body.sdiag_family, AF_INET);
        EXPECT_EQ(request.body.sdiag_protocol, IPPROTO_TCP);
        const uint16_t own = ntohs(request.body.id.idiag_sport);
        const uint16_t other = ntohs(request.body.id.idiag_dport);
        asked.emplace_back(own, other);
        if (!answers) {
            return {};
        }
        for (const auto& socket : sockets) {
            if (socket.own != own || socket.other != other) {
                continue;
            }
            inet_diag_msg found{};
            found.idiag_family = AF_INET;
            found.idiag_state = socket.state;
            found.id = request.body.id;
            found.idiag_uid = socket.uid;
            found.idiag_inode = socket.inode;
            return Message(SOCK_DIAG_BY_FAMILY, request.header.nlmsg_seq, found);
        }
        nlmsgerr error{};
        error.error = -ENOENT;
        error.msg = request.header;
        return Message(NLMSG_ERROR, request.header.nlmsg_seq, error);
    }

    // One netlink message of the kernel's: its header, then `body`.
    template <typename Body>
    static std::string Message(uint16_t type, uint32_t seq, const Body& body)
    {
        struct {
            nlmsghdr header;
            Body body;
        } message{};
        message.header.nlmsg_len = NLMSG_LENGTH(sizeof(Body));
        message.header.nlmsg_type = type;
        message.header.nlmsg_seq = seq;
        message.body = body;
        return std::string(reinterpret_cast<const char*>(&message), sizeof(message));
    }
};

// sock_diag's word decides, and a socket it does not know is taken as gone only once it names our
// own end of the connection: a kernel without the family's diag module says ENOENT of every
// socket, and then the tables (here naming 4242) decide. A peer it knows with no file holding it
// (a client that closed first) or lingering has no owner.
TEST(PeerOwner, SocketDiagIsBelievedOnlyWhenItNamesOurOwnEnd)
{
    constexpr uint32_t kFromTables = 4242;
    const PeerOwner::Endpoint peer{"127.0.0.1", 40000};
    const PeerOwner::Endpoint local{"127.0.0.1", 8080};
    testsupport::TempDir dir;
    std::ofstream(dir.path() / "tcp")
        << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        << TableLine(peer, local, kFromTables);
    const std::pair<uint16_t, uint16_t> askedPeer{40000, 8080};
    const std::pair<uint16_t, uint16_t> askedOurs{8080, 40000};
    struct Case {
        const char* name;
        std::vector<DiagFixture::Socket> sockets;
        bool answers;
        std::optional<uint32_t> owner;
        std::vector<std::pair<uint16_t, uint16_t>> asked;
    };
    const Case cases[] = {
        {"a live client", {{40000, 8080, TCP_ESTABLISHED, 1000, 77}}, true, 1000, {askedPeer}},
        {"a client that closed first", {{40000, 8080, TCP_FIN_WAIT2, 0, 0}}, true, std::nullopt, {askedPeer}},
        {"a client lingering in TIME_WAIT", {{40000, 8080, TCP_TIME_WAIT, 0, 0}}, true, std::nullopt, {askedPeer}},
        {"a client gone, our end known", {{8080, 40000, TCP_ESTABLISHED, 0, 78}}, true, std::nullopt, {askedPeer, askedOurs}},
        {"no diag module: nothing known", {}, true, kFromTables, {askedPeer, askedOurs}},
        {"no answer", {{40000, 8080, TCP_ESTABLISHED, 1000, 77}}, false, kFromTables, {askedPeer}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fixture = std::make_shared<DiagFixture>();
        fixture->sockets = c.sockets;
        fixture->answers = c.answers;
        const PeerOwner::Sources sources{PeerOwner::kSocketDiag, dir.path().string(),
                                         [fixture](const std::string& request) { return fixture->Exchange(request); }};
        EXPECT_EQ(PeerOwner::lookup(peer, local, sources), c.owner);
        EXPECT_EQ(fixture->asked, c.asked);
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
