#include "NativeWebView.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QFile>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QJsonValue>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QRandomGenerator>
#include <QTimer>
#include <QTouchEvent>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>

#include "AppInfo.h"
#include "BoundedJson.h"
#include "ConsoleLineLimits.h"
#include "FileLogger.h"
#include "LogRedactor.h"
#include "LogText.h"
#include "Native2WebMessage.h"
#include "UserActivation.h"
#include "Web2NativeMessageProcessor.h"
#include "WebBridgeSetup.h"
#include "WebContentManager.h"
#include "WebFields.h"
#include "WebMessageSender.h"
#include "WebPackageScheme.h"
#include "WebPackageSchemeHandler.h"

namespace {

// The bridge script's name, and the source the engine gives for the lines it logs.
constexpr auto kShimName = "corvina-bridge";
const QLatin1String kShimSource("userscript:corvina-bridge");

// Refused addresses remembered until the engine ends their load (a few at most in flight).
constexpr qsizetype kRefusalsKept = 16;

struct Process {
    std::function<NativeWebView::HandlerArray()> factory;
    std::function<std::optional<std::string>()> packageFolder;
    std::function<void(const std::string&)> opener;
    NativeWebView::PanelHook panelHook;
    std::function<bool()> inspectorFlag;
    std::function<std::chrono::steady_clock::time_point()> clock;
    bool handlersRegistered = false;
    QWebEngineProfile* profile = nullptr;
};

Process& process()
{
    static Process p;
    return p;
}

// The console lines of every page reach standard output through one limiter: a script logging in
// a loop, or code that names itself after our script, cannot flood the output.
LineLimiter& consoleLimiter()
{
    static LineLimiter limiter(kConsoleLineLimits);
    return limiter;
}

void tellLeftOut(uint64_t count)
{
    if (count > 0) {
        WebFields::printLine("[page] ⚠️ 控制台消息过多，已略去 " + std::to_string(count) + " 条");
    }
}

// Lines left out are told when their window ends, also when no line follows them.
void scheduleLeftOutReport()
{
    static bool pending = false;
    const auto due = consoleLimiter().reportDue();
    if (pending || !due) {
        return;
    }
    pending = true;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
    QTimer::singleShot(std::max<std::chrono::milliseconds>(wait, std::chrono::milliseconds(0)),
                       QCoreApplication::instance(), [] {
                           pending = false;
                           for (const auto& leftOut : consoleLimiter().takeLeftOut()) {
                               tellLeftOut(leftOut.count);
                           }
                           scheduleLeftOutReport();
                       });
}

void printConsoleLine(const std::string& line)
{
    const auto verdict = consoleLimiter().admit();
    tellLeftOut(verdict.leftOutBefore);
    if (verdict.print) {
        WebFields::printLine(line);
    }
    scheduleLeftOutReport();
}

// The page's side of the bridge. Defined in the main world of the main frame only, before any
// page script runs; posts made before the channel is up wait in order. The token tells our own
// script from anything else that reaches the channel's transport. The mark starts every console
// line of this page's main world: a frame of another origin has a console of its own, and whatever
// it names its script (a "//# sourceURL=" comment names it anything), its lines come without it.
QString shimScript(const QString& token, const QString& mark)
{
    QFile channelJs(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    channelJs.open(QIODevice::ReadOnly);
    QString script = QString::fromUtf8(channelJs.readAll());
    script += QStringLiteral(R"JS(
;(function () {
  'use strict';
  var token = '%1';
  (function () {
    // The console's own methods bound to the mark: the page calls native code, so no script of its
    // own ever holds the mark (a wrapper of ours would hand it to whatever the page put in place of
    // the functions it calls), and each line keeps the place in the page that logged it.
    var mark = '%2';
    var bind = Function.prototype.bind;
    var call = Function.prototype.call;
    var marked = function (name) { return call.call(bind, console[name], console, mark); };
    // The engine reports the page's uncaught errors on its own, without the mark: said again here.
    var report = marked('error');
    ['debug', 'log', 'info', 'warn', 'error'].forEach(function (name) { console[name] = marked(name); });
    window.addEventListener('error', function (e) {
      if (typeof e.message !== 'string') return;
      report(e.message + (e.filename ? ' (' + e.filename + ':' + e.lineno + ')' : ''));
    });
    window.addEventListener('unhandledrejection', function (e) {
      var reason;
      try { reason = String(e.reason); } catch (x) { reason = typeof e.reason; }
      report('Uncaught (in promise) ' + reason);
    });
  })();
  var queue = [];
  var bridge = null;
  function typeName(v) {
    if (v === null) return 'Null';
    if (v === undefined) return 'Undefined';
    if (typeof v === 'object' && v.constructor && typeof v.constructor.name === 'string' && v.constructor.name)
      return v.constructor.name;
    return Object.prototype.toString.call(v).slice(8, -1);
  }
  function classify(body) {
    if (typeof body === 'string') return ['text', body];
    if (body !== null && typeof body === 'object' && Object.prototype.toString.call(body) === '[object Object]') {
      var proto = Object.getPrototypeOf(body);
      if (proto === Object.prototype || proto === null) {
        try { return ['object', JSON.stringify(body)]; } catch (e) { return ['Object', '']; }
      }
    }
    return [typeName(body), ''];
  }
  // Calls made before the channel is up (posts and new windows alike) wait in one line.
  function call(f) { if (bridge) f(); else queue.push(f); }
  function post(body) {
    var m = classify(body);
    call(function () { bridge.post(token, m[0], m[1]); });
  }
  // New windows of this page open in this view: window.open and links aimed at another target
  // ask the native side, which is the only way a page reaches a new window (the engine's own
  // new windows are refused, whoever asks).
  function openHere(url) {
    if (url === undefined || url === null || String(url) === '') return null;
    var href;
    try { href = new URL(String(url), document.baseURI).href; } catch (e) { return null; }
    if (href === 'about:blank') return null;
    call(function () { bridge.open(token, href); });
    return null;
  }
  window.open = function (url) { return openHere(url); };
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || !e.target || typeof e.target.closest !== 'function') return;
    var a = e.target.closest('a[href], area[href]');
    if (!a) return;
    // A web page the user's own click on a link of this page asks for opens in the browser; the
    // main frame's navigations to the web open nothing (a frame of another origin that was clicked
    // once may steer the top frame at any later time, which the engine does not tell apart).
    var href = typeof a.href === 'string' ? a.href : a.href.baseVal;
    if (e.isTrusted && /^https?:/i.test(href)) {
      e.preventDefault();
      call(function () { bridge.openWeb(token, href); });
      return;
    }
    var target = a.getAttribute('target');
    if (target === null) {
      var base = document.querySelector('base[target]');
      target = base ? base.getAttribute('target') : '';
    }
    target = target.toLowerCase();
    if (target === '' || target === '_self' || target === '_top' || target === '_parent') return;
    e.preventDefault();
    openHere(href);
  });
  // Traversals of the page's own history go through the native side, which lets the main frame
  // move through its history for this page only (a frame of another origin shares that history).
  function go(delta) {
    delta = Math.trunc(Number(delta)) || 0;
    if (delta === 0) { location.reload(); return; }
    call(function () { bridge.go(token, delta); });
  }
  history.back = function () { go(-1); };
  history.forward = function () { go(1); };
  history.go = function (delta) { go(delta); };
  var handler = Object.freeze({ postMessage: post });
  var handlers = Object.freeze({ nativeHandler: handler, web2native: handler, native2web: handler });
  var webkit = window.webkit || {};
  Object.defineProperty(webkit, 'messageHandlers', { value: handlers, enumerable: true });
  window.webkit = webkit;
  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.bridge;
    var waiting = queue;
    queue = [];
    waiting.forEach(function (f) { f(); });
  });
})();
)JS")
                  .arg(token, mark);
    return script;
}

