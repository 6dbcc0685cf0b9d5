// The device window's controls: the sidebar's actions, the toolbar (pin, input sync, quality), the
// keyboard and the input method, the host clipboard, focus, resize and the close sequence.
#include "AspectRatioWindowController.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QWindow>

#include "CloudPhoneCommunicator.h"
#include "CloudPhoneControlButton.h"
#include "ConsolePrint.h"
#include "DeviceTextInput.h"
#include "DeviceWindowToolbar.h"
#include "FileLogger.h"
#include "FileRevealer.h"
#include "ImageSaveManager.h"
#include "InstalledService.h"
#include "MainExecutor.h"
#include "MediaConsentPrompt.h"
#include "NotificationNames.h"
#include "SentryService.h"
#include "WebPImageCheck.h"
#include "WindowActiveManager.h"

namespace {

using Types = CloudPhoneCommunicatorTypes;
using Command = DeviceTextInput::Command;

struct QualityRow {
    const char* title;
    Types::VideoQuality quality;
};
constexpr QualityRow kQualityRows[] = {
    {"1080P", Types::VideoQuality::p1080},
    {"720P", Types::VideoQuality::p720},
    {"480P", Types::VideoQuality::p480},
    {"240P", Types::VideoQuality::p240},
};

// The editing keys an input context turns into commands.
std::optional<Command> EditingCommand(int key)
{
    switch (key) {
    case Qt::Key_Backspace: return Command::deleteBackward;
    case Qt::Key_Delete: return Command::deleteForward;
    case Qt::Key_Return:
    case Qt::Key_Enter: return Command::insertNewline;
    case Qt::Key_Escape: return Command::cancelOperation;
    case Qt::Key_Up: return Command::moveUp;
    case Qt::Key_Down: return Command::moveDown;
    case Qt::Key_Left: return Command::moveLeft;
    case Qt::Key_Right: return Command::moveRight;
    default: return std::nullopt;
    }
}

// Typed characters only: a Control chord's control code is no text for the device.
bool IsTypedText(const QString& text)
{
    if (text.isEmpty()) return false;
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control) return false;
    }
    return true;
}

std::string Describe(const std::optional<Types::SnapshotInfo>& snapshot)
{
    if (!snapshot) return "nil";
    const auto& o = snapshot->options;
    return "SnapshotInfo(size: " + std::to_string(static_cast<long long>(o.size.width)) + "x" +
           std::to_string(static_cast<long long>(o.size.height)) + ", quality: " + std::to_string(o.quality) +
           ", bytes: " + (snapshot->data ? std::to_string(snapshot->data->size()) : std::string("nil")) + ")";
}

}  // namespace

void AspectRatioWindowController::setupControls()
{
    // The window itself takes the keyboard and the input method; its buttons never take focus.
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, true);
    const auto localize = [this](const std::string& key) { return localized(key); };

    DeviceWindowToolbar::Actions actions;
    actions.localized = localize;
    actions.togglePin = [this] { togglePin(); };
    actions.toggleInputSync = [this] { toggleInputSync(); };
    actions.closeInputSync = [this] { closeInputSync(); };
    // This window alone: the command's notification with this window's id would reach every
    // window for a window of device 0.
    actions.aspectRatio = [this](CommandProcessor::AspectRatio ratio) { applyAspectRatio(CommandProcessor::value(ratio)); };
    toolbar_ = new DeviceWindowToolbar(deviceID_, deviceName_, std::move(actions), this);
    addToolBar(Qt::TopToolBarArea, toolbar_);
    updateMinimumSize();  // the bar is chrome around the content

    CloudPhoneSidebar::Host host;
    host.localized = localize;
    host.act = [this](ControlButtonID id, QWidget* sender) { performControlButton(id, sender); };
    host.windowFrameHeight = [this]() -> std::optional<double> { return height(); };
    host.currentQuality = [this] { return currentQuality_; };
    host.currentRTT = [this] { return currentRTT_; };
    host.roundTripUnknown = [this] { return isRoundTripUnknown(); };
    sidebar_ = new CloudPhoneSidebar(*rightButtonsContainer_, std::move(host));

    DeviceTextInput::Sink sink;
    sink.isInputTarget = [this] { return mayDriveDevice(); };
    sink.sendText = [this](const std::string& text) { communicator().sendText(text, deviceIDText()); };
    sink.sendKey = [this](Types::DeviceTouchName key) {
        communicator().sendTouchEvent(key, Types::DeviceTouchEvent::downAndUp, deviceIDText());
    };
    sink.copyTextToDevicePasteboard = [this](const std::string& text) {
        communicator().copyTextToPasteboard(text, deviceIDText());
    };
    sink.hostClipboardText = []() -> std::optional<std::string> {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        if (!data || !data->hasText()) return std::nullopt;
        return data->text().toStdString();
    };
    textInput_ = std::make_unique<DeviceTextInput>(std::move(sink));

    consentPrompt_ = new MediaConsentPrompt(*mainViewportContainer(), deviceIDText(), services_.mediaConsent,
                                            services_.settings, localize);
    if (!services_.revealer) services_.revealer = std::make_shared<DesktopFileRevealer>();
    if (!services_.imageSaver) services_.imageSaver = InstalledService<ImageSaveManager>::get();
    if (services_.center) {
        // The quality button is usable exactly in standby mode.
        observations_.push_back(services_.center->observe(NotificationNames::kStandbyMode,
                                                          [this](const Notification&) { updateQualityButton(); }));
    }
    updateInputSyncToolbarButton();
    updateQualityButton();
}

