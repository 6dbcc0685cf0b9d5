/*
 * Computes picture and content sizes by plain arithmetic, keeping no state of its own. The one
 * value carried between calls is the leading axis of a drag, which the caller holds and passes in
 * again at each step. Ratios given by the caller go through effectiveRatio before they divide or
 * multiply, so a zero, negative or NaN ratio cannot reach the results. Minimum sizes take
 * precedence over the ratio.
 */
#include "DeviceWindowSizing.h"

#include <algorithm>
#include <cmath>

namespace DeviceWindowSizing {

bool isUsableRatio(double ratio) { return std::isfinite(ratio) && ratio > 0; }

double effectiveRatio(double ratio, bool landscape)
{
    if (isUsableRatio(ratio)) return ratio;
    return landscape ? kLandscapeRatio : kPortraitRatio;
}

// The finite check must come first, since converting NaN or infinity to an integer is undefined.
// The remainder keeps the sign of the angle, hence the negative cases: -450 gives -90, and 450
// gives 90.
bool isQuarterTurn(double degrees)
{
    if (!std::isfinite(degrees)) return false;
    const auto turn = static_cast<long long>(degrees) % 360;
    return turn == 90 || turn == 270 || turn == -90 || turn == -270;
}

double orientationAngle(int orientation)
{
    switch (orientation) {
    case 1: return 90;
    case 2: return 180;
    case 3: return -90;
    default: return 0;
    }
}

double panelWidth(bool panelVisible) { return panelVisible ? kKeyMappingPanelWidth : 0; }

QSizeF minimumPictureSize(bool landscape)
{
    return landscape ? QSizeF(kMinimumPictureLongSide, kMinimumPictureShortSide)
                     : QSizeF(kMinimumPictureShortSide, kMinimumPictureLongSide);
}

QSizeF minimumContentSize(bool landscape, bool panelVisible)
{
    const QSizeF picture = minimumPictureSize(landscape);
    return {picture.width() + kSidebarWidth + panelWidth(panelVisible), picture.height()};
}

QRectF pictureRect(QSizeF container, double ratio, bool landscape)
{
    const double r = effectiveRatio(ratio, landscape);
    const double w = std::max(0.0, container.width());
    const double h = std::max(0.0, container.height());
    // The width leads (it has the higher priority); the height bounds it.
    double pw = w;
    double ph = pw / r;
    // In a 400 by 400 container a ratio of 0.5625 first gives a height of 711.11, which is too
    // tall. The height becomes 400, the width 225, and the picture starts at x = 87.5.
    if (ph > h) {
        ph = h;
        pw = ph * r;
    }
    return {(w - pw) / 2, (h - ph) / 2, pw, ph};
}

QSizeF contentSizeForAspectRatio(std::optional<double> contentHeight, double ratio, bool landscape, bool panelVisible)
{
    const QSizeF minimum = minimumPictureSize(landscape);
    // Without content the landscape height is the default portrait width, 715, as if the default
    // picture lay on its side.
    double h = contentHeight.value_or(landscape ? kDefaultPictureWidth : kDefaultPictureHeight);
    h = std::max(std::max(h, 0.0), minimum.height());
    const double w = h * effectiveRatio(ratio, landscape);
    // The minimum width wins over the ratio: a portrait height of 400 at ratio 0.4 would be 160
    // wide, so the picture gets 175 and the content 215, with the height still 400.
    const double width = w <= minimum.width() ? minimum.width() + kSidebarWidth : w + kSidebarWidth;
    return {width + panelWidth(panelVisible), h};
}

QSizeF constrainedLiveResizeSize(QSizeF proposed, QSizeF current, double ratio, bool landscape, bool panelVisible,
                                 std::optional<LiveResizeAxis>& axis)
{
    const double side = kSidebarWidth + panelWidth(panelVisible);
    const double proposedPictureWidth = std::max(0.0, proposed.width() - side);
    const QSizeF minimum = minimumPictureSize(landscape);
    const double r = effectiveRatio(ratio, landscape);
    // Decided once and then kept by the caller, so the lead does not switch between width and
    // height in the middle of a drag. Pass an empty axis to have it decided anew.
    if (!axis) {
        const bool widthLeads = std::abs(proposed.height() - current.height()) <= std::abs(proposed.width() - current.width());
        axis = widthLeads ? LiveResizeAxis::width : LiveResizeAxis::height;
    }
    double pw = 0;
    double ph = 0;
    // The leading side follows the pointer and the other is derived from it. Led by width in
    // portrait without the panel, a proposed 440 leaves 400 for the picture and gives a height of
    // 711.11 at ratio 0.5625.
    if (*axis == LiveResizeAxis::width) {
        pw = std::max(minimum.width(), proposedPictureWidth);
        ph = std::max(minimum.height(), pw / r);
    } else {
        ph = std::max(minimum.height(), std::max(proposed.height(), 0.0));
        pw = std::max(minimum.width(), ph * r);
    }
    const QSizeF result(pw + side, ph);
    // An infinite proposed size passes through the maximums above and is caught here.
    if (!std::isfinite(result.width()) || !std::isfinite(result.height()) || result.width() <= 0 || result.height() <= 0) {
        return current;
    }
    return result;
}

std::optional<LiveResizeAxis> liveResizeAxisFor(QPointF point, QSizeF frame)
{
    const double m = kResizeEdgeMargin, x = point.x(), y = point.y(), w = frame.width(), h = frame.height();
    // In an 800 by 600 frame the point (10, 300) leads with the width, while (10, 10) lies in a
    // corner square and passes neither strict test below.
    const bool sideEdge = x <= m || x >= w - m;
    const bool endEdge = y <= m || y >= h - m;
    if (sideEdge && m < y && y < h - m) return LiveResizeAxis::width;
    if (endEdge && m < x && x < w - m) return LiveResizeAxis::height;
    return std::nullopt;
}

QSizeF pictureSizeAfterTurn(QSizeF before, bool wasLandscape, bool landscape)
{
    // A half turn keeps the shape and the height; reading the old picture as the other shape
    // would grow the window by 16:9 at every such turn.
    if (wasLandscape == landscape) {
        // The width comes from the shape's default ratio, not from the old picture: a portrait
        // height of 800 gives 450 by 800.
        const double h = std::max(before.height(), landscape ? kMinimumPictureShortSide : kMinimumPictureLongSide);
        return {h * (landscape ? kLandscapeRatio : kPortraitRatio), h};
    }
    // On a quarter turn the old width becomes the new height: 400 by 711.11 turns into 711.11 by
    // 400.
    if (landscape) {
        const double h = std::max(before.width(), kMinimumPictureShortSide);
        return {std::max(h * kLandscapeRatio, kMinimumPictureLongSide), h};
    }
    if (before.height() <= kMinimumPictureShortSide) return minimumPictureSize(false);
    // The old height becomes the new width, so 711.11 by 400 turns back into 400 by 711.11.
    return {before.height(), std::max(before.height() / kPortraitRatio, kMinimumPictureLongSide)};
}

QSizeF initialContentSize(std::optional<QSizeF> available)
{
    double h = kDefaultPictureHeight;
    if (available && available->width() > 0 && available->height() > 0) {
        // The available width is turned into the height it allows. For 1000 by 800 the candidates
        // are 1271.11, 800 and 1706.67, so the height is 800 and the content 490 wide. The minimum
        // is applied afterwards, so on a very small screen the result can exceed the available
        // space.
        h = std::min({h, available->height(), (available->width() - kSidebarWidth) / kPortraitRatio});
        h = std::max(h, kMinimumPictureLongSide);
    }
    return {h * kPortraitRatio + kSidebarWidth, h};
}

}  // namespace DeviceWindowSizing
