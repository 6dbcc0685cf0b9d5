/*
 * Runs one device's window: it plays the picture, keeps the window in the picture's shape and
 * shows the connection state in an overlay. Session and stream callbacks arrive in two handler
 * objects that hold the window weakly and pass them to the window's own methods. Sizes set by the
 * window go through setContentSize, which marks them so that resizeEvent can tell them from a
 * user's drag. Closing, idle disconnection and being the active window decide which events may
 * act. An application-wide event filter feeds the idle check and the key mapping.
 */
#include "AspectRatioWindowController.h"
#include "EventTargets.h"

#include <algorithm>

#include <QApplication>
#include <QCursor>
#include <QHBoxLayout>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QToolBar>
#include <QWindow>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "CloudPhoneCommunicator.h"
#include "CloudPhoneConnectionOverlay.h"
#include "CloudPhoneEventProtocol.h"
#include "CloudPhoneMediaController.h"
#include "CloudPhonePushMessage.h"
#include "CloudPhoneStreamProtocol.h"
#include "CommandProcessor.h"
#include "ConsolePrint.h"
#include "DeviceWindowToolbar.h"
#include "FileLogger.h"
#include "LanguageManager.h"
#include "LogText.h"
#include "MainExecutor.h"
#include "NotificationNames.h"
#include "SentryService.h"
#include "SettingsManager.h"
#include "WindowActiveManager.h"
#include "WindowShapeHints.h"

namespace Sizing = DeviceWindowSizing;

// The black area left of the sidebar: the picture (by the picture rule) and the overlay over it.
class DevicePictureViewport : public QWidget {
public:
    explicit DevicePictureViewport(QWidget* parent) : QWidget(parent)
    {
        // Without this Qt would not paint the palette's black, and the bars beside a picture
        // narrower or lower than the area would show what lies behind.
        setAutoFillBackground(true);
        QPalette black = palette();
        black.setColor(QPalette::Window, Qt::black);
        setPalette(black);
    }
    void setPicture(QWidget* picture) { picture_ = picture; }
    void setOverlay(QWidget* overlay) { overlay_ = overlay; }
    // The picture rule, remade as a whole.
    void setRatio(double ratio, bool landscape)
    {
        ratio_ = ratio;
        landscape_ = landscape;
        place();
    }
    // The picture and the overlay are placed by hand and not by a layout: the picture gets the
    // largest part the ratio rule gives it, the overlay the whole area with the bars. Either may
    // still be null while the window is being built.
    void place()
    {
        if (picture_) picture_->setGeometry(Sizing::pictureRect(QSizeF(size()), ratio_, landscape_).toRect());
        if (overlay_) overlay_->setGeometry(rect());
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        place();
    }

private:
    // Both are plain pointers to child widgets; Qt's parent link owns them.
    QWidget* picture_ = nullptr;
    QWidget* overlay_ = nullptr;
    double ratio_ = Sizing::kPortraitRatio;
    bool landscape_ = false;
};

// The communicator holds a window's handlers while the device plays; these hold the window weakly.
class AspectRatioWindowController::DeviceEvents : public CloudPhoneEventProtocol {
public:
    explicit DeviceEvents(AspectRatioWindowController* window) : window_(window) {}
    void didLoseControl(const std::string& id, Types::TerminatedReason reason) override;
    void didAdd(const std::string& id, bool success) override;
    void didEncounterError(const std::string& id, int64_t code) override;
    void didUpdateConnection(const std::string& id, int64_t status, const std::optional<std::string>& message) override;
    void didUpdateScreenSize(const std::string& id, double width, double height) override;
    void didUpdateOrientation(const std::string& id, int64_t rotation) override;
    void didUpdateKeyboardState(const std::string& id, const Types::DeviceKeyboardState& state) override;
    void didReceivePush(const std::string& id, const std::optional<std::string>& message) override;
    void didCopyText(const std::string& id, const std::string& text) override;
    void didUpdateMediaCapture(const std::string& id, Types::MediaCaptureKind kind, Types::MediaCaptureState state) override;

private:
    // Turns null when the window is destroyed, so an event that comes after that is dropped.
    QPointer<AspectRatioWindowController> window_;
};

class AspectRatioWindowController::StreamEvents : public CloudPhoneStreamProtocol {
public:
    explicit StreamEvents(AspectRatioWindowController* window) : window_(window) {}
    void didStreamReady(const std::string& id, int64_t rotation) override;
    void didReceiveFirstVideoFrame(const std::string& id, int64_t rotation) override;
    void didTimeout(const std::string& id, Types::DeviceTimeoutReason reason) override;
    void didUpdateNetworkStatus(const std::string& id, const nlohmann::json& status) override;
    void didEncounterError(const std::string& id, int64_t code) override;
    void didUpdateConnection(const std::string& id, int64_t status, const std::optional<std::string>& message) override;
    void didStallDueToPoorNetwork(const std::string& id) override;

private:
    QPointer<AspectRatioWindowController> window_;
};