// ---- sidebar

void AspectRatioWindowController::refreshPingButton()
{
    ++pingRefreshes_;
    if (sidebar_) sidebar_->refreshPingButton();
}

void AspectRatioWindowController::updateQualityButton()
{
    if (!sidebar_) return;
    // Outside standby the button does nothing: its tooltip says what it shows and when it works.
    const bool enabled = isStandbyModeEnabled();
    const QString quality = " (" + QString::fromStdString(currentQuality_) + ")";
    sidebar_->updateQualityButton(enabled ? localized("选择清晰度") + quality
                                          : localized("清晰度") + quality + "\n" + localized("待机模式下可切换清晰度"),
                                  enabled);
}

void AspectRatioWindowController::performControlButton(ControlButtonID id, QWidget* sender)
{
    using K = Types::DeviceTouchName;
    switch (id) {
    case ControlButtonID::back: sendDeviceKey(K::back); break;
    case ControlButtonID::home: sendDeviceKey(K::home); break;
    case ControlButtonID::overview: sendDeviceKey(K::overview); break;
    case ControlButtonID::volumeUp: sendDeviceKey(K::volumeUp); break;
    case ControlButtonID::volumeDown: sendDeviceKey(K::volumeDown); break;
    case ControlButtonID::quality: showQualityMenu(sender); break;
    case ControlButtonID::rotation: handleRotationButton(); break;
    case ControlButtonID::snapshot: takeSnapshot(); break;
    case ControlButtonID::keyboardMapping: handleKeyboardMappingButton(); break;
    case ControlButtonID::ping:
    case ControlButtonID::install:
    case ControlButtonID::previous:
    case ControlButtonID::next: break;
    }
}

void AspectRatioWindowController::sendDeviceKey(Types::DeviceTouchName key)
{
    if (!mayDriveDevice()) return;
    communicator().sendTouchEvent(key, Types::DeviceTouchEvent::downAndUp, deviceIDText());
}

void AspectRatioWindowController::handleRotationButton()
{
    if (!mayDriveDevice()) return;
    const bool landscape = !isLandscape_;
    applyOrientation(landscape, true, landscape ? 90 : 0);
}

void AspectRatioWindowController::handleKeyboardMappingButton()
{
    if (!isActiveDeviceWindow()) return;
    setKeyMappingPanelVisible(!isKeyMappingPanelVisible_);
    if (isKeyMappingPanelVisible_) keyMapping_->loadKeyMappingPlanForActiveApp();
}

