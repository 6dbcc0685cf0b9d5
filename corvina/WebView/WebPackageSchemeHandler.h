#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QWebEngineUrlSchemeHandler>

// Serves "corvina://web/<path>" from the active package folder: GET only, regular files only,
// nothing outside the folder (".." and links leaving it are refused), and only for requests the
// application or the package's own origin starts and no redirect from the network brought here.
class WebPackageSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    static constexpr qint64 kMaxFileBytes = 64LL << 20;

    explicit WebPackageSchemeHandler(std::function<std::optional<std::string>()> folder, QObject* parent = nullptr);
    void requestStarted(QWebEngineUrlRequestJob* job) override;

    static QByteArray mimeType(const std::string& path);

private:
    std::function<std::optional<std::string>()> folder_;
};
