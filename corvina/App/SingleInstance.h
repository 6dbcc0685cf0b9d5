#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QObject>

class QLocalServer;
class QLockFile;

// One running application per user. The first launch holds a lock file and listens on a local
// socket in the user's runtime folder; a later launch finds the lock held, asks the first one over
// the socket to raise its window, and leaves. The lock, not the socket, decides who is first: a
// killed instance leaves its socket file behind, but its lock is recognised as stale (its process
// is gone), so the next launch takes over and replaces the socket.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role { primary, secondary, unguarded };

    // `folder` empty: $XDG_RUNTIME_DIR (Qt's runtime location).
    explicit SingleInstance(std::string folder = {});
    ~SingleInstance() override;

    // Decides the role. A secondary has already told the primary to raise its window.
    Role claim();
    // Called on the primary for each raise request of a later launch.
    std::function<void()> onRaiseRequested;

    std::string socketPath() const;
    std::string lockPath() const;

    static constexpr const char* kRaiseMessage = "raise\n";

private:
    bool listen();
    bool askPrimaryToRaise() const;

    std::string folder_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
};
