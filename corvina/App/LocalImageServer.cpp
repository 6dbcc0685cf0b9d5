#include "LocalImageServer.h"

#include <QHostAddress>
#include <QSocketNotifier>
#include <QStringDecoder>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <charconv>
#include <utility>
#include <future>
#include <cctype>

#include "HTTPPortManager.h"
#include "ISettings.h"
#include "LineLimiter.h"
#include "MainExecutor.h"
#include "PeerOwner.h"
#include "SettingsManager.h"
#include "SettingsManagerSettings.h"
#include "WebFields.h"

namespace {

constexpr const char* kPortKey = "screenshotHttpPort";
// The host of every address handed out: the page resolves it to either loopback, and the server
// listens on both.
const std::string kHost = "localhost";
// A refused peer (address and account) writes one line in 10 s at most; 256 peers are told apart
// in that time, and those beyond share one line. The peer that wrote the shared line starts a
// window of its own when it gets one of the 256 places, and can write a second line within the
// 10 s: kept so, as the shared line is not remembered by peer.
constexpr LineLimiter::Limits kRefusalLines{1, std::chrono::seconds(10), 256};
// How long the listeners stop accepting when the system has no descriptor or memory left for a new
// connection: trying again at once spins the thread on accept while the table stays full.
constexpr std::chrono::milliseconds kAcceptPause{100};

// What the server does when accept gives no connection.
enum class AcceptFailure {
    // The listener is sound and nothing is lost: the next connection is taken when its queue is
    // readable, at once when more are waiting (the listener's notifier fires again).
    Next,
    // The listeners keep their port and queue and stop accepting for kAcceptPause.
    Pause,
    // The listener itself is broken and fails the same way at every call: the error path closes
    // both listeners and listens anew, backing off between attempts.
    Fail,
};

// Linux's accept(2), errno by errno. An errno it does not name pauses: it may be a connection's as
// well as the listener's, and a pause neither spins nor gives up the port and the queue.
constexpr std::pair<int, AcceptFailure> kAcceptFailures[] = {
    // Nothing came: a signal came first, or the queue is empty (EWOULDBLOCK is EAGAIN on Linux).
    {EINTR, AcceptFailure::Next},
    {EAGAIN, AcceptFailure::Next},
    // A connection's own error, which accept passes on in its place once the connection has left
    // the queue; the manual says to treat them like EAGAIN. ECONNABORTED: it ended while queued;
    // EPERM: firewall rules forbid it; the rest are TCP's pending network errors and those various
    // kernels give for the new socket. EOPNOTSUPP also stands for a listener that is no stream
    // socket, which ours always is.
    {ECONNABORTED, AcceptFailure::Next},
    {EPERM, AcceptFailure::Next},
    {EPROTO, AcceptFailure::Next},
    {ENETDOWN, AcceptFailure::Next},
    {ENOPROTOOPT, AcceptFailure::Next},
    {EHOSTDOWN, AcceptFailure::Next},
    {ENONET, AcceptFailure::Next},
    {EHOSTUNREACH, AcceptFailure::Next},
    {EOPNOTSUPP, AcceptFailure::Next},
    {ENETUNREACH, AcceptFailure::Next},
    {ETIMEDOUT, AcceptFailure::Next},
    {ENOSR, AcceptFailure::Next},
    {ESOCKTNOSUPPORT, AcceptFailure::Next},
    {EPROTONOSUPPORT, AcceptFailure::Next},
    // No descriptor (the process's table or the system's) or kernel memory for the new socket: the
    // connection stays queued, and trying again at once spins while nothing comes free.
    {EMFILE, AcceptFailure::Pause},
    {ENFILE, AcceptFailure::Pause},
    {ENOBUFS, AcceptFailure::Pause},
    {ENOMEM, AcceptFailure::Pause},
    // The listener's descriptor is not open (EBADF) or no socket (ENOTSOCK), the socket is not
    // listening (EINVAL), or the call itself is wrong (EFAULT): no later call on it can succeed.
    {EBADF, AcceptFailure::Fail},
    {ENOTSOCK, AcceptFailure::Fail},
    {EINVAL, AcceptFailure::Fail},
    {EFAULT, AcceptFailure::Fail},
};

// The table's row for `error`; none: an errno accept(2) does not name.
std::optional<AcceptFailure> NamedAcceptFailure(int error)
{
    for (const auto& [number, failure] : kAcceptFailures) {
        if (number == error) {
            return failure;
        }
    }
    return std::nullopt;
}

void Print(const std::string& line) { WebFields::printLine(line); }

void Armed(const std::function<void(std::chrono::milliseconds)>& tell, const QTimer& timer)
{
    if (tell) {
        tell(std::chrono::milliseconds(timer.interval()));
    }
}

std::vector<std::string> Split(const std::string& text, const std::string& separator)
{
    std::vector<std::string> pieces;
    size_t from = 0;
    while (from <= text.size()) {
        const size_t at = text.find(separator, from);
        const size_t end = at == std::string::npos ? text.size() : at;
        if (end > from) {
            pieces.push_back(text.substr(from, end - from));
        }
        if (at == std::string::npos) {
            break;
        }
        from = at + separator.size();
    }
    return pieces;
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool ValidUtf8(const std::string& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    (void)text;
    return !decoder.hasError();
}

// Percent-decoding as URL components do it: a bad escape or bytes that are not UTF-8 give none;
// '+' stays '+'.
std::optional<std::string> PercentDecode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        unsigned value = 0;
        const auto* first = text.data() + i + 1;
        const auto result = std::from_chars(first, first + 2, value, 16);
        if (result.ec != std::errc() || result.ptr != first + 2) {
            return std::nullopt;
        }
        out += static_cast<char>(value);
        i += 2;
    }
    if (!ValidUtf8(out)) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

// Lives on the server's thread: the listener, its retries and the connections.
class LocalImageServerWorker : public QObject {
    // Where a connection comes from: its address and the account that owns it, so that another
    // account's connections never take the place of this one's.
    struct Peer {
        QHostAddress address;
        std::optional<uint32_t> account;
        bool operator==(const Peer& other) const { return address == other.address && account == other.account; }
    };

public:
    // The timers are children, so they move to the server's thread with the worker.
    explicit LocalImageServerWorker(LocalImageServer& owner)
        : owner_(owner),
          retryTimer_(new QTimer(this)),
          leftOutTimer_(new QTimer(this)),
          acceptPauseTimer_(new QTimer(this)),
          refusals_(kRefusalLines, owner.options_.clock)
    {
        for (QTimer* timer : {retryTimer_, leftOutTimer_, acceptPauseTimer_}) {
            timer->setSingleShot(true);
            // Coarse timers may fire 5 % early.
            timer->setTimerType(Qt::PreciseTimer);
        }
        QObject::connect(retryTimer_, &QTimer::timeout, this, [this] { attempt(); });
        QObject::connect(leftOutTimer_, &QTimer::timeout, this, [this] { tellLeftOut(); });
        QObject::connect(acceptPauseTimer_, &QTimer::timeout, this, [this] {
            for (QSocketNotifier* notifier : acceptNotifiers_) {
                notifier->setEnabled(true);
            }
        });
    }