namespace {

const std::string kType = "corvina.AspectRatioWindowController";
// A size the window manager answers within this of the one asked for is that size, fitted to its
// whole-pixel rounding of the picture's shape: not a user's drag.
constexpr int kSizeSlack = 2;
// How far a window opening where another already stands moves down and right.
constexpr int kCascadeStep = 32;
// These texts are keys for localized(), looked up when shown. The window stores the key and not
// the translation, so a language change can write the reason anew; without a language service the
// key itself is what the user reads.
constexpr const char* kLostControlReason = "连接已断开";
constexpr const char* kStreamErrorReason = "视频流出错";
constexpr const char* kStreamTimeoutReason = "视频流超时";
constexpr const char* kLinkLostReason = "连接中断，正在重连";
constexpr const char* kAuthFailedReason = "设备认证失败";
constexpr const char* kNotAddedReason = "设备未连接";
// The device library's codes: the device refused the token; a link lost and reconnecting, back.
constexpr int64_t kAuthenticationFailedCode = 3;
constexpr int64_t kLinkLostStatus = 9001;
constexpr int64_t kLinkRestoredStatus = 9002;

// A device's text: one line, capped.
std::string Describe(const std::optional<std::string>& message) { return message ? LogText::outside(*message) : "nil"; }

std::string Describe(CloudPhoneCommunicatorTypes::TerminatedReason reason)
{
    using R = CloudPhoneCommunicatorTypes::TerminatedReason;
    switch (reason) {
    case R::unknown: return "unknown";
    case R::duplicatedChannel: return "duplicatedChannel";
    case R::invalidAuthorization: return "invalidAuthorization";
    case R::restartingUnavailable: return "restartingUnavailable";
    case R::occupied: return "occupied";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new reason is added without a name.
    return "unknown";
}

std::string Describe(CloudPhoneCommunicatorTypes::DeviceTimeoutReason reason)
{
    return reason == CloudPhoneCommunicatorTypes::DeviceTimeoutReason::stream ? "stream" : "inactivity";
}

std::string Describe(const CloudPhoneCommunicatorTypes::DeviceKeyboardState& state)
{
    return std::string("DeviceKeyboardState(imeActive: ") + (state.imeActive ? "true" : "false") +
           ", show: " + (state.show ? "true" : "false") + ")";
}

// A whole number as it would print (no fraction), a real one with its digits.
std::string Number(double value)
{
    // 720.0 gives "720", while 12.5 first prints as "12.500000" and loses its trailing zeros. The
    // bound keeps the conversion to long long within range.
    if (std::floor(value) == value && std::abs(value) < 1e15) return std::to_string(static_cast<long long>(value));
    std::string text = std::to_string(value);
    text.erase(text.find_last_not_of('0') + 1);
    return text;
}

int64_t IntegerOrZero(const nlohmann::json& status, const char* key)
{
    const auto it = status.find(key);
    // A missing key or another type reads as 0. JSON keeps 30.0 as a floating-point number, so it
    // reads as 0 here, whereas RealOrZero accepts both kinds.
    return it != status.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

double RealOrZero(const nlohmann::json& status, const char* key)
{
    const auto it = status.find(key);
    return it != status.end() && it->is_number() ? it->get<double>() : 0.0;
}

// The slack holds for each side on its own: 802 by 598 matches 800 by 600, but 803 by 600 does
// not.
bool NearlySize(QSize a, QSize b)
{
    return std::abs(a.width() - b.width()) <= kSizeSlack && std::abs(a.height() - b.height()) <= kSizeSlack;
}

bool IsLocalMonitorEvent(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::KeyPress:
    case QEvent::Wheel:
        return true;
    default:
        return false;
    }
}

// Wheel events count as mouse events here, since only the key press is taken out of the monitored
// set.
bool IsMouseEvent(QEvent::Type type) { return type != QEvent::KeyPress && IsLocalMonitorEvent(type); }

// Runs `apply` with the window on the main thread: at once there, else posted, holding it weakly.
template <typename Apply>
void OnMainThread(const QPointer<AspectRatioWindowController>& window, Apply apply)
{
    if (!platform::MainExecutor::IsMainThread()) {
        platform::MainExecutor::Post([window, apply] {
            // Tested again when the posted call runs, because the window may be destroyed while
            // the call waits in the queue.
            if (window) apply(*window);
        });
        return;
    }
    if (window) apply(*window);
}

}  // namespace

// The plain pointers refer to shared objects that the window does not own. The notification
// centre, settings, active-window manager and language manager are tested for null where they are
// used, so a caller that builds its own set may leave those out.
AspectRatioWindowController::Services AspectRatioWindowController::Services::shared()
{
    Services services;
    services.center = &NotificationCenter::defaultCenter();
    services.settings = &SettingsManager::shared();
    services.activeWindows = &WindowActiveManager::shared();
    services.language = &LanguageManager::shared();
    services.clock = makeSteadyDeviceWindowClock();
    services.crashReporting = &SentryService::shared();
    services.windows = &DeviceWindowRegistry::shared();
    services.makeKeyMapping = runtimeKeyMapping();
    return services;
}

AspectRatioWindowController::AspectRatioWindowController(int deviceID, std::string deviceName,
                                                         std::shared_ptr<CloudPhoneMediaControlling> mediaController,
                                                         Services services)
    : deviceID_(deviceID), deviceName_(std::move(deviceName)), mediaController_(std::move(mediaController)),
      services_(std::move(services))
{
    // The clock is the one service that has to exist, since the lines below and all the timers use
    // it; a caller's empty one is replaced before its first use.
    if (!services_.clock) services_.clock = makeSteadyDeviceWindowClock();
    events_ = std::make_shared<DeviceEvents>(this);
    stream_ = std::make_shared<StreamEvents>(this);
    lastCloudPhoneInteractionDate_ = services_.clock->now();

    setupWindow();
    setupViews();
    setupControls();
    keyMapping_ = services_.makeKeyMapping ? services_.makeKeyMapping(*this) : nullptr;
    // Later code calls through keyMapping_ without a test, so an absent factory, or one that
    // returns nothing, gets the plain hooks.
    if (!keyMapping_) keyMapping_ = std::make_unique<KeyMappingHooks>();
    // The refresh is queued, so it runs from the event loop after the code that changed the model
    // has returned, and not in the middle of that change. The weak pointer is tested both when the
    // change happens and when the refresh runs.
    keyMapping_->viewModel.onChange = [self = QPointer<AspectRatioWindowController>(this)] {
        if (self) QMetaObject::invokeMethod(self, [self] {
                if (self) self->keyMapping_->refreshKeyMappingPanel();
            }, Qt::QueuedConnection);
    };
    registerNotificationObservers();

    // The first size keeps the picture's shape but fits the screen the window opens on.
    std::optional<QSizeF> available;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        available = QSizeF(screen->availableGeometry().size() - chromeSize());
    }
    move(100, 100);
    // Comes after the views exist and after the minimum was set, because the size includes the
    // menu and tool bars and may be raised to the minimum.
    setContentSize(Sizing::initialContentSize(available));

    lastCloudPhoneInteractionDate_ = services_.clock->now();
    if (!monitorInstalled_) {
        // Installed on the application and not on this window, so events for child widgets are
        // seen too. Every open device window therefore sees all events and has to sort out its
        // own.
        qApp->installEventFilter(this);
        monitorInstalled_ = true;
    }
    // Runs before playback is requested: it settles from the standby setting whether the idle
    // check runs and which quality is in force, and showConnectionLoading then starts the play.
    startIdleDisconnectTimer();
    showConnectionLoading();
}

// The notification observers capture the window directly, unlike the timers, which hold it weakly.
// They are therefore let go here while the members they use still exist.
AspectRatioWindowController::~AspectRatioWindowController()
{
    stopIdleDisconnectMonitoring();
    if (dragEndTimer_) services_.clock->cancel(*dragEndTimer_);
    observations_.clear();
}

std::shared_ptr<AspectRatioWindowController> AspectRatioWindowController::make(
    int deviceID, std::string deviceName, std::shared_ptr<CloudPhoneMediaControlling> mediaController, Services services)
{
    // The last owner may let go on another thread; a widget is destroyed on the main thread only.
    return std::shared_ptr<AspectRatioWindowController>(
        new AspectRatioWindowController(deviceID, std::move(deviceName), std::move(mediaController), std::move(services)),
        [](AspectRatioWindowController* window) {
            if (platform::MainExecutor::IsMainThread()) {
                delete window;
            } else {
                platform::MainExecutor::Post([window] { delete window; });
            }
        });
}

CloudPhoneCommunicator& AspectRatioWindowController::communicator() const { return mediaController_->communicator(); }
std::shared_ptr<CloudPhoneEventProtocol> AspectRatioWindowController::eventHandler() const { return events_; }
std::shared_ptr<CloudPhoneStreamProtocol> AspectRatioWindowController::streamHandler() const { return stream_; }
QWidget* AspectRatioWindowController::mainViewportContainer() const { return mainViewportContainer_; }

AspectRatioWindowController::Types::DeviceRealTimeOptions& AspectRatioWindowController::realTimeOptions()
{
    // Built at the first use and then kept. The caller gets a reference, so changes to the timeout
    // or the sound made by one method are still there when the next play starts.
    if (!realTimeOptions_) {
        Types::DeviceRealTimeOptions options;
        options.displaySize = {720, 1280};
        options.videoQuality = Types::VideoQuality::p480;
        options.codecFormat = Types::CodecFormat::H265;
        options.fps = 30;
        options.streamTimeout = 15;
        options.operationTimeout = 0;
        options.connectType = Types::DeviceConnectType::udp;
        options.muted = true;
        realTimeOptions_ = options;
    }
    return *realTimeOptions_;
}

// ---- construction

void AspectRatioWindowController::setupWindow()
{
    setWindowTitle(QString::fromStdString(deviceName_));
    // The window belongs to a shared pointer. If Qt deleted it on closing, the last owner would
    // delete it a second time.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setProperty(WindowActiveManager::kDeviceIdProperty, deviceID_);
    updateMinimumSize();
}

