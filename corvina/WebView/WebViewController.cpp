#include "WebViewController.h"
#include "EventTargets.h"

#include <filesystem>

#include <QApplication>
#include <QMenuBar>
#include <QMouseEvent>
#include <QProgressBar>
#include <QScreen>
#include <QShowEvent>
#include <QStyleHints>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWindow>

#include "FileLogger.h"
#include "NotificationNames.h"
#include "Web2NativeMessageProcessor.h"
#include "WebContentManager.h"

WebViewController::Source WebViewController::Source::defaults()
{
    Source s;
    s.packageError = []() -> std::optional<std::string> {
        const auto& error = WebContentManager::shared()->progress().error;
        return error ? std::optional<std::string>(error->description) : std::nullopt;
    };
    s.entryFile = [] { return WebContentManager::shared()->indexURLIfReady(); };
    s.packageFolderText = [] {
        auto manager = WebContentManager::shared();
        return (std::filesystem::path(manager->webRootPath()) / manager->activeWebVersion()).string();
    };
    s.downloadURL = []() -> std::optional<std::string> { return std::nullopt; };
    return s;
}

WebViewController::WebViewController(Source source, QWidget* parent)
    : QWidget(parent, parent ? Qt::WindowFlags() : Qt::WindowFlags(Qt::Window)),
      source_(std::move(source)),
      dragBand_(QGuiApplication::styleHints()->startDragDistance())
{
    LogInfo("✅ WebViewController viewDidLoad", LogTag::web);
    resize(kWidth, kHeight);
    if (isWindow()) {
        setMinimumSize(kMinWidth, kMinHeight);
    }
    dragStarter_ = [](QWindow* window) {
        if (window) {
            window->startSystemMove();
        }
    };
    qApp->installEventFilter(this);

    LogInfo("🔧 初始化 WebView...", LogTag::web);
    webView_ = new NativeWebView(this);
    webView_->setDelegate(this);
    loadingIndicator_ = new QProgressBar(this);
    loadingIndicator_->setRange(0, 0);
    loadingIndicator_->setTextVisible(false);
    loadingIndicator_->setFixedSize(32, 32);
    loadingIndicator_->raise();
    layoutChildren();
    LogInfo("✅ WebView 已创建", LogTag::web);

    relay_ = NotificationCenter::defaultCenter().observe(NotificationNames::kChildToMainMessage,
                                                         [this](const Notification& n) {
        auto message = n.userInfo.is_object() ? Web2NativeMessageProcessor::parseWeb2NativeMessage(n.userInfo)
                                              : std::nullopt;
        if (!message) {
            LogError("❌ 无法解析通知数据", LogTag::web);
            return;
        }
        if (webView_) {
            webView_->sendToWeb(message->type, message->data);
        }
    });
    QTimer::singleShot(300, this, &WebViewController::loadWebEntry);
}

WebViewController::~WebViewController()
{
    relay_.reset();
    if (webView_) {
        webView_->setDelegate(nullptr);
    }
    LogInfo("🗑️ WebViewController 已释放", LogTag::web);
}

void WebViewController::setMenuBar(QMenuBar* bar)
{
    menuBar_ = bar;
    if (bar) {
        bar->setParent(this);
        // Shown unless the desktop took it into its global menu bar (the bar then stays hidden).
        bar->show();
    }
    layoutChildren();
}

void WebViewController::layoutChildren()
{
    if (!webView_) {
        return;
    }
    const int top = menuBar_ && !menuBar_->isNativeMenuBar() ? menuBar_->sizeHint().height() : 0;
    if (menuBar_) {
        menuBar_->setGeometry(0, 0, width(), top);
    }
    webView_->setGeometry(0, top, width(), height() - top);
    loadingIndicator_->move((width() - 32) / 2, top + (height() - top - 32) / 2);
}

bool WebViewController::event(QEvent* event)
{
    if (event->type() == QEvent::Resize) {
        layoutChildren();
    }
    return QWidget::event(event);
}

void WebViewController::showEvent(QShowEvent* event)
{
    // About to be shown by the application (not a restore by the window system): the window takes
    // its working size, centred on its screen, shrunk to the screen's free area where that is
    // smaller (the minimum size still holds).
    if (isWindow() && !event->spontaneous()) {
        QSize size(kWidth, kHeight);
        const QScreen* shown = screen();
        if (shown) {
            size = size.boundedTo(shown->availableGeometry().size());
        }
        resize(size);
        if (shown) {
            const QRect area = shown->availableGeometry();
            move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
        }
    }
    QWidget::showEvent(event);
}

