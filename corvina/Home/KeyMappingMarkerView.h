#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <QColor>
#include <QFont>
#include <QPointF>
#include <QPixmap>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include "KeyMappingModels.h"

class QLabel;
class QMouseEvent;
class QPushButton;
class QWheelEvent;
class KeyMappingWindow;

// The colours of the system palette the key-mapping views are drawn in.
namespace keymapping::colors {
inline const QColor systemRed{0xFF, 0x3B, 0x30};
inline const QColor systemBlue{0x00, 0x7A, 0xFF};
inline const QColor systemYellow{0xFF, 0xCC, 0x00};
inline const QColor secondaryLabel{0x80, 0x80, 0x80};
}  // namespace keymapping::colors

namespace keymapping {
// The application font at a size in device-independent pixels (the views' points).
QFont systemFont(int pixelSize, QFont::Weight weight = QFont::Normal);
}  // namespace keymapping

// One mapping's marker over the device picture: a capsule with the key's title (tap, joystick),
// or the joystick picture with four direction letters (move). The widget is larger than the
// marker by `kOverhang` on every side, so the close button that overhangs the top-right corner is
// not clipped; its mask keeps clicks outside the marker (and the shown close button) going to what
// lies behind. The hint sits under the marker in the parent, where the mask cannot clip it.
//
// Geometry is set with `setMarkerFrame` in the parent's (top-left) coordinates; "the marker's
// coordinates" below are those of that frame.
class KeyMappingMarkerView : public QWidget {
public:
    static constexpr int kOverhang = 3;
    static constexpr double kDragTolerance = 5;

    KeyMappingMarkerView(std::string displayTitle, std::map<KeyMappingDirection, std::string> moveKeyTitles,
                         KeyMappingType type, QWidget* parent = nullptr);
    ~KeyMappingMarkerView() override;

private:
    // The capsule or picture with the titles, filling the marker's frame.
    QWidget* body_;

public:
    QLabel* titleLabel;
    // Owned by the marker, shown in the marker's parent.
    QPointer<QLabel> hintLabel;
    QLabel* imageView;
    std::map<KeyMappingDirection, QLabel*> moveKeyLabels;
    QPushButton* closeButton;
    const KeyMappingType type;
    const std::map<KeyMappingDirection, std::string> moveKeyTitles;

    std::function<void()> closeAction;
    std::function<void()> editAction;
    std::function<void()> showCloseAction;
    std::function<void()> hideCloseAction;
    std::function<void(KeyMappingMarkerView&, const QMouseEvent&, bool ended)> dragAction;
    std::function<void(KeyMappingMarkerView&, const QWheelEvent&)> scrollAction;

    std::optional<QPointF> mouseDownPoint;
    bool didDrag = false;
    bool isConflictVisible = false;
    const std::string displayTitle;

    void setHighlighted(bool highlighted);
    void setConflictVisible(bool visible, const std::string& message);
    // The marker's rectangle in the parent; the widget's geometry follows with the overhang.
    void setMarkerFrame(const QRect& frame);
    QRect markerFrame() const;
    bool isCloseButtonShown() const { return closeShown_; }
    // The point size the title was fitted to at the last layout.
    int titleFontSize() const { return titleFontSize_; }
    void closeButtonClick();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    bool event(QEvent* event) override;

private:
    void configure();
    void addDirectionLabels();
    void layoutMarker();
    void placeHint();
    void syncHint();
    void updateMask();
    std::string hintText() const;
    QPointF markerPoint(const QMouseEvent& event) const;

    bool closeShown_ = false;
    int titleFontSize_ = 15;
};

// The document view of the panel's scroll area; its content is laid out from the top.
class KeyMappingPanelDocumentView : public QWidget {
public:
    using QWidget::QWidget;
};

struct KeyMappingMarkerPlacement {
    std::optional<QPointF> touchPoint;
    std::optional<QPointF> playerPoint;
    std::optional<QPointF> mainViewPoint;
    QPointF overlayUnclampedPoint;
    QPointF overlayPoint;
};

std::string tapMappingTitle(const KeyMappingItem& mapping);
std::map<KeyMappingDirection, std::string> moveKeyTitlesForMapping(const KeyMappingItem& mapping);
std::string mappingDisplayTitle(const KeyMappingItem& mapping);

double markerDiameter(const KeyMappingItem& mapping);
double markerWidth(const KeyMappingItem& mapping);

// (x, y) clamped to 0...1, times the rectangle's size (at least 1 each); from its top-left corner.
QPointF normalizedToViewPoint(double x, double y, const QRectF& rect);
// `overlaySize` is the overlay's; `window` converts the overlay point to the touch view.
KeyMappingMarkerPlacement markerPlacement(const KeyMappingWindow& window, QSizeF overlaySize, double x, double y);

QLabel* makeMoveCenterLabel();
// The placement diagnostic line; returned as written to standard output.
std::string logMarkerPlacement(const KeyMappingItem& mapping, const KeyMappingMarkerPlacement& placement,
                               QSizeF overlaySize);

// The named key-mapping picture at a size; a template picture is recoloured with `tint`. Null
// when no picture has the name.
QPixmap keyMappingImage(const QString& name, QSize size, std::optional<QColor> tint = std::nullopt);
