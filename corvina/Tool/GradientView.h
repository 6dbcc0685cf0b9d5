#pragma once

#include <QColor>
#include <QPointF>
#include <QWidget>
#include <vector>

// A view that fills itself with a linear gradient. Points are in unit coordinates with the origin
// at the bottom-left corner and y growing upwards: (0, 0) is the bottom-left, (1, 1) the top-right.
// The colours are spread evenly from the start point to the end point.
class GradientView : public QWidget {
    Q_OBJECT
public:
    explicit GradientView(QWidget* parent = nullptr);

    const std::vector<QColor>& colors() const { return colors_; }
    void setColors(std::vector<QColor> colors);
    QPointF startPoint() const { return startPoint_; }
    void setStartPoint(QPointF point);
    QPointF endPoint() const { return endPoint_; }
    void setEndPoint(QPointF point);

    // Keeps the view the size of its parent, as a background that resizes with it.
    void followParentSize();

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::vector<QColor> colors_;
    QPointF startPoint_{0, 0};
    QPointF endPoint_{1, 1};
};

// Gives `view` a gradient background: its first GradientView child is updated, or a new one is
// added below every other child and follows the view's size.
void setGradientBackground(QWidget* view, std::vector<QColor> colors, QPointF startPoint, QPointF endPoint);
