/*
 * Builds a fixed-size window whose labels, bar and buttons are created once and then rewritten in
 * place for each update state. State comes in through refresh(), which shows the window, sets the
 * texts and adjusts the controls; button clicks go out through the two callbacks given at
 * construction. What a state does not set keeps the look the previous state gave it, so the order
 * of states matters. The bar's maximum doubles as a flag: 0 means the busy animation, 1000 a
 * measurable fraction.
 */
#include "UpdateProgressWindowController.h"

#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>

UpdateProgressWindowController::UpdateProgressWindowController(std::function<void()> cancelAction,
                                                               std::function<void()> updateAction)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint),
      cancelAction_(std::move(cancelAction))
{
    setWindowTitle(QStringLiteral("应用更新"));
    setFixedSize(440, 190);
    statusLabel_ = new QLabel(QStringLiteral("准备更新"), this);
    QFont font = statusLabel_->font();
    font.setPixelSize(16);
    font.setWeight(QFont::Medium);
    statusLabel_->setFont(font);
    statusLabel_->setGeometry(28, 25, 440 - 56, 22);
    detailLabel_ = new QLabel(this);
    detailLabel_->setForegroundRole(QPalette::PlaceholderText);
    detailLabel_->setGeometry(28, 25 + 22 + 9, 440 - 56, 18);
    progress_ = new QProgressBar(this);
    // Thousandths, so the bar moves in finer steps than the whole percent in the text.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setGeometry(28, 56 + 18 + 18, 440 - 56, 16);
    updateButton_ = new QPushButton(QStringLiteral("立即更新"), this);
    // Right-aligned to the 28-pixel margin: x is 326 here, and 230 for the cancel button, which
    // ends 10 pixels before it.
    updateButton_->setGeometry(440 - 28 - 86, 92 + 16 + 18, 86, 30);
    cancelButton_ = new QPushButton(QStringLiteral("取消"), this);
    cancelButton_->setGeometry(440 - 28 - 86 - 10 - 86, 92 + 16 + 18, 86, 30);
    QObject::connect(cancelButton_, &QPushButton::clicked, this, [this] {
        if (cancelAction_) {
            cancelAction_();
        }
    });
    // The connection's closure holds the only kept copy of updateAction, unlike cancelAction_,
    // which is a member. An empty function is skipped because calling it would throw.
    QObject::connect(updateButton_, &QPushButton::clicked, this, [updateAction = std::move(updateAction)] {
        if (updateAction) {
            updateAction();
        }
    });
}

void UpdateProgressWindowController::showWindow()
{
    if (!isVisible()) {
        show();
    }
    raise();
    activateWindow();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
}

void UpdateProgressWindowController::setCloseButtonShown(bool shown)
{
    // Changing a window flag hides the window, so repeated download progress must stop here to
    // avoid flicker.
    if (shown == closeButtonShown_) {
        return;
    }
    closeButtonShown_ = shown;
    // Read before the flag changes; afterwards it would be false and the window would stay hidden.
    const bool visible = isVisible();
    setWindowFlag(Qt::WindowCloseButtonHint, shown);
    if (visible) {
        show();  // changing the flags hides a window
    }
}

// Common look of the states without a choice to make. Without animation, a bar that already has a
// real range keeps its value, so a download that fails at 400 still shows 400.
void UpdateProgressWindowController::busy(bool animating)
{
    if (animating) {
        progress_->setRange(0, 0);
    } else if (progress_->maximum() == 0) {
        progress_->setRange(0, 1000);
    }
    updateButton_->hide();
    cancelButton_->setEnabled(false);
    progress_->show();
}

void UpdateProgressWindowController::refresh(const UpdateState& state)
{
    using Kind = UpdateState::Kind;
    // Returns before showWindow(), so idle neither opens the window nor changes it.
    if (state.kind == Kind::idle) {
        return;
    }
    showWindow();
    auto texts = [this](const QString& status, const QString& detail) {
        statusLabel_->setText(status);
        detailLabel_->setText(detail);
    };
    switch (state.kind) {
    case Kind::available: {
        // An available state must carry info, as a failed one must carry error; both are
        // dereferenced unchecked.
        const UpdateInfo& info = *state.info;
        const bool notes = info.releaseNotes && !info.releaseNotes->empty();
        texts(QStringLiteral("发现新版本 ") + QString::fromStdString(info.version),
              notes ? QString::fromStdString(*info.releaseNotes) : QStringLiteral("准备下载更新"));
        progress_->hide();
        updateButton_->show();
        updateButton_->setEnabled(true);
        cancelButton_->setText(QStringLiteral("稍后更新"));
        // A mandatory update loses both the cancel and the close button, leaving only the update
        // button.
        cancelButton_->setVisible(!info.isMandatory);
        setCloseButtonShown(!info.isMandatory);
        break;
    }
    case Kind::downloading:
        texts(QStringLiteral("正在下载更新"), QStringLiteral("已下载 %1%").arg(static_cast<int>(state.fraction * 100)));
        // A bar left in busy mode by an earlier state needs its range back before it can show a
        // fraction.
        if (progress_->maximum() == 0) {
            progress_->setRange(0, 1000);
        }
        progress_->show();
        // Both conversions truncate: 0.4275 gives 42 in the text and 427 on the bar.
        progress_->setValue(static_cast<int>(state.fraction * 1000));
        updateButton_->hide();
        cancelButton_->setText(QStringLiteral("取消"));
        cancelButton_->show();
        cancelButton_->setEnabled(true);
        setCloseButtonShown(false);
        break;
    case Kind::failed:
        texts(QStringLiteral("更新失败"), QString::fromStdString(state.error->description()));
        busy(false);
        break;
    case Kind::verifying: texts(QStringLiteral("正在校验安装包"), QStringLiteral("请稍候")); busy(true); break;
    case Kind::mounting: texts(QStringLiteral("正在准备安装"), QStringLiteral("正在挂载 tar.xz")); busy(true); break;
    case Kind::installing: texts(QStringLiteral("正在安装更新"), QStringLiteral("请不要退出应用")); busy(true); break;
    case Kind::restarting:
    case Kind::completed:
        texts(state.kind == Kind::restarting ? QStringLiteral("更新完成，正在重启") : QStringLiteral("更新完成"),
              state.kind == Kind::restarting ? QStringLiteral("应用即将重新打开") : QString());
        busy(false);
        // Must follow busy(false), which restores the maximum to 1000; before it, the maximum
        // could still be 0 and the bar would not fill.
        progress_->setValue(progress_->maximum());
        break;
    case Kind::cancelled: texts(QStringLiteral("已取消更新"), QString()); busy(false); break;
    case Kind::idle: break;
    }
}