// Run in every frame's main world before its own scripts. In a frame of another origin than the
// top page's, window.focus() and an element's focus() do nothing while the frame's document does
// not hold the focus: the engine lets any frame take the keyboard from the page by script, and the
// keys the user meant for the page would reach the frame. A click in the frame and Tab into it
// move the focus by the engine itself, and once the frame holds it, its script moves it within.
// The checks use functions taken before the frame's own scripts run, which they cannot replace.
const char* const kFrameFocusScript = R"JS(
;(function () {
  'use strict';
  if (window === window.top) return;
  try { if (window.top.location.origin === location.origin) return; } catch (e) {}
  var apply = Reflect.apply;
  var hasFocus = Document.prototype.hasFocus;
  var doc = document;
  var win = window;
  function guard(owner, name) {
    var d = owner && Object.getOwnPropertyDescriptor(owner, name);
    if (!d || typeof d.value !== 'function') return;
    var original = d.value;
    d.value = {
      focus() {
        if (apply(hasFocus, doc, [])) return apply(original, this === undefined ? win : this, arguments);
      }
    }.focus;
    Object.defineProperty(owner, name, d);
  }
  guard(win, 'focus');
  guard(Window.prototype, 'focus');
  guard(HTMLElement.prototype, 'focus');
  guard(SVGElement.prototype, 'focus');
  if (typeof MathMLElement === 'function') guard(MathMLElement.prototype, 'focus');
})();
)JS";

