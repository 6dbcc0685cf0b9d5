#pragma once

#include <QPushButton>
#include <QRectF>
#include <QSizeF>

class QLabel;

// A push button that lays out its image and title itself: the image on any side of the title,
// with a chosen gap and a fixed image size, the pair centred, and a size hint that fits both with
// 16 points of margin on each side and 8 above and below. The gap counts even without an image.
class FlexibleButton : public QPushButton {
public:
    enum class FlexibleImagePosition { top, bottom, left, right };

    // Where image and title go inside the centred container, in the container's coordinates with
    // y counted downwards; and the container inside the button.
    struct Arrangement {
        QRectF image;
        QRectF label;
        QRectF container;
    };
    static Arrangement arrange(FlexibleImagePosition position, double spacing, QSizeF imageSize, QSizeF labelSize,
                               QSizeF buttonSize);
    static QSizeF intrinsicSize(FlexibleImagePosition position, double spacing, QSizeF imageSize, QSizeF labelSize);

    explicit FlexibleButton(QWidget* parent = nullptr);

    FlexibleImagePosition flexibleImagePosition = FlexibleImagePosition::left;
    double spacing = 8;
    QSizeF customImageSize{20, 20};

    QWidget* containerView() const { return containerView_; }
    QLabel* customImageView() const { return customImageView_; }
    QLabel* textField() const { return textField_; }

    // Shows the button's icon, text and enabled state at the current size.
    void layoutContents();
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    // Only the bezel: image and title are the subviews'.
    void paintEvent(QPaintEvent* event) override;

private:
    QSizeF imageSize() const;
    QSizeF labelSize() const;

    QWidget* containerView_ = nullptr;
    QLabel* customImageView_ = nullptr;
    QLabel* textField_ = nullptr;
};
