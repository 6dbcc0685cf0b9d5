#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QColor>
#include <QPointer>
#include <QWidget>

#include "NativeWebView.h"
#include "NotificationCenter.h"
#include "WindowMessageHandler.h"

struct WebViewPopupConfig {
    std::string title;
    double width = 800;   // not a positive finite number: 800
    double height = 600;  // likewise 600
    std::optional<std::string> url;
    std::optional<std::string> htmlString;
    std::optional<std::string> localFilePath;
    bool resizable = true;
    bool showTitleBar = true;
    std::optional<QColor> backgroundColor;
};

// A titled window with its own web view; every open pop-up relays "mainToChildMessage" to its
// page. Main thread.
class WebViewPopupController : public QWidget, public NativeWebViewDelegate {
    Q_OBJECT
public:
    explicit WebViewPopupController(const WebViewPopupConfig& config);
    ~WebViewPopupController() override;

    const WebViewPopupConfig& config() const { return config_; }
    NativeWebView* webView() const { return webView_; }
    std::function<void()> onClose;

    void webViewDidFinishLoad(NativeWebView& view, const std::optional<std::string>& url) override;
    void webViewDidFailLoad(NativeWebView& view, const WebLoadError& error) override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void loadContent();

    WebViewPopupConfig config_;
    NativeWebView* webView_ = nullptr;
    NotificationCenter::Observation relay_;
};

// At most one pop-up per key (the route of the URL's fragment, else the URL, up to its "?").
class WebViewPopupManager {
public:
    static WebViewPopupManager& shared();

    WebViewPopupController* showPopup(const std::string& url, const WebViewPopupConfig& config,
                                      std::function<void()> onClose = nullptr);
    // A page of the package the page asked for: titled, resizable, white.
    WebViewPopupController* showRequest(const WebPopupRequest& request);
    static std::string popupKey(const std::string& url);
    size_t count() const { return activePopups_.size(); }
    WebViewPopupController* popup(const std::string& key) const;
    // Closes every pop-up (the application's end).
    void closeAll();
    // Actions of the application menu added to every pop-up made from now on, so their shortcuts
    // also work while a pop-up is the only window left (a shortcut needs a visible window that
    // carries it).
    void setWindowActions(QList<QAction*> actions) { actions_ = std::move(actions); }

private:
    static void bringForward(QWidget* window);

    QList<QAction*> actions_;
    std::map<std::string, QPointer<WebViewPopupController>> activePopups_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