// Run in the top frame's own world of the program (the page's script cannot reach it), before the
// page's scripts. The guard in the frames (above) does not reach a frame's blank child in time, and
// a frame may call that child's focus function: whenever the keyboard focus moves into a frame of
// another origin (through frames of the page's own origin) without the user's Tab key in the page
// or a press of the pointer inside that frame (the view tells of each press, corvinaFocusPress),
// the focus goes back to the page's element that had it last, or to the page itself. When both
// frames run in one renderer the focus is back when the frame's script ends, before any key; from
// another renderer it is back a task later. The first return from each frame element is told on
// the console with the mark (%1) and the frame's origin.
const char* const kTopFocusGuardScript = R"JS(
;(function () {
  'use strict';
  var mark = '%1', lifespan = 1000;
  var frameNames = { iframe: 1, frame: 1, object: 1, embed: 1 };
  var last = null, tabAt = -Infinity, press = null, taken = null, holds = true, followUp = 0, told = new WeakSet();
  // An element that shows a document of its own (an embed tells of none).
  function isFrame(el) {
    return !!el && frameNames[el.localName] === 1 && (el.localName === 'embed' || !!el.contentWindow);
  }
  // The frame element of another origin that holds the focus (through frames of the page's own
  // origin), as { frame }; nothing while the focus is in the page's own frames.
  function foreignFocus() {
    var el = document.activeElement;
    while (isFrame(el)) {
      var inner = null;
      try { inner = el.contentDocument; } catch (e) {}
      if (!inner) return { frame: el };
      el = inner.activeElement;
    }
    return null;
  }
  // The frame element of another origin under a point of the top viewport (through frames of the
  // page's own origin).
  function foreignFrameAt(x, y) {
    var doc = document, el = null;
    for (;;) {
      el = doc.elementFromPoint(x, y);
      if (!isFrame(el)) return null;
      var r = el.getBoundingClientRect(), inner = null;
      try { inner = el.contentDocument; } catch (e) {}
      if (!inner) return el;
      x -= r.left + el.clientLeft; y -= r.top + el.clientTop; doc = inner;
    }
  }
  function fresh(at) { return performance.now() - at <= lifespan; }
  function givenByUser(f) {
    if (fresh(tabAt)) { tabAt = -Infinity; return true; }
    if (press && fresh(press.at) && press.frame === f.frame) { press = null; return true; }
    return false;
  }
  function origin(el) {
    try { return new URL(el.src || el.data || 'about:blank', document.baseURI).origin; } catch (e) { return ''; }
  }
  // The page's element that had the focus last, or the page itself.
  function giveBack() {
    var el = last && last.isConnected && last.ownerDocument === document ? last : null;
    if (el) el.focus({ preventScroll: true });
    if (!el || foreignFocus()) window.focus();
  }
  function review() {
    var f = foreignFocus();
    if (!f || givenByUser(f)) return;
    giveBack();
    taken = { frame: f.frame, at: performance.now() };
    // While the engine itself moves the focus (told by the frame's renderer when that is another
    // one than the page's), a move of the focus changes only the page's focused element: if the
    // page did not get the focus back, the next task gives it to the page.
    if (!holds) followUp = setTimeout(function () { if (!holds) window.focus(); }, 0);
    if (!told.has(f.frame)) {
      told.add(f.frame);
      console.warn(mark + ' ' + origin(f.frame));
    }
  }
  // The view tells of the press before the engine gets it, but the engine may move the focus for
  // it first: a frame the focus was taken back from just now gets it for a press inside it (and
  // keeps it, if the page's move has not been made yet).
  window.corvinaFocusPress = function (x, y) {
    var frame = foreignFrameAt(x, y);
    press = { frame: frame, at: performance.now() };
    if (frame && taken && taken.frame === frame && fresh(taken.at)) {
      taken = null;
      clearTimeout(followUp);
      frame.contentWindow ? frame.contentWindow.focus() : frame.focus();
    }
  };
  window.addEventListener('keydown', function (e) {
    if (e.isTrusted && e.key === 'Tab') tabAt = performance.now();
  }, true);
  window.addEventListener('focus', function (e) { if (e.target === window) holds = true; }, true);
  // A frame of the page's renderer takes the focus within its own script, which ends before the
  // engine handles any input: the focus is back before the next key.
  window.addEventListener('blur', function (e) {
    if (e.target !== window) return;
    holds = false;
    queueMicrotask(review);
  }, true);
  document.addEventListener('focusin', function (e) {
    if (isFrame(e.target)) return;
    last = e.target;
    tabAt = -Infinity;
  }, true);
})();
)JS";

// The text after `mark` and a space in a console line that starts with them ("" for the mark
// alone); nothing for any other line.
std::optional<std::string> markedText(const QString& mark, const QString& message)
{
    if (!message.startsWith(mark)) {
        return std::nullopt;
    }
    const QStringView rest = QStringView(message).mid(mark.size());
    if (rest.isEmpty()) {
        return std::string();
    }
    if (rest.front() != u' ') {
        return std::nullopt;
    }
    return rest.mid(1).toString().toStdString();
}

// 128 random bits as hex text: a secret of the view's own that no page can guess.
QString randomHex()
{
    quint64 bits[2] = {QRandomGenerator::system()->generate64(), QRandomGenerator::system()->generate64()};
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bits), sizeof bits).toHex());
}

bool inspectorFlag()
{
    auto& p = process();
    return p.inspectorFlag ? p.inspectorFlag() : AppInfo::load().webInspectorFlag();
}

}  // namespace

// The object the page's script calls through the channel.
class NativeWebBridge : public QObject {
    Q_OBJECT
public:
    explicit NativeWebBridge(NativeWebView* view) : QObject(view), view_(view) {}
    Q_INVOKABLE void post(const QString& token, const QString& kind, const QString& payload)
    {
        if (view_) {
            view_->receive(token, kind, payload);
        }
    }
    Q_INVOKABLE void open(const QString& token, const QString& address)
    {
        if (view_) {
            view_->receiveOpen(token, address);
        }
    }
    Q_INVOKABLE void openWeb(const QString& token, const QString& address)
    {
        if (view_) {
            view_->receiveOpenWeb(token, address);
        }
    }
    Q_INVOKABLE void go(const QString& token, int delta)
    {
        if (view_) {
            view_->receiveGo(token, delta);
        }
    }

private:
    QPointer<NativeWebView> view_;
};