void AspectRatioWindowController::takeSnapshot()
{
    if (!mayDriveDevice()) return;
    Types::SnapshotOptions options;
    options.size = {720, 1280};
    options.quality = 100;
    options.format = Types::ImageFormat::webP;
    communicator().captureSnapshot(
        deviceIDText(), options,
        [self = QPointer<AspectRatioWindowController>(this), saver = services_.imageSaver, revealer = services_.revealer](
            std::optional<Types::SnapshotInfo> snapshot, const std::string& id, std::optional<QorError> error) {
            if (!self) return;
            if (error) {
                const std::string text = error->localizedDescription();
                self->showSnapshotError(self->localized("设备未能截图") + " (" + QString::number(error->code) +
                                        (text.empty() ? QString() : ": " + QString::fromStdString(text)) + ")");
                return;
            }
            LogVideo("预览图： deviceID：" + id + " image:" + Describe(snapshot), LogLevel::info);
            // Only a picture is saved: an empty or unreadable answer leaves no file behind.
            const auto verdict = snapshot && snapshot->data ? WebPImageCheck::check(*snapshot->data)
                                                            : WebPImageCheck::Verdict::empty;
            if (verdict == WebPImageCheck::Verdict::empty) {
                self->showSnapshotError(self->localized("设备返回的截图是空的"));
                return;
            }
            if (verdict != WebPImageCheck::Verdict::picture) {
                self->showSnapshotError(self->localized("设备返回的截图无法识别"));
                return;
            }
            if (!saver) return;
            saver->saveWebPImage(*snapshot->data, std::to_string(self->deviceID_) + "截图",
                                 [self, revealer](const ImageSaveResult& result) {
                                     if (!result.ok()) {
                                         const std::string why = result.errorDescription.value_or("");
                                         LogVideo("❌ 保存失败: " + why, LogLevel::error);
                                         if (self) {
                                             self->showSnapshotError(self->localized("截图未能保存到下载文件夹") +
                                                                     ": " + QString::fromStdString(why));
                                         }
                                         return;
                                     }
                                     LogVideo("✅ 保存成功: " + *result.filePath, LogLevel::info);
                                     if (revealer) revealer->reveal(*result.filePath);
                                 });
        });
}

QMessageBox* AspectRatioWindowController::snapshotErrorBox() const
{
    return findChild<QMessageBox*>("snapshot-error", Qt::FindDirectChildrenOnly);
}

void AspectRatioWindowController::showSnapshotError(const QString& reason)
{
    LogVideo("❌ 截图失败: " + reason.toStdString(), LogLevel::error);
    QMessageBox* box = snapshotErrorBox();
    if (!box) {
        box = new QMessageBox(QMessageBox::Warning, localized("截图失败"), QString(), QMessageBox::Ok, this);
        box->setObjectName("snapshot-error");
        box->setAttribute(Qt::WA_DeleteOnClose);
        // Over this window only; the others and the page stay usable.
        box->setWindowModality(Qt::WindowModal);
    }
    box->setText(reason);
    box->open();
}

// ---- toolbar

void AspectRatioWindowController::togglePin()
{
    if (!isActiveDeviceWindow()) return;
    isPinned_ = !isPinned_;
    // On the native window, so the window stays mapped; the widget's flags follow without a re-map.
    if (QWindow* native = windowHandle()) {
        native->setFlag(Qt::WindowStaysOnTopHint, isPinned_);
        overrideWindowFlags(native->flags());
    } else {
        setWindowFlag(Qt::WindowStaysOnTopHint, isPinned_);
    }
    toolbar_->showPinned(isPinned_);
}

void AspectRatioWindowController::updateInputSyncToolbarButton()
{
    if (!toolbar_) return;
    const auto& main = communicator().inputSyncMainDeviceID();
    if (!main || *main != deviceIDText()) {
        toolbar_->setInputSyncToolbarItemVisible(false);
        return;
    }
    toolbar_->setInputSyncToolbarItemVisible(true);
    toolbar_->showInputSyncState(communicator().isInputSyncEnabled());
}

void AspectRatioWindowController::toggleInputSync()
{
    auto& c = communicator();
    if (c.inputSyncMainDeviceID() != deviceIDText()) return;
    // Pausing ends the group's touches and drops pending replays first; the state change refreshes
    // every window's bar and tells the page.
    c.setInputSyncEnabled(!c.isInputSyncEnabled());
}