bool WebViewController::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate:
        // Only this view's own window; other windows' focus changes are not the page's.
        if (watched == window()) {
            sendWindowFocusMessage(event->type() == QEvent::WindowActivate ? "window-focus" : "window-blur");
        }
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:  // the second press of a double click comes only as this
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        auto* widget = corvina::events::widgetTarget(watched);
        if (endingPress_ || !widget || !webView_ || !webView_->isAncestorOf(widget)) {
            break;
        }
        const QPoint global = mouse->globalPosition().toPoint();
        if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
            if (mouse->button() == Qt::LeftButton) {
                // The band is the page's top, measured from the page (the menu bar is above it).
                dragBand_.press(global, webView_->mapFromGlobal(global).y() <= kDragBand);
            }
        } else if (event->type() == QEvent::MouseButtonRelease) {
            if (mouse->button() == Qt::LeftButton && dragBand_.release()) {
                return true;
            }
        } else if (dragBand_.armed()) {
            // While a press in the band may still become a window move, the pointer's moves are
            // the window's: the page would start a selection or a drag of a link or a picture
            // of its own with them.
            const bool start = dragBand_.move(global, mouse->buttons() & Qt::LeftButton);
            if (start) {
                endPressAway(widget, mouse->modifiers());
            }
            if (start && dragStarter_) {
                LogInfo("🪟 拖动主窗口", LogTag::window);
                dragStarter_(window()->windowHandle());
            }
            if (start || dragBand_.armed()) {
                return true;
            }
        }
        break;  // the page gets the press, and the release (the click) unless the press moved the window
                // (it got its release, outside itself, as the move started)
    }
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void WebViewController::endPressAway(QWidget* render, Qt::KeyboardModifiers modifiers)
{
    // The page got the press that became a window move; the release the user makes ends the move
    // (and comes over the pressed element, the window having come along), so the page gets one now,
    // outside itself: its press ends, and its pressed element, or anything within it, gets no click.
    // Without it the page kept the press, and its own drags and pressed looks stayed on.
    const QPoint away(-1, -1);
    QMouseEvent release(QEvent::MouseButtonRelease, away, render->mapToGlobal(away), Qt::LeftButton, Qt::NoButton,
                        modifiers);
    endingPress_ = true;
    QApplication::sendEvent(render, &release);
    endingPress_ = false;
}

void WebViewController::sendWindowFocusMessage(const char* type)
{
    if (isWebViewReady_ && webView_) {
        webView_->sendToWeb(type, nlohmann::json::object());
    }
}

void WebViewController::loadWebEntry()
{
    if (!webView_) {
        return;
    }
    if (auto error = source_.packageError ? source_.packageError() : std::nullopt) {
        showErrorPage(*error);
        return;
    }
    const auto entry = source_.entryFile ? source_.entryFile() : std::nullopt;
    if (!entry) {
        LogError("❌ 无法获取 HTML 路径", LogTag::web);
        showErrorPage("未找到 Web 入口文件 web/index.html");
        return;
    }
    LogInfo("📂 加载路径: " + *entry, LogTag::web);
    std::error_code ec;
    if (std::filesystem::is_regular_file(*entry, ec)) {
        webView_->loadFileURL(*entry);
    } else {
        LogInfo("⚠️ 文件不存在，显示错误页面", LogTag::web);
        showErrorPage("Web 入口文件不存在：" + *entry);
    }
}

std::string WebViewController::escapeHtml(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string WebViewController::errorPageHtml(const std::string& message, const std::string& download,
                                             const std::string& folder)
{
    return R"(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>错误</title>
<style>
* { margin: 0; padding: 0; box-sizing: border-box; }
body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', sans-serif; display: flex; justify-content: center;
  align-items: center; min-height: 100vh; background: linear-gradient(135deg, #667eea 0%, #764ba2 100%); }
.error { background: white; padding: 50px; border-radius: 20px; box-shadow: 0 20px 60px rgba(0,0,0,0.3);
  text-align: center; max-width: 500px; }
h1 { color: #e74c3c; margin-bottom: 20px; }
p { color: #666; line-height: 1.6; }
.reason { margin-top: 12px; color: #b03a2e; }
.hint { margin-top: 12px; color: #444; }
code { display: block; margin-top: 15px; padding: 10px; background: #f5f5f5; border-radius: 5px; font-size: 12px;
  word-break: break-all; }
</style>
</head>
<body>
<div class="error">
<h1>页面加载失败</h1>
<p>Web 资源没有下载成功，暂时无法打开应用页面。</p>
<p class="reason">失败原因：)" +
           escapeHtml(message) + R"(</p>
<p class="hint">您也可以自行下载 Web 包：</p>
<code>)" + escapeHtml(download) +
           R"(</code>
<p class="hint">下载后解压，并将解压内容放到以下目录即可正常使用：</p>
<code>)" + escapeHtml(folder) +
           R"(</code>
</div>
<script>
console.log('✅ 错误页面已加载');
console.log('web2native 可用:', typeof window.web2native !== 'undefined');
</script>
</body>
</html>
)";
}

void WebViewController::showErrorPage(const std::string& message)
{
    if (!webView_) {
        return;
    }
    const std::string folder = source_.packageFolderText ? source_.packageFolderText() : std::string();
    const auto url = source_.downloadURL ? source_.downloadURL() : std::nullopt;
    const std::string download = url ? *url : "请联系工作人员获取 Web 包";
    webView_->loadHTMLString(errorPageHtml(message, download, folder), std::nullopt);
}

void WebViewController::webViewDidFinishLoad(NativeWebView& view, const std::optional<std::string>&)
{
    loadingIndicator_->hide();
    isWebViewReady_ = true;
    if (window()->isActiveWindow()) {
        view.sendToWeb("window-focus", nlohmann::json::object());
    }
    LogInfo("✅ 页面加载完成", LogTag::web);
    const QString title = view.webView()->page()->title();
    if (!title.isEmpty()) {
        LogInfo("   标题: " + title.toStdString(), LogTag::window);
    }
}

void WebViewController::webViewDidFailLoad(NativeWebView&, const WebLoadError& error)
{
    loadingIndicator_->hide();
    LogInfo("❌ 加载失败: " + error.description, LogTag::web);
    // A cancelled load was replaced (by the next page, or by our own error page, whose own load
    // would be cancelled in turn) or stopped: the page that follows or stays says what matters.
    if (error.cancelled()) {
        return;
    }
    showErrorPage(error.description);
}
