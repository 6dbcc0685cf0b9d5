/*
 * Builds the bar's fixed items once and passes clicks on through the Actions callbacks. State
 * comes back the other way: the window calls showPinned and showInputSyncState to change what the
 * buttons show. The input-sync item is created and deleted on demand, and its pointers are null
 * while it is absent. After showing it, call showInputSyncState, which supplies the pause button's
 * icon, colours and tooltip. After a language change call it together with refreshLocalizedTexts.
 */
#include "DeviceWindowToolbar.h"

#include <QAction>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "DeviceWindowIcons.h"

// Reddish while sync runs and the button offers to pause it, greenish while it is paused and the
// button offers to start it.
QColor DeviceWindowToolbar::inputSyncColor(bool on)
{
    return on ? QColor::fromRgbF(1.0f, 0.32f, 0.22f, 1.0f) : QColor::fromRgbF(0.1f, 0.72f, 0.12f, 1.0f);
}

DeviceWindowToolbar::DeviceWindowToolbar(int deviceID, const std::string& deviceName, Actions actions, QWidget* parent)
    : QToolBar(parent), actions_(std::move(actions))
{
    setObjectName(kToolbarIdentifier);
    setMovable(false);
    setFloatable(false);
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    // QMainWindow lists this action in its context menu of toolbars; hidden, it gives the user no
    // entry there for switching the bar off.
    toggleViewAction()->setVisible(false);

    // Name above its id.
    const QString name = QString::fromStdString(deviceName);
    const QString id = QString::number(deviceID);
    auto* stack = new QWidget(this);
    stack->setObjectName(kDeviceNameItem);
    auto* column = new QVBoxLayout(stack);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(1);
    nameLabel_ = new QLabel(name, stack);
    nameLabel_->setObjectName("device-name");
    QFont nameFont = nameLabel_->font();
    nameFont.setPixelSize(12);
    nameFont.setWeight(QFont::Medium);
    nameLabel_->setFont(nameFont);
    idLabel_ = new QLabel("ID：" + id, stack);
    idLabel_->setObjectName("device-id");
    QFont idFont = idLabel_->font();
    idFont.setPixelSize(10);
    idLabel_->setFont(idFont);
    // The labels keep the width of their text (a bar lays a widget out at its size hint, so a
    // label that ignored its hint would get no width at all); a long text is cut at the end.
    for (QLabel* label : {nameLabel_, idLabel_}) {
        label->setForegroundRole(QPalette::PlaceholderText);
        // Eliding measures with the label's current font, so both fonts have to be set before this
        // loop.
        label->setText(label->fontMetrics().elidedText(label->text(), Qt::ElideRight, kDeviceNameMaxWidth));
        column->addWidget(label);
    }
    stack->setMaximumWidth(kDeviceNameMaxWidth);
    stack->setFixedHeight(30);
    // Built from the full name and id, not from the labels, whose text may have been cut.
    stack->setToolTip(name + " ID：" + id);
    addWidget(stack);

    auto* spacer = new QWidget(this);
    // Takes up the free width and so pushes the items added after it to the far end of the bar.
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    addWidget(spacer);

    pinButton_ = new QToolButton(this);
    pinButton_->setObjectName(kPinWindowItem);
    pinButton_->setAutoRaise(true);
    // A click on the bar must not take the keyboard focus from the widget that receives the
    // typing. The other buttons here do the same.
    pinButton_->setFocusPolicy(Qt::NoFocus);
    pinButton_->setFixedSize(28, 28);
    pinButton_->setCheckable(true);
    // Connected to clicked rather than toggled: setChecked emits toggled but not clicked, so
    // restoring the state in the handler cannot ask the window a second time.
    QObject::connect(pinButton_, &QToolButton::clicked, this, [this] {
        // The click has toggled the button already: it shows the window's state again until the
        // window, when it agrees, pins or unpins itself.
        pinButton_->setChecked(pinned_);
        if (actions_.togglePin) actions_.togglePin();
    });
    // Kept as the position mark before which the input-sync item is inserted later.
    pinItem_ = addWidget(pinButton_);
    // Gives the button its first icon and sets the unpinned state; the button must exist by now.
    showPinned(false);

    ratioButton_ = new QToolButton(this);
    ratioButton_->setObjectName(kAspectRatioItem);
    ratioButton_->setAutoRaise(true);
    ratioButton_->setFocusPolicy(Qt::NoFocus);
    ratioButton_->setFixedSize(28, 28);
    ratioButton_->setIcon(deviceWindowIcon("aspect_ratio", "zoom-fit-best"));
    ratioButton_->setPopupMode(QToolButton::InstantPopup);
    // No arrow of its own: the button is as wide as the pin beside it.
    ratioButton_->setStyleSheet("QToolButton::menu-indicator { image: none; width: 0; }");
    auto* ratios = new QMenu(ratioButton_);
    ratios->setWindowTitle("Aspect ratio menu");  // the pop-up window's name, as the main window's
    for (const auto ratio : CommandProcessor::allAspectRatios()) {
        const auto raw = CommandProcessor::rawValue(ratio);
        // The size is passed along because a string_view need not end in a null character.
        const QString text = QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
        QAction* item = ratios->addAction(text);
        item->setData(text);
        // Captures the ratio by value, since the loop variable is gone by the time an item is
        // chosen.
        QObject::connect(item, &QAction::triggered, this, [this, ratio] {
            if (actions_.aspectRatio) actions_.aspectRatio(ratio);
        });
    }
    ratioButton_->setMenu(ratios);
    addWidget(ratioButton_);
    // Comes last because it writes to both the pin and the ratio button.
    refreshLocalizedTexts();
}

