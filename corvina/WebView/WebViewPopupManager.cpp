/*
 * Opens pop-up windows that each host a web page, keeping one registered window per page key. The
 * manager derives the key from the URL, then either brings the existing window forward or creates
 * a controller, which sizes itself, starts its own load and passes messages from the main window
 * to its page. Closing goes the other way: the controller's close event calls onClose, which takes
 * the entry out of the manager's map before the window is deleted. All of it handles widgets, so
 * it belongs on the GUI thread.
 */
#include "WebViewPopupManager.h"

#include <cmath>

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>

#include "FileLogger.h"
#include "NotificationNames.h"
#include "Web2NativeMessageProcessor.h"
#include "WebFields.h"

namespace {

// Zero, negative and NaN values fail the first test and infinity the second, so the caller can
// cast the result to int without meeting any of them.
double sizeOr(double value, double fallback)
{
    return value > 0 && std::isfinite(value) ? value : fallback;
}

// Uses the window's current size, so resize first. On a free area of 1920x1040 at the origin the
// centre is (959, 519), and an 800x600 window goes to (559, 219).
void centre(QWidget* window)
{
    if (auto* screen = window->screen()) {
        const QRect area = screen->availableGeometry();
        window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
    }
}

}  // namespace

WebViewPopupController::WebViewPopupController(const WebViewPopupConfig& config)
    : QWidget(nullptr, Qt::Window), config_(config)
{
    // The corrected sizes go into config_, which the rest of the constructor reads instead of the
    // parameter.
    config_.width = sizeOr(config.width, 800);
    config_.height = sizeOr(config.height, 600);
    Qt::WindowFlags flags = Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint;
    if (!config_.showTitleBar) {
        flags |= Qt::FramelessWindowHint;
    }
    setWindowFlags(flags);
    const QSize size(static_cast<int>(config_.width), static_cast<int>(config_.height));
    resize(size);
    if (!config_.resizable) {
        setFixedSize(size);
    }
    setWindowTitle(QString::fromStdString(config_.title));
    if (config_.backgroundColor) {
        QPalette palette = this->palette();
        palette.setColor(QPalette::Window, *config_.backgroundColor);
        setPalette(palette);
        setAutoFillBackground(true);
    }
    centre(this);

    webView_ = new NativeWebView(this);
    webView_->setDelegate(this);
    webView_->setGeometry(rect());
    // The callback captures this, so relay_ must not outlive the controller; both closeEvent and
    // the destructor reset it.
    relay_ = NotificationCenter::defaultCenter().observe(NotificationNames::kMainToChildMessage,
                                                         [this](const Notification& n) {
        auto message = n.userInfo.is_object() ? Web2NativeMessageProcessor::parseWeb2NativeMessage(n.userInfo)
                                              : std::nullopt;
        if (!message) {
            WebFields::printLine("❌ 无法解析通知数据");
            return;
        }
        WebFields::printLine("handleWebViewMessage " + config_.title + " - " + message->type);
        if (webView_) {
            webView_->sendToWeb(message->type, message->data);
        }
    });
    // Comes last, once the delegate is set, so the outcome of the load is reported to this
    // controller.
    loadContent();
}

WebViewPopupController::~WebViewPopupController()
{
    // The web view is a child widget, destroyed only in QWidget's destructor, when this class's
    // part is already gone; clearing the delegate keeps it from calling back into that part.
    relay_.reset();
    if (webView_) {
        webView_->setDelegate(nullptr);
    }
}

void WebViewPopupController::resizeEvent(QResizeEvent* event)
{
    if (webView_) {
        webView_->setGeometry(rect());
    }
    QWidget::resizeEvent(event);
}

void WebViewPopupController::loadContent()
{
    // The first source set wins, in the order URL, HTML string, local file. With none set, nothing
    // is loaded.
    if (config_.url) {
        webView_->loadURL(*config_.url);
    } else if (config_.htmlString) {
        webView_->loadHTMLString(*config_.htmlString, std::nullopt);
    } else if (config_.localFilePath) {
        webView_->loadLocalFile(*config_.localFilePath);
    }
}

void WebViewPopupController::closeEvent(QCloseEvent* event)
{
    LogInfo("🚪 弹窗即将关闭", LogTag::window);
    // Deletion waits for the event loop, so the relay ends here rather than in the destructor; a
    // closed pop-up takes no more messages.
    relay_.reset();
    event->accept();
    // The callback is moved to a local and the member cleared before the call, so another close
    // event before deletion does not run it twice.
    if (auto callback = std::move(onClose)) {
        onClose = nullptr;
        callback();
    }
    // The page goes with its window, so the shared sender has no target afterwards.
    deleteLater();
}