    // Runs `task` on this worker's thread and waits for it. The task travels through a queue of
    // our own and the wait is a promise, so the thread sanitizer sees both hand-overs (Qt's event
    // queue only carries the wake-up).
    void runAndWait(std::function<void()> task)
    {
        std::promise<void> done;
        auto finished = done.get_future();
        {
            std::lock_guard<std::mutex> lock(pendingLock_);
            pending_.push_back([&task, &done] {
                task();
                done.set_value();
            });
        }
        QMetaObject::invokeMethod(this, [this] { runPending(); }, Qt::QueuedConnection);
        finished.wait();
    }

    void start(std::optional<uint16_t> savedPort)
    {
        if (!servers_.empty()) {
            Print("⚠️ 服务器已在运行");
            return;
        }
        savedPort_ = savedPort;
        retryTimer_->stop();
        nextRetry_ = owner_.options_.firstRetry;
        attempt();
    }

    void stop()
    {
        retryTimer_->stop();
        leftOutTimer_->stop();
        leftOutDue_.reset();
        const bool wasRunning = !servers_.empty();
        closeServer();
        // Deleted here, not later: nothing of a connection may run after stop() returns.
        for (auto* socket : findChildren<QTcpSocket*>()) {
            socket->abort();
            delete socket;
        }
        if (wasRunning) {
            Print("⚠️ 服务器已停止");
        }
    }

private:
    void attempt()
    {
        std::optional<uint16_t> chosen;
        std::string message;
        if (savedPort_ && owner_.options_.isPortAvailable(*savedPort_)) {
            chosen = savedPort_;
            message = "✅ 复用已保存的本地图片端口: " + std::to_string(*chosen);
        } else {
            chosen = owner_.options_.findAvailablePort();
            if (!chosen) {
                Print("❌ 未找到可用的本地图片端口");
                return;
            }
            savedPort_ = chosen;
            owner_.saveSettingPort(*chosen);
            message = "✅ 使用新的本地图片端口: " + std::to_string(*chosen);
        }
        owner_.port_ = *chosen;
        Print(message);

        // Both loopbacks, so that "localhost" leads to this server whichever one the page's
        // resolver gives first. A system without the IPv6 loopback has no [::1] to take from us.
        for (const QHostAddress& address : {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)}) {
            auto* server = new QTcpServer(this);
            if (!server->listen(address, *chosen)) {
                const QAbstractSocket::SocketError error = server->serverError();
                const std::string text = server->errorString().toStdString();
                delete server;
                if (address.protocol() == QAbstractSocket::IPv6Protocol &&
                    (error == QAbstractSocket::UnsupportedSocketOperationError ||
                     error == QAbstractSocket::SocketAddressNotAvailableError)) {
                    continue;
                }
                fail(text);
                return;
            }
            servers_.push_back(server);
            // The connections are taken here, not by the listener: after its first error Qt's
            // engine reports that error for every later failed accept, its queue merely empty
            // included, and what failed (a full descriptor table or else) decides what to do.
            server->pauseAccepting();
            auto* notifier = new QSocketNotifier(server->socketDescriptor(), QSocketNotifier::Read, server);
            acceptNotifiers_.push_back(notifier);
            QObject::connect(notifier, &QSocketNotifier::activated, this, [this, server, notifier] { accept(server, notifier); });
        }
        nextRetry_ = owner_.options_.firstRetry;
        owner_.listening_ = true;
        owner_.saveSettingPort(*chosen);
        Print("✅ 本地图片服务器已启动: http://" + kHost + ":" + std::to_string(*chosen));
    }