void AspectRatioWindowController::setupViews()
{
    auto* content = new QWidget(this);
    content->setObjectName("cloud-phone-content");
    auto* row = new QHBoxLayout(content);
    // The size rules add up picture, sidebar and panel and nothing else. Any margin or gap here
    // would take room from the picture and break its shape.
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    mainViewportContainer_ = new DevicePictureViewport(content);
    mainViewportContainer_->setObjectName("cloud-phone-viewport");
    mainView_ = new QWidget(mainViewportContainer_);
    mainView_->setObjectName("cloud-phone-picture");
    mainViewportContainer_->setPicture(mainView_);
    rightButtonsContainer_ = new QWidget(content);
    rightButtonsContainer_->setObjectName("cloud-phone-sidebar");
    rightButtonsContainer_->setFixedWidth(static_cast<int>(Sizing::kSidebarWidth));
    keyMappingPanel_ = new QWidget(content);
    keyMappingPanel_->setObjectName("cloud-phone-key-mapping-panel");
    keyMappingPanel_->setAutoFillBackground(true);
    keyMappingPanel_->setFixedWidth(0);
    keyMappingPanel_->hide();

    // Only the viewport stretches; the sidebar and the panel have fixed widths, so every change of
    // the window's width goes to the picture.
    row->addWidget(mainViewportContainer_, 1);
    row->addWidget(rightButtonsContainer_);
    row->addWidget(keyMappingPanel_);
    setCentralWidget(content);

    // Created after the picture widget under the same parent, so Qt stacks it on top.
    overlay_ = new CloudPhoneConnectionOverlay(mainViewportContainer_);
    mainViewportContainer_->setOverlay(overlay_);
    QObject::connect(overlay_->reconnectButton(), &QPushButton::clicked, this, [this] { reconnectCloudPhone(); });
    remakePictureConstraints();
}

// Without a notification centre the window still works, but it hears nothing of ratio commands,
// language changes or standby changes. The standby notice carries no value that is used: the
// handler reads the setting again.
void AspectRatioWindowController::registerNotificationObservers()
{
    if (services_.center) {
        auto& center = *services_.center;
        observations_.push_back(center.observe(CommandProcessor::kAspectRatioCommand,
                                               [this](const Notification& n) { handleAspectRatioCommand(n); }));
        observations_.push_back(
            center.observe(LanguageManager::kLanguageDidChange, [this](const Notification&) { refreshLocalizedTexts(); }));
        observations_.push_back(
            center.observe(NotificationNames::kStandbyMode, [this](const Notification&) { startIdleDisconnectTimer(); }));
    }
    // A new window is the one the user works with.
    if (services_.activeWindows) services_.activeWindows->setActiveDevice(deviceID_);
}

// ---- sizes

QSize AspectRatioWindowController::chromeSize() const
{
    // Everything of the main window around its content: menu bar and tool bars.
    QSize chrome(0, 0);
    // isVisibleTo also answers before the window is shown, when isVisible would be false for every
    // bar. Size hints are used because the bars may not have been laid out yet.
    if (menuWidget() && menuWidget()->isVisibleTo(this)) chrome.rheight() += menuWidget()->sizeHint().height();
    for (QToolBar* bar : findChildren<QToolBar*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!bar->isVisibleTo(this)) continue;
        const Qt::ToolBarArea area = toolBarArea(bar);
        // A bar at the top or bottom costs height, one at a side costs width: a bar 40 high at the
        // top adds 40 to the height alone.
        if (area == Qt::TopToolBarArea || area == Qt::BottomToolBarArea) {
            chrome.rheight() += bar->sizeHint().height();
        } else {
            chrome.rwidth() += bar->sizeHint().width();
        }
    }
    return chrome;
}

// The counterpart of setContentSize: both use the same chrome, so a size read here and set there
// comes back unchanged.
QSize AspectRatioWindowController::contentSize() const { return size() - chromeSize(); }

void AspectRatioWindowController::setContentSize(QSizeF content)
{
    const QSize frame(static_cast<int>(std::lround(content.width())), static_cast<int>(std::lround(content.height())));
    const QSize target = frame + chromeSize();
    // resize() may deliver its resizeEvent before it returns. This flag and lastAppliedSize_, both
    // set beforehand, keep that event, and a later one of about the same size from the window
    // manager, from starting a drag.
    applyingSize_ = true;
    lastAppliedSize_ = target;
    // A size set by the window itself (fitting the screen, a turn) while the window manager's
    // steps still count as a drag is what that drag ends in: its end must not bring back a size
    // from before.
    if (isWindowLiveResizing_) dragTarget_ = QSizeF(target);
    resize(target);
    applyingSize_ = false;
    // After Qt's own hints for the new size, and with the shape the size was made for.
    updateShapeHints();
}

bool AspectRatioWindowController::isZoomed() const
{
    return (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) != 0;
}

void AspectRatioWindowController::updateShapeHints()
{
    // A window whose native window was made anew (Qt does for some flag changes) gets new hints.
    if ((!shapeHints_ || shapeHints_->window() != windowHandle()) && isVisible() && windowHandle()) {
        shapeHints_ = std::make_unique<WindowShapeHints>(windowHandle());
    }
    // Before the window is shown there is no native window to give hints to; showEvent calls this
    // again.
    if (!shapeHints_) return;
    // Maximised, the window manager would keep the shape by growing the window past the screen:
    // the window takes the screen's free area and the picture its shape inside, between bars.
    if (isZoomed()) {
        shapeHints_->clear();
        return;
    }
    // The sidebar and an open panel keep their widths while the picture grows, so they go in with
    // the chrome and the ratio applies to the picture alone.
    const QSize side(static_cast<int>(Sizing::kSidebarWidth + Sizing::panelWidth(isKeyMappingPanelVisible_)), 0);
    shapeHints_->setShape(Sizing::effectiveRatio(currentAspectRatio_, isLandscape_), chromeSize() + side);
}

void AspectRatioWindowController::windowStateDidChange()
{
    if (isZoomed() && dragEndTimer_) {
        // The size steps before the state came were the window manager's, not a drag.
        services_.clock->cancel(*dragEndTimer_);
        dragEndTimer_.reset();
        isWindowLiveResizing_ = false;
        liveResizeAxis_.reset();
    }
    updateShapeHints();
}

// By now the native window exists, which the shape hints need.
void AspectRatioWindowController::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    updateShapeHints();
}

void AspectRatioWindowController::updateMinimumSize()
{
    // Rounded up, so that a fractional minimum is not undercut by a pixel: 250.2 becomes 251. The
    // chrome is added because Qt's minimum applies to the whole window.
    const QSizeF minimum = Sizing::minimumContentSize(isLandscape_, isKeyMappingPanelVisible_);
    setMinimumSize(QSize(static_cast<int>(std::ceil(minimum.width())), static_cast<int>(std::ceil(minimum.height()))) +
                   chromeSize());
}

// Worked out from the window's size and not read from the picture widget, whose geometry may lag
// behind until the layout has run. A container without room for the picture rule gives the
// container's own size, and an empty one the default size, so a turn never starts from zero.
QSizeF AspectRatioWindowController::currentPictureSize() const
{
    const QSize content = contentSize();
    const double side = Sizing::kSidebarWidth + Sizing::panelWidth(isKeyMappingPanelVisible_);
    const QSizeF container(std::max(0.0, content.width() - side), std::max(0.0, static_cast<double>(content.height())));
    const QSizeF picture = Sizing::pictureRect(container, currentAspectRatio_, isLandscape_).size();
    if (picture.width() > 0 && picture.height() > 0) return picture;
    if (container.width() > 0 && container.height() > 0) return container;
    return {Sizing::kDefaultPictureWidth, Sizing::kDefaultPictureHeight};
}

void AspectRatioWindowController::remakePictureConstraints()
{
    if (mainViewportContainer_) mainViewportContainer_->setRatio(currentAspectRatio_, isLandscape_);
}

