#pragma once

#include <QAbstractButton>
#include <QIcon>
#include <QString>

// An icon button of the device window's sidebar. Hovering shows a rounded square (radius 6, at
// most `hoverBackgroundSize` on a side, centred) behind the icon: white on a light palette and
// #23292C on a dark one (judged by the palette's window colour, since the toolkit has no colour
// scheme of its own). The ping read-out shows a small coloured title beside or below its icon.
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

    bool isHoverBackgroundShown() const { return hovered_ && showsHoverBackground && isVisible(); }
    QRectF hoverBackgroundRect() const;
    QColor hoverBackgroundColor() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QString iconName_;
    ImagePosition imagePosition_ = ImagePosition::imageOnly;
    QColor titleColor_;
    bool hovered_ = false;
};