class NativeWebPage : public QWebEnginePage {
public:
    NativeWebPage(QWebEngineProfile* profile, NativeWebView* view) : QWebEnginePage(profile, view), view_(view)
    {
        // The main frame may change documents without asking (a frame of another origin that the
        // user clicks may send the top frame to about:blank, which the engine commits without a
        // navigation request): every change of address is looked at.
        connect(this, &QWebEnginePage::urlChanged, this, [this] {
            ownTraversal = false;
            reviewMainFrame();
        });
        // A frame's new window (its window.open, a link with a target) carries the engine's own
        // activation of that frame: a click elsewhere in the view gives a frame none. The request
        // does not name its frame (the page's own main frame sends its new windows through the
        // bridge), so it is taken as a foreign frame's: a key never opens it.
        connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
            const QString scheme = request.requestedUrl().scheme().toLower();
            if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
                openWeb(request.requestedUrl(), request.isUserInitiated(), UserActivation::Asker::frame);
            }
        });
    }

    // A web page in the browser: only for a frame the engine says the user activated, and once
    // per press or key in the view, within its lifespan (a frame's activation outlives it); for a
    // frame other than the page's own main frame, once per press of the pointer.
    void openWeb(const QUrl& url, bool frameActivated, UserActivation::Asker asker)
    {
        if (!frameActivated || !activation.take(asker)) {
            LogWarning("⚠️ 未经用户操作，不打开外部链接", LogTag::web);
            return;
        }
        auto& opener = process().opener;
        if (opener) {
            opener(url.toString(QUrl::FullyEncoded).toStdString());
        } else {
            QDesktopServices::openUrl(url);
        }
    }

    // Set while a traversal our own page asked for is under way: the main frame's history moves
    // for nothing else (a frame of another origin may call history.back() with no click).
    bool ownTraversal = false;
    // Stamped by a click or a key press in the view, taken by the one web page it may open in the
    // browser within its lifespan.
    UserActivation activation{[] {
        const auto& clock = process().clock;
        return clock ? clock() : std::chrono::steady_clock::now();
    }};

    // Set for the next main-frame load of an HTML text we handed over ourselves.
    bool ownHtmlPending = false;
    // Main-frame navigations refused here and not yet ended: the engine ends each as a cancelled
    // load of that address, which is not a failure of the page (the page keeps showing).
    QList<QUrl> refused;
    // A new document starts: a refused panel is logged again.
    void documentChanged() { panelRefusalLogged_ = false; }

    // The address of the main frame's committed document (empty before the first).
    QUrl committedUrl() const
    {
        const QWebEngineHistoryItem item = history()->currentItem();
        return item.isValid() ? item.url() : QUrl();
    }
    // Whether the main frame shows our own content: a package page, or the HTML text we handed
    // over last. Nothing else reaches the native side.
    bool showsOwnContent() const { return isOwnContent(committedUrl()); }

    // Once the main frame shows anything else, the view returns to the last own page it showed
    // (once per departure: a return that fails leaves the engine's error page at our own address).
    void reviewMainFrame()
    {
        const QUrl url = committedUrl();
        if (url.isEmpty()) {
            return;
        }
        if (isOwnContent(url)) {
            lastOwn_ = url;
            returning_ = false;
            if (url != replacedHtmlUrl_) {
                replacedHtmlUrl_.clear();
            }
            return;
        }
        if (returning_) {
            return;
        }
        returning_ = true;
        LogWarning("⚠️ 主框架显示了其他来源的页面，已拒绝其消息并返回本应用页面: " + url.toString().left(200).toStdString(),
                   LogTag::web);
        QTimer::singleShot(0, this, [this] {
            if (lastOwn_.isEmpty() || !view_) {
                return;
            }
            if (lastOwn_ == ownHtmlUrl_) {
                view_->showOwnHtmlAgain();
            } else {
                load(lastOwn_);
            }
        });
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override
    {
        if (!isMainFrame) {
            return true;
        }
        const QString scheme = url.scheme().toLower();
        const bool package =
            scheme == QLatin1String(WebPackageScheme::kScheme) && url.host() == QLatin1String(WebPackageScheme::kHost);
        const bool traversal = type == NavigationTypeBackForward;
        if (package && (!traversal || std::exchange(ownTraversal, false))) {
            return true;
        }
        if (scheme == QLatin1String("data") && ownHtmlPending) {
            ownHtmlPending = false;
            // Our previous text stays on screen, and ours, until the new one commits.
            if (!ownHtmlUrl_.isEmpty() && committedUrl() == ownHtmlUrl_) {
                replacedHtmlUrl_ = ownHtmlUrl_;
            }
            ownHtmlUrl_ = url;
            return true;
        }
        LogWarning("⚠️ 拒绝导航: " + url.toString().left(200).toStdString(), LogTag::web);
        if (refused.size() >= kRefusalsKept) {
            refused.removeFirst();
        }
        refused.append(url);
        return false;
    }

    // The engine's new windows (window.open of a frame, a link with a target) are refused: no page
    // is made for them, so nothing is left behind. Our own page's new windows come through the
    // bridge (openHere in the page's script) and load in this view.
    QWebEnginePage* createWindow(WebWindowType) override
    {
        LogWarning("⚠️ 已拒绝打开新窗口", LogTag::web);
        return nullptr;
    }

    void javaScriptAlert(const QUrl& origin, const QString& msg) override
    {
        if (ownOrigin(origin)) {
            runPanel(NativeWebView::PanelKind::alert, msg, {});
        }
    }
    bool javaScriptConfirm(const QUrl& origin, const QString& msg) override
    {
        return ownOrigin(origin) && runPanel(NativeWebView::PanelKind::confirm, msg, {}).button == "确定";
    }
    bool javaScriptPrompt(const QUrl& origin, const QString& msg, const QString& defaultValue, QString* result) override
    {
        if (!ownOrigin(origin)) {
            return false;
        }
        auto answer = runPanel(NativeWebView::PanelKind::prompt, msg, defaultValue);
        if (answer.button != "确定") {
            return false;
        }
        *result = QString::fromStdString(answer.text);
        return true;
    }
    // Lines of our page's main world only (they start with the view's mark), as one masked, capped
    // line each and at a bounded rate: any frame of another origin could otherwise fill standard
    // output, write lines that look like ours, or use up the page's share of the rate. Our own
    // script's lines (the page's uncaught errors) name their place themselves.
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int line,
                                  const QString& source) override
    {
        if (!view_) {
            return;
        }
        if (const auto frame = markedText(view_->focusMark_, message)) {
            LogWarning("⚠️ 其他来源的框架未经用户操作取走了键盘焦点，已还给本页: " + LogText::outside(*frame, 200),
                       LogTag::web);
            return;
        }
        const auto text = view_->ownConsoleText(message);
        if (!text) {
            return;
        }
        const std::string place = source.isEmpty() || source == kShimSource
                                      ? std::string()
                                      : " (" + LogText::outside(source.toStdString(), 80) + ":" + std::to_string(line) + ")";
        printConsoleLine("[page] " + LogRedactor::redactLine(*text, LogText::kOutsideLimit, LogRedactor::Learning::maskOnly) +
                         place);
    }