void AspectRatioWindowController::closeInputSync()
{
    if (communicator().inputSyncMainDeviceID() == deviceIDText()) communicator().stopInputSync();
}

QMenu* AspectRatioWindowController::qualityMenu() const { return qualityMenu_; }

void AspectRatioWindowController::showQualityMenu(QWidget* sender)
{
    if (!isStandbyModeEnabled()) {
        forceStandardQuality();
        return;
    }
    if (qualityMenu_) qualityMenu_->deleteLater();
    qualityMenu_ = new QMenu(this);
    qualityMenu_->setObjectName("cloud-phone-quality-menu");
    qualityMenu_->setAttribute(Qt::WA_DeleteOnClose);
    int tag = 0;
    for (const auto& row : kQualityRows) {
        QAction* item = qualityMenu_->addAction(row.title);
        item->setData(tag);
        item->setCheckable(true);
        item->setChecked(currentQuality_ == row.title);
        QObject::connect(item, &QAction::triggered, this,
                         [this, title = std::string(row.title), tag] { selectQuality(title, tag); });
        ++tag;
    }
    const QPoint at = sender ? sender->mapToGlobal(QPoint(0, sender->height() + 5)) : mapToGlobal(QPoint(0, 0));
    qualityMenu_->popup(at);
}

void AspectRatioWindowController::selectQuality(const std::string& title, int tag)
{
    if (!isStandbyModeEnabled()) {
        forceStandardQuality();
        return;
    }
    if (!mayDriveDevice() || tag < 0 || tag >= static_cast<int>(std::size(kQualityRows))) return;
    currentQuality_ = title;
    LogVideo("切换到清晰度: " + title + "-" + std::to_string(tag), LogLevel::info);
    updateQualityButton();
    communicator().setVideoQuality(kQualityRows[tag].quality, deviceIDText());
}

// ---- keyboard and input method

bool AspectRatioWindowController::handleCommandShortcut(const QKeyEvent& event)
{
    using S = DeviceTextInput::Shortcut;
    switch (event.key()) {
    case Qt::Key_C: textInput_->handleShortcut(S::copy); return true;
    case Qt::Key_V: textInput_->handleShortcut(S::paste); return true;
    case Qt::Key_X: textInput_->handleShortcut(S::cut); return true;
    case Qt::Key_A: textInput_->handleShortcut(S::selectAll); return true;
    default: return false;
    }
}

void AspectRatioWindowController::keyPressEvent(QKeyEvent* event)
{
    // Key mapping first (it keeps its own guard, and a key capture in the panel takes the key
    // whatever the device does); what it takes goes nowhere else.
    if (keyMappingHandlesKeyEvent(event)) return;
    if (!mayDriveDevice()) {
        QMainWindow::keyPressEvent(event);
        return;
    }
    if ((event->modifiers() & Qt::ControlModifier) && handleCommandShortcut(*event)) return;
    // One line per key, as many as were typed: its code would spell the text back, a password too.
    LogWindow("⌨️ keyDown 被调用 - keyCode: <1 key>", LogLevel::info);
    // What an input context makes of a key without composition: a command or typed text.
    if (const auto command = EditingCommand(event->key())) {
        textInput_->perform(*command);
    } else if (IsTypedText(event->text())) {
        textInput_->insertText(event->text());
    }
    LogWindow("   -> 已传递给 inputContext", LogLevel::info);
}

void AspectRatioWindowController::keyReleaseEvent(QKeyEvent* event)
{
    // No key-up goes to the device: named keys go down and up at the command.
    if (keyMappingHandlesKeyEvent(event)) return;
    QMainWindow::keyReleaseEvent(event);
}

void AspectRatioWindowController::inputMethodEvent(QInputMethodEvent* event)
{
    event->accept();
    if (!event->commitString().isEmpty()) textInput_->insertText(event->commitString());
    if (!event->preeditString().isEmpty()) {
        textInput_->setMarkedText(event->preeditString());
    } else if (event->commitString().isEmpty() && textInput_->hasMarkedText()) {
        textInput_->unmarkText();
    }
}