void AspectRatioWindowController::setKeyMappingPanelVisible(bool visible)
{
    if (visible == isKeyMappingPanelVisible_) return;
    // Taken before the minimum changes, which may already widen the window: the panel adds or
    // takes exactly its own width.
    const QSize before = contentSize();
    isKeyMappingPanelVisible_ = visible;
    keyMappingPanel_->setFixedWidth(static_cast<int>(Sizing::panelWidth(visible)));
    keyMappingPanel_->setVisible(visible);
    if (sidebar_) sidebar_->showKeyMappingPanelOpen(visible);
    // Set before the resize, so that on closing, the minimum for the open panel no longer holds
    // the window at its old width.
    updateMinimumSize();
    // The open width is used in both directions, since closing has to take away what opening
    // added. The height stays, and so the picture keeps its size.
    setContentSize(QSizeF(before.width() + (visible ? 1 : -1) * Sizing::panelWidth(true), before.height()));
    updateMinimumSize();
    keyMapping_->keyMappingPanelVisibilityChanged(visible);
}

void AspectRatioWindowController::applyAspectRatio(double ratio)
{
    if (!Sizing::isUsableRatio(ratio)) return;
    // The floor keeps a very small ratio from making the picture a sliver: 0.05, if it counts as
    // usable at all, becomes 0.1.
    currentAspectRatio_ = std::max(ratio, 0.1);
    remakePictureConstraints();
    resizeWindowForAspectRatio();
}

// The height leads: it is kept as it is, and the width follows from the ratio, the sidebar and the
// panel.
void AspectRatioWindowController::resizeWindowForAspectRatio()
{
    setContentSize(Sizing::contentSizeForAspectRatio(contentSize().height(), currentAspectRatio_, isLandscape_,
                                                     isKeyMappingPanelVisible_));
    updateMinimumSize();
}

// The shape rule knows only the content, so the chrome is taken off both sizes before it and put
// back on the result. Feeding it whole window sizes would count menu and tool bars as picture.
QSizeF AspectRatioWindowController::constrainedLiveResizeSize(QSizeF proposedFrame, QSizeF currentFrame)
{
    const QSizeF chrome(chromeSize());
    const QSizeF content = Sizing::constrainedLiveResizeSize(proposedFrame - chrome, currentFrame - chrome,
                                                             currentAspectRatio_, isLandscape_,
                                                             isKeyMappingPanelVisible_, liveResizeAxis_);
    return content + chrome;
}

// Sorts each new size into one of three cases: the answer to the fitted first size, a size set by
// the window or the window manager, or a step of a user's drag. Every case ends in
// windowDidResize, but only a drag step sets a target and starts the quiet-period timer.
void AspectRatioWindowController::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    if (awaitingFittedSize_) {
        // Sizes the window manager gave before it took the fitted one are its framing, not a drag.
        if (NearlySize(event->size(), lastAppliedSize_)) awaitingFittedSize_ = false;
        windowDidResize();
        return;
    }
    // Qt reports a user's drag only as a run of sizes: steps closer than the quiet period are one
    // drag, and the size is corrected to the picture's shape once it ends.
    if (applyingSize_ || !isVisible() || NearlySize(event->size(), lastAppliedSize_) || !event->oldSize().isValid() ||
        isZoomed()) {
        windowDidResize();
        return;
    }
    // Only the first step reads the pointer; the leading axis it finds holds for the whole drag,
    // so the size does not jump between following the width and following the height.
    if (!isWindowLiveResizing_) {
        isWindowLiveResizing_ = true;
        // Where the pointer took the frame decides the leading axis; the window manager moves the
        // pointer's edge along with it, so it is still there at the first step.
        const QRect frame = frameGeometry();
        const QPoint at = QCursor::pos() - frame.topLeft();
        liveResizeAxis_.reset();
        // A pointer farther from the frame than the margin did not take an edge, as when the size
        // is changed from the keyboard. The axis then stays unset and the shape rule has to
        // choose.
        if (QRect(QPoint(0, 0), frame.size())
                .adjusted(-static_cast<int>(Sizing::kResizeEdgeMargin), -static_cast<int>(Sizing::kResizeEdgeMargin),
                          static_cast<int>(Sizing::kResizeEdgeMargin), static_cast<int>(Sizing::kResizeEdgeMargin))
                .contains(at)) {
            // The rule measures y from the bottom, hence the subtraction: in a frame 800 high a
            // pointer 790 below the top is 10 above the bottom.
            liveResizeAxis_ = Sizing::liveResizeAxisFor(QPointF(at.x(), frame.height() - at.y()), QSizeF(frame.size()));
        }
    }
    // Only remembered during the drag. Resizing the window at each step would work against the
    // window manager, which is still following the pointer.
    dragTarget_ = constrainedLiveResizeSize(QSizeF(event->size()), QSizeF(event->oldSize()));
    // Each step cancels the previous timer, so endLiveResize runs once, a quiet period after the
    // last step.
    if (dragEndTimer_) services_.clock->cancel(*dragEndTimer_);
    dragEndTimer_ = services_.clock->scheduleOnce(kLiveResizeQuietPeriod, [self = QPointer<AspectRatioWindowController>(this)] {
        if (self) self->endLiveResize();
    });
    windowDidResize();
}

void AspectRatioWindowController::moveEvent(QMoveEvent* event)
{
    QMainWindow::moveEvent(event);
    // The window manager moves the window as it frames it: from then on its frame is known.
    if (!firstFrameFitted_) fitFirstFrameToScreen();
}

void AspectRatioWindowController::fitFirstFrameToScreen()
{
    const QMargins margins = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    // Empty margins mean that the window is not framed yet. The method leaves without marking
    // itself done, so the next move tries again.
    if (!isVisible() || margins.isNull() || !screen()) return;
    // Set before the resize and the move below, so that the moveEvent caused by that move does not
    // enter here a second time.
    firstFrameFitted_ = true;
    // The first size left out the frame (unknown before the window was shown): where the frame
    // now reaches past the screen's free area, the window takes the first size again with the
    // frame counted, and moves inside the area by no more than it must (a window placed beside
    // another stays beside it).
    const QRect area = screen()->availableGeometry();
    const QSize frame(margins.left() + margins.right(), margins.top() + margins.bottom());
    if (frameGeometry().width() > area.width() || frameGeometry().height() > area.height()) {
        setContentSize(Sizing::initialContentSize(QSizeF(area.size() - frame - chromeSize())));
        // Until the window manager answers with that size; a window manager that never does, or
        // answers before Qt tells, leaves it to the user's drags after a second.
        awaitingFittedSize_ = true;
        services_.clock->scheduleOnce(std::chrono::seconds(1), [self = QPointer<AspectRatioWindowController>(this)] {
            if (self) self->awaitingFittedSize_ = false;
        });
    }
    // Read after the possible resize, so the placement works with the new size.
    const QSize outer = size() + frame;
    const QPoint inside = placeApartFromOtherWindows(pos(), area, outer);
    if (inside != pos()) move(inside);
}

QPoint AspectRatioWindowController::placeApartFromOtherWindows(QPoint at, QRect area, QSize outer) const
{
    const auto clamped = [&](QPoint p) {
        // QRect's right() lies one pixel inside the edge, hence the + 1: in an area 1920 wide
        // starting at 0, a window 800 wide may start at 1120 at most. For a window wider than the
        // area, std::max pins it to the left edge and keeps clamp's upper bound from falling below
        // its lower one.
        return QPoint(std::clamp(p.x(), area.left(), std::max(area.left(), area.right() + 1 - outer.width())),
                      std::clamp(p.y(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height())));
    };
    const auto taken = [&](QPoint p) {
        for (QWidget* other : QApplication::topLevelWidgets()) {
            if (other == this || !other->isVisible() || !dynamic_cast<AspectRatioWindowController*>(other)) continue;
            // Two corners count as the same place when their horizontal and vertical distances add
            // up to less than 16: (110, 105) is too close to (100, 100), but one cascade step
            // away, at 64, is not.
            if ((other->pos() - p).manhattanLength() < kCascadeStep / 2) return true;
        }
        return false;
    };
    QPoint place = clamped(at);
    // Clamping keeps a window as tall (or wide) as the area stepping along its other side; one that
    // reached the area's far corner starts again near its top left.
    for (int step = 1; step < 32 && taken(place); ++step) {
        const QPoint next = clamped(place + QPoint(kCascadeStep, kCascadeStep));
        // An unchanged place means that clamping stopped the step in the far corner. The search
        // then goes on from the top left, offset by 8 pixels for each step made so far, so step 5
        // tries (40, 40) from the area's corner. After 31 tries the last place is taken even if
        // another window stands there.
        place = next != place ? next : clamped(area.topLeft() + QPoint(step, step) * (kCascadeStep / 4));
    }
    return place;
}

