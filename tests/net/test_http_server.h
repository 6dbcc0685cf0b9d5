#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orrin::net::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server read it off the wire.
struct RecordedRequest {
    std::string method;
    std::string target;  // path and query exactly as sent
    std::string version;
    HeaderList headers;  // in the order sent, names as sent
    std::string body;

    // The first header of that name (any case), empty when absent.
    std::string Header(const std::string& name) const;
    size_t HeaderCount(const std::string& name) const;
};

// What the server does with a request: write first, then either close, or hold the connection
// open (sending nothing more) until Release() - then write after_release and close - or Stop().
struct Reply {
    std::string first;
    bool hold = false;
    std::string after_release;

    // A complete answer with a Content-Length.
    static Reply Respond(int status, const std::string& body, const HeaderList& headers = {});
    static std::string Head(int status, const HeaderList& headers);
};

// A small HTTP/1.1 server on 127.0.0.1 for tests, plain or TLS (OpenSSL), one thread per
// connection. It records every request, counts connections and TLS handshakes that failed.
class TestHttpServer {
public:
    using Handler = std::function<Reply(const RecordedRequest&)>;
    struct Tls {
        std::string cert_file;
        std::string key_file;
    };

    explicit TestHttpServer(Handler handler, std::optional<Tls> tls = std::nullopt);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:port" + path, "https://" with TLS; host replaces 127.0.0.1.
    std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const;

    void Release();
    void Stop();

    size_t connections() const { return connections_.load(); }
    size_t max_concurrent() const { return max_concurrent_.load(); }
    size_t handshake_failures() const { return handshake_failures_.load(); }
    std::vector<RecordedRequest> requests() const;

    bool WaitForConnections(size_t count, std::chrono::milliseconds timeout) const;
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;

private:
    void AcceptLoop();
    void Serve(int fd);

    struct TlsState;
    Handler handler_;
    std::unique_ptr<TlsState> tls_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::mutex workers_mutex_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedRequest> requests_;
    bool released_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> connections_{0};
    std::atomic<size_t> open_{0};
    std::atomic<size_t> max_concurrent_{0};
    std::atomic<size_t> handshake_failures_{0};
};

// A certificate authority made with the openssl command line in a temporary folder, and server
// certificates it signs. Removed with the object.
class TestCa {
public:
    TestCa();
    ~TestCa();
    bool ok() const { return ok_; }
    const std::string& ca_file() const { return ca_file_; }
    // A key and certificate for dns_name signed by this CA (an RSA key when rsa, else EC);
    // nullopt when openssl failed.
    std::optional<TestHttpServer::Tls> Issue(const std::string& dns_name, bool rsa = false);

private:
    bool Run(const std::string& command);

    std::string dir_;
    std::string ca_file_;
    std::string ca_key_;
    int serial_ = 0;
    bool ok_ = false;
};

// The openssl command line's TLS server on 127.0.0.1, for what the in-process server will not
// speak (old protocol versions): `openssl s_server -www` with the certificate and the extra
// arguments given. The process is stopped with the object.
class OpensslServer {
public:
    OpensslServer(const TestHttpServer::Tls& cert, const std::vector<std::string>& args);
    ~OpensslServer();
    OpensslServer(const OpensslServer&) = delete;
    OpensslServer& operator=(const OpensslServer&) = delete;

    // 0 when the server did not start listening.
    uint16_t port() const { return port_; }

private:
    int pid_ = -1;
    int output_ = -1;
    uint16_t port_ = 0;
};

}  // namespace orrin::net::test
