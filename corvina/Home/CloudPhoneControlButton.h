#pragma once

#include <QAbstractButton>
#include <QIcon>
#include <QString>

// An icon button of the device window's sidebar. Hovering shows a rounded square (radius 6, at
// most `hoverBackgroundSize` on a side, centred) behind the icon: white on a light palette and
// #23292C on a dark one (judged by the palette's window colour, since the toolkit has no colour
// scheme of its own). The ping read-out shows a small coloured title beside or below its icon, and
// its icon in the same colour (a template icon: its shape filled with the tint). A disabled button
// is drawn faded and shows no hover square; a checkable button shows its on state as a tinted
// square behind the icon, and only its owner changes that state (a click does not toggle it).
class CloudPhoneControlButton : public QAbstractButton {
public:
    enum class ImagePosition { imageOnly, imageAbove, imageLeft };

    explicit CloudPhoneControlButton(QWidget* parent = nullptr);

    bool showsHoverBackground = true;
    double hoverBackgroundSize = 32;

    // The name the icon was looked up by (the icon may have come from a fallback).
    QString iconName() const { return iconName_; }
    void setNamedIcon(const QString& name, const QIcon& icon);
    void setImagePosition(ImagePosition position);
    ImagePosition imagePosition() const { return imagePosition_; }
    void setTitleColor(const QColor& color);
    QColor titleColor() const { return titleColor_; }
    // The icon drawn as a template in this colour; an invalid colour draws the icon as it is.
    void setTintColor(const QColor& color);
    QColor tintColor() const { return tintColor_; }
    // The square behind a checked button, and the opacity of a disabled button's icon and title.
    static QColor checkedBackgroundColor();
    static constexpr double kDisabledOpacity = 0.35;

    bool isHoverBackgroundShown() const { return hovered_ && showsHoverBackground && isVisible() && isEnabled(); }
    QRectF hoverBackgroundRect() const;
    QColor hoverBackgroundColor() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void nextCheckState() override;

private:
    QString iconName_;
    ImagePosition imagePosition_ = ImagePosition::imageOnly;
    QColor titleColor_;
    QColor tintColor_;
    bool hovered_ = false;
};