private:
    // Panels are shown for the package's own frames alone; any other frame's panel is answered as
    // cancelled without a word to the user (a warning in the log, once per document).
    bool ownOrigin(const QUrl& origin)
    {
        if (WebPackageScheme::isOwnOrigin(origin)) {
            return true;
        }
        if (!panelRefusalLogged_) {
            panelRefusalLogged_ = true;
            LogWarning("⚠️ 已拒绝其他来源的对话框: " + origin.toString().left(200).toStdString(), LogTag::web);
        }
        return false;
    }

    // The engine waits for the answer; the panel itself runs from a queued call, as a panel
    // opened inside the engine's callback would re-enter it.
    NativeWebView::PanelAnswer runPanel(NativeWebView::PanelKind kind, const QString& message, const QString& defaultText)
    {
        QEventLoop loop;
        NativeWebView::PanelAnswer answer{"取消", {}};
        QTimer::singleShot(0, &loop, [&] {
            const auto& hook = process().panelHook;
            answer = hook ? hook(kind, message.toStdString(), defaultText.toStdString())
                          : showPanel(kind, message, defaultText);
            loop.quit();
        });
        loop.exec();
        return answer;
    }

    NativeWebView::PanelAnswer showPanel(NativeWebView::PanelKind kind, const QString& message, const QString& defaultText)
    {
        using Kind = NativeWebView::PanelKind;
        if (kind == Kind::prompt) {
            QInputDialog dialog(view_);
            dialog.setWindowTitle(QStringLiteral("输入"));
            dialog.setLabelText(message);
            dialog.setTextValue(defaultText);
            dialog.setOkButtonText(QStringLiteral("确定"));
            dialog.setCancelButtonText(QStringLiteral("取消"));
            dialog.setWindowModality(Qt::WindowModal);
            const bool ok = dialog.exec() == QDialog::Accepted;
            return {ok ? "确定" : "取消", dialog.textValue().toStdString()};
        }
        QMessageBox box(view_);
        box.setWindowModality(Qt::WindowModal);
        box.setIcon(QMessageBox::Information);
        box.setText(kind == Kind::alert ? QStringLiteral("提示") : QStringLiteral("确认"));
        box.setInformativeText(message);
        QAbstractButton* ok = box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
        if (kind == Kind::confirm) {
            box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
        }
        box.exec();
        return {box.clickedButton() == ok ? "确定" : "取消", {}};
    }

    bool isOwnContent(const QUrl& url) const
    {
        return (url.scheme().toLower() == QLatin1String(WebPackageScheme::kScheme) &&
                url.host() == QLatin1String(WebPackageScheme::kHost)) ||
               (!ownHtmlUrl_.isEmpty() && url == ownHtmlUrl_) ||
               (!replacedHtmlUrl_.isEmpty() && url == replacedHtmlUrl_);
    }

    QPointer<NativeWebView> view_;
    bool panelRefusalLogged_ = false;
    // The address our last HTML text was committed under, the one it replaces while that still
    // shows, the last own document, and whether a return to it is under way.
    QUrl ownHtmlUrl_;
    QUrl replacedHtmlUrl_;
    QUrl lastOwn_;
    bool returning_ = false;
};

// The sender's target: evaluates in the page while the view exists. Exceptions thrown by the
// script come back as errors (the engine itself reports none).
class NativeWebScriptTarget : public IScriptTarget {
public:
    explicit NativeWebScriptTarget(QWebEnginePage* page) : page_(page) {}
    void evaluate(const std::string& script, Completion completion) override
    {
        if (!page_) {
            if (completion) {
                completion(std::nullopt, Native2WebError::noWebView());
            }
            return;
        }
        const QString wrapped = QStringLiteral(
                                    "(function(){try{var r=(%1);return{ok:true,none:r===undefined,value:r===undefined?null:r};}"
                                    "catch(e){return{ok:false,error:String(e)};}})()")
                                    .arg(QString::fromStdString(script));
        page_->runJavaScript(wrapped, QWebEngineScript::MainWorld, [completion](const QVariant& result) {
            if (!completion) {
                return;
            }
            const QJsonValue value = QJsonValue::fromVariant(result);
            if (!value.isObject()) {
                completion(std::nullopt, Native2WebError{"WebEngine", 0, "JavaScript 执行失败"});
                return;
            }
            const auto object = value.toObject();
            if (!object.value("ok").toBool()) {
                completion(std::nullopt, Native2WebError{"WebEngine", 4, object.value("error").toString().toStdString()});
                return;
            }
            if (object.value("none").toBool()) {
                completion(std::nullopt, std::nullopt);
                return;
            }
            QJsonArray wrapper;
            wrapper.append(object.value("value"));
            QJsonDocument doc(wrapper);
            auto parsed = BoundedJson::parse(doc.toJson(QJsonDocument::Compact).toStdString());
            completion(parsed.is_array() && !parsed.empty() ? std::optional<nlohmann::json>(parsed[0]) : std::nullopt,
                       std::nullopt);
        });
    }

private:
    QPointer<QWebEnginePage> page_;
};

