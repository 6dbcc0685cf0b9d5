/*
 * Paints a widget with a gradient and keeps it fitted behind its parent's content. Setters store
 * values and request a repaint, and paintEvent builds the gradient from them and the current size.
 * setGradientBackground reuses or creates such a child, while an event filter on the parent passes
 * on later size changes.
 */
#include "GradientView.h"

#include <QEvent>
#include <QLinearGradient>
#include <QPainter>

GradientView::GradientView(QWidget* parent) : QWidget(parent) {}

void GradientView::setColors(std::vector<QColor> colors)
{
    colors_ = std::move(colors);
    update();
}

void GradientView::setStartPoint(QPointF point)
{
    startPoint_ = point;
    update();
}

void GradientView::setEndPoint(QPointF point)
{
    endPoint_ = point;
    update();
}

void GradientView::followParentSize()
{
    if (QWidget* parent = parentWidget()) {
        parent->installEventFilter(this);
        setGeometry(parent->rect());
    }
}

bool GradientView::eventFilter(QObject* watched, QEvent* event)
{
    // The base class's result is returned below, so the parent still handles its own resize.
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
    }
    return QWidget::eventFilter(watched, event);
}

void GradientView::paintEvent(QPaintEvent*)
{
    // Without colours nothing is drawn.
    if (colors_.empty()) {
        return;
    }
    // Unit points (y up) to widget pixels (y down).
    const auto toPixels = [this](QPointF unit) { return QPointF(unit.x() * width(), (1.0 - unit.y()) * height()); };
    QLinearGradient gradient(toPixels(startPoint_), toPixels(endPoint_));
    // Handled apart because the even spacing below would divide by zero. Three colours land at 0,
    // 0.5 and 1.
    if (colors_.size() == 1) {
        gradient.setColorAt(0, colors_.front());
        gradient.setColorAt(1, colors_.front());
    } else {
        for (size_t i = 0; i < colors_.size(); ++i) {
            gradient.setColorAt(static_cast<qreal>(i) / static_cast<qreal>(colors_.size() - 1), colors_[i]);
        }
    }
    QPainter painter(this);
    painter.fillRect(rect(), gradient);
}

void setGradientBackground(QWidget* view, std::vector<QColor> colors, QPointF startPoint, QPointF endPoint)
{
    // Direct children only, so a gradient belonging to a nested widget is left alone.
    GradientView* gradient = view->findChild<GradientView*>(QString(), Qt::FindDirectChildrenOnly);
    const bool created = gradient == nullptr;
    if (created) {
        gradient = new GradientView(view);
    }
    gradient->setColors(std::move(colors));
    gradient->setStartPoint(startPoint);
    gradient->setEndPoint(endPoint);
    gradient->setGeometry(view->rect());
    if (created) {
        gradient->followParentSize();
        gradient->lower();
        // A child added to a parent already on screen stays hidden until shown.
        gradient->show();
    }
}