QVariant AspectRatioWindowController::inputMethodQuery(Qt::InputMethodQuery query) const
{
    switch (query) {
    case Qt::ImEnabled: return true;
    case Qt::ImCursorRectangle: {
        // The candidate box goes 100 points above the bottom middle of the window, wherever the
        // text is on the device.
        const QRect rect(width() / 2, height() - 120, 1, 20);
        LogWindow("🔲 firstRect: (" + std::to_string(rect.x()) + ", " + std::to_string(rect.y()) + ", 1, 20)",
                  LogLevel::info);
        return rect;
    }
    case Qt::ImCursorPosition:
    case Qt::ImAnchorPosition: return static_cast<int>(textInput_->selectedRange().location);
    case Qt::ImSurroundingText:
    case Qt::ImCurrentSelection: return QString();
    case Qt::ImHints: return static_cast<int>(Qt::ImhNoPredictiveText);
    default: return QMainWindow::inputMethodQuery(query);
    }
}

bool AspectRatioWindowController::event(QEvent* event)
{
    // A shortcut of the application would take the key before the window sees it: a pending key
    // capture takes every key, and the window's own Ctrl chords go to the device.
    if (event->type() == QEvent::ShortcutOverride && !isIMEInputActive_) {
        auto* key = static_cast<QKeyEvent*>(event);
        const bool chord = (key->modifiers() & Qt::ControlModifier) &&
                           (key->key() == Qt::Key_C || key->key() == Qt::Key_V || key->key() == Qt::Key_X ||
                            key->key() == Qt::Key_A);
        if (keyMapping_->hasPendingKeyCapture() || (chord && mayDriveDevice())) {
            event->accept();
            return true;
        }
    }
    return QMainWindow::event(event);
}

// ---- clipboard

void AspectRatioWindowController::didCopyText(const std::string& text)
{
    if (text.empty()) return;
    // Only the window the user works with: a device in the background must not overwrite what the
    // user has on the clipboard.
    if (isClosing_ || !isActiveDeviceWindow()) return;
    copyTextToSystemPasteboard(text);
}

void AspectRatioWindowController::copyTextToSystemPasteboard(const std::string& text)
{
    const QString copied = QString::fromStdString(text);
    QGuiApplication::clipboard()->setText(copied);
    ConsolePrint("   ✅ 已复制到系统剪贴板: " + DeviceTextInput::describeLength(copied));
}

// ---- camera and microphone

void AspectRatioWindowController::deviceRequestsMedia(DeviceMediaConsent::Kind kind)
{
    if (!isClosing_) consentPrompt_->deviceRequested(kind);
}

void AspectRatioWindowController::deviceCaptureStateChanged(DeviceMediaConsent::Kind kind,
                                                            DeviceMediaConsent::State state)
{
    if (!isClosing_) consentPrompt_->captureStateChanged(kind, state);
}

void AspectRatioWindowController::setDeviceMediaCapturing(DeviceMediaConsent::Kind kind, bool capturing)
{
    consentPrompt_->setCapturing(kind, capturing);
}

// ---- focus, resize and close

void AspectRatioWindowController::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) windowStateDidChange();
    if (event->type() != QEvent::ActivationChange) return;
    if (isActiveWindow()) {
        windowDidBecomeKey();
    } else {
        windowDidResignKey();
    }
}

void AspectRatioWindowController::windowDidBecomeKey()
{
    if (isClosing_) return;
    if (services_.activeWindows) services_.activeWindows->setActiveDevice(deviceID_);
    if (services_.crashReporting) services_.crashReporting->setActiveCloudDevice(deviceID_, deviceName_);
    LogWindow("✅ 窗口 " + deviceIDText() + " 成为激活窗口", LogLevel::info);
    setFocus(Qt::ActiveWindowFocusReason);
    if (QGuiApplication::focusObject() == this) QGuiApplication::inputMethod()->update(Qt::ImQueryAll);
    applyPendingOrientation();
}