    void fail(const std::string& error)
    {
        Print("❌ 服务器启动失败: " + error + "，将自动切换端口重试");
        closeServer();
        retryTimer_->start(nextRetry_);
        Armed(owner_.options_.retryArmed, *retryTimer_);
        nextRetry_ = std::min(nextRetry_ * 2, owner_.options_.maxRetry);
    }

    // The system had no descriptor or memory for a connection, or accept failed in a way its manual
    // does not name (`error`). The listeners keep their port and their queue and stop reading it
    // for a while (the queue stays readable: trying again at once spins on accept while the table
    // stays full); said once until a connection is taken again.
    void pauseAccepting(std::optional<std::string> error)
    {
        for (QSocketNotifier* notifier : acceptNotifiers_) {
            notifier->setEnabled(false);
        }
        if (!exhausted_) {
            exhausted_ = true;
            const std::string pause = "暂停接受连接，每 " + std::to_string(kAcceptPause.count()) + " 毫秒重试一次";
            Print(error ? "⚠️ 本地图片服务器接受连接出错: " + *error + "，" + pause
                        : "⚠️ 本地图片服务器的文件描述符或内存已用尽，" + pause);
        }
        if (!acceptPauseTimer_->isActive()) {
            acceptPauseTimer_->start(kAcceptPause);
            Armed(owner_.options_.acceptPauseArmed, *acceptPauseTimer_);
        }
    }

