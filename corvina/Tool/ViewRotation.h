#pragma once

#include <QPointF>
#include <QSizeF>

class QWidget;

// Where a layer sits: its position is where its anchor point lies in the parent; the anchor point
// is in unit coordinates of its bounds.
struct LayerGeometry {
    QPointF position;
    QPointF anchorPoint;
    QSizeF bounds;
};

// Rotation of a view about its centre. A view keeps its angle as a property that its own painting
// applies (the player view turns its picture and touch layer with it); the anchor arithmetic of a
// layer is the pure function centredAnchor.
class ViewRotation {
public:
    // The same layer with its anchor point at the centre and its position moved so that it does
    // not move on screen.
    static LayerGeometry centredAnchor(const LayerGeometry& layer);

    // Marks the view as turning about its centre (its painting always does).
    static void ensureAnchorPoint(QWidget* view);
    static bool isAnchorPointSet(const QWidget* view);
    // Sets the angle; it replaces any earlier one (turns do not add up). Animated, the displayed
    // angle moves to it over `duration` seconds; the angle itself is the new one at once.
    static void rotateAroundCenter(QWidget* view, double degrees, bool animated = false, double duration = 0.25);
    static void resetRotation(QWidget* view, bool animated = false, double duration = 0.25);

    static double rotationDegrees(const QWidget* view);
    // The angle to paint now (differs from rotationDegrees only while an animation runs).
    static double displayedRotationDegrees(const QWidget* view);
};