void DeviceWindowToolbar::refreshLocalizedTexts()
{
    pinButton_->setToolTip(localized("固定窗口置顶"));
    pinButton_->setText(localized("固定"));
    pinButton_->setAccessibleName(localized("固定"));
    ratioButton_->setToolTip(localized("宽高比"));
    ratioButton_->setAccessibleName(localized("宽高比"));
    if (inputSyncItem_) {
        // The close button has no member of its own, so it is found by its object name, which must
        // match the one set in setInputSyncToolbarItemVisible.
        if (auto* close = findChild<QToolButton*>("input-sync-close")) {
            close->setToolTip(localized("关闭同步操作"));
            close->setAccessibleName(close->toolTip());
        }
    }
}

// Without a translation callback the key itself is shown.
QString DeviceWindowToolbar::localized(const std::string& key) const
{
    return actions_.localized ? actions_.localized(key) : QString::fromStdString(key);
}

// The single place where pinned_ changes. The click handler restores the button from it, so the
// icon, the checked state and pinned_ have to be updated together here.
void DeviceWindowToolbar::showPinned(bool pinned)
{
    const QString name = pinned ? "pin_selected" : "pin_normal";
    pinButton_->setIcon(deviceWindowIcon(name, pinned ? "window-pin" : "window-unpin"));
    pinButton_->setProperty("iconName", name);
    pinned_ = pinned;
    pinButton_->setChecked(pinned);
}

// Repeated calls with the same value do no harm: hiding an absent item just clears null pointers,
// and showing a present one returns early and keeps its current look.
void DeviceWindowToolbar::setInputSyncToolbarItemVisible(bool show)
{
    if (!show) {
        if (inputSyncItem_) {
            removeAction(inputSyncItem_);
            // The action made for a toolbar widget owns that widget, so deleting it also deletes
            // the container with its pause and close buttons. Removing it from the bar alone would
            // leave them allocated.
            delete inputSyncItem_.data();
        }
        inputSyncItem_ = nullptr;
        inputSyncButton_ = nullptr;
        return;
    }
    if (inputSyncItem_) return;

    auto* container = new QFrame(this);
    container->setObjectName(kInputSyncToggleItem);
    container->setFixedSize(112, 30);
    container->setAutoFillBackground(true);
    container->setBackgroundRole(QPalette::Base);
    auto* row = new QHBoxLayout(container);
    row->setContentsMargins(4, 0, 4, 0);
    row->setSpacing(5);
    // Starts with the running-sync title and no icon; showInputSyncState sets the real state.
    auto* pause = new QPushButton(localized("Pause"), container);
    pause->setObjectName("input-sync-toggle");
    pause->setFlat(true);
    pause->setFocusPolicy(Qt::NoFocus);
    pause->setFixedSize(70, 22);
    QObject::connect(pause, &QPushButton::clicked, this, [this] {
        if (actions_.toggleInputSync) actions_.toggleInputSync();
    });
    auto* separator = new QFrame(container);
    separator->setFixedSize(1, 22);
    separator->setAutoFillBackground(true);
    QPalette light = separator->palette();
    light.setColor(QPalette::Window, QColor::fromRgbF(0.94f, 0.94f, 0.94f));
    separator->setPalette(light);
    auto* close = new QToolButton(container);
    close->setObjectName("input-sync-close");
    close->setIcon(deviceWindowIcon("sync_close"));
    close->setAutoRaise(true);
    close->setFocusPolicy(Qt::NoFocus);
    close->setFixedSize(24, 24);
    close->setToolTip(localized("关闭同步操作"));
    close->setAccessibleName(close->toolTip());
    QObject::connect(close, &QToolButton::clicked, this, [this] {
        if (actions_.closeInputSync) actions_.closeInputSync();
    });
    row->addWidget(pause);
    row->addWidget(separator);
    row->addStretch(1);
    row->addWidget(close);

    // Just before the pin; at the end when the bar has none.
    const bool hasPin = actions().contains(pinItem_);
    inputSyncItem_ = hasPin ? insertWidget(pinItem_, container) : addWidget(container);
    inputSyncButton_ = pause;
}

// While the item is absent both pointers are null and nothing is changed or remembered, so a state
// reported then has to be sent again once the item is shown.
void DeviceWindowToolbar::showInputSyncState(bool on)
{
    const QString title = localized(on ? "Pause" : "Start");
    const QColor colour = inputSyncColor(on);
    if (inputSyncButton_) {
        inputSyncButton_->setText(title);
        inputSyncButton_->setProperty("titleColor", colour);
        // Each arg call fills the lowest marker left, so the order matters: the colour's name for
        // the text, then its red, green and blue for a background of the same colour at 8%
        // opacity.
        inputSyncButton_->setStyleSheet(QString("QPushButton { color: %1; background-color: rgba(%2, %3, %4, 0.08);"
                                                " border-radius: 3px; border: none; }")
                                            .arg(colour.name())
                                            .arg(colour.red())
                                            .arg(colour.green())
                                            .arg(colour.blue()));
        const QString imageName = on ? "sync_pause" : "sync_resume";
        inputSyncButton_->setIcon(deviceWindowIcon(imageName));
        inputSyncButton_->setProperty("iconName", imageName);
        const QString tip = localized(on ? "暂停同步" : "继续同步");
        inputSyncButton_->setToolTip(tip);
        inputSyncButton_->setAccessibleName(tip);
    }
    // The action carries the title as well, so it agrees with the button it stands for.
    if (inputSyncItem_) inputSyncItem_->setText(title);
}