void NativeWebView::registerScheme()
{
    QWebEngineUrlScheme scheme(WebPackageScheme::kScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

void NativeWebView::setHandlerFactory(std::function<HandlerArray()> factory) { process().factory = std::move(factory); }
void NativeWebView::setPackageFolderSource(std::function<std::optional<std::string>()> source)
{
    process().packageFolder = std::move(source);
}
void NativeWebView::setExternalOpener(std::function<void(const std::string&)> opener) { process().opener = std::move(opener); }
void NativeWebView::setClock(std::function<std::chrono::steady_clock::time_point()> clock) { process().clock = std::move(clock); }
void NativeWebView::setPanelHook(PanelHook hook) { process().panelHook = std::move(hook); }
void NativeWebView::setInspectorFlagSource(std::function<bool()> source) { process().inspectorFlag = std::move(source); }

std::optional<std::string> NativeWebView::packageFolder()
{
    if (process().packageFolder) {
        return process().packageFolder();
    }
    auto entry = WebContentManager::shared()->indexURLIfReady();
    if (!entry) {
        return std::nullopt;
    }
    return std::filesystem::path(*entry).parent_path().string();
}

QWebEngineProfile* NativeWebView::profile()
{
    auto& p = process();
    if (!p.profile) {
        // No storage name: off the record, so cookies, storage and caches end with the process.
        p.profile = new QWebEngineProfile(QCoreApplication::instance());
        p.profile->installUrlSchemeHandler(WebPackageScheme::kScheme,
                                           new WebPackageSchemeHandler(&NativeWebView::packageFolder, p.profile));
    }
    return p.profile;
}

NativeWebView::NativeWebView(QWidget* parent) : QWidget(parent)
{
    setupWebView();
    registerMessageHandlers();
}

NativeWebView::~NativeWebView()
{
    // The page goes before the profile, whatever the parents' order of destruction.
    target_.reset();
    delete view_;
    delete page_;
}

void NativeWebView::setupWebView()
{
    token_ = randomHex();
    consoleMark_ = randomHex();
    focusMark_ = randomHex();

    view_ = new QWebEngineView(this);
    view_->installEventFilter(this);
    for (QObject* child : view_->children()) {
        if (child->isWidgetType()) {
            child->installEventFilter(this);
        }
    }
    page_ = new NativeWebPage(profile(), this);
    auto* settings = page_->settings();
    settings->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    settings->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);

    QWebEngineScript shim;
    shim.setName(QLatin1String(kShimName));
    shim.setInjectionPoint(QWebEngineScript::DocumentCreation);
    shim.setWorldId(QWebEngineScript::MainWorld);
    shim.setRunsOnSubFrames(false);
    shim.setSourceCode(shimScript(token_, consoleMark_));
    page_->scripts().insert(shim);

    QWebEngineScript frameFocus;
    frameFocus.setName(QStringLiteral("corvina-frame-focus"));
    frameFocus.setInjectionPoint(QWebEngineScript::DocumentCreation);
    frameFocus.setWorldId(QWebEngineScript::MainWorld);
    frameFocus.setRunsOnSubFrames(true);
    frameFocus.setSourceCode(QLatin1String(kFrameFocusScript));
    page_->scripts().insert(frameFocus);

    QWebEngineScript topFocus;
    topFocus.setName(QStringLiteral("corvina-top-focus"));
    topFocus.setInjectionPoint(QWebEngineScript::DocumentCreation);
    topFocus.setWorldId(QWebEngineScript::ApplicationWorld);
    topFocus.setRunsOnSubFrames(false);
    topFocus.setSourceCode(QString::fromLatin1(kTopFocusGuardScript).arg(focusMark_));
    page_->scripts().insert(topFocus);

    auto* channel = new QWebChannel(page_);
    channel->registerObject(QStringLiteral("bridge"), new NativeWebBridge(this));
    page_->setWebChannel(channel, QWebEngineScript::MainWorld);

    const bool inspector = inspectorFlag();
    view_->setContextMenuPolicy(inspector ? Qt::DefaultContextMenu : Qt::NoContextMenu);
    page_->action(QWebEnginePage::InspectElement)->setEnabled(inspector);
    page_->action(QWebEnginePage::InspectElement)->setVisible(inspector);
    if (inspector) {
        LogInfo("✅ 已启用开发者工具", LogTag::web);
        connect(page_->action(QWebEnginePage::InspectElement), &QAction::triggered, this, [this] {
            if (!page_->devToolsPage()) {
                auto* tools = new QWebEngineView();
                tools->setAttribute(Qt::WA_DeleteOnClose);
                connect(this, &QObject::destroyed, tools, &QObject::deleteLater);
                page_->setDevToolsPage(tools->page());
                tools->resize(900, 600);
                tools->show();
            }
        });
        LogInfo("✅ 已启用 Web Inspector", LogTag::web);
    }

    view_->setPage(page_);
    view_->setZoomFactor(1.0);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);

    connect(page_, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        const bool cancelled = info.status() == QWebEngineLoadingInfo::LoadStoppedStatus ||
                               (info.status() == QWebEngineLoadingInfo::LoadFailedStatus &&
                                info.errorCode() == WebLoadError::kCancelled);
        if (cancelled && page_->refused.removeOne(info.url())) {
            return;
        }
        loadingChanged(static_cast<int>(info.status()), info.errorString(), info.errorCode());
    });
    target_ = std::make_shared<NativeWebScriptTarget>(page_);
    LogInfo("✅ WKWebView 创建成功", LogTag::web);
}

