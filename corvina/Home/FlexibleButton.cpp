/*
 * Places an image and a title inside a push button and shows them as two labels in a container of
 * their own. The geometry is worked out by two static functions, one for the placement and one for
 * the wanted size, both fed with the same measured sizes. A resize or a change of the enabled
 * state lays the contents out again; nothing here reacts to a new position, gap or image size,
 * which need a call of layoutContents. Painting hands the style an option without icon or text, as
 * the labels show those.
 */
#include "FlexibleButton.h"

#include <QEvent>
#include <QLabel>
#include <QResizeEvent>
#include <QStyleOptionButton>
#include <QStylePainter>

#include <algorithm>
#include <cmath>

namespace {

QRect Rounded(const QRectF& r)
{
    return QRect(static_cast<int>(std::lround(r.x())), static_cast<int>(std::lround(r.y())),
                 static_cast<int>(std::lround(r.width())), static_cast<int>(std::lround(r.height())));
}

}  // namespace

FlexibleButton::Arrangement FlexibleButton::arrange(FlexibleImagePosition position, double spacing, QSizeF imageSize,
                                                    QSizeF labelSize, QSizeF buttonSize)
{
    const double iw = imageSize.width(), ih = imageSize.height();
    const double tw = labelSize.width(), th = labelSize.height();
    Arrangement a;
    double w = 0, h = 0;
    if (position == FlexibleImagePosition::top || position == FlexibleImagePosition::bottom) {
        w = std::max(iw, tw);
        h = th + ih + spacing;
        const double imageX = (w - iw) / 2, labelX = (w - tw) / 2;
        // Image above the title for `top` (y grows downwards here).
        const bool imageFirst = position == FlexibleImagePosition::top;
        a.image = QRectF(imageX, imageFirst ? 0 : th + spacing, iw, ih);
        a.label = QRectF(labelX, imageFirst ? ih + spacing : 0, tw, th);
    } else {
        h = std::max(ih, th);
        w = tw + iw + spacing;
        const double imageY = (h - ih) / 2, labelY = (h - th) / 2;
        const bool imageFirst = position == FlexibleImagePosition::left;
        a.image = QRectF(imageFirst ? 0 : tw + spacing, imageY, iw, ih);
        a.label = QRectF(imageFirst ? iw + spacing : 0, labelY, tw, th);
    }
    // With the image left, gap 8, image 20x20, label 40x16 and button 120x36: w is 68 and h is 20,
    // so the image is at (0, 0), the label at (28, 2) and the container at (26, 8). Contents
    // larger than the button give a negative origin and are cut equally on both sides.
    a.container = QRectF((buttonSize.width() - w) / 2, (buttonSize.height() - h) / 2, w, h);
    return a;
}

QSizeF FlexibleButton::intrinsicSize(FlexibleImagePosition position, double spacing, QSizeF imageSize, QSizeF labelSize)
{
    const double iw = imageSize.width(), ih = imageSize.height();
    const double tw = labelSize.width(), th = labelSize.height();
    if (position == FlexibleImagePosition::left || position == FlexibleImagePosition::right) {
        return {tw + iw + spacing + 32, std::max(ih, th) + 16};
    }
    return {std::max(iw, tw) + 32, th + ih + spacing + 16};
}

FlexibleButton::FlexibleButton(QWidget* parent) : QPushButton(parent)
{
    containerView_ = new QWidget(this);
    // The attribute covers the child labels too, so a click on the image or title reaches the
    // button.
    containerView_->setAttribute(Qt::WA_TransparentForMouseEvents);
    customImageView_ = new QLabel(containerView_);
    // An icon may supply a smaller pixmap than asked for; it is stretched to fill the arranged
    // rectangle.
    customImageView_->setScaledContents(true);
    textField_ = new QLabel(containerView_);
    textField_->setAlignment(Qt::AlignCenter);
    QFont font = textField_->font();
    font.setPixelSize(13);
    textField_->setFont(font);
}

QSizeF FlexibleButton::imageSize() const { return icon().isNull() ? QSizeF(0, 0) : customImageSize; }

QSizeF FlexibleButton::labelSize() const
{
    // Measured in the label's own 13 pixel font, since the button's font can differ.
    const QFontMetrics metrics(textField_->font());
    return text().isEmpty() ? QSizeF(0, 0) : QSizeF(metrics.horizontalAdvance(text()), metrics.height());
}

void FlexibleButton::layoutContents()
{
    const QSizeF image = imageSize();
    customImageView_->setPixmap(icon().isNull() ? QPixmap() : icon().pixmap(image.toSize()));
    textField_->setText(text());
    QPalette palette = textField_->palette();
    // A QLabel draws its text in WindowText, so the button's text colour for the current state is
    // copied there.
    palette.setColor(QPalette::WindowText,
                     this->palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    textField_->setPalette(palette);
    const Arrangement a = arrange(flexibleImagePosition, spacing, image, labelSize(), QSizeF(size()));
    customImageView_->setGeometry(Rounded(a.image));
    textField_->setGeometry(Rounded(a.label));
    containerView_->setGeometry(Rounded(a.container));
}

QSize FlexibleButton::sizeHint() const
{
    const QSizeF s = intrinsicSize(flexibleImagePosition, spacing, imageSize(), labelSize());
    // Rounded up, so a fraction never makes the hint smaller than the contents.
    return {static_cast<int>(std::ceil(s.width())), static_cast<int>(std::ceil(s.height()))};
}

void FlexibleButton::resizeEvent(QResizeEvent* event)
{
    QPushButton::resizeEvent(event);
    layoutContents();
}

void FlexibleButton::changeEvent(QEvent* event)
{
    QPushButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) layoutContents();
}

void FlexibleButton::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text.clear();
    option.icon = QIcon();
    painter.drawControl(QStyle::CE_PushButton, option);
}