void AspectRatioWindowController::endLiveResize()
{
    dragEndTimer_.reset();
    // Cleared before any correction, because setContentSize would otherwise still treat its own
    // size as the target of a running drag.
    isWindowLiveResizing_ = false;
    liveResizeAxis_.reset();
    // A window manager that kept the shape through the drag left nothing to correct.
    const QSize target = dragTarget_.toSize();
    if (isZoomed() || NearlySize(target, size())) {
        lastAppliedSize_ = size();
    } else {
        // The target is a whole window size, while setContentSize adds the chrome itself, so it is
        // taken off first.
        setContentSize(dragTarget_ - QSizeF(chromeSize()));
    }
    // Round-trip updates that came during the drag only set this flag; the button is redrawn once,
    // here.
    if (pendingPingAppearanceRefresh_) {
        pendingPingAppearanceRefresh_ = false;
        refreshPingButton();
    }
    keyMapping_->scheduleKeyMappingMarkerRefresh();
}

// ---- orientation

bool AspectRatioWindowController::isActiveDeviceWindow() const
{
    return services_.activeWindows && services_.activeWindows->activeDeviceID() == deviceID_;
}

// The gate for work that reaches the device's player or follows its orientation events. Without an
// active-window manager no window counts as active, and this stays false.
bool AspectRatioWindowController::mayDriveDevice() const
{
    return !isClosing_ && isActiveDeviceWindow() && !isCloudPhoneDisconnectedForIdle_;
}

// Waives only the active-window condition, and only while didReceiveFirstVideoFrame has raised the
// flag; a closing or idle window still may not turn its player.
bool AspectRatioWindowController::mayTurnPlayer() const
{
    return mayDriveDevice() || (showOrientationInBackground_ && !isClosing_ && !isCloudPhoneDisconnectedForIdle_);
}

void AspectRatioWindowController::handleDeviceOrientation(int orientation)
{
    const double angle = Sizing::orientationAngle(orientation);
    const bool landscape = Sizing::isQuarterTurn(angle);
    const bool sync = shouldSyncCloudPhoneRotationAfterReconnect_;
    // Used up by the first orientation after a reconnect, whether or not that one changes
    // anything.
    shouldSyncCloudPhoneRotationAfterReconnect_ = false;
    if (angle == currentRotation_ && landscape == isLandscape_) {
        // After a reconnect the player is new while the window still holds the old angle. Without
        // this call an unchanged orientation would return here and leave the new player without
        // its rotation.
        if (sync && mayTurnPlayer()) communicator().setPlayerRotation(mainView_, angle);
        return;
    }
    applyOrientation(landscape, sync || landscape != isLandscape_, angle);
}

void AspectRatioWindowController::applyOrientation(bool landscape, bool syncPlayer, double rotation)
{
    if (landscape == isLandscape_ && rotation == currentRotation_) return;
    // Measured before the fields change, because currentPictureSize works with the orientation and
    // ratio in force. Later it would describe the old window under the new shape.
    const QSizeF before = currentPictureSize();
    const bool wasLandscape = isLandscape_;
    isLandscape_ = landscape;
    currentRotation_ = rotation;
    if (syncPlayer && mayTurnPlayer()) communicator().setPlayerRotation(mainView_, rotation);
    resizeWindowForOrientation(before, wasLandscape);
}

void AspectRatioWindowController::resizeWindowForOrientation(QSizeF pictureBefore, bool wasLandscape)
{
    // A turn goes back to the standard ratio of the new orientation, so a ratio set by a command
    // lasts only until the next turn.
    currentAspectRatio_ = isLandscape_ ? Sizing::kLandscapeRatio : Sizing::kPortraitRatio;
    remakePictureConstraints();
    const QSizeF picture = Sizing::pictureSizeAfterTurn(pictureBefore, wasLandscape, isLandscape_);
    // The new orientation's minimum has to be in force before the resize, or the old one could
    // hold the window too wide or too high.
    updateMinimumSize();
    setContentSize({picture.width() + Sizing::kSidebarWidth + Sizing::panelWidth(isKeyMappingPanelVisible_),
                    picture.height()});
    keyMapping_->scheduleKeyMappingMarkerRefresh();
}

// ---- notifications

void AspectRatioWindowController::handleAspectRatioCommand(const Notification& notification)
{
    const auto& info = notification.userInfo;
    if (!info.is_object()) return;
    const auto id = info.find("deviceID");
    if (id == info.end() || !id->is_number_integer()) return;
    const auto ratio = info.find("aspectRatio");
    if (ratio == info.end() || !ratio->is_number()) return;
    const int64_t target = id->get<int64_t>();
    // Only a positive id singles out a window; 0 or a negative one applies the ratio to every
    // window that hears the notice.
    if (target > 0 && target != deviceID_) return;
    applyAspectRatio(ratio->get<double>());
}

QString AspectRatioWindowController::localized(const std::string& key) const
{
    return QString::fromStdString(services_.language ? services_.language->localizedString(key) : key);
}

// Texts already on screen are written anew from their keys. A stopped playback's reason comes
// before the lost link's, as when they are first shown, and an idle stop has no key and so keeps
// its empty text. The key mapping rebuilds its panel if that is open and otherwise only reloads
// its markers.
void AspectRatioWindowController::refreshLocalizedTexts()
{
    if (sidebar_) sidebar_->refreshLocalizedTexts();
    if (toolbar_) toolbar_->refreshLocalizedTexts();
    updateInputSyncToolbarButton();
    updateQualityButton();
    if (isPlaybackStopped_ && !stoppedReasonKey_.empty()) overlay_->reasonLabel()->setText(localized(stoppedReasonKey_));
    if (!isPlaybackStopped_ && isLinkDown()) overlay_->reasonLabel()->setText(localized(kLinkLostReason));
    if (isKeyMappingPanelVisible_) {
        keyMapping_->buildKeyMappingPanel();
    } else {
        keyMapping_->reloadKeyMappingMarkers();
    }
    refreshPingButton();
}

// ---- connection

void AspectRatioWindowController::showConnectionLoading()
{
    // Old failures are forgotten before the new attempt, so that a link reported lost during the
    // last play does not keep its notice over this one.
    isPlaybackStopped_ = false;
    stoppedReasonKey_.clear();
    businessLinkDown_ = false;
    mediaLinkDown_ = false;
    overlay_->showConnecting();
    refreshPingButton();
    auto& options = realTimeOptions();
    const auto muted = services_.settings ? services_.settings->stringValue(SettingsKey::cloudphoneMuted) : std::nullopt;
    options.codecFormat = Types::CodecFormat::H265;
    options.operationTimeout = isStandbyModeEnabled() ? 600 : 0;
    options.connectType = Types::DeviceConnectType::udp;
    // Only a stored "off" turns the sound on. A missing setting, or no settings service at all,
    // also differs from "off" and leaves the device muted.
    options.muted = muted != "off";
    communicator().updateDevice(deviceIDText(), Types::DeviceConnectType::udp,
                                [self = QPointer<AspectRatioWindowController>(this)](bool) {
                                    // Play starts whether or not the connect type changed.
                                    if (self) self->startPlayAfterDeviceUpdate();
                                });
}