void WebViewPopupController::webViewDidFinishLoad(NativeWebView&, const std::optional<std::string>& url)
{
    WebFields::printLine("✅ 弹窗 WebView 加载完成: " + url.value_or("unknown"));
}

void WebViewPopupController::webViewDidFailLoad(NativeWebView&, const WebLoadError& error)
{
    WebFields::printLine("❌ 弹窗 WebView 加载失败: " + error.description);
    if (error.cancelled()) {
        return;  // replaced or stopped: nothing for the user to acknowledge
    }
    const std::string description = error.description;
    QPointer<WebViewPopupController> self(this);
    // exec() runs a nested event loop, so the box waits until this delegate call has returned. The
    // description is copied because the error reference may not last that long.
    QTimer::singleShot(0, this, [self, description] {
        if (!self) {
            return;
        }
        QMessageBox box(self);
        box.setIcon(QMessageBox::Warning);
        box.setText(QStringLiteral("加载失败"));
        box.setInformativeText(QString::fromStdString(description));
        box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
        box.exec();
    });
}

WebViewPopupManager& WebViewPopupManager::shared()
{
    static WebViewPopupManager manager;
    return manager;
}

// The key is the part between the first '#' and a second one, or the whole URL without a '#', cut
// at '?'. For "index.html#/log?id=3" the fragment is "/log?id=3" and the key "/log", so URLs that
// differ only in such a query share one window.
std::string WebViewPopupManager::popupKey(const std::string& url)
{
    std::string candidate = url;
    if (const auto hash = url.find('#'); hash != std::string::npos) {
        const auto next = url.find('#', hash + 1);
        candidate = url.substr(hash + 1, next == std::string::npos ? std::string::npos : next - hash - 1);
    }
    return candidate.substr(0, candidate.find('?'));
}

// Null means either that the key is absent or that its window has been deleted; the lookup adds no
// entry.
WebViewPopupController* WebViewPopupManager::popup(const std::string& key) const
{
    auto it = activePopups_.find(key);
    return it == activePopups_.end() ? nullptr : it->second.data();
}

void WebViewPopupManager::bringForward(QWidget* window)
{
    if (window->isMinimized()) {
        // Clears only the minimised bit, so a maximised state survives.
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    }
    centre(window);
    window->show();
    window->raise();
    window->activateWindow();
}

WebViewPopupController* WebViewPopupManager::showPopup(const std::string& url, const WebViewPopupConfig& config,
                                                       std::function<void()> onClose)
{
    const std::string key = popupKey(url);
    if (auto* existing = popup(key)) {
        // The existing page is not reloaded, and the new config and onClose are dropped, even if
        // the URL's query differs.
        bringForward(existing);
        return existing;
    }
    auto* controller = new WebViewPopupController(config);
    controller->addActions(actions_);
    activePopups_[key] = controller;
    QPointer<WebViewPopupController> weakController(controller);
    std::weak_ptr<bool> alive = alive_;
    // The callback may outlive the manager, so it touches the map only while alive_ still exists.
    // The comparison keeps it from erasing a different window registered under the same key. The
    // caller's onClose runs in either case.
    controller->onClose = [this, alive, weakController, key, onClose] {
        if (!alive.expired() && weakController) {
            auto it = activePopups_.find(key);
            if (it != activePopups_.end() && it->second == weakController) {
                activePopups_.erase(it);
            }
        }
        if (onClose) {
            onClose();
        }
    };
    bringForward(controller);
    return controller;
}

WebViewPopupController* WebViewPopupManager::showRequest(const WebPopupRequest& request)
{
    WebViewPopupConfig config;
    config.title = request.title.value_or("");
    // Sizes pass through unchecked; the controller replaces unusable ones with 800 by 600.
    config.width = request.width;
    config.height = request.height;
    config.url = request.url;
    config.backgroundColor = QColor(Qt::white);
    return showPopup(request.url, config);
}

void WebViewPopupManager::closeAll()
{
    // Iterates over a copy because close() delivers the close event at once, and its callback
    // erases from activePopups_, which would invalidate the loop's iterator.
    auto popups = activePopups_;
    for (auto& [key, controller] : popups) {
        if (controller) {
            controller->close();
        }
    }
}