    void closeServer()
    {
        acceptPauseTimer_->stop();
        exhausted_ = false;
        // Off before their listeners close: a notifier left on would watch a closed descriptor.
        for (QSocketNotifier* notifier : acceptNotifiers_) {
            notifier->setEnabled(false);
        }
        acceptNotifiers_.clear();
        owner_.listening_ = false;
        for (QTcpServer* server : servers_) {
            server->close();
            server->deleteLater();
        }
        servers_.clear();
    }

    // Takes the connections waiting in the listener's queue.
    void accept(QTcpServer* server, QSocketNotifier* notifier)
    {
        while (std::find(servers_.begin(), servers_.end(), server) != servers_.end() && notifier->isEnabled()) {
            const int descriptor = owner_.options_.accept(static_cast<int>(server->socketDescriptor()));
            if (descriptor < 0) {
                const int error = errno;
                const auto named = NamedAcceptFailure(error);
                switch (named.value_or(AcceptFailure::Pause)) {
                case AcceptFailure::Next:
                    break;
                case AcceptFailure::Pause:
                    pauseAccepting(named ? std::nullopt : std::optional(qt_error_string(error).toStdString()));
                    break;
                case AcceptFailure::Fail:
                    fail(qt_error_string(error).toStdString());
                    break;
                }
                return;
            }
            // Qt refuses a descriptor whose socket address it cannot read without closing it: such
            // a one stays ours to close, before any socket has seen it.
            sockaddr_storage local{};
            socklen_t localSize = sizeof local;
            if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) {
                ::close(descriptor);
                continue;
            }
            auto* socket = new QTcpSocket(this);
            // The socket owns the descriptor from here on, taken or not: Qt closes one it cannot
            // make non-blocking itself, and otherwise refuses only a number that is not open. A
            // close of ours would close whatever another thread (the web engine) has opened under
            // that number since.
            if (!owner_.options_.adopt(*socket, descriptor)) {
                delete socket;
                continue;
            }
            exhausted_ = false;
            QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
            // Asked at once, while the peer's socket surely still exists.
            const auto account = owner_.options_.peerOwner(static_cast<int>(socket->socketDescriptor()));
            const bool ours = account && *account == ::geteuid();
            const Peer peer{socket->peerAddress(), account};
            if (!ours) {
                refused(peer, socket->peerPort());
            }
            const auto samePeer = [&peer](const Connection& c) { return c.peer == peer; };
            const auto foreign = [](const Connection& c) { return !c.ours; };
            if (countWhere(samePeer) >= owner_.options_.maxConnections) {
                closeIdlest(samePeer);
            }
            if (!ours && countWhere(foreign) >= owner_.options_.maxForeignConnections) {
                closeIdlest(foreign);
            }
            connections_[socket] = Connection{peer, ++activity_, false, ours};
            QObject::connect(socket, &QObject::destroyed, this, [this, socket] { connections_.erase(socket); });
            serve(socket, ours);
        }
    }

    // The one line a refused connection may write: its peer's first in a window of the limit.
    void refused(const Peer& peer, uint16_t port)
    {
        const std::string address = peer.address.toString().toStdString();
        const std::string uid = "(uid " + (peer.account ? std::to_string(*peer.account) : std::string("未知")) + ")";
        const auto verdict = refusals_.admit(address + " " + uid);
        if (verdict.print) {
            Print("⛔ 拒绝其他用户的连接: " + address + " 端口 " + std::to_string(port) + " " + uid +
                  (verdict.leftOutBefore > 0 ? "，此前略去 " + std::to_string(verdict.leftOutBefore) + " 条同类记录" : ""));
        } else {
            awaitLeftOut();
        }
    }

    // Aims the telling of the lines left out at the end of the earliest window that still has some
    // to tell: another peer's window may end before the one awaited, and a count told with its
    // peer's next line leaves nothing to wait for.
    void awaitLeftOut()
    {
        const auto due = refusals_.reportDue();
        if (!due || due == leftOutDue_) {
            return;
        }
        leftOutDue_ = due;
        const auto wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(*due - owner_.options_.clock()),
                                   std::chrono::milliseconds(0));
        if (owner_.options_.waitForLeftOut) {
            owner_.options_.waitForLeftOut(wait, [this] {
                QMetaObject::invokeMethod(this, [this] { tellLeftOut(); }, Qt::QueuedConnection);
            });
        } else {
            leftOutTimer_->start(wait);
        }
    }

    // Tells the counts of the windows that have ended, whether or not their peers came back.
    void tellLeftOut()
    {
        leftOutDue_.reset();
        for (const auto& leftOut : refusals_.takeLeftOut()) {
            Print("⛔ 已略去 " + std::to_string(leftOut.count) + " 条拒绝其他用户连接的记录: " +
                  (leftOut.key ? *leftOut.key : std::string("其他对端")));
        }
        awaitLeftOut();
    }

    template <typename Which>
    int countWhere(const Which& which) const
    {
        int count = 0;
        for (const auto& [socket, connection] : connections_) {
            count += which(connection) ? 1 : 0;
        }
        return count;
    }

    // Closes, of the connections `which` picks, the one that has waited longest for its request
    // or, when each one is being answered, the one whose answer began first.
    template <typename Which>
    void closeIdlest(const Which& which)
    {
        const auto idler = [](const Connection& a, const Connection& b) {
            return a.answering != b.answering ? !a.answering : a.lastRead < b.lastRead;
        };
        QTcpSocket* idlest = nullptr;
        for (const auto& [socket, connection] : connections_) {
            if (which(connection) && (!idlest || idler(connection, connections_.at(idlest)))) {
                idlest = socket;
            }
        }
        if (!idlest) {
            return;
        }
        connections_.erase(idlest);
        idlest->abort();
        idlest->deleteLater();
    }

    void touch(QTcpSocket* socket, bool answering)
    {
        if (const auto it = connections_.find(socket); it != connections_.end()) {
            it->second.lastRead = ++activity_;
            it->second.answering = it->second.answering || answering;
        }
    }

    // Reads the request within its limits, then answers it, or refuses it when the peer is not
    // `ours` (read first, so the client sees the answer rather than a reset).
    void serve(QTcpSocket* socket, bool ours)
    {
        auto buffer = std::make_shared<std::string>();
        auto* timer = new QTimer(socket);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, socket, [socket] { socket->abort(); });
        timer->start(owner_.options_.requestTimeout);
        Armed(owner_.options_.requestTimerArmed, *timer);
        auto answered = std::make_shared<bool>(false);
        auto answer = [this, socket, buffer, timer, answered, ours] {
            if (*answered) {
                return;
            }
            *answered = true;
            touch(socket, true);
            timer->stop();
            const std::string response = ours ? owner_.respond(*buffer) : owner_.refusal();
            socket->write(response.data(), static_cast<qint64>(response.size()));
            socket->disconnectFromHost();
        };
        QObject::connect(socket, &QIODevice::readyRead, socket, [this, socket, buffer, answer, answered] {
            if (*answered) {
                socket->readAll();
                return;
            }
            touch(socket, false);
            const size_t room = owner_.options_.maxRequestBytes - buffer->size();
            // What has come, not a buffer of the whole room for each read.
            const QByteArray bytes = socket->read(std::min(static_cast<qint64>(room), socket->bytesAvailable()));
            buffer->append(bytes.constData(), static_cast<size_t>(bytes.size()));
            if (buffer->find("\r\n\r\n") != std::string::npos || buffer->size() >= owner_.options_.maxRequestBytes) {
                answer();
            }
        });
        // A client that ends its side before its blank line is closed at once: the request is
        // cut short and nothing more will come (the socket can no longer write either).
        QObject::connect(socket, &QAbstractSocket::readChannelFinished, socket, [socket, answered] {
            if (!*answered) {
                socket->abort();
            }
        });
    }

    void runPending()
    {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard<std::mutex> lock(pendingLock_);
            tasks.swap(pending_);
        }
        for (const auto& task : tasks) {
            task();
        }
    }

    std::mutex pendingLock_;
    std::vector<std::function<void()>> pending_;
    LocalImageServer& owner_;
    std::vector<QTcpServer*> servers_;
    QTimer* retryTimer_;
    QTimer* leftOutTimer_;
    QTimer* acceptPauseTimer_;
    // The listeners' own read notifiers (children of their listeners), which take the connections.
    std::vector<QSocketNotifier*> acceptNotifiers_;
    // The pause of accepting has been said and no connection taken since.
    bool exhausted_ = false;
    std::optional<std::chrono::steady_clock::time_point> leftOutDue_;
    std::chrono::milliseconds nextRetry_{100};
    std::optional<uint16_t> savedPort_;
    struct Connection {
        Peer peer;
        // The worker's activity count at its accept or latest read: smaller is idler.
        uint64_t lastRead = 0;
        bool answering = false;
        bool ours = false;  // of this account
    };
    std::map<QTcpSocket*, Connection> connections_;
    uint64_t activity_ = 0;
    LineLimiter refusals_;
};