void NativeWebView::registerMessageHandlers()
{
    WebMessageSender::shared()->setTarget(target_);
    auto& p = process();
    if (p.handlersRegistered) {
        return;
    }
    p.handlersRegistered = true;
    Web2NativeMessageProcessor::shared().registerAll(p.factory ? p.factory() : WebBridgeSetup::defaultHandlers());
}

void NativeWebView::loadingChanged(int status, const QString& error, int errorCode)
{
    switch (static_cast<QWebEngineLoadingInfo::LoadStatus>(status)) {
    case QWebEngineLoadingInfo::LoadStartedStatus:
        page_->documentChanged();
        page_->reviewMainFrame();
        LogInfo("🚀 开始加载", LogTag::web);
        break;
    case QWebEngineLoadingInfo::LoadSucceededStatus: {
        page_->reviewMainFrame();
        const QUrl url = page_->url();
        // An HTML text of ours shows as a long data: URL; its start is enough in the log.
        LogInfo("✅ 加载完成: " + (url.isEmpty() ? std::string("unknown") : url.toString().left(200).toStdString()),
                LogTag::web);
        if (delegate_) {
            delegate_->webViewDidFinishLoad(*this, url.isEmpty() ? std::nullopt
                                                                 : std::optional<std::string>(url.toString().toStdString()));
        }
        break;
    }
    case QWebEngineLoadingInfo::LoadStoppedStatus:
        errorCode = WebLoadError::kCancelled;
        [[fallthrough]];
    case QWebEngineLoadingInfo::LoadFailedStatus: {
        // A cancelled load (stopped, or replaced by the next before it showed anything) never got
        // past its provisional stage; it is passed on like any other failure, marked as such.
        const std::string description =
            !error.isEmpty() ? error.toStdString() : errorCode == WebLoadError::kCancelled ? "加载已取消" : "未知错误";
        LogError((errorCode == WebLoadError::kCancelled ? "❌ 临时加载失败: " : "❌ 加载失败: ") + description, LogTag::web);
        if (delegate_) {
            delegate_->webViewDidFailLoad(*this, WebLoadError{errorCode, description});
        }
        break;
    }
    default:
        break;
    }
}

void NativeWebView::receive(const QString& token, const QString& kind, const QString& payload)
{
    // Only our own script in the main frame of our own content knows the token; a frame or page
    // of anyone else that reaches the channel is turned away.
    if (token != token_ || !page_->showsOwnContent()) {
        LogWarning("⚠️ 已拒绝非本页主框架的消息", LogTag::web);
        return;
    }
    auto& processor = Web2NativeMessageProcessor::shared();
    if (kind == QLatin1String("text")) {
        processor.handleMessageString(payload.toStdString());
    } else if (kind == QLatin1String("object")) {
        auto parsed = BoundedJson::parse(payload.toStdString());
        if (parsed.is_object()) {
            processor.handleMessageDictionary(parsed);
        } else {
            LogWarning("⚠️ 无效消息类型: Object", LogTag::web);
        }
    } else {
        LogWarning("⚠️ 无效消息类型: " + kind.toStdString(), LogTag::web);
    }
}

void NativeWebView::receiveOpen(const QString& token, const QString& address)
{
    if (token != token_ || !page_->showsOwnContent()) {
        LogWarning("⚠️ 已拒绝非本页主框架的消息", LogTag::web);
        return;
    }
    // The navigation's own checks decide what may show here (a web page is refused).
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) {
        LogWarning("⚠️ 无效的新窗口地址: " + address.left(200).toStdString(), LogTag::web);
        return;
    }
    page_->load(url);
}

void NativeWebView::receiveOpenWeb(const QString& token, const QString& address)
{
    if (token != token_ || !page_->showsOwnContent()) {
        LogWarning("⚠️ 已拒绝非本页主框架的消息", LogTag::web);
        return;
    }
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        LogWarning("⚠️ 无效的新窗口地址: " + address.left(200).toStdString(), LogTag::web);
        return;
    }
    // The page's script sends this only for a click the engine made from the user's input.
    page_->openWeb(url, true, UserActivation::Asker::page);
}

std::optional<std::string> NativeWebView::ownConsoleText(const QString& message) const
{
    return markedText(consoleMark_, message);
}

