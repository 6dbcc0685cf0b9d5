/*
 * Fills a device window's column with icon buttons and keeps them fitted to its height. One button
 * per descriptor is created up front; each resize of the column then splits the function buttons
 * into a visible part and an overflow part, shows or hides them and sets their geometry directly,
 * without a Qt layout. The overflow part is offered in a floating strip built anew each time it
 * opens. Labels, quality and ping are pulled from the Host callbacks when a refresh method runs,
 * and clicks go back out through Host::act.
 */
#include "CloudPhoneSidebar.h"

#include <QEvent>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cmath>

#include "CloudPhoneControlButton.h"
#include "ColorFromHex.h"
#include "DeviceWindowIcons.h"

using ID = CloudPhoneSidebar::ControlButtonID;

namespace {

bool Contains(const std::vector<ID>& ids, ID id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

QString FallbackSymbol(ID id)
{
    if (id == ID::quality) return "preferences-system";
    if (id == ID::keyboardMapping) return "input-keyboard";
    return "media-record";
}

}  // namespace

// The column is the QObject parent, so it deletes the sidebar along with itself and column_ must
// not be destroyed earlier by other means. The order in the body matters: refreshLocalizedTexts
// uses overflowButton_ without a null check, and the layout needs the registry filled.
CloudPhoneSidebar::CloudPhoneSidebar(QWidget& column, Host host) : QObject(&column), column_(column), host_(std::move(host))
{
    createControlButtons();
    overflowButton_ = new CloudPhoneControlButton(&column_);
    overflowButton_->setObjectName("cloud-phone-more");
    overflowButton_->setNamedIcon("control_more", deviceWindowIcon("control_more", "view-more"));
    QObject::connect(overflowButton_, &QAbstractButton::clicked, this, [this] { toggleOverflowMenu(overflowButton_); });
    column_.installEventFilter(this);
    refreshLocalizedTexts();
    layoutSidebarButtons();
    refreshPingButton();
}

// The strip is a child of the top-level window, not of the sidebar, so it would stay on screen if
// it were not closed here.
CloudPhoneSidebar::~CloudPhoneSidebar() { closeOverflowMenu(); }

std::string CloudPhoneSidebar::rawValue(ControlButtonID id)
{
    // Indexed by the enum's value, so the names must follow the enum's order, where rotation
    // precedes snapshot. They also form the object names by which refreshLocalizedTexts finds the
    // strip's items.
    static const char* const kNames[] = {"back",     "home",     "overview", "ping",     "quality",
                                         "volumeUp", "volumeDown", "rotation", "snapshot", "keyboardMapping",
                                         "install",  "previous", "next"};
    return kNames[static_cast<int>(id)];
}

std::vector<CloudPhoneSidebar::Descriptor> CloudPhoneSidebar::controlButtonDescriptors()
{
    // The row order does not decide the order on screen; visibleRightButtons and
    // visibleBottomButtons do. The quality row has no image name because makeControlButton derives
    // it from the current quality. Install, previous and next get buttons too, but stay hidden
    // while neither list names them.
    return {
        {ID::back, "back", std::nullopt},
        {ID::home, "home", std::nullopt},
        {ID::overview, "overview", std::nullopt},
        {ID::ping, "ping", std::nullopt},
        {ID::quality, "", "清晰度"},
        {ID::volumeUp, "volumeUp", "音量high"},
        {ID::volumeDown, "volumeDown", "音量low"},
        {ID::snapshot, "snapshot", "截图"},
        {ID::rotation, "rotation", "旋转"},
        {ID::keyboardMapping, "control_keyboard", "按键"},
        {ID::install, "install", "安装"},
        {ID::previous, "previous", "上一台"},
        {ID::next, "next", "下一台"},
    };
}

// With 7 functions and 3 navigation buttons, full size needs 7 * 40 + 6 * 6 = 316. Height 442
// leaves 442 - 120 - 6 = 316, so all fit at 40. Height 400 leaves 274, which is compact, and all 7
// fit at 30. Height 300 leaves 174: five compact slots, four for functions and one for the "more"
// button.
CloudPhoneSidebar::Layout CloudPhoneSidebar::computeSidebarLayout(int functionCount, int navigationCount, double height)
{
    const int n = std::max(functionCount, 0);
    if (!std::isfinite(height)) height = 0;
    double avail = height - (navigationCount > 0 ? navigationCount * kButtonSide : 0.0) - kGap;
    if (avail <= 0) avail = 0;
    const double needed = n * kButtonSide + (functionCount > 1 ? functionCount - 1 : 0) * kGap;
    Layout layout;
    layout.isCompact = avail < needed;
    layout.spacing = layout.isCompact ? kCompactGap : kGap;
    layout.buttonHeight = layout.isCompact ? kCompactButtonSide : kButtonSide;
    // The last button has no gap after it, so one spacing is added before dividing: (174 + 2) /
    // (30 + 2) = 5.5, which truncates to 5.
    double fit = (avail + layout.spacing) / (layout.buttonHeight + layout.spacing);
    // Capped while still a double, because converting a huge height's quotient to int would be
    // undefined.
    if (fit >= n) fit = n;
    const int k = static_cast<int>(fit);
    // When not everything fits, one slot is given up for the "more" button; with no slot at all
    // the count stays at 0.
    layout.visibleFunctionCount = k >= n ? n : std::max(k - 1, 0);
    return layout;
}

std::string CloudPhoneSidebar::qualityImageName(const std::string& quality)
{
    // Case and surrounding blanks are ignored, so " 1080P " gives "1080p". 360p shares the 240p
    // picture, and an empty or unknown label falls back to 720p.
    const std::string label = QString::fromStdString(quality).trimmed().toLower().toStdString();
    if (label == "1080p" || label == "720p" || label == "480p") return label;
    if (label == "240p" || label == "360p") return "240p";
    return "720p";
}

std::string CloudPhoneSidebar::pingTitleText(int rtt, std::optional<double> windowFrameHeight)
{
    // Clamped to at most three digits so the small title stays short: 1500 reads "999ms". A window
    // frame of 420 or less drops the unit, so 85 reads "85"; an unknown height keeps it.
    const std::string digits = std::to_string(std::clamp(rtt, 0, 999));
    return windowFrameHeight && *windowFrameHeight <= kTitledThreshold ? digits : digits + "ms";
}

QColor CloudPhoneSidebar::pingColor(int rtt)
{
    // The bounds are inclusive: 199 is still green and 200 is already orange, 399 is orange and
    // 400 is red.
    if (rtt <= 199) return colorFromHex("#37C98C");
    if (rtt <= 399) return colorFromHex("#FE9800");
    return colorFromHex("#FE3D00");
}

QString CloudPhoneSidebar::localized(const std::string& key) const
{
    return host_.localized ? host_.localized(key) : QString::fromStdString(key);
}

QString CloudPhoneSidebar::controlButtonTitle(ControlButtonID id) const
{
    // The navigation buttons and the ping have no titleKey in the table, so they are answered here
    // before the search.
    switch (id) {
    case ID::back: return localized("返回");
    case ID::home: return localized("主页");
    case ID::overview: return localized("概览");
    case ID::ping:
        // Asked before the figure, so an old round trip is not shown while the link is down.
        if (host_.roundTripUnknown && host_.roundTripUnknown()) return QString(kPingDownText);
        return QString::fromStdString(pingTitleText(host_.currentRTT ? host_.currentRTT() : 0,
                                                    host_.windowFrameHeight ? host_.windowFrameHeight() : std::nullopt));
    default: break;
    }
    for (const auto& row : controlButtonDescriptors()) {
        if (row.id == id && row.titleKey) return localized(*row.titleKey);
    }
    return QString::fromStdString(rawValue(id));
}

CloudPhoneControlButton* CloudPhoneSidebar::button(ControlButtonID id) const
{
    const auto it = buttonRegistry_.find(id);
    return it == buttonRegistry_.end() ? nullptr : it->second;
}

QAbstractButton* CloudPhoneSidebar::overflowButton() const { return overflowButton_; }

void CloudPhoneSidebar::createControlButtons()
{
    buttonRegistry_.clear();
    for (const auto& row : controlButtonDescriptors()) buttonRegistry_[row.id] = makeControlButton(row);
}

CloudPhoneControlButton* CloudPhoneSidebar::makeControlButton(const Descriptor& row)
{
    const std::string name =
        row.id == ID::quality ? qualityImageName(host_.currentQuality ? host_.currentQuality() : "") : row.imageName;
    auto* button = new CloudPhoneControlButton(&column_);
    button->setNamedIcon(QString::fromStdString(name), deviceWindowIcon(QString::fromStdString(name), FallbackSymbol(row.id)));
    // The ping and the three navigation buttons show no square under the pointer.
    button->showsHoverBackground = !(row.id == ID::ping || row.id == ID::back || row.id == ID::home || row.id == ID::overview);
    button->hoverBackgroundSize = 32;
    button->setObjectName(QString::fromStdString("cloud-phone-control-" + rawValue(row.id)));
    if (row.id == ID::ping) {
        button->setText(controlButtonTitle(row.id));
        button->setImagePosition(CloudPhoneControlButton::ImagePosition::imageAbove);
    }
    // Shows the panel's state; the window sets it.
    if (row.id == ID::keyboardMapping) button->setCheckable(true);
    // Copied because the row belongs to a temporary list that is gone by the time a click arrives.
    const ID id = row.id;
    QObject::connect(button, &QAbstractButton::clicked, this, [this, id, button] {
        if (host_.act) host_.act(id, button);
    });
    return button;
}

void CloudPhoneSidebar::refreshLocalizedTexts()
{
    for (const auto& row : controlButtonDescriptors()) {
        CloudPhoneControlButton* b = button(row.id);
        if (!b) continue;
        const QString title = controlButtonTitle(row.id);
        // The ping gets no tooltip, only an accessibility name. For quality this replaces the
        // tooltip given to updateQualityButton, so that method has to run afterwards if its text
        // is to show.
        b->setToolTip(row.id == ID::ping ? QString() : title);
        b->setAccessibleName(title);
    }
    overflowButton_->setToolTip(localized("更多功能"));
    overflowButton_->setAccessibleName(localized("更多功能"));
    if (overflowWindow_) {
        for (ID id : overflowButtonIDs_) {
            auto* item = overflowWindow_->findChild<QToolButton*>(QString::fromStdString("cloud-phone-overflow-" + rawValue(id)));
            // The overflow list may have changed since the strip was built, so an ID can lack an
            // item.
            if (!item) continue;
            item->setToolTip(controlButtonTitle(id));
            item->setAccessibleName(controlButtonTitle(id));
        }
    }
}

void CloudPhoneSidebar::showKeyMappingPanelOpen(bool open)
{
    if (CloudPhoneControlButton* b = button(ID::keyboardMapping)) b->setChecked(open);
}

void CloudPhoneSidebar::layoutSidebarButtons()
{
    std::vector<ID> navigation;
    for (ID id : visibleBottomButtons) {
        if (button(id)) navigation.push_back(id);
    }
    std::vector<ID> functions;
    for (ID id : visibleRightButtons) {
        // An ID named in both lists goes to the navigation group only, since one button cannot
        // stand in two places.
        if (button(id) && !Contains(navigation, id)) functions.push_back(id);
    }
    const Layout layout = computeSidebarLayout(static_cast<int>(functions.size()), static_cast<int>(navigation.size()),
                                               column_.height());
    const auto shown = static_cast<std::ptrdiff_t>(layout.visibleFunctionCount);
    // The count never exceeds functions.size(), which keeps both ranges valid.
    std::vector<ID> visible(functions.begin(), functions.begin() + shown);
    overflowButtonIDs_.assign(functions.begin() + shown, functions.end());

    const bool unchanged = sidebarLayout_ == layout && sidebarVisibleIDs_ == visible && sidebarNavigationIDs_ == navigation;
    if (!unchanged) {
        sidebarLayout_ = layout;
        sidebarVisibleIDs_ = visible;
        sidebarNavigationIDs_ = navigation;
        ++layoutApplies_;
        // Goes over the whole registry rather than the visible lists, so that buttons which have
        // just left the column are hidden.
        for (const auto& [id, b] : buttonRegistry_) {
            b->setVisible(Contains(visible, id) || Contains(navigation, id));
            if (id == ID::ping) {
                // A compact button is 30 high, too low for a 20 pixel icon with a 12 pixel title
                // under it, so the title moves beside the icon.
                b->setImagePosition(layout.isCompact ? CloudPhoneControlButton::ImagePosition::imageLeft
                                                     : CloudPhoneControlButton::ImagePosition::imageAbove);
            }
        }
        overflowButton_->setVisible(!overflowButtonIDs_.empty());
    }
    // The column's height moves the bottom group even when nothing else changed.
    placeButtons();
}

void CloudPhoneSidebar::placeButtons()
{
    if (!sidebarLayout_) return;
    const Layout& layout = *sidebarLayout_;
    const int width = column_.width();
    double top = 0;
    std::vector<QWidget*> column;
    for (ID id : sidebarVisibleIDs_) column.push_back(button(id));
    if (!overflowButtonIDs_.empty()) column.push_back(overflowButton_);
    // The position is summed as a double and rounded per button, so rounding errors don't build
    // up. Tops step by 46 at full size and by 32 when compact.
    for (QWidget* w : column) {
        w->setGeometry(0, static_cast<int>(std::lround(top)), width, static_cast<int>(std::lround(layout.buttonHeight)));
        top += layout.buttonHeight + layout.spacing;
    }
    double bottom = column_.height();
    // Stacks upwards from the bottom edge without gaps, the first ID lowest: at height 400
    // overview is at 360, home at 320 and back at 280. These stay 40 high in compact mode too,
    // matching the space computeSidebarLayout reserves.
    for (ID id : sidebarNavigationIDs_) {
        bottom -= kButtonSide;
        button(id)->setGeometry(0, static_cast<int>(std::lround(bottom)), width, static_cast<int>(kButtonSide));
    }
}

bool CloudPhoneSidebar::eventFilter(QObject* watched, QEvent* event)
{
    // Qt has already stored the new size when it sends Resize, so column_.height() is current
    // here. Returning false lets the column handle the event as well.
    if (watched == &column_ && event->type() == QEvent::Resize) layoutSidebarButtons();
    return false;
}

void CloudPhoneSidebar::refreshPingButton()
{
    CloudPhoneControlButton* ping = button(ID::ping);
    if (!ping) return;
    const int rtt = host_.currentRTT ? host_.currentRTT() : 0;
    const QString text = controlButtonTitle(ID::ping);
    // Title and icon share one colour: grey while the round trip is unknown, else chosen by the
    // unclamped figure.
    const QColor colour =
        host_.roundTripUnknown && host_.roundTripUnknown() ? colorFromHex(kPingDownColor) : pingColor(rtt);
    ping->setText(text);
    ping->setTitleColor(colour);
    ping->setTintColor(colour);
    ping->setAccessibleName(text);
}

void CloudPhoneSidebar::updateQualityButton(const QString& tooltip, bool enabled)
{
    CloudPhoneControlButton* quality = button(ID::quality);
    if (!quality) return;
    const QString name = QString::fromStdString(qualityImageName(host_.currentQuality ? host_.currentQuality() : ""));
    quality->setNamedIcon(name, deviceWindowIcon(name, FallbackSymbol(ID::quality)));
    quality->setText({});
    quality->setToolTip(tooltip);
    quality->setEnabled(enabled);
}

void CloudPhoneSidebar::closeOverflowMenu()
{
    if (!overflowWindow_) return;
    QWidget* strip = overflowWindow_;
    // Cleared before close() so that a nested call finds no strip and returns. Deletion is
    // deferred because the call may come from a click on one of the strip's own items, which must
    // outlive its signal.
    overflowWindow_ = nullptr;
    strip->close();
    strip->deleteLater();
}

void CloudPhoneSidebar::toggleOverflowMenu(QWidget* sender)
{
    // A second click closes the strip.
    if (overflowWindow_) {
        closeOverflowMenu();
        return;
    }
    if (overflowButtonIDs_.empty()) return;
    const int count = static_cast<int>(overflowButtonIDs_.size());
    const auto side = static_cast<int>(kButtonSide);
    // As a tool window of the device window it floats above it and is destroyed with it; the
    // QPointer then turns null by itself.
    auto* strip = new QWidget(column_.window(), Qt::Tool | Qt::FramelessWindowHint);
    strip->setObjectName("cloud-phone-overflow-strip");
    // Opening the strip leaves keyboard focus where it was.
    strip->setAttribute(Qt::WA_ShowWithoutActivating);
    strip->setAutoFillBackground(true);
    auto* stack = new QVBoxLayout(strip);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    for (ID id : overflowButtonIDs_) {
        const QString label = controlButtonTitle(id);
        auto* item = new QToolButton(strip);
        item->setObjectName(QString::fromStdString("cloud-phone-overflow-" + rawValue(id)));
        // The current picture of the column's button: the quality item shows the current quality.
        if (CloudPhoneControlButton* source = button(id)) item->setIcon(source->icon());
        item->setAutoRaise(true);
        item->setToolButtonStyle(Qt::ToolButtonIconOnly);
        item->setToolTip(label);
        item->setAccessibleName(label);
        item->setFixedSize(side, side);
        item->setFocusPolicy(Qt::NoFocus);
        // The click itself does not close the strip; it stays open unless the host's action closes
        // it.
        QObject::connect(item, &QToolButton::clicked, this, [this, id, item] {
            if (host_.act) host_.act(id, item);
        });
        stack->addWidget(item, 0, Qt::AlignHCenter);
    }
    // Margins and spacing are zero, so the items fill the strip exactly: three items give 40 by
    // 120.
    strip->setFixedSize(side, count * side);
    // Top level with the top of the sender, 8 points to its right.
    if (sender) strip->move(sender->mapToGlobal(QPoint(sender->width(), 0)) + QPoint(kStripOffset, 0));
    overflowWindow_ = strip;
    strip->show();
    strip->raise();
}