LocalImageServer& LocalImageServer::shared()
{
    // Never destroyed: the application stops it at termination, and its thread must not be
    // joined while Qt's own globals go away.
    static LocalImageServer* server =
        new LocalImageServer(std::make_shared<SettingsManagerSettings>(SettingsManager::shared()), Options{});
    return *server;
}

LocalImageServer::LocalImageServer(std::shared_ptr<ISettings> settings, Options options)
    : settings_(std::move(settings)), options_(std::move(options))
{
    if (!options_.isPortAvailable) {
        options_.isPortAvailable = [](uint16_t port) { return HTTPPortManager::isPortAvailable(port); };
    }
    if (!options_.findAvailablePort) {
        options_.findAvailablePort = [] { return HTTPPortManager::findAvailablePort(); };
    }
    if (!options_.peerOwner) {
        options_.peerOwner = [](int socket) { return PeerOwner::ofConnection(socket); };
    }
    if (!options_.accept) {
        options_.accept = [](int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); };
    }
    if (!options_.adopt) {
        options_.adopt = [](QTcpSocket& socket, int descriptor) { return socket.setSocketDescriptor(descriptor); };
    }
    if (!options_.clock) {
        options_.clock = [] { return std::chrono::steady_clock::now(); };
    }
    thread_ = new QThread();
    thread_->setObjectName("com.orrin.imageserver");
    worker_ = new LocalImageServerWorker(*this);
    worker_->moveToThread(thread_);
    thread_->start();
}

