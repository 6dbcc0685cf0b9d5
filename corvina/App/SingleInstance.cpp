#include "SingleInstance.h"

#include <chrono>
#include <thread>

#include <unistd.h>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

#include "FileLogger.h"

namespace {

// A primary that has just taken the lock may not listen yet; a later launch waits this long for it.
constexpr auto kConnectWindow = std::chrono::milliseconds(3000);

}  // namespace

SingleInstance::SingleInstance(std::string folder) : folder_(std::move(folder))
{
    if (folder_.empty()) {
        folder_ = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString();
    }
}

SingleInstance::~SingleInstance()
{
    if (server_ != nullptr) {
        server_->close();
    }
}

std::string SingleInstance::socketPath() const
{
    return folder_ + "/corvina-" + std::to_string(getuid()) + ".sock";
}

std::string SingleInstance::lockPath() const { return folder_ + "/corvina-" + std::to_string(getuid()) + ".lock"; }

SingleInstance::Role SingleInstance::claim()
{
    if (folder_.empty() || !QDir().mkpath(QString::fromStdString(folder_))) {
        LogWarning("⚠️ 无法确定运行目录，跳过单实例检查", LogTag::app);
        return Role::unguarded;
    }
    lock_ = std::make_unique<QLockFile>(QString::fromStdString(lockPath()));
    // Age alone never makes the lock stale (the first instance may run for weeks); a lock whose
    // process is gone is stale at once.
    lock_->setStaleLockTime(0);
    if (lock_->tryLock(0)) {
        return listen() ? Role::primary : Role::unguarded;
    }
    if (lock_->error() != QLockFile::LockFailedError) {
        LogWarning("⚠️ 单实例锁文件不可用，跳过单实例检查", LogTag::app);
        lock_.reset();
        return Role::unguarded;
    }
    lock_.reset();
    return askPrimaryToRaise() ? Role::secondary : Role::unguarded;
}

bool SingleInstance::listen()
{
    const QString path = QString::fromStdString(socketPath());
    // The lock is ours, so a socket file left here belongs to an instance that is gone.
    QLocalServer::removeServer(path);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path)) {
        LogWarning("⚠️ 单实例监听失败：" + server_->errorString().toStdString(), LogTag::app);
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                // Only the one known request counts; anything else is dropped with its sender.
                while (socket->canReadLine()) {
                    if (socket->readLine(64) == kRaiseMessage && onRaiseRequested) {
                        onRaiseRequested();
                    }
                }
                if (socket->bytesAvailable() > 64) {
                    socket->abort();
                }
            });
        }
    });
    return true;
}

bool SingleInstance::askPrimaryToRaise() const
{
    const auto deadline = std::chrono::steady_clock::now() + kConnectWindow;
    do {
        QLocalSocket socket;
        socket.connectToServer(QString::fromStdString(socketPath()));
        if (socket.waitForConnected(500)) {
            socket.write(kRaiseMessage);
            const bool sent = socket.waitForBytesWritten(1000);
            socket.disconnectFromServer();
            return sent;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}
