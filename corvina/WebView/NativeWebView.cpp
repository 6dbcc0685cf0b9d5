#include "NativeWebView.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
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
#include "InputGate.h"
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
// Origins told of taking the keyboard, per document.
constexpr std::size_t kFocusTakersKept = 64;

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
// In the top page it keeps the element of the page's own shadow roots that had the focus last,
// closed roots included, which the guard's world cannot see into, and focuses it again when the
// guard asks ("corvinafocusback" on the document).
const char* const kFrameFocusScript = R"JS(
;(function () {
  'use strict';
  if (window === window.top) {
    var attach = Element.prototype.attachShadow, inRoot = null;
    if (typeof attach === 'function') {
      Element.prototype.attachShadow = function attachShadow(init) {
        var root = Reflect.apply(attach, this, arguments);
        root.addEventListener('focusin', function (e) { inRoot = e.composedPath()[0]; }, true);
        return root;
      };
    }
    document.addEventListener('corvinafocusback', function () {
      if (inRoot && inRoot.isConnected) inRoot.focus({ preventScroll: true });
    });
    return;
  }
  // A frame of the page's own origin reaches the top page's document (about:srcdoc and
  // about:blank frames tell their origin as "null").
  try { if (window.top.document) return; } catch (e) {}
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

// Run in every frame's own world of the program (no page's script reaches it), before the page's
// scripts; the top page and the frames of its origin share one guard, the frames of other origins
// each get a door. The keyboard stays where the user put it: with a press of the pointer (the view
// tells the guard of each press before the engine gets it, corvinaFocusPress) or with Tab and
// Shift+Tab. A key reaches a frame of another origin only when the user put the keyboard in it.
//
// The door, in a frame of another origin, judges at the frame itself: the focus arrives there for
// the user when the engine tells of the device that moved it (a press, or Tab; a script's move,
// a label's click included, tells of none), or with a trusted press in the frame; it keeps that
// through the page losing and regaining the screen's focus, and loses it when the guard says the
// user pressed elsewhere or Tab leaves the frame. Arriving otherwise, the door sends the keyboard
// to the top page at once (when the frame's script ends, before any key), and a key that reaches
// it all the same is stopped there, so the frame never sees it. It tells the guard when the user
// gave it the keyboard.
//
// The guard, in the top page, keeps where the user put the keyboard (a frame of another origin,
// or the page and the element of its own documents that had the focus last) and, when the focus
// moves into a frame of another origin that the user did not put it in, gives it back there: when
// the page's documents lose the focus, and before every key (corvinaKeyCheck, which the view asks
// before it lets the key through; false when the keyboard could not be brought back). The first
// return from each frame is told on the console with the mark (%1) and the frame's origin.
const char* const kFocusGuardScript = R"JS(
;(function () {
  'use strict';
  var mark = '%1';
  function now() { return performance.timeOrigin + performance.now(); }
  function tell(origin) { console.warn(mark + ' ' + origin); }
  // A frame of the page's own origin reaches the top page's document (about:srcdoc and about:blank
  // frames tell their origin as "null", so the origins' texts are not compared).
  var own = false;
  try { own = window === window.top || !!window.top.document; } catch (e) {}
  if (!own) return door();
  if (window !== window.top) {
    var guard = null;
    try { guard = window.top.corvinaFocusGuard; } catch (e) {}
    if (guard) guard.watch(window);
    return;
  }
  topGuard();

  function door() {
    var topWindow = window.top, given = false, givenAt = -Infinity, tab = null, told = false;
    function give() {
      given = true;
      givenAt = now();
      try { topWindow.postMessage({ corvinaFocus: mark, given: givenAt }, '*'); } catch (e) {}
    }
    // Sends the keyboard to the top page; `quiet` when the frame may still hold it for the user
    // (told of a press elsewhere that the engine has not handled yet).
    function bounce(quiet) {
      if (given || !document.hasFocus()) return;
      try { topWindow.focus(); } catch (e) {}
      if (!quiet && !told) { told = true; tell(location.origin); }
    }
    // A move the engine makes itself may ignore a move made inside it: the next task looks again.
    function bounceSoon() {
      queueMicrotask(function () { bounce(false); });
      setTimeout(function () { bounce(false); }, 0);
    }
    ['pointerdown', 'mousedown', 'touchstart'].forEach(function (type) {
      window.addEventListener(type, function (e) { if (e.isTrusted) give(); }, true);
    });
    window.addEventListener('focusin', function (e) {
      if (!e.isTrusted) return;
      if (e.sourceCapabilities) give();
      else if (!given) bounceSoon();
    }, true);
    window.addEventListener('blur', function (e) {
      if (e.target === window && e.isTrusted && tab && !tab.defaultPrevented) given = false;
    }, true);
    window.addEventListener('message', function (e) {
      var d = e.data;
      if (e.source !== topWindow || !d || d.corvinaFocus !== 'revoke') return;
      e.stopImmediatePropagation();
      if (!(d.at > givenAt)) return;
      given = false;
      bounce(true);
    }, true);
    ['keydown', 'keypress', 'keyup', 'beforeinput', 'compositionstart', 'compositionupdate', 'compositionend'].forEach(function (type) {
      window.addEventListener(type, function (e) {
        if (!e.isTrusted) return;
        if (type === 'keydown') tab = e.key === 'Tab' ? e : null;
        if (given) return;
        e.preventDefault();
        e.stopImmediatePropagation();
        if (type === 'keydown') bounceSoon();
      }, true);
    });
  }

  function topGuard() {
    var frameNames = { iframe: 1, frame: 1, object: 1, embed: 1 };
    // Where the user put the keyboard: a frame of another origin (see targetOf), or null for the
    // page.
    var home = { target: null, at: -Infinity };
    var last = null, tab = null, told = new WeakSet(), spent = 0, pressing = false, sentBack = false;
    function isFrame(el) {
      return !!el && frameNames[el.localName] === 1 && (el.localName === 'embed' || !!el.contentWindow);
    }
    function inner(el) {
      try { return el.contentDocument; } catch (e) { return null; }
    }
    function isOwn(win) {
      try { return !!win.document; } catch (e) { return false; }
    }
    function deepActive(doc) {
      var el = doc.activeElement;
      while (el && el.shadowRoot && el.shadowRoot.activeElement) el = el.shadowRoot.activeElement;
      return el;
    }
    // Where the focus stands, through the page's own frames and open shadow roots: { frame } for
    // the outermost frame element of another origin that holds it, else { el, doc } for the page's
    // own document that holds it and its focused element.
    function focused() {
      var doc = document;
      for (;;) {
        var el = deepActive(doc);
        if (!isFrame(el)) return { el: el, doc: doc };
        var d = inner(el);
        if (!d) return { frame: el };
        doc = d;
      }
    }
    // The frame element of another origin that holds the focus, or null.
    function foreignFocus() {
      return focused().frame || null;
    }
    function hit(root, x, y) {
      var el = root.elementFromPoint(x, y);
      while (el && el.shadowRoot) {
        var deeper = el.shadowRoot.elementFromPoint(x, y);
        if (!deeper || deeper === el) break;
        el = deeper;
      }
      return el;
    }
    // The frame element of another origin under a point of the top viewport.
    function foreignFrameAt(x, y) {
      var doc = document;
      for (;;) {
        var el = hit(doc, x, y);
        if (!isFrame(el)) return null;
        var d = inner(el);
        if (!d) return el;
        var r = el.getBoundingClientRect(), style = getComputedStyle(el);
        x -= r.left + el.clientLeft + (parseFloat(style.paddingLeft) || 0);
        y -= r.top + el.clientTop + (parseFloat(style.paddingTop) || 0);
        doc = d;
      }
    }
    // What the keyboard is given back to in a frame of another origin: its window (the outermost
    // below the page's own documents), or the element for an embed, which has none.
    function targetOf(el) {
      return el.contentWindow || el;
    }
    function outermost(win) {
      try {
        if (isOwn(win)) return null;
        while (win.parent !== win && !isOwn(win.parent)) win = win.parent;
        return win;
      } catch (e) {
        return null;
      }
    }
    function isHome(el) {
      return !!el && !!home.target && targetOf(el) === home.target;
    }
    function origin(el) {
      try { return new URL(el.src || el.data || 'about:blank', el.ownerDocument.baseURI).origin; } catch (e) { return ''; }
    }
    function setHome(target, at) {
      if (at >= home.at) home = { target: target, at: at };
    }
    // A few returns a task at most: frames that keep sending the focus back and forth end at the page.
    function spend() {
      if (spent === 0) setTimeout(function () { spent = 0; }, 0);
      return ++spent <= 4;
    }
    // Gives the keyboard back to where the user put it, from `thief`.
    function giveBack(thief) {
      var keep = spend();
      var target = home.target;
      if (keep && target && !isHome(thief) && (target.closed === false || target.isConnected === true)) {
        target.focus();
      } else {
        if (!keep) home = { target: null, at: now() };
        var el = last && last.isConnected && isOwn(last.ownerDocument.defaultView) ? last : null;
        if (el) el.focus({ preventScroll: true });
        // A closed shadow root's host stands for the element inside it: the page's world knows it.
        if (el && el.ownerDocument.activeElement !== el) el.ownerDocument.dispatchEvent(new Event('corvinafocusback'));
        if (!el || foreignFocus()) window.focus();
      }
      if (thief && !told.has(thief)) {
        told.add(thief);
        tell(origin(thief));
      }
    }
    function returnSent() {
      if (sentBack && bare()) giveBack(null);
      sentBack = false;
    }
    // Whether the page's documents hold the keyboard with no element of theirs focused.
    function bare() {
      if (!document.hasFocus()) return false;
      var f = focused();
      return !f.frame && (!f.el || f.el === f.doc.body || f.el === f.doc.documentElement);
    }
    function review() {
      var f = foreignFocus();
      if (!f || isHome(f)) return;
      if (tab && !tab.defaultPrevented) {
        tab = null;
        setHome(targetOf(f), now());
        return;
      }
      giveBack(f);
      setTimeout(function () {
        var again = foreignFocus();
        if (again && !isHome(again)) giveBack(again);
      }, 0);
    }
    // Frames of another origin are told that the user pressed: each forgets a keyboard it was given
    // before (a press in it comes after this and gives it again).
    function pressed() {
      var message = { corvinaFocus: 'revoke', at: now() };
      (function walk(win) {
        for (var i = 0; i < win.length; i++) {
          var child = win[i];
          if (!isOwn(child)) { try { child.postMessage(message, '*'); } catch (e) {} }
          walk(child);
        }
      })(window);
    }
    function watch(win) {
      win.addEventListener('keydown', function (e) {
        if (e.isTrusted && e.key === 'Tab' && !e.ctrlKey && !e.altKey && !e.metaKey) tab = e;
      }, true);
      win.addEventListener('keyup', function (e) { if (e.isTrusted && e.key === 'Tab') tab = null; }, true);
      win.document.addEventListener('focusin', function (e) {
        var el = e.composedPath()[0];
        if (isFrame(el)) return;
        last = el;
        tab = null;
        sentBack = false;
        setHome(null, now());
      }, true);
      win.addEventListener('blur', function (e) {
        if (e.target === win && e.isTrusted) queueMicrotask(review);
      }, true);
      // A press on the page moves the focus within its own task.
      win.addEventListener('mousedown', function (e) {
        if (!e.isTrusted) return;
        pressing = true;
        setTimeout(function () { pressing = false; }, 0);
      }, true);
    }
    window.corvinaFocusGuard = Object.freeze({ watch: watch });
    watch(window);
    // A door sends the keyboard to the top page, with no element of the page's focused: it goes on
    // to where the user put it (a press on the page leaves it where the press put it).
    window.addEventListener('focus', function (e) {
      if (e.target !== window || !e.isTrusted || pressing) return;
      sentBack = true;
      setTimeout(returnSent, 0);
    }, true);
    window.addEventListener('message', function (e) {
      var d = e.data;
      if (!d || d.corvinaFocus !== mark || typeof d.given !== 'number' || !e.source) return;
      e.stopImmediatePropagation();
      var win = outermost(e.source);
      if (win) setHome(win, d.given);
    }, true);
    // The view tells of each press before the engine gets it: true when it lands in a frame of
    // another origin.
    window.corvinaFocusPress = function (x, y) {
      var f = foreignFrameAt(x, y);
      sentBack = false;
      setHome(f && targetOf(f), now());
      pressed();
      return !!f;
    };
    // Before each key: the keyboard back where the user put it; false when it cannot be.
    window.corvinaKeyCheck = function () {
      var f = foreignFocus();
      if (!f) returnSent();
      if (!f || isHome(f)) return true;
      giveBack(f);
      f = foreignFocus();
      return !f || isHome(f);
    };
  }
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
    void documentChanged()
    {
        panelRefusalLogged_ = false;
        focusTakers_.clear();
        keyDropLogged_ = false;
    }
    // Once per document: a key dropped as the keyboard could not be brought back.
    bool firstKeyDrop() { return !std::exchange(keyDropLogged_, true); }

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
        // The page's guard and the frame's own door may both tell of one frame: once per origin
        // and document.
        if (const auto frame = markedText(view_->focusMark_, message)) {
            const std::string origin = LogText::outside(*frame, 200);
            if (focusTakers_.size() < kFocusTakersKept && focusTakers_.insert(origin).second) {
                LogWarning("⚠️ 其他来源的框架未经用户操作取走了键盘焦点，已还给本页: " + origin, LogTag::web);
            }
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
    std::set<std::string> focusTakers_;
    bool keyDropLogged_ = false;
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
    gate_ = new InputGate([this](InputGate::Question question, QObject& target, const QEvent& event,
                                 std::function<void(bool)> answer) { ask(question, target, event, std::move(answer)); },
                          std::chrono::milliseconds(500), this);
    // A renderer that went away answers nothing more; its successor starts with no input held.
    connect(page_, &QWebEnginePage::renderProcessTerminated, gate_, &InputGate::clear);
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

    QWebEngineScript focusGuard;
    focusGuard.setName(QStringLiteral("corvina-focus-guard"));
    focusGuard.setInjectionPoint(QWebEngineScript::DocumentCreation);
    focusGuard.setWorldId(QWebEngineScript::ApplicationWorld);
    focusGuard.setRunsOnSubFrames(true);
    focusGuard.setSourceCode(QString::fromLatin1(kFocusGuardScript).arg(focusMark_));
    page_->scripts().insert(focusGuard);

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

std::optional<QPointF> NativeWebView::pressPoint(QObject& target, const QEvent& event)
{
    QPointF at;
    if (event.type() == QEvent::TouchBegin) {
        const auto& points = static_cast<const QTouchEvent&>(event).points();
        if (points.isEmpty()) {
            return std::nullopt;
        }
        at = points.front().position();
    } else {
        at = static_cast<const QMouseEvent&>(event).position();
    }
    if (auto* widget = qobject_cast<QWidget*>(&target); widget && widget != view_ && view_->isAncestorOf(widget)) {
        at = widget->mapTo(view_, at);
    }
    // The page's coordinates are the view's divided by its zoom.
    const qreal zoom = view_->zoomFactor() > 0 ? view_->zoomFactor() : 1.0;
    return at / zoom;
}

void NativeWebView::ask(InputGate::Question question, QObject& target, const QEvent& event,
                        std::function<void(bool)> answer)
{
    QPointer<NativeWebPage> page = page_;
    if (question == InputGate::Question::press) {
        // The guard learns where the press lands before the engine moves the focus for it.
        const auto at = pressPoint(target, event);
        if (!at) {
            answer(true);
            return;
        }
        const auto pressedAt = page_->activation.now();
        page_->runJavaScript(QStringLiteral("typeof corvinaFocusPress === 'function' && corvinaFocusPress(%1, %2)")
                                 .arg(at->x())
                                 .arg(at->y()),
                             QWebEngineScript::ApplicationWorld, [page, answer, pressedAt](const QVariant& inFrame) {
                                 if (page) {
                                     page->activation.press(UserActivation::Input::pointer,
                                                            inFrame.toBool() ? UserActivation::Place::frame
                                                                             : UserActivation::Place::page,
                                                            pressedAt);
                                 }
                                 answer(true);
                             });
        return;
    }
    page_->runJavaScript(QStringLiteral("typeof corvinaKeyCheck !== 'function' || corvinaKeyCheck()"),
                         QWebEngineScript::ApplicationWorld, [page, answer](const QVariant& keep) {
                             const bool deliver = keep.typeId() != QMetaType::Bool || keep.toBool();
                             if (!deliver && page && page->firstKeyDrop()) {
                                 LogWarning("⚠️ 键盘焦点在其他来源的框架中且无法取回，已丢弃按键", LogTag::web);
                             }
                             answer(deliver);
                         });
}

bool NativeWebView::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ChildAdded) {
        // The engine's render widget, which gets the input, comes and goes with the renderer.
        if (auto* child = static_cast<QChildEvent*>(event)->child(); child && child->isWidgetType()) {
            child->installEventFilter(this);
        }
        return QWidget::eventFilter(watched, event);
    }
    // Input for the engine's widgets waits in the gate while the page looks at it first.
    if (watched != view_ && page_ && gate_ && gate_->take(watched, event)) {
        return true;
    }
    if (page_ && event->type() == QEvent::KeyPress && !static_cast<QKeyEvent*>(event)->isAutoRepeat()) {
        page_->activation.press(UserActivation::Input::key);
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
