#pragma once

#include <optional>

#include <QPointF>
#include <QRectF>
#include <QSizeF>

// The size rules of a device window, free of any widget so they can be checked by value. Sizes
// are content sizes (picture + 40 sidebar + 280 panel when it shows); the window adds its own
// chrome when it turns them into frame sizes.
namespace DeviceWindowSizing {

enum class LiveResizeAxis { width, height };

inline constexpr double kSidebarWidth = 40;
inline constexpr double kKeyMappingPanelWidth = 280;
inline constexpr double kMinimumPictureShortSide = 175;
inline constexpr double kMinimumPictureLongSide = 175.0 * 16.0 / 9.0;  // 311.11
inline constexpr double kDefaultPictureWidth = 715;
inline constexpr double kDefaultPictureHeight = 715.0 * 16.0 / 9.0;  // 1271.11
inline constexpr double kPortraitRatio = 0.5625;
inline constexpr double kLandscapeRatio = 16.0 / 9.0;

// The stored ratio when it is positive and finite, else the shape's default.
double effectiveRatio(double ratio, bool landscape);
bool isUsableRatio(double ratio);
// True when the angle, truncated, modulo 360 is a quarter turn (either way).
bool isQuarterTurn(double degrees);
// The device's orientation value as degrees: 1 → 90, 2 → 180, 3 → -90, anything else 0.
double orientationAngle(int orientation);

double panelWidth(bool panelVisible);
QSizeF minimumPictureSize(bool landscape);
QSizeF minimumContentSize(bool landscape, bool panelVisible);

// The largest rectangle of the ratio inside the container, centred.
QRectF pictureRect(QSizeF container, double ratio, bool landscape);

// The content size for the ratio at the content height (none: the window has no content yet).
QSizeF contentSizeForAspectRatio(std::optional<double> contentHeight, double ratio, bool landscape, bool panelVisible);

// The content size a drag step ends in. `axis` is the leading axis of the drag: when none, it is
// decided from this step (width on a tie) and stored. Falls back to `current` for a result that is
// not finite and positive.
QSizeF constrainedLiveResizeSize(QSizeF proposed, QSizeF current, double ratio, bool landscape, bool panelVisible,
                                 std::optional<LiveResizeAxis>& axis);

// The axis a drag leads with, from where the pointer took the frame: `point` in the frame's own
// points with y counted upwards from its bottom edge, `frame` its size. Along the left or right
// edge (within kResizeEdgeMargin of it, outside the corner squares) the width, along the top or
// bottom edge the height; a corner square or the inside decides nothing.
inline constexpr double kResizeEdgeMargin = 24;
std::optional<LiveResizeAxis> liveResizeAxisFor(QPointF point, QSizeF frame);

// The picture size after a turn, from the picture size and shape before it.
QSizeF pictureSizeAfterTurn(QSizeF before, bool wasLandscape, bool landscape);

// The first content size: the default picture with its sidebar, shrunk with its ratio kept so it
// fits `available` (when there is a screen), never below the minimum.
QSizeF initialContentSize(std::optional<QSizeF> available);

}  // namespace DeviceWindowSizing