LocalImageServer::~LocalImageServer()
{
    worker_->runAndWait([worker = worker_] { worker->stop(); });
    thread_->quit();
    thread_->wait();
    // Its thread has ended and it holds no live socket or timer any more.
    delete worker_;
    delete thread_;
}

void LocalImageServer::start()
{
    std::optional<uint16_t> saved;
    if (const auto text = settings_->stringValueForRawKey(kPortKey)) {
        std::string digits = *text;
        if (!digits.empty() && digits[0] == '+') {
            digits.erase(0, 1);
        }
        uint16_t value = 0;
        const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (!digits.empty() && result.ec == std::errc() && result.ptr == digits.data() + digits.size()) {
            saved = value;
        }
    }
    worker_->runAndWait([worker = worker_, saved] { worker->start(saved); });
}

void LocalImageServer::stop()
{
    worker_->runAndWait([worker = worker_] { worker->stop(); });
    {
        std::lock_guard<std::mutex> lock(cacheLock_);
        imageCache_.clear();
    }
    Print("⚠️ 服务器已停止，缓存已清空");
}

void LocalImageServer::saveSettingPort(uint16_t port)
{
    // The settings store belongs to the main thread.
    platform::MainExecutor::Post([settings = settings_, port] {
        settings->setValueForRawKey(std::to_string(port), kPortKey);
    });
}