void AspectRatioWindowController::windowDidResignKey()
{
    // No simulated touch or repeat timer survives the loss of focus; the active device stays.
    keyMapping_->releaseKeyMappingRuntime();
    LogWindow("⚠️ 窗口 " + deviceIDText() + " 失去激活状态", LogLevel::info);
}

void AspectRatioWindowController::focusInEvent(QFocusEvent* event)
{
    QMainWindow::focusInEvent(event);
    becomeFirstResponder();
}

void AspectRatioWindowController::focusOutEvent(QFocusEvent* event)
{
    QMainWindow::focusOutEvent(event);
    // The window as a whole losing the keyboard keeps its first responder: that is resigning key
    // (windowDidResignKey), with its own release.
    if (event->reason() != Qt::ActiveWindowFocusReason) resignFirstResponder();
}

void AspectRatioWindowController::becomeFirstResponder()
{
    ConsolePrint("🟢Responder 设备 " + deviceIDText() + " - becomeFirstResponder");
    ConsolePrint("🟢Responder   -> super 返回: true");
    if (hasInputContext_) {
        textInput_->discardMarkedText();
        ConsolePrint("🟢Responder   -> 销毁旧的 inputContext");
    }
    // A fresh input method state for this window: no composition carried over from elsewhere.
    QGuiApplication::inputMethod()->reset();
    hasInputContext_ = true;
    ConsolePrint("🟢Responder   -> 创建新的 inputContext");
    QGuiApplication::inputMethod()->update(Qt::ImQueryAll);
    ConsolePrint("🟢Responder   -> ✅ 激活 inputContext");
}

void AspectRatioWindowController::resignFirstResponder()
{
    LogWindow("🟢Responder 设备 " + deviceIDText() + " - resignFirstResponder", LogLevel::info);
    LogWindow("🟢Responder   -> super 返回: true", LogLevel::info);
    // No simulated touch or repeat timer outlives the keyboard, wherever it went.
    keyMapping_->releaseKeyMappingRuntime();
    textInput_->discardMarkedText();
    hasInputContext_ = false;
    LogWindow("🟢Responder   -> ❌ 停用 inputContext（但不销毁）", LogLevel::info);
}

void AspectRatioWindowController::windowDidResize()
{
    if (!sidebar_) return;
    sidebar_->closeOverflowMenu();
    sidebar_->layoutSidebarButtons();
    // The ping text depends on the height: during a drag it is refreshed once, at its end.
    if (isWindowLiveResizing_) {
        pendingPingAppearanceRefresh_ = true;
    } else {
        sidebar_->refreshPingButton();
    }
}

void AspectRatioWindowController::closeEvent(QCloseEvent* event)
{
    windowWillClose();
    event->accept();
}

void AspectRatioWindowController::windowWillClose()
{
    if (isClosing_) return;
    isClosing_ = true;
    const std::string id = deviceIDText();
    auto& c = communicator();
    // A follower leaves the group as it is.
    if (c.inputSyncMainDeviceID() == id) c.stopInputSync();
    stopIdleDisconnectMonitoring();
    sidebar_->closeOverflowMenu();
    if (qualityMenu_) qualityMenu_->close();
    keyMapping_->closeKeyMappingEditor();
    keyMapping_->viewModel.resetInputState();
    keyMapping_->releaseKeyMappingRuntime();
    c.stopRealTimePlay(id);
    if (services_.activeWindows) services_.activeWindows->clearActiveDevice(deviceID_);
    if (services_.crashReporting) services_.crashReporting->clearActiveCloudDevice(deviceID_);
    if (QGuiApplication::focusObject() == this) QGuiApplication::inputMethod()->reset();
    textInput_->discardMarkedText();
    hasInputContext_ = false;
    if (services_.windows) {
        // The registry may hold the last reference: it is let go on the next turn of the main
        // queue, never inside this window's own close handling.
        std::vector<std::shared_ptr<DeviceWindowRegistry::Window>> held;
        for (const auto& entry : services_.windows->windows()) {
            if (entry.get() == this) held.push_back(entry);
        }
        services_.windows->remove(this);
        if (!held.empty()) platform::MainExecutor::Post([held = std::move(held)] {});
    }
    observations_.clear();
}