void AspectRatioWindowController::startPlayAfterDeviceUpdate()
{
    // Tested again because the update may answer later, when the window is already closing or has
    // been disconnected for idling; playing then would bring back a session that was ended on
    // purpose.
    if (isClosing_ || isCloudPhoneDisconnectedForIdle_ || !mainView_) return;
    const std::string id = deviceIDText();
    if (!communicator().device(id)) {
        // Nothing would ever answer the spinner: say why, and let "Reconnect" add it again.
        showPlaybackStopped(kNotAddedReason);
        return;
    }
    communicator().startRealTimePlay(id, realTimeOptions(), events_, stream_, mainView_);
    communicator().setKeyboard(Types::DeviceKeyboardType::external, id);
    communicator().fetchDiskInfo(id, [](std::optional<nlohmann::json> info, std::optional<QorError>) {
        // The alarm is read and not acted on.
        if (info && info->is_object()) (void)info->value("alarm", nlohmann::json());
    });
}

// The key is kept so that a language change can translate the reason again. An empty key, as used
// for an idle stop, shows the reconnect button without a reason.
void AspectRatioWindowController::showPlaybackStopped(const std::string& reasonKey)
{
    isPlaybackStopped_ = true;
    stoppedReasonKey_ = reasonKey;
    overlay_->showReconnect(reasonKey.empty() ? QString() : localized(reasonKey));
    forgetRoundTrip();
}

void AspectRatioWindowController::disconnectForIdle()
{
    if (!isCloudPhoneIdleDisconnectEnabled_ || isCloudPhoneDisconnectedForIdle_) return;
    // Set before the play is stopped, so that link changes and frames reported during the stop are
    // ignored by the handlers that test this flag.
    isCloudPhoneDisconnectedForIdle_ = true;
    keyMapping_->releaseKeyMappingRuntime();
    communicator().stopRealTimePlay(deviceIDText());
    showPlaybackStopped("");
}

void AspectRatioWindowController::reconnectCloudPhone()
{
    // After a stop by the session, or while a link is down, the old play is still registered: a
    // new one would be refused.
    if ((isPlaybackStopped_ || isLinkDown()) && !isCloudPhoneDisconnectedForIdle_ &&
        communicator().playerView(deviceIDText())) {
        // An idle disconnect has already stopped its play, which is why the condition leaves that
        // case out.
        communicator().stopRealTimePlay(deviceIDText());
    }
    isCloudPhoneDisconnectedForIdle_ = false;
    // The next orientation must reach the new player even if it equals the one the window already
    // shows; handleDeviceOrientation reads this.
    shouldSyncCloudPhoneRotationAfterReconnect_ = true;
    lastCloudPhoneInteractionDate_ = services_.clock->now();
    // A device that is still registered can play at once; a removed one must be added again first.
    if (communicator().device(deviceIDText())) {
        showConnectionLoading();
    } else {
        readdDeviceAndPlay();
    }
    activateWindow();
    setFocus(Qt::OtherFocusReason);
}

void AspectRatioWindowController::readdDeviceAndPlay()
{
    // A device the session removed (its token refused) comes back with the address it had; it
    // plays once added, and a new refusal shows again.
    isPlaybackStopped_ = false;
    stoppedReasonKey_.clear();
    overlay_->showConnecting();
    communicator().addAgain(deviceIDText(), [self = QPointer<AspectRatioWindowController>(this)](bool added) {
        // Adding may take longer than the window lives or stays open, so both are checked before
        // anything is shown.
        if (!self || self->isClosing_) return;
        if (added) {
            self->showConnectionLoading();
        } else {
            self->showPlaybackStopped(kNotAddedReason);
        }
    });
}

// ---- idle and standby

bool AspectRatioWindowController::isStandbyModeEnabled() const
{
    if (!services_.settings) return false;
    const auto value = services_.settings->stringValue(SettingsKey::standbyMode);
    if (!value) return false;
    // Trimmed and lowered first, so " ON " counts as on. A missing setting or any other text means
    // off.
    const QString text = QString::fromStdString(*value).trimmed().toLower();
    return text == "on" || text == "true" || text == "1";
}

// Applies the standby setting in both directions, despite the name. With standby on, the idle
// clock starts afresh and the quality button is usable. With it off, the check stops, the quality
// goes to 480P with its button locked, and a window that had been disconnected for idling connects
// again.
void AspectRatioWindowController::startIdleDisconnectTimer()
{
    const bool standby = isStandbyModeEnabled();
    isCloudPhoneIdleDisconnectEnabled_ = standby;
    realTimeOptions().operationTimeout = standby ? 600 : 0;
    if (standby) {
        lastCloudPhoneInteractionDate_ = services_.clock->now();
        scheduleIdleCheckTimer();
        qualityButtonEnabled_ = true;
        return;
    }
    if (idleDisconnectTimer_) services_.clock->cancel(*idleDisconnectTimer_);
    idleDisconnectTimer_.reset();
    // Runs while the idle flag may still be set: forceStandardQuality then changes only the label
    // and sends nothing to a device that is not playing. The reconnect below starts the play.
    forceStandardQuality();
    qualityButtonEnabled_ = false;
    if (isCloudPhoneDisconnectedForIdle_) {
        isCloudPhoneDisconnectedForIdle_ = false;
        shouldSyncCloudPhoneRotationAfterReconnect_ = true;
        lastCloudPhoneInteractionDate_ = services_.clock->now();
        showConnectionLoading();
    }
}

// Cancels the earlier timer first, so repeated standby notices leave one check running and not
// several.
void AspectRatioWindowController::scheduleIdleCheckTimer()
{
    if (idleDisconnectTimer_) services_.clock->cancel(*idleDisconnectTimer_);
    idleDisconnectTimer_ = services_.clock->scheduleRepeating(
        kIdleCheckInterval, [self = QPointer<AspectRatioWindowController>(this)] {
            if (self) self->checkIdleTimeout();
        });
}

// Looks only at intervals, so the disconnect can come up to one check interval after the timeout
// has passed. Exactly the timeout already counts as idle.
void AspectRatioWindowController::checkIdleTimeout()
{
    if (!isCloudPhoneIdleDisconnectEnabled_ || isCloudPhoneDisconnectedForIdle_) return;
    if (services_.clock->now() - lastCloudPhoneInteractionDate_ >= kIdleTimeout) disconnectForIdle();
}

// Also takes the application's event filter away, so no more input reaches the idle clock or the
// key mapping through this window.
void AspectRatioWindowController::stopIdleDisconnectMonitoring()
{
    if (idleDisconnectTimer_) services_.clock->cancel(*idleDisconnectTimer_);
    idleDisconnectTimer_.reset();
    if (monitorInstalled_) {
        qApp->removeEventFilter(this);
        monitorInstalled_ = false;
    }
}

void AspectRatioWindowController::forceStandardQuality()
{
    currentQuality_ = "480P";
    updateQualityButton();
    if (!isCloudPhoneDisconnectedForIdle_) communicator().setVideoQuality(Types::VideoQuality::p480, deviceIDText());
}

bool AspectRatioWindowController::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    // The filter sees every event of the application, so the many that are no user input leave at
    // once.
    if (!IsLocalMonitorEvent(type)) return false;
    recordCloudPhoneInteraction(watched);
    // An event is swallowed only if the key mapping says it handled a mouse event. Key presses
    // count as activity here but always go on to their target.
    return IsMouseEvent(type) && keyMapping_->handleKeyMappingMouseEvent(watched, event);
}

void AspectRatioWindowController::recordCloudPhoneInteraction(QObject* watched)
{
    // Only this window's events: moving over another window must not keep this one awake.
    const QWindow* window = corvina::events::nativeWindowTarget(watched);
    // An event may be addressed to a widget or to the native window itself, so either match makes
    // it this window's.
    const bool mine = corvina::events::windowOfTarget(watched) == this || (window && window == windowHandle());
    if (!mine || !isCloudPhoneIdleDisconnectEnabled_ || isCloudPhoneDisconnectedForIdle_) return;
    lastCloudPhoneInteractionDate_ = services_.clock->now();
}