std::string LocalImageServer::storeImage(std::vector<uint8_t> data, const std::string& deviceId)
{
    {
        std::lock_guard<std::mutex> lock(cacheLock_);
        imageCache_[deviceId] = std::move(data);
    }
    const std::string url = "http://" + kHost + ":" + std::to_string(port_.load()) + "/screenshot?deviceId=" + deviceId;
    Print("✅ 图片已存储，本地链接: " + url);
    return url;
}

void LocalImageServer::setAllowedOrigin(std::optional<std::string> origin)
{
    std::lock_guard<std::mutex> lock(originLock_);
    allowedOrigin_ = std::move(origin);
}

std::optional<std::string> LocalImageServer::allowedOrigin() const
{
    std::lock_guard<std::mutex> lock(originLock_);
    return allowedOrigin_;
}

std::string LocalImageServer::reasonPhrase(int code)
{
    switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    default: return "Unknown";
    }
}

std::string LocalImageServer::imageMimeType(const std::vector<uint8_t>& d)
{
    if (d.size() < 12) {
        return "application/octet-stream";
    }
    if (d[0] == 'G' && d[1] == 'I' && d[2] == 'F') {
        return "image/gif";
    }
    if (d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) {
        return "image/jpeg";
    }
    if (d[0] == 0x89 && d[1] == 'P' && d[2] == 'N' && d[3] == 'G') {
        return "image/png";
    }
    if (d[8] == 'W' && d[9] == 'E' && d[10] == 'B' && d[11] == 'P') {
        return "image/webp";
    }
    if (d[0] == 'B' && d[1] == 'M') {
        return "image/bmp";
    }
    return "application/octet-stream";
}

std::string LocalImageServer::statusJson(uint16_t port, size_t count, uint64_t totalBytes)
{
    const double megabytes = static_cast<double>(totalBytes) / 1024.0 / 1024.0;
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), megabytes);
    std::string number(buffer, result.ptr);
    if (number.find_first_of(".e") == std::string::npos) {
        number += ".0";
    }
    return "{\n    \"status\": \"running\",\n    \"port\": " + std::to_string(port) + ",\n    \"cached_images\": " +
           std::to_string(count) + ",\n    \"total_size_mb\": " + number + "\n}";
}

std::string LocalImageServer::corsLines(bool withMethods) const
{
    std::string lines;
    if (const auto origin = allowedOrigin()) {
        lines += "Access-Control-Allow-Origin: " + *origin + "\r\n";
    }
    if (withMethods) {
        lines += "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\nAccess-Control-Allow-Headers: *\r\n";
    }
    return lines;
}

std::string LocalImageServer::refusal() const
{
    // Without the response's own line: a refused connection writes the refusal's line alone, and
    // that one within its limit.
    return textBody(403, "Forbidden");
}

std::string LocalImageServer::emptyResponse(int code) const
{
    return "HTTP/1.1 " + std::to_string(code) + " " + reasonPhrase(code) +
           "\r\nContent-Length: 0\r\nConnection: close\r\n" + corsLines(true) + "\r\n";
}

std::string LocalImageServer::textResponse(int code, const std::string& message) const
{
    Print("http 发送响应 sendResponse");
    return textBody(code, message);
}

std::string LocalImageServer::textBody(int code, const std::string& message) const
{
    return "HTTP/1.1 " + std::to_string(code) + " " + reasonPhrase(code) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(message.size()) +
           "\r\nConnection: close\r\n" + corsLines(false) + "\r\n" + message;
}

std::string LocalImageServer::imageResponse(const std::vector<uint8_t>& data, const std::string& method) const
{
    Print("http 发送响应 sendImageResponse");
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: " + imageMimeType(data) +
                           "\r\nContent-Length: " + std::to_string(data.size()) +
                           "\r\nCache-Control: no-store, no-cache, must-revalidate, max-age=0\r\nPragma: no-cache\r\n"
                           "Expires: 0\r\nConnection: close\r\n" +
                           corsLines(true) + "\r\n";
    if (method == "GET") {
        response.append(data.begin(), data.end());
    }
    return response;
}

