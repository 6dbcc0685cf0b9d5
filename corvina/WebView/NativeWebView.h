#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QPointF>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include "InputGate.h"
#include "WebLoadError.h"

#include <nlohmann/json.hpp>

#include "IScriptTarget.h"
#include "Web2NativeMessageHandler.h"
#include "Web2NativeMessageType.h"

class QWebEngineView;
class QWebEngineProfile;
class NativeWebPage;
class NativeWebView;

class NativeWebViewDelegate {
public:
    virtual ~NativeWebViewDelegate() = default;
    virtual void webViewDidFinishLoad(NativeWebView& /*view*/, const std::optional<std::string>& /*url*/) {}
    virtual void webViewDidFailLoad(NativeWebView& /*view*/, const WebLoadError& /*error*/) {}
};

// The application's web page in Qt WebEngine, on an off-the-record profile. An injected script
// (main world, main frame) defines window.webkit.messageHandlers.{nativeHandler,web2native,
// native2web}.postMessage on a QWebChannel and queues posts until the channel is up; every body
// goes to the web-to-native processor. The newest view is the shared sender's target. Only the
// package's own origin steers the view: the package serves no request another origin starts, the
// engine's new windows are refused (the page's window.open and links with a target load here,
// through the bridge), and JavaScript panels show for the package's own frames alone, modal to
// their window. A package page a frame reaches by a server's redirect is blocked, the main frame's
// history moves only when the page's own script asks, and a web page opens in the browser for a
// link of the page the user clicked (or took with a key), once per click or key press in the view
// within a second of it, or for a new window of a frame the engine says the user activated, once
// per click in a frame of another origin within a second of it. Keys go where the user put the
// keyboard (a click, or Tab and Shift+Tab), never into a frame of another origin that took it by
// script: the view's input waits in a gate until the page's guard has seen each press (where it
// lands) and each key (the keyboard brought back first where a frame took it), and each frame of
// another origin stops the keys it was not given and sends the keyboard back at once. Console
// lines are printed for the page's own main world alone, which the script marks with a secret of
// the view. Main thread.
class NativeWebView : public QWidget {
    Q_OBJECT
public:
    using HandlerArray = std::array<std::shared_ptr<Web2NativeMessageHandler>, Web2NativeMessageTypes::handlerClassCount>;

    enum class PanelKind { alert, confirm, prompt };
    struct PanelAnswer {
        std::string button;  // "确定" or "取消"
        std::string text;    // the prompt's field
    };
    // Answers a JavaScript panel in place of the native one (tests).
    using PanelHook = std::function<PanelAnswer(PanelKind, const std::string& message, const std::string& defaultText)>;

    // Registers the package's URL scheme; before the QApplication is created.
    static void registerScheme();
    // The handlers the first view registers, one per handler class (absent ones stay unrouted).
    static void setHandlerFactory(std::function<HandlerArray()> factory);
    // The folder the package scheme serves (the active package's "web" folder).
    static void setPackageFolderSource(std::function<std::optional<std::string>()> source);
    // Opens the http(s) pages the view refuses to show itself.
    static void setExternalOpener(std::function<void(const std::string&)> opener);
    // The clock a press's lifespan is measured on (the steady clock unless a test decides).
    static void setClock(std::function<std::chrono::steady_clock::time_point()> clock);
    static void setPanelHook(PanelHook hook);
    // Whether the inspector and the context menu are on; default: the app-info flag.
    static void setInspectorFlagSource(std::function<bool()> source);
    static std::optional<std::string> packageFolder();
    static QWebEngineProfile* profile();

    explicit NativeWebView(QWidget* parent = nullptr);
    ~NativeWebView() override;

    void setDelegate(NativeWebViewDelegate* delegate) { delegate_ = delegate; }
    QWebEngineView* webView() const { return view_; }

    void loadURL(const std::string& text);
    // A file inside the package folder, shown through the package scheme.
    void loadFileURL(const std::string& path);
    void loadHTMLString(const std::string& html, const std::optional<std::string>& baseURL);
    // A file path optionally followed by "#" and a fragment.
    void loadLocalFile(const std::string& pathWithFragment);
    // The file and the "#fragment" of a local path with an optional fragment.
    static std::pair<std::string, std::string> splitLocalPath(const std::string& pathWithFragment);
    void sendToWeb(const std::string& type, const nlohmann::json& data);
    std::shared_ptr<IScriptTarget> scriptTarget() const { return target_; }

    // Called by the page's bridge object.
    void receive(const QString& token, const QString& kind, const QString& payload);
    // A new window the page's own main frame asked for (window.open, a link with a target): loaded
    // in this view.
    void receiveOpen(const QString& token, const QString& address);
    // A web page the user's click on a link of the page's own main frame asks for: opened in the
    // browser.
    void receiveOpenWeb(const QString& token, const QString& address);
    // A traversal of the main frame's history the page's own main frame asked for (history.back,
    // forward, go): the only way the main frame's history moves.
    void receiveGo(const QString& token, int delta);

protected:
    // Holds the input for the engine's widgets in the gate while the page looks at it first, and
    // notes the user's key presses in the view (a key lets one page of the page's own open in the
    // browser within a second; a press is noted with where it landed, once the page has said).
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Shows the HTML text handed over last again (the main frame left it for a foreign page).
    void showOwnHtmlAgain();
    void setupWebView();
    void registerMessageHandlers();
    void loadingChanged(int status, const QString& error, int errorCode);
    // The text of a console line of the page's own main world (the mark taken off); nothing for a
    // line of any other frame.
    std::optional<std::string> ownConsoleText(const QString& message) const;
    // What the gate asks of the page before the engine gets the input: where a press lands (its
    // guard then knows where the user put the keyboard, and the activation whether the press was
    // in a frame of another origin), and for a key, that the keyboard stands where the user put it.
    void ask(InputGate::Question question, QObject& target, const QEvent& event, std::function<void(bool)> answer);
    // A press's point in the page's coordinates.
    std::optional<QPointF> pressPoint(QObject& target, const QEvent& event);

    NativeWebViewDelegate* delegate_ = nullptr;
    QWebEngineView* view_ = nullptr;
    NativeWebPage* page_ = nullptr;
    InputGate* gate_ = nullptr;
    QString token_;
    QString consoleMark_;
    // Starts the console line the top frame's focus guard writes when it gives the focus back.
    QString focusMark_;
    QString ownHtml_;
    QUrl ownHtmlBase_;
    std::shared_ptr<IScriptTarget> target_;
    friend class NativeWebPage;
};
