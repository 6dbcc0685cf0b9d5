#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QWidget>

#include "NativeWebView.h"
#include "NotificationCenter.h"
#include "WindowDragBand.h"

class QMenuBar;
class QProgressBar;

// The main window: the web page filling it, the package's entry file or an error page that tells
// how to get the package. Tells the page when its window gains or loses focus (after the first
// load), moves the window by the page's top band and relays messages from pop-ups. Main thread.
// The window keeps the window manager's frame: a borderless window on X11 loses its resize edges,
// its minimise and its close with it, and a page of its own draws neither. The application menu
// sits above the page unless the desktop shows it in a global menu bar.
class WebViewController : public QWidget, public NativeWebViewDelegate {
    Q_OBJECT
public:
    static constexpr int kWidth = 1430;
    static constexpr int kHeight = 836;
    static constexpr int kMinWidth = 1150;
    static constexpr int kMinHeight = 600;
    static constexpr int kDragBand = 100;

    // Where the entry comes from; defaults to the shared web content manager.
    struct Source {
        std::function<std::optional<std::string>()> packageError;  // a recorded package error
        std::function<std::optional<std::string>()> entryFile;
        std::function<std::string()> packageFolderText;            // <web root>/<active version>
        std::function<std::optional<std::string>()> downloadURL;
        static Source defaults();
    };

    explicit WebViewController(Source source = Source::defaults(), QWidget* parent = nullptr);
    ~WebViewController() override;

    NativeWebView* webView() const { return webView_; }
    bool isWebViewReady() const { return isWebViewReady_; }
    // Starts a move of the window (the platform's own move; replaced in tests).
    void setDragStarter(std::function<void(QWindow*)> starter) { dragStarter_ = std::move(starter); }
    // The application menu of this window, taken over as a child: a bar above the page, or
    // nothing in the window when the desktop shows it in its global menu bar.
    void setMenuBar(QMenuBar* bar);
    QMenuBar* menuBar() const { return menuBar_; }

    void loadWebEntry();
    void showErrorPage(const std::string& message);
    static std::string errorPageHtml(const std::string& message, const std::string& download, const std::string& folder);
    static std::string escapeHtml(const std::string& text);

    void webViewDidFinishLoad(NativeWebView& view, const std::optional<std::string>& url) override;
    void webViewDidFailLoad(NativeWebView& view, const WebLoadError& error) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void sendWindowFocusMessage(const char* type);
    // Gives the page the end of a press that became a window move, away from what it pressed.
    void endPressAway(QWidget* render, Qt::KeyboardModifiers modifiers);
    void layoutChildren();

    Source source_;
    NativeWebView* webView_ = nullptr;
    QProgressBar* loadingIndicator_ = nullptr;
    bool isWebViewReady_ = false;
    NotificationCenter::Observation relay_;
    std::function<void(QWindow*)> dragStarter_;
    WindowDragBand dragBand_;
    bool endingPress_ = false;  // while that release is on its way to the page
    QMenuBar* menuBar_ = nullptr;
};