std::string LocalImageServer::jsonResponse(const std::string& json) const
{
    Print("http 发送响应 sendJSONResponse");
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                           std::to_string(json.size()) + "\r\nConnection: close\r\n" + corsLines(true) + "\r\n";
    // The status is small and answers HEAD as it answers GET, body included: a page that probes the
    // server with HEAD reads the same text.
    response += json;
    return response;
}

bool LocalImageServer::hostAllowed(const std::string& request) const
{
    const std::string port = std::to_string(port_.load());
    const auto lines = Split(request, "\r\n");
    for (size_t i = 1; i < lines.size(); ++i) {
        const size_t colon = lines[i].find(':');
        if (colon == std::string::npos || Lower(lines[i].substr(0, colon)) != "host") {
            continue;
        }
        const std::string host = Lower(Trim(lines[i].substr(colon + 1)));
        return host == "localhost:" + port || host == "127.0.0.1:" + port || host == "[::1]:" + port;
    }
    return false;
}

std::string LocalImageServer::respond(const std::string& request)
{
    if (!ValidUtf8(request)) {
        return textResponse(400, "Bad Request");
    }
    const auto lines = Split(request, "\r\n");
    if (lines.empty()) {
        return textResponse(400, "Bad Request");
    }
    const auto words = Split(lines[0], " ");
    if (words.size() < 2) {
        return textResponse(400, "Bad Request");
    }
    const std::string& method = words[0];
    const std::string& path = words[1];
    Print("📥 收到请求: " + method + " " + path);
    // Only the page's own host names reach the cache: another name means a page elsewhere
    // rebinding its name to this machine.
    if (!hostAllowed(request)) {
        return textResponse(400, "Bad Request");
    }
    if (method == "OPTIONS") {
        return emptyResponse(204);
    }
    if (method != "GET" && method != "HEAD") {
        return textResponse(405, "Method Not Allowed");
    }
    if (path.rfind("/screenshot", 0) == 0) {
        return screenshotResponse(path, method);
    }
    if (path == "/" || path == "/status") {
        size_t count = 0;
        uint64_t total = 0;
        {
            std::lock_guard<std::mutex> lock(cacheLock_);
            count = imageCache_.size();
            for (const auto& [id, bytes] : imageCache_) {
                total += bytes.size();
            }
        }
        return jsonResponse(statusJson(port_.load(), count, total));
    }
    return textResponse(404, "Not Found");
}

std::string LocalImageServer::screenshotResponse(const std::string& path, const std::string& method)
{
    std::string query;
    if (const size_t mark = path.find('?'); mark != std::string::npos) {
        query = path.substr(mark + 1);
        query = query.substr(0, query.find('#'));
    }
    std::optional<std::string> id;
    for (const auto& item : Split(query, "&")) {
        const size_t equals = item.find('=');
        const auto name = PercentDecode(item.substr(0, equals));
        if (!name || *name != "deviceId") {
            continue;
        }
        if (equals != std::string::npos) {
            id = PercentDecode(item.substr(equals + 1));
        }
        break;
    }
    if (!id) {
        return textResponse(400, "Missing image ID");
    }
    Print("🔍 请求图片 ID: " + *id);
    std::optional<std::vector<uint8_t>> image;
    {
        std::lock_guard<std::mutex> lock(cacheLock_);
        if (const auto it = imageCache_.find(*id); it != imageCache_.end()) {
            image = it->second;
        }
    }
    if (!image) {
        Print("❌ 图片不存在: " + *id);
        return textResponse(404, "Image not found");
    }
    Print("✅ 从内存缓存返回图片: " + *id + " (" + std::to_string(image->size() / 1024) + " KB)");
    return imageResponse(*image, method);
}