void AspectRatioWindowController::systemLog(const std::string& line) const
{
    // A supplied sink replaces the standard error output; the line does not go to both.
    if (services_.systemLog) {
        services_.systemLog(line);
        return;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

// ---- session events

void AspectRatioWindowController::didLoseControl(Types::TerminatedReason)
{
    showPlaybackStopped(kLostControlReason);
}

void AspectRatioWindowController::didEncounterDeviceError(int64_t code)
{
    // Other error codes change nothing in the window; the handler object has already printed them.
    if (code != kAuthenticationFailedCode || isClosing_) return;
    // The communicator has removed the device and its play: the picture is dead for good.
    businessLinkDown_ = false;
    mediaLinkDown_ = false;
    showPlaybackStopped(kAuthFailedReason);
}

// The device's own connection and the media stream report separately, and media tells which one
// this is. Other status codes are ignored.
void AspectRatioWindowController::didUpdateLinkStatus(bool media, int64_t status)
{
    if (status != kLinkLostStatus && status != kLinkRestoredStatus) return;
    if (isClosing_ || isCloudPhoneDisconnectedForIdle_) return;
    // Read before the flag changes, so a "restored" report with no loss before it does not touch
    // the overlay.
    const bool wasDown = isLinkDown();
    (media ? mediaLinkDown_ : businessLinkDown_) = status == kLinkLostStatus;
    if (isLinkDown()) {
        // A stopped playback keeps its reason and button; "reconnecting" would promise a return
        // that is not coming. The round trip is forgotten in either case.
        if (!isPlaybackStopped_) showLinkLost();
        forgetRoundTrip();
    } else if (wasDown && !isPlaybackStopped_) {
        // Back: the stream resumes on the same player.
        overlay_->hideAll();
        refreshPingButton();
    }
}

void AspectRatioWindowController::forgetRoundTrip()
{
    // The last round trip is history: no figure until the link measures again.
    currentRTT_ = 0;
    roundTripUnknown_ = true;
    // During a drag the button is left alone and endLiveResize redraws it.
    if (isWindowLiveResizing_) {
        pendingPingAppearanceRefresh_ = true;
    } else {
        refreshPingButton();
    }
}

void AspectRatioWindowController::showLinkLost()
{
    overlay_->showReconnecting(localized(kLinkLostReason));
}

void AspectRatioWindowController::didUpdateOrientation(int64_t rotation)
{
    if (!mayDriveDevice()) {
        // Behind another window the turn waits until this one is the active window again.
        if (!isClosing_ && !isCloudPhoneDisconnectedForIdle_) pendingOrientation_ = static_cast<int>(rotation);
        return;
    }
    // The event is newer than anything kept while the window was in the background, so the kept
    // turn must not be applied after it.
    pendingOrientation_.reset();
    ConsolePrint(kType + ".callback.didUpdateOrientation,device:" + deviceIDText() + ",rotatedType:" + std::to_string(rotation));
    handleDeviceOrientation(static_cast<int>(rotation));
}

// Acts only when text input becomes active, not when the report repeats the known state or ends
// the input. Keys pressed at that moment are released and forgotten, so the mapping does not go on
// treating them as held while the user types.
void AspectRatioWindowController::didUpdateKeyboardState(const Types::DeviceKeyboardState& state)
{
    if (state.imeActive == isIMEInputActive_) return;
    isIMEInputActive_ = state.imeActive;
    if (!isIMEInputActive_) return;
    keyMapping_->releaseKeyMappingRuntime();
    auto& model = keyMapping_->viewModel;
    model.currentlyPressedKeys.clear();
    model.deferredModifierKeys.clear();
    model.consumedDeferredModifierKeyCodes.clear();
}

void AspectRatioWindowController::didReceivePush(const std::optional<std::string>& message)
{
    using Push = CloudPhonePushMessage;
    const std::string id = deviceIDText();
    const Push::Result result = Push::parse(message);
    // The parser returns either a message or an error with its kind of fault. All three faults are
    // only logged, and the push ends there.
    if (const auto* error = std::get_if<Push::Error>(&result)) {
        switch (error->fault) {
        case Push::Fault::empty:
            systemLog("收到来自设备 " + id + " 的空通知");
            break;
        case Push::Fault::notJson:
            systemLog("解析设备 " + id + " 的通知失败: " + error->reason + "，原始内容: " + Describe(message));
            break;
        case Push::Fault::notObject:
            systemLog("设备 " + id + " 的通知JSON格式不正确: " + Describe(message));
            break;
        }
        return;
    }
    const auto& push = std::get<Push>(result);
    // A push without a type is logged as -1. The comparisons below use the optional itself, so a
    // missing type matches neither notice.
    systemLog("收到设备 " + id + " 的通知 - 类型: " + std::to_string(push.type.value_or(-1)) +
              ", 描述: " + LogText::outside(push.description.value_or("未知通知")));
    if (push.type == Push::kInitializing) LogVideo("系统初始化中,请稍后再连", LogLevel::warning);
    if (push.type == Push::kRestarting) LogVideo("重启中，请稍后重新连接设备", LogLevel::warning);
}

void AspectRatioWindowController::didReceiveFirstVideoFrame(int64_t rotation)
{
    // The overlay goes in every window: a window in the background must not keep its spinner over
    // a live picture. Only the orientation work waits for the active window.
    if (isClosing_ || isCloudPhoneDisconnectedForIdle_) return;
    overlay_->hideAll();
    isPlaybackStopped_ = false;
    // A decoded frame shows that the stream works, so a loss still on record is cleared without
    // waiting for the restored status.
    if (isLinkDown()) {
        businessLinkDown_ = false;
        mediaLinkDown_ = false;
        refreshPingButton();
    }
    LogVideo(kType + ".callback.rt.didReceiveFirstVideoFrame,device:" + deviceIDText() +
                 ", rotation: " + std::to_string(rotation),
             LogLevel::info);
    // The frame brings the current rotation, which outdates a turn kept from before.
    pendingOrientation_.reset();
    if (isActiveDeviceWindow()) {
        handleDeviceOrientation(static_cast<int>(rotation));
        return;
    }
    // A window opened behind another would otherwise show its device in the wrong shape for good:
    // the window takes the device's shape and the picture its turn now. Both are this screen's
    // matters only; nothing goes to the device.
    showOrientationInBackground_ = true;
    // The flag is up only for this one call: mayTurnPlayer reads it on the way down, and later
    // orientation events in the background wait as usual.
    handleDeviceOrientation(static_cast<int>(rotation));
    showOrientationInBackground_ = false;
}

// While the window may not drive the device the kept turn stays for a later call. It is copied and
// cleared before it is applied, so it cannot be applied twice.
void AspectRatioWindowController::applyPendingOrientation()
{
    if (!pendingOrientation_ || !mayDriveDevice()) return;
    const int orientation = *pendingOrientation_;
    pendingOrientation_.reset();
    handleDeviceOrientation(orientation);
}

void AspectRatioWindowController::didTimeout(Types::DeviceTimeoutReason reason)
{
    // An inactivity timeout ends with the log line of the stream handler; it does not change the
    // overlay.
    if (reason == Types::DeviceTimeoutReason::stream) showPlaybackStopped(kStreamTimeoutReason);
}

void AspectRatioWindowController::didUpdateNetworkStatus(const nlohmann::json& status)
{
    const std::string id = deviceIDText();
    LogVideo(kType + ".callback.rt.didUpdateNetworkStatus,device:" + id + ",networkInfo:" + status.dump(), LogLevel::info);
    // A status that is no object becomes an empty one, so every reading below falls back to 0.
    const nlohmann::json object = status.is_object() ? status : nlohmann::json::object();
    const int64_t fps = IntegerOrZero(object, "fps");
    const double loss = RealOrZero(object, "loss");
    // Bounded to three digits: 1500 is shown as 999, and a negative value as 0.
    const int64_t rtt = std::clamp<int64_t>(IntegerOrZero(object, "rtt"), 0, 999);
    const int64_t netFps = IntegerOrZero(object, "netFps");
    LogVideo("设备 " + id + " 网络状态：", LogLevel::info);
    LogVideo("视频帧率：" + std::to_string(fps) + "fps | 丢包率：" + Number(loss) + "% | 延迟：" + std::to_string(rtt) +
                 "ms | 传输帧率：" + std::to_string(netFps) + "fps",
             LogLevel::info);
    currentRTT_ = static_cast<int>(rtt);
    // Marks the figure as measured, so that a round trip of 0 is told apart from one that
    // forgetRoundTrip has cleared.
    roundTripUnknown_ = false;
    if (isWindowLiveResizing_) {
        pendingPingAppearanceRefresh_ = true;
    } else {
        refreshPingButton();
    }
}

void AspectRatioWindowController::didEncounterStreamError(int64_t code)
{
    mediaLinkDown_ = false;
    // A refused token is named as such on this path too, so the user reads the same reason
    // whichever handler reports it.
    showPlaybackStopped(code == kAuthenticationFailedCode ? kAuthFailedReason : kStreamErrorReason);
}

// ---- handler objects

void AspectRatioWindowController::DeviceEvents::didLoseControl(const std::string& id, Types::TerminatedReason reason)
{
    LogVideo(kType + ".callback.didLoseControl,device:" + id + ",reason:" + Describe(reason), LogLevel::warning);
    // Called without a switch of threads, like the other handlers here that do not use
    // OnMainThread or post the call themselves; those count on being called on the main thread.
    if (window_) window_->didLoseControl(reason);
}

void AspectRatioWindowController::DeviceEvents::didAdd(const std::string& id, bool success)
{
    // Printed only: playing after a new addition is started from the callback in
    // readdDeviceAndPlay.
    ConsolePrint(kType + ".callback.didAdd,device:" + id + ",successfully:" + (success ? "true" : "false"));
}

void AspectRatioWindowController::DeviceEvents::didEncounterError(const std::string& id, int64_t code)
{
    ConsolePrint(kType + ".callback.didEncounterError,device:" + id + ",code:" + std::to_string(code));
    // The code is captured by value because the call may run later, after this handler has
    // returned.
    OnMainThread(window_, [code](AspectRatioWindowController& window) { window.didEncounterDeviceError(code); });
}

void AspectRatioWindowController::DeviceEvents::didUpdateConnection(const std::string& id, int64_t status,
                                                                    const std::optional<std::string>& message)
{
    ConsolePrint(kType + ".callback.didUpdateConnection,device:" + id + ",state:" + std::to_string(status) +
          ",message:" + Describe(message));
    // false marks the device's own connection; the stream handler passes true for the same codes.
    OnMainThread(window_, [status](AspectRatioWindowController& window) { window.didUpdateLinkStatus(false, status); });
}

void AspectRatioWindowController::DeviceEvents::didUpdateScreenSize(const std::string& id, double width, double height)
{
    ConsolePrint(kType + ".callback.didUpdateScreenSize,device:" + id + ",newSize:(" + Number(width) + ", " + Number(height) + ")");
}

void AspectRatioWindowController::DeviceEvents::didUpdateOrientation(const std::string&, int64_t rotation)
{
    if (window_) window_->didUpdateOrientation(rotation);
}

void AspectRatioWindowController::DeviceEvents::didUpdateKeyboardState(const std::string& id,
                                                                       const Types::DeviceKeyboardState& state)
{
    ConsolePrint("callback.didUpdateKeyboardState,device:" + id + ",newState:" + Describe(state));
    if (!platform::MainExecutor::IsMainThread()) {
        // The state arrives by reference, so the posted call carries its own copy along with the
        // weak pointer.
        platform::MainExecutor::Post([window = window_, state] {
            if (window) window->didUpdateKeyboardState(state);
        });
        return;
    }
    if (window_) window_->didUpdateKeyboardState(state);
}

void AspectRatioWindowController::DeviceEvents::didReceivePush(const std::string&, const std::optional<std::string>& message)
{
    if (window_) window_->didReceivePush(message);
}

void AspectRatioWindowController::DeviceEvents::didCopyText(const std::string& id, const std::string& text)
{
    // The length only: the device's clipboard may hold anything the user copied there.
    ConsolePrint("callback.didCopyText,device:" + id + ",copiedText:<" + std::to_string(text.size()) + " 字节>");
    if (!platform::MainExecutor::IsMainThread()) {
        // The full text is copied into the posted call, while the log line above has only its
        // size.
        platform::MainExecutor::Post([window = window_, text] {
            if (window) window->didCopyText(text);
        });
        return;
    }
    if (window_) window_->didCopyText(text);
}

void AspectRatioWindowController::DeviceEvents::didUpdateMediaCapture(const std::string&, Types::MediaCaptureKind kind,
                                                                      Types::MediaCaptureState state)
{
    if (window_) window_->deviceCaptureStateChanged(kind, state);
}

void AspectRatioWindowController::StreamEvents::didStreamReady(const std::string& id, int64_t rotation)
{
    // A ready stream has no picture yet, so the overlay stays until the first video frame arrives.
    LogVideo(kType + ".callback.rt.didStreamReady,device:" + id + ", rotation: " + std::to_string(rotation), LogLevel::info);
}

void AspectRatioWindowController::StreamEvents::didReceiveFirstVideoFrame(const std::string&, int64_t rotation)
{
    if (window_) window_->didReceiveFirstVideoFrame(rotation);
}

void AspectRatioWindowController::StreamEvents::didTimeout(const std::string& id, Types::DeviceTimeoutReason reason)
{
    LogVideo(kType + ".callback.rt.didTimeout,device:" + id + ",networkInfo:" + Describe(reason), LogLevel::warning);
    if (window_) window_->didTimeout(reason);
}

void AspectRatioWindowController::StreamEvents::didUpdateNetworkStatus(const std::string&, const nlohmann::json& status)
{
    if (window_) window_->didUpdateNetworkStatus(status);
}

void AspectRatioWindowController::StreamEvents::didEncounterError(const std::string& id, int64_t code)
{
    const std::string text = std::to_string(code);
    ConsolePrint("云手机出现了错误，错误码：" + text + "。");
    ConsolePrint(kType + ".callback.rt.didEncounterError,device:" + id + ",code:" + text);
    // Goes on to the window for every code, unlike the device handler's errors, of which only a
    // refused token changes the overlay.
    if (window_) window_->didEncounterStreamError(code);
}

void AspectRatioWindowController::StreamEvents::didUpdateConnection(const std::string& id, int64_t status,
                                                                    const std::optional<std::string>& message)
{
    ConsolePrint(kType + ".callback.rt.didUpdateConnection,device:" + id + ",state:" + std::to_string(status) +
          ",message:" + Describe(message));
    // true marks the media link. Both handlers can report a loss at the same time, which is why
    // the window keeps a flag for each.
    OnMainThread(window_, [status](AspectRatioWindowController& window) { window.didUpdateLinkStatus(true, status); });
}

void AspectRatioWindowController::StreamEvents::didStallDueToPoorNetwork(const std::string& id)
{
    // Only printed: a stall leaves the overlay and the play as they are, and a real loss is
    // reported through didUpdateConnection.
    ConsolePrint(kType + ".callback.rt.StallDueToPoorNetwork,device:" + id);
}
