/*
 * Keeps a view's rotation in dynamic Qt properties: one holds the angle last asked for, the other
 * the angle to paint. Both turning methods go through setAngle, which sets the first at once and
 * moves the second either directly or through an animation, asking for a repaint at each change.
 */
#include "ViewRotation.h"

#include <QVariantAnimation>
#include <QWidget>

namespace {

constexpr const char* kAnchorSet = "isAnchorPointSet";
constexpr const char* kDegrees = "corvinaRotationDegrees";
constexpr const char* kDisplayedDegrees = "corvinaDisplayedRotationDegrees";
constexpr const char* kAnimationName = "corvinaRotationAnimation";

void setAngle(QWidget* view, double degrees, bool animated, double duration)
{
    // Starts from the painted angle, so an interrupted turn goes on from where the picture stands:
    // asked for 90 but showing 40, a reset runs from 40 to 0.
    const double from = ViewRotation::displayedRotationDegrees(view);
    view->setProperty(kDegrees, degrees);
    // A new turn replaces one still running.
    delete view->findChild<QVariantAnimation*>(QLatin1String(kAnimationName), Qt::FindDirectChildrenOnly);
    if (!animated || duration <= 0) {
        view->setProperty(kDisplayedDegrees, degrees);
        view->update();
        return;
    }
    // The view as parent lets the next turn find this animation by name, and destroys it with the
    // view.
    auto* animation = new QVariantAnimation(view);
    animation->setObjectName(QLatin1String(kAnimationName));
    animation->setStartValue(from);
    animation->setEndValue(degrees);
    // Qt takes milliseconds: 0.25 seconds becomes 250.
    animation->setDuration(static_cast<int>(duration * 1000));
    QObject::connect(animation, &QVariantAnimation::valueChanged, view, [view](const QVariant& value) {
        view->setProperty(kDisplayedDegrees, value.toDouble());
        view->update();
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace

LayerGeometry ViewRotation::centredAnchor(const LayerGeometry& layer)
{
    LayerGeometry out = layer;
    if (layer.anchorPoint == QPointF(0.5, 0.5)) {
        return out;
    }
    out.anchorPoint = QPointF(0.5, 0.5);
    // With the anchor at (0, 0), position (10, 20) and bounds 200 by 100, the new position is
    // (110, 70).
    out.position = QPointF(layer.position.x() + (0.5 - layer.anchorPoint.x()) * layer.bounds.width(),
                           layer.position.y() + (0.5 - layer.anchorPoint.y()) * layer.bounds.height());
    return out;
}

void ViewRotation::ensureAnchorPoint(QWidget* view)
{
    if (view != nullptr) {
        view->setProperty(kAnchorSet, true);
    }
}

bool ViewRotation::isAnchorPointSet(const QWidget* view)
{
    return view->property(kAnchorSet).toBool();
}

void ViewRotation::rotateAroundCenter(QWidget* view, double degrees, bool animated, double duration)
{
    if (view == nullptr) {
        return;
    }
    ensureAnchorPoint(view);
    setAngle(view, degrees, animated, duration);
}

void ViewRotation::resetRotation(QWidget* view, bool animated, double duration)
{
    if (view == nullptr) {
        return;
    }
    setAngle(view, 0, animated, duration);
    ensureAnchorPoint(view);
}

double ViewRotation::rotationDegrees(const QWidget* view)
{
    // A property never set reads as 0. Unlike the turning methods, the readers require a non-null
    // view.
    return view->property(kDegrees).toDouble();
}

double ViewRotation::displayedRotationDegrees(const QWidget* view)
{
    return view->property(kDisplayedDegrees).toDouble();
}