void NativeWebView::receiveGo(const QString& token, int delta)
{
    if (token != token_ || !page_->showsOwnContent()) {
        LogWarning("⚠️ 已拒绝非本页主框架的消息", LogTag::web);
        return;
    }
    QWebEngineHistory* history = page_->history();
    const qint64 index = qint64(history->currentItemIndex()) + delta;
    if (index < 0 || index >= history->count()) {
        return;
    }
    page_->ownTraversal = true;
    history->goToItem(history->itemAt(static_cast<int>(index)));
}

void NativeWebView::tellPress(QObject* watched, QEvent* event)
{
    QPointF at;
    if (event->type() == QEvent::TouchBegin) {
        const auto& points = static_cast<QTouchEvent*>(event)->points();
        if (points.isEmpty()) {
            return;
        }
        at = points.front().position();
    } else {
        at = static_cast<QMouseEvent*>(event)->position();
    }
    if (auto* widget = qobject_cast<QWidget*>(watched); widget && widget != view_) {
        at = widget->mapTo(view_, at);
    }
    // The page's coordinates are the view's divided by its zoom. The call reaches the renderer
    // before the press does, as it is sent before the engine gets the press.
    const qreal zoom = view_->zoomFactor() > 0 ? view_->zoomFactor() : 1.0;
    page_->runJavaScript(QStringLiteral("typeof corvinaFocusPress === 'function' && corvinaFocusPress(%1, %2)")
                             .arg(at.x() / zoom)
                             .arg(at.y() / zoom),
                         QWebEngineScript::ApplicationWorld);
}

bool NativeWebView::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::ChildAdded:
        // The engine's render widget, which gets the input, comes and goes with the renderer.
        if (auto* child = static_cast<QChildEvent*>(event)->child(); child && child->isWidgetType()) {
            child->installEventFilter(this);
        }
        break;
    case QEvent::MouseButtonPress:
    case QEvent::TouchBegin:
        if (page_) {
            page_->activation.press(UserActivation::Input::pointer);
            tellPress(watched, event);
        }
        break;
    case QEvent::KeyPress:
        if (page_ && !static_cast<QKeyEvent*>(event)->isAutoRepeat()) {
            page_->activation.press(UserActivation::Input::key);
        }
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void NativeWebView::loadURL(const std::string& text)
{
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) {
        LogError("❌ 无效的 URL: " + text, LogTag::web);
        return;
    }
    LogInfo("🌐 加载 URL: " + text, LogTag::web);
    page_->load(url);
}

void NativeWebView::loadFileURL(const std::string& path)
{
    loadLocalFile(path);
}

void NativeWebView::loadHTMLString(const std::string& html, const std::optional<std::string>& baseURL)
{
    LogInfo("📄 加载 HTML 字符串", LogTag::web);
    ownHtml_ = QString::fromStdString(html);
    ownHtmlBase_ = baseURL ? QUrl(QString::fromStdString(*baseURL)) : QUrl();
    showOwnHtmlAgain();
}

void NativeWebView::showOwnHtmlAgain()
{
    page_->ownHtmlPending = true;
    page_->setHtml(ownHtml_, ownHtmlBase_);
}

std::pair<std::string, std::string> NativeWebView::splitLocalPath(const std::string& pathWithFragment)
{
    // A folder may hold "#" itself (a user's Documents named so): the file is the shortest prefix
    // ending before a "#" that names an existing file, and the fragment runs to the next "#".
    std::error_code ec;
    if (std::filesystem::is_regular_file(pathWithFragment, ec)) {
        return {pathWithFragment, {}};
    }
    for (auto hash = pathWithFragment.find('#'); hash != std::string::npos; hash = pathWithFragment.find('#', hash + 1)) {
        const std::string path = pathWithFragment.substr(0, hash);
        if (std::filesystem::is_regular_file(path, ec)) {
            const auto next = pathWithFragment.find('#', hash + 1);
            return {path, pathWithFragment.substr(hash, next == std::string::npos ? std::string::npos : next - hash)};
        }
    }
    return {pathWithFragment, {}};
}

void NativeWebView::loadLocalFile(const std::string& pathWithFragment)
{
    const auto [path, fragment] = splitLocalPath(pathWithFragment);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        LogError("❌ 文件不存在: " + path, LogTag::web);
        return;
    }
    const auto folder = packageFolder();
    const auto url = folder ? WebPackageScheme::urlForFile(*folder, path) : std::nullopt;
    if (!url) {
        LogError("❌ 文件不在 Web 包内: " + path, LogTag::web);
        return;
    }
    LogInfo("📂 加载本地文件: " + path + fragment, LogTag::web);
    const QUrl full(QString::fromStdString(*url + fragment));
    if (!full.isValid()) {
        LogError("❌ 无效的 URL: " + *url + fragment, LogTag::web);
        return;
    }
    page_->load(full);
}

void NativeWebView::sendToWeb(const std::string& type, const nlohmann::json& data)
{
    auto script = WebMessageSender::scriptText({type, data, std::nullopt});
    if (!script) {
        LogError("❌ 消息序列化失败", LogTag::web);
        return;
    }
    const std::string shown =
        WebMessageSender::scriptText({type, LogRedactor::redactForLog(data), std::nullopt}).value_or("");
    target_->evaluate(*script, [text = shown](std::optional<nlohmann::json>, std::optional<Native2WebError> error) {
        if (error) {
            LogError("❌ native2web 调用失败: " + error->description, LogTag::web);
        } else {
            LogInfo("✅ native2web 发送成功: " + text, LogTag::web);
        }
    });
}

#include "NativeWebView.moc"
