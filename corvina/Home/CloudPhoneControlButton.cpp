/*
 * Paints a sidebar icon button by hand from its stored state. The setters and the enter and leave
 * handlers record a value and request a repaint; paintEvent then draws in a fixed order:
 * background square, icon, title. Clicks still come from QAbstractButton, but the checked state
 * moves only when the owner sets it.
 */
#include "CloudPhoneControlButton.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "ColorFromHex.h"

CloudPhoneControlButton::CloudPhoneControlButton(QWidget* parent) : QAbstractButton(parent)
{
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover, true);
    setCursor(Qt::PointingHandCursor);
}

void CloudPhoneControlButton::setNamedIcon(const QString& name, const QIcon& icon)
{
    iconName_ = name;
    setIcon(icon);
    update();
}

void CloudPhoneControlButton::setImagePosition(ImagePosition position)
{
    imagePosition_ = position;
    update();
}

void CloudPhoneControlButton::setTitleColor(const QColor& color)
{
    titleColor_ = color;
    update();
}

void CloudPhoneControlButton::setTintColor(const QColor& color)
{
    tintColor_ = color;
    update();
}

QColor CloudPhoneControlButton::checkedBackgroundColor() { return QColor(0x00, 0x7A, 0xFF, 64); }

// The owner sets the checked state from what it shows (a panel open, say); a click only asks.
void CloudPhoneControlButton::nextCheckState() {}

QRectF CloudPhoneControlButton::hoverBackgroundRect() const
{
    // The smallest limit wins so that the square fits inside the button: 40 by 40 gives a side of
    // 32 at (4, 4), while 40 by 30 gives a side of 30 at (5, 0).
    const double side = std::min({static_cast<double>(width()), static_cast<double>(height()), hoverBackgroundSize});
    return {(width() - side) / 2.0, (height() - side) / 2.0, side, side};
}

QColor CloudPhoneControlButton::hoverBackgroundColor() const
{
    return palette().color(QPalette::Window).lightness() < 128 ? colorFromHex("#23292C") : QColor(Qt::white);
}

QSize CloudPhoneControlButton::sizeHint() const { return {40, 40}; }

void CloudPhoneControlButton::enterEvent(QEnterEvent* event)
{
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void CloudPhoneControlButton::leaveEvent(QEvent* event)
{
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void CloudPhoneControlButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Checked takes priority over hover, so a checked button under the pointer keeps its tinted
    // square and the two colours never stack.
    if (isCheckable() && isChecked()) {
        QPainterPath square;
        square.addRoundedRect(hoverBackgroundRect(), 6, 6);
        painter.fillPath(square, checkedBackgroundColor());
    } else if (isHoverBackgroundShown()) {
        QPainterPath square;
        square.addRoundedRect(hoverBackgroundRect(), 6, 6);
        painter.fillPath(square, hoverBackgroundColor());
    }
    const QString title = imagePosition_ == ImagePosition::imageOnly ? QString() : text();
    const int iconSide = std::max(0, std::min({width(), height(), 20}));
    QRect iconRect(0, 0, iconSide, iconSide);
    QRect titleRect;
    if (title.isEmpty()) {
        iconRect.moveCenter(rect().center());
    } else if (imagePosition_ == ImagePosition::imageAbove) {
        const int titleHeight = 12;
        // At height 40 the icon is 20 high, so it starts at (40 - 20 - 12) / 2 = 4 and the title
        // fills 24 to 36.
        const int top = (height() - iconSide - titleHeight) / 2;
        iconRect.moveTopLeft({(width() - iconSide) / 2, top});
        titleRect = QRect(0, top + iconSide, width(), titleHeight);
    } else {
        iconRect = QRect(2, 0, 16, 16);
        iconRect.moveTop((height() - 16) / 2);
        // QRect::right() is the last column inside the rectangle, 17 here, so the title starts at
        // 18 and a 40 wide button leaves it 22 pixels.
        titleRect = QRect(iconRect.right() + 1, 0, width() - iconRect.right() - 1, height());
    }
    // Set after the square is drawn, so only the icon and the title fade.
    if (!isEnabled()) painter.setOpacity(kDisabledOpacity);
    if (tintColor_.isValid()) {
        // A template icon: its shape (alpha) filled with the tint.
        const qreal scale = devicePixelRatioF();
        QPixmap shape = icon().pixmap(iconRect.size(), scale);
        if (!shape.isNull()) {
            // SourceIn keeps the alpha of the icon and replaces its colour. The painter has to end
            // before the pixmap is drawn.
            QPainter tint(&shape);
            tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
            tint.fillRect(shape.rect(), tintColor_);
            tint.end();
            painter.drawPixmap(iconRect, shape);
        }
    } else {
        icon().paint(&painter, iconRect);
    }
    if (!title.isEmpty()) {
        QFont small = font();
        small.setPixelSize(10);
        painter.setFont(small);
        painter.setPen(titleColor_.isValid() ? titleColor_ : palette().color(QPalette::ButtonText));
        painter.drawText(titleRect, Qt::AlignCenter, title);
    }
}
