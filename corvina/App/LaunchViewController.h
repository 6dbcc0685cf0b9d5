#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QPointer>
#include <QPropertyAnimation>
#include <QWidget>

class QLabel;
class QProgressBar;
class SettingsManager;
class WebContentManager;
struct WebContentError;

// The small borderless window shown while the web package is prepared: a warm gradient with the
// logo, the product's name, a spinner, a progress bar and a status line. It starts the preparation
// 0.3 s after it appears and calls `completionHandler` 0.5 s after the preparation ended, whether
// it worked or not (the main window then shows its error page). Opacity changes need a compositing
// window manager; without one they simply do not show. Main thread.
class LaunchViewController : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 600;
    static constexpr int kHeight = 400;
    static constexpr int kCornerRadius = 20;

    struct Services {
        std::function<std::shared_ptr<WebContentManager>()> webContent;
        SettingsManager* settings = nullptr;
        std::string appVersion;                   // "" shows "1.0.0"
        std::chrono::milliseconds startDelay{300};  // after the window appears
        std::chrono::milliseconds endDelay{500};    // after the preparation ended
    };

    explicit LaunchViewController(Services services);
    ~LaunchViewController() override;

    std::optional<std::string> urlString;
    std::optional<std::string> webVersion;
    std::function<void()> completionHandler;

    void updateStatusText(const QString& text);

    // What the window shows (tests).
    QString statusText() const;
    QString versionText() const;
    double progressValue() const;
    bool isLoading() const;
    bool usesFallbackLogo() const { return fallbackLogo_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    class LogoView;
    class Spinner;
    void setupUI();
    void layoutViews();
    void startEntranceAnimation();
    void startWebPackagePreparation();
    void handlePreparationCompleted();
    void handlePreparationFailed(const WebContentError& error);
    void setProgressAnimated(double value);

    Services services_;
    LogoView* logoImageView_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    QLabel* subtitleLabel_ = nullptr;
    Spinner* loadingIndicator_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QLabel* versionLabel_ = nullptr;
    QPointer<QPropertyAnimation> progressAnimation_;
    QString pendingStatus_;
    bool appeared_ = false;
    bool fallbackLogo_ = false;
};
