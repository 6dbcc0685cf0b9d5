#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "WebPackageScheme.h"

class ISettings;
class QTcpSocket;
class QThread;
class LocalImageServerWorker;

// Keeps the newest preview picture of each device in memory and serves it to the page at
// http://localhost:<port>/screenshot?deviceId=<id> (and its status at "/" and "/status") from TCP
// listeners on both loopbacks, 127.0.0.1 and [::1], that run on their own thread
// ("com.orrin.imageserver"). The port is kept under "screenshotHttpPort", where any page finds it
// and builds that address from it alone. Listening on both loopbacks leaves "localhost" to no other
// program whichever address the page's name resolves to; a connection whose far end belongs to
// another local account, or one whose owner is not known (a client that closed first), is answered
// 403, so other accounts cannot read the pictures. Such a connection writes one line, and at most
// one per peer (address and account) in 10 s while 256 peers or fewer are told apart (beyond them
// the rest share one line, and the peer that wrote it can write its own once one of the 256 places
// comes free); the count of those left out follows when the 10 s are over, whether or not the peer
// comes back. When the system has no descriptor or memory left for a new connection, the listeners
// keep their port and queue and stop accepting for 100 ms at a time until one is taken again; a
// connection's own error that accept passes on is skipped, and only a listener that is itself broken
// closes both and listens anew.
// start() and stop() on the main thread; storeImage() from any thread.
class LocalImageServer {
public:
    struct Options {
        // The bind test and the port search (the real ones unless a test decides).
        std::function<bool(uint16_t)> isPortAvailable;
        std::function<std::optional<uint16_t>()> findAvailablePort;
        // The account owning the far end of an accepted connection (the kernel's socket tables
        // unless a test decides); none: unknown, and refused like another account.
        std::function<std::optional<uint32_t>(int socket)> peerOwner;
        // Takes a connection from a listener's queue as accept4 does (non-blocking, close-on-exec):
        // its descriptor, or -1 with errno set (accept4 itself unless a test decides).
        std::function<int(int listener)> accept;
        // Hands an accepted descriptor to its socket (QAbstractSocket::setSocketDescriptor unless a
        // test decides). The socket owns the descriptor from this call on, whether it takes it or
        // not: the server never closes it.
        std::function<bool(QTcpSocket& socket, int descriptor)> adopt;
        // The clock refusal lines are limited on (the steady clock unless a test decides).
        std::function<std::chrono::steady_clock::time_point()> clock;
        // Waits `wait` on that clock for the end of a window whose left-out refusal lines are to be
        // told, and then calls `due` (from any thread while the server lives; early is harmless).
        // A timer of the server's thread unless a test decides: a test clock's windows end when
        // the test moves it, not when real time has passed.
        std::function<void(std::chrono::milliseconds wait, std::function<void()> due)> waitForLeftOut;
        // A failed listener tries again after firstRetry, doubling up to maxRetry.
        std::chrono::milliseconds firstRetry{100};
        std::chrono::milliseconds maxRetry{5000};
        // A request must reach its blank line within this time and size.
        std::chrono::milliseconds requestTimeout{5000};
        size_t maxRequestBytes = 64 * 1024;
        // Open connections from one peer: one address of one account. A connection beyond it
        // closes that peer's longest idle one (no answer begun, least recently read from), else its
        // oldest answer.
        int maxConnections = 32;
        // Open connections of other accounts (or of unknown owners) in all, whatever their
        // addresses: a connection beyond it closes the longest idle one among them, so that other
        // users cannot fill the program's descriptor table, which the web engine needs as well.
        int maxForeignConnections = 64;
        // Told, on the server's thread, the interval each listener retry and each request's time
        // limit was armed with, read back from its timer. Tests judge the limits the server chose
        // through them, whatever a busy machine made of them.
        std::function<void(std::chrono::milliseconds)> retryArmed;
        std::function<void(std::chrono::milliseconds)> requestTimerArmed;
        // Told, on the server's thread, the interval each pause of accepting was armed with (the
        // system out of descriptors or memory for a new connection, or an error accept does not name).
        std::function<void(std::chrono::milliseconds)> acceptPauseArmed;
    };

    static LocalImageServer& shared();
    LocalImageServer(std::shared_ptr<ISettings> settings, Options options);
    ~LocalImageServer();
    LocalImageServer(const LocalImageServer&) = delete;
    LocalImageServer& operator=(const LocalImageServer&) = delete;

    // Chooses the port (the saved one while it passes the bind test, else a searched one) and
    // listens; returns once the first attempt is made.
    void start();
    // Stops listening, ends the open connections and empties the cache.
    void stop();
    std::string storeImage(std::vector<uint8_t> data, const std::string& deviceId);

    uint16_t port() const { return port_.load(); }
    bool isListening() const { return listening_.load(); }
    // The one origin named in "Access-Control-Allow-Origin" (none: no such line). The web package's
    // own origin unless set: only the application's page may read the answers.
    void setAllowedOrigin(std::optional<std::string> origin);
    std::optional<std::string> allowedOrigin() const;

    // The answer to one request's bytes: the full response (status line, headers, body). Parsing
    // and answering are here, the sockets in the worker.
    std::string respond(const std::string& request);

    static std::string imageMimeType(const std::vector<uint8_t>& data);
    static std::string reasonPhrase(int code);
    static std::string statusJson(uint16_t port, size_t count, uint64_t totalBytes);

private:
    friend class LocalImageServerWorker;
    void saveSettingPort(uint16_t port);
    std::string textResponse(int code, const std::string& message) const;
    std::string textBody(int code, const std::string& message) const;
    std::string emptyResponse(int code) const;
    std::string imageResponse(const std::vector<uint8_t>& data, const std::string& method) const;
    std::string jsonResponse(const std::string& json) const;
    std::string corsLines(bool withMethods) const;
    std::string screenshotResponse(const std::string& path, const std::string& method);
    bool hostAllowed(const std::string& request) const;

    // The answer to a connection from another account.
    std::string refusal() const;

    std::shared_ptr<ISettings> settings_;
    Options options_;
    std::atomic<uint16_t> port_{9988};
    std::atomic<bool> listening_{false};
    mutable std::mutex cacheLock_;
    std::map<std::string, std::vector<uint8_t>> imageCache_;
    mutable std::mutex originLock_;
    std::optional<std::string> allowedOrigin_{WebPackageScheme::kOrigin};
    QThread* thread_ = nullptr;
    LocalImageServerWorker* worker_ = nullptr;
};
