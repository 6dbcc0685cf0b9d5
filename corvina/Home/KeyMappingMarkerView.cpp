/*
 * Draws and drives the on-screen markers of key mappings and works out their titles, sizes and
 * positions. A marker is a widget larger than its visible frame, with a mask that lets clicks
 * through outside the frame and the close button; a child body paints the face, while the hint is
 * a sibling under the same parent. Resizing lays everything out again, and moving only places the
 * hint anew. Mouse input is turned into callbacks for edit, drag, scroll and close, so the owner
 * decides what happens to the mapping.
 */
#include "KeyMappingMarkerView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

#include <QApplication>
#include <QFile>
#include <QFontMetricsF>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSvgRenderer>
#include <QWheelEvent>

#include "KeyMappingLocalizer.h"
#include "KeyMappingRuntime.h"
#include "WindowsKeyTable.h"

namespace {

// The hint ends 18 pixels below the marker's lower edge and is 20 high, so it overlaps the marker
// by 2.
constexpr int kHintBelow = 18;
constexpr int kHintHeight = 20;
constexpr int kCloseSize = 18;
// The close button sticks out of the marker's top right corner by this much on both sides.
constexpr int kCloseOverhang = 3;
constexpr int kTitleInset = 3;
const QString kHintStyle = "color: %1; background: rgba(5,5,5,0.78); border-radius: 5px";

std::string localized(std::string_view source) { return keymapping::localizer()->localizedString(source); }

QString qs(const std::string& text) { return QString::fromStdString(text); }

QString rgba(const QColor& c)
{
    return QString("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

std::string fixed2(double v)
{
    // snprintf cuts a text that is too long for the buffer, so a huge value loses digits instead
    // of overrunning it.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", v);
    return buffer;
}

std::string pointText(QPointF p) { return "(" + fixed2(p.x()) + "," + fixed2(p.y()) + ")"; }

std::string optionalPointText(const std::optional<QPointF>& p) { return p ? pointText(*p) : "nil"; }

template <typename T>
std::string optionalText(const std::optional<T>& v)
{
    return v ? std::to_string(*v) : "nil";
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// The marker's face: the capsule (or the picture) with the titles, under the drop shadow. It is a
// child of its own because Qt draws a graphics effect of a masked widget out of place.
class MarkerBody : public QWidget {
public:
    explicit MarkerBody(KeyMappingMarkerView& marker) : QWidget(&marker), marker_(marker)
    {
        // Mouse events fall through to the marker, which holds the press, drag and hover handling.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (marker_.type == KeyMappingType::move) return;  // the picture shows
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The inset leaves room for the 2 pixel outline. A body 42 high gives a capsule of 38 with
        // radius 19, so its ends are half circles.
        const QRectF capsule = QRectF(rect()).adjusted(2, 2, -2, -2);
        const double radius = capsule.height() / 2;
        QPainterPath path;
        path.addRoundedRect(capsule, radius, radius);
        painter.fillPath(path, QColor::fromRgbF(0.04f, 0.04f, 0.04f, 0.84f));
        painter.setPen(QPen(marker_.isConflictVisible ? keymapping::colors::systemRed : keymapping::colors::systemBlue, 2));
        painter.drawPath(path);
    }

private:
    KeyMappingMarkerView& marker_;
};

}  // namespace

// Keeps the application's font family but sizes it in pixels, to match marker geometry that is
// also in pixels.
QFont keymapping::systemFont(int pixelSize, QFont::Weight weight)
{
    QFont font = QApplication::font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

// Gives a null pixmap when the resource cannot be opened, is not a valid SVG or the size is empty.
// Otherwise the pixmap has exactly the asked size, with transparent margins where the proportions
// differ.
QPixmap keyMappingImage(const QString& name, QSize size, std::optional<QColor> tint)
{
    QFile file(":/keymapping/" + name + ".svg");
    if (!file.open(QIODevice::ReadOnly)) return {};
    QSvgRenderer renderer(file.readAll());
    if (!renderer.isValid() || size.isEmpty()) return {};
    // Scaled proportionally into the size, centred.
    QSizeF natural = renderer.defaultSize();
    if (natural.isEmpty()) natural = QSizeF(size);
    // A picture of 100x50 put into 40x40 becomes 40x20 and is drawn 10 pixels from the top.
    const QSizeF fitted = natural.scaled(QSizeF(size), Qt::KeepAspectRatio);
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(QPointF((size.width() - fitted.width()) / 2, (size.height() - fitted.height()) / 2), fitted));
    if (tint) {
        // SourceIn keeps the alpha of what was drawn and replaces its colour, so the tint fills
        // only the picture's shape.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), *tint);
    }
    // The painter has to let go of the image before it is converted.
    painter.end();
    return QPixmap::fromImage(image);
}

// ---- titles and geometry ----

std::string tapMappingTitle(const KeyMappingItem& mapping)
{
    std::string title;
    // A Windows key decides the title when there is one; the stored display name is used only
    // without it, and an empty name becomes the localised unset name.
    if (!mapping.windowsKey) {
        title = localized(mapping.keyDisplayName.empty() ? std::string(KeyMappingItem::kUnsetName) : mapping.keyDisplayName);
    } else {
        title = WindowsKeyTable::localizedWindowsKeyName(*mapping.windowsKey);
    }
    // A second key of zero or below counts as none and adds nothing to the title.
    if (mapping.secondWindowsKey && *mapping.secondWindowsKey >= 1) {
        title += "+" + WindowsKeyTable::localizedWindowsKeyName(*mapping.secondWindowsKey);
    }
    return title;
}

// The result has an entry for every direction, which mappingDisplayTitle relies on when it reads
// with at(). Directions without a binding take the usual W, A, S, D letter.
std::map<KeyMappingDirection, std::string> moveKeyTitlesForMapping(const KeyMappingItem& mapping)
{
    static const std::map<KeyMappingDirection, std::string> fallback = {{KeyMappingDirection::up, "W"},
                                                                        {KeyMappingDirection::left, "A"},
                                                                        {KeyMappingDirection::down, "S"},
                                                                        {KeyMappingDirection::right, "D"}};
    std::map<KeyMappingDirection, std::string> titles;
    for (KeyMappingDirection d : allKeyMappingDirections()) {
        const auto it = mapping.directionBindings.find(d);
        titles[d] = it != mapping.directionBindings.end() ? it->second.displayText() : fallback.at(d);
    }
    return titles;
}

std::string mappingDisplayTitle(const KeyMappingItem& mapping)
{
    if (mapping.type != KeyMappingType::move) return tapMappingTitle(mapping);
    const auto titles = moveKeyTitlesForMapping(mapping);
    std::string title;
    for (KeyMappingDirection d : allKeyMappingDirections()) title += titles.at(d);
    return title;
}

double markerDiameter(const KeyMappingItem& mapping)
{
    if (mapping.type != KeyMappingType::move) return 42;
    // A radius of 0.12 corresponds to 200 pixels, which is also the size without a radius. So 0.06
    // gives 100, 0.03 gives 50 and is raised to 96, and 0.2 gives 333 and is cut to 260.
    const double d = mapping.moveRadius ? *mapping.moveRadius * 200 / 0.12 : 200;
    return std::clamp(d, 96.0, 260.0);
}

// Other markers than move ones grow with their title: a text 30.4 wide plus 18 of padding rounds
// up to 49. Titles that would need more than 92 are shrunk later by layoutMarker.
double markerWidth(const KeyMappingItem& mapping)
{
    if (mapping.type == KeyMappingType::move) return markerDiameter(mapping);
    const QFontMetricsF metrics(keymapping::systemFont(15, QFont::Bold));
    const double width = std::ceil(metrics.horizontalAdvance(qs(mappingDisplayTitle(mapping))) + 18);
    return std::clamp(width, 42.0, 92.0);
}

// Only the rectangle's size counts, not its origin. In 800x400 the point (0.25, 1.2) becomes (200,
// 400), since values outside 0 to 1 are pulled to the edge; a side below 1 is taken as 1.
QPointF normalizedToViewPoint(double x, double y, const QRectF& rect)
{
    const double w = std::max(rect.width(), 1.0), h = std::max(rect.height(), 1.0);
    return {clamp01(x) * w, clamp01(y) * h};
}

KeyMappingMarkerPlacement markerPlacement(const KeyMappingWindow& window, QSizeF overlaySize, double x, double y)
{
    KeyMappingMarkerPlacement placement;
    placement.overlayPoint = normalizedToViewPoint(x, y, QRectF(QPointF(), overlaySize));
    placement.overlayUnclampedPoint = placement.overlayPoint;
    // The views below the overlay count y from the bottom edge.
    placement.touchPoint =
        window.overlayToTouchView(QPointF(placement.overlayPoint.x(), overlaySize.height() - placement.overlayPoint.y()));
    // The later points build on the touch point, so they stay empty when the overlay point has no
    // counterpart in the touch view.
    if (placement.touchPoint) {
        placement.playerPoint = window.touchViewToPlayerView(*placement.touchPoint);
        placement.mainViewPoint = window.playerViewToMainView(*placement.playerPoint);
    }
    return placement;
}

// The label has no parent, so the caller has to place it in a widget or delete it.
QLabel* makeMoveCenterLabel()
{
    auto* label = new QLabel(qs(localized("移动")));
    label->setFont(keymapping::systemFont(11, QFont::Medium));
    label->setStyleSheet("color: " + rgba(keymapping::colors::secondaryLabel));
    label->setAlignment(Qt::AlignCenter);
    label->setFixedWidth(42);
    return label;
}

// Prints the line to standard output, flushed, and returns the same text. Optional values that are
// absent appear as "nil", and a mapping that is not a move has "-" for its directions.
std::string logMarkerPlacement(const KeyMappingItem& mapping, const KeyMappingMarkerPlacement& placement,
                               QSizeF overlaySize)
{
    std::string directions = "-";
    if (mapping.type == KeyMappingType::move) {
        directions.clear();
        for (KeyMappingDirection d : allKeyMappingDirections()) {
            if (!directions.empty()) directions += ",";
            const auto it = mapping.directionBindings.find(d);
            const KeyMappingKeyBinding* b = it == mapping.directionBindings.end() ? nullptr : &it->second;
            directions += std::string(rawValue(d)) + ":" + (b ? b->displayName : "nil") + "(mac:" +
                          (b ? optionalText(b->keyCode) : "nil") + ",win:" + (b ? optionalText(b->windowsKey) : "nil") +
                          ")";
        }
    }
    const QPointF a = placement.overlayUnclampedPoint, b = placement.overlayPoint;
    const bool clamped = std::hypot(a.x() - b.x(), a.y() - b.y()) > 0.5;
    const std::string line =
        "[KEYMAPPING] id=" + mapping.id().toString() + " type=" + std::string(rawValue(mapping.type)) +
        " key=" + mappingDisplayTitle(mapping) + " macKeyCode=" + optionalText(mapping.keyCode) +
        " windowsKey=" + optionalText(mapping.windowsKey) + " secondWindowsKey=" + optionalText(mapping.secondWindowsKey) +
        " directions=" + directions + " viewNormalizedLeftTop=" +
        pointText({mapping.normalizedPoint.x, mapping.normalizedPoint.y}) +
        " rawTouch=" + optionalPointText(placement.touchPoint) + " playerPoint=" + optionalPointText(placement.playerPoint) +
        " mainViewPoint=" + optionalPointText(placement.mainViewPoint) + " overlayUnclamped=" + pointText(a) +
        " overlayFinal=" + pointText(b) + " overlayBounds=" + fixed2(overlaySize.width()) + "x" +
        fixed2(overlaySize.height()) + " clamped=" + (clamped ? "true" : "false") + " description=" +
        (mapping.actionDescription && !mapping.actionDescription->empty() ? *mapping.actionDescription : "-");
    std::cout << line << std::endl;
    return line;
}

// ---- the marker ----

KeyMappingMarkerView::KeyMappingMarkerView(std::string title, std::map<KeyMappingDirection, std::string> titles,
                                           KeyMappingType markerType, QWidget* parent)
    : QWidget(parent), body_(new MarkerBody(*this)), titleLabel(new QLabel(body_)), hintLabel(new QLabel),
      imageView(new QLabel(body_)),
      closeButton(new QPushButton(QStringLiteral("×"), this)), type(markerType), moveKeyTitles(std::move(titles)),
      displayTitle(std::move(title))
{
    configure();
}

// The hint is a child of the marker's parent, not of the marker, so Qt would not delete it along
// with the marker. If the parent has destroyed it already, the pointer is null and the delete does
// nothing.
KeyMappingMarkerView::~KeyMappingMarkerView() { delete hintLabel.data(); }

void KeyMappingMarkerView::configure()
{
    setAttribute(Qt::WA_TranslucentBackground);
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, static_cast<int>(0.45 * 255)));
    shadow->setBlurRadius(6);
    shadow->setOffset(0, 2);  // below the marker
    body_->setGraphicsEffect(shadow);

    titleLabel->setText(qs(displayTitle));
    titleLabel->setStyleSheet("color: white; background: transparent");
    titleLabel->setAlignment(Qt::AlignCenter);
    titleLabel->setWordWrap(false);
    titleLabel->setFont(keymapping::systemFont(type == KeyMappingType::move ? 12 : 15, QFont::Bold));
    titleLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    imageView->setAttribute(Qt::WA_TransparentForMouseEvents);
    imageView->setAlignment(Qt::AlignCenter);
    // A move marker shows the joystick picture with four direction labels; the others show the
    // title alone.
    if (type == KeyMappingType::move) {
        titleLabel->hide();
        addDirectionLabels();
    } else {
        imageView->hide();
    }

    hintLabel->setText(qs(hintText()));
    hintLabel->hide();
    hintLabel->setFont(keymapping::systemFont(10, QFont::Medium));
    hintLabel->setAlignment(Qt::AlignCenter);
    hintLabel->setWordWrap(false);
    hintLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    hintLabel->setStyleSheet(kHintStyle.arg("white"));
    // Without a parent the hint stays unattached for now; event() attaches it when the marker gets
    // one.
    if (parentWidget()) hintLabel->setParent(parentWidget());

    closeButton->hide();
    closeButton->setFlat(true);
    // A click on the button must not take the keyboard focus from the widget that has it.
    closeButton->setFocusPolicy(Qt::NoFocus);
    closeButton->setFont(keymapping::systemFont(12, QFont::Bold));
    // The radius of 9 is half of kCloseSize, which makes the button a circle.
    closeButton->setStyleSheet("QPushButton { color: white; background: " + rgba(keymapping::colors::systemRed) +
                               "; border: none; border-radius: 9px; padding: 0 }");
    closeButton->setFixedSize(kCloseSize, kCloseSize);
    QObject::connect(closeButton, &QPushButton::clicked, this, [this] { closeButtonClick(); });
    updateMask();
}

void KeyMappingMarkerView::addDirectionLabels()
{
    static const std::map<KeyMappingDirection, const char*> fallback = {{KeyMappingDirection::up, "W"},
                                                                        {KeyMappingDirection::left, "A"},
                                                                        {KeyMappingDirection::down, "S"},
                                                                        {KeyMappingDirection::right, "D"}};
    for (KeyMappingDirection d : allKeyMappingDirections()) {
        const auto it = moveKeyTitles.find(d);
        auto* label = new QLabel(it != moveKeyTitles.end() ? qs(it->second) : QString(fallback.at(d)), body_);
        label->setStyleSheet("color: white; background: transparent");
        label->setAlignment(Qt::AlignCenter);
        label->setFont(keymapping::systemFont(14, QFont::Bold));
        label->setWordWrap(false);
        // layoutMarker centres the labels by subtracting 11 and 9, half of this size, so the two
        // must change together.
        label->setFixedSize(22, 18);
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        moveKeyLabels[d] = label;
    }
}

std::string KeyMappingMarkerView::hintText() const
{
    return localized(type == KeyMappingType::move ? "点击可编辑，滚轮可缩放" : "点击可编辑");
}

// Takes the visible frame in the parent's coordinates and makes the widget larger by kOverhang on
// each side, so that the shadow and the close button have room. markerFrame undoes this, and
// callers should use that pair instead of geometry().
void KeyMappingMarkerView::setMarkerFrame(const QRect& frame)
{
    setGeometry(frame.adjusted(-kOverhang, -kOverhang, kOverhang, kOverhang));
}

QRect KeyMappingMarkerView::markerFrame() const
{
    return geometry().adjusted(kOverhang, kOverhang, -kOverhang, -kOverhang);
}

void KeyMappingMarkerView::setHighlighted(bool highlighted)
{
    closeShown_ = highlighted;
    closeButton->setVisible(highlighted);
    // While a conflict shows, the hint keeps the conflict's text and colour whatever the highlight
    // does.
    if (!isConflictVisible && hintLabel) {
        hintLabel->setStyleSheet(kHintStyle.arg("white"));
        hintLabel->setText(qs(hintText()));
    }
    syncHint();
    updateMask();
}

// Turning the conflict off ignores the message and brings back the usual hint text in white. The
// body is repainted because its outline colour depends on the flag.
void KeyMappingMarkerView::setConflictVisible(bool visible, const std::string& message)
{
    isConflictVisible = visible;
    if (hintLabel) {
        hintLabel->setText(visible ? qs(message) : qs(hintText()));
        hintLabel->setStyleSheet(kHintStyle.arg(visible ? rgba(keymapping::colors::systemYellow) : QString("white")));
    }
    syncHint();
    body_->update();
}

void KeyMappingMarkerView::syncHint()
{
    // Shown for the conflict, else with the close button; never as a window of its own before the
    // marker has a parent.
    if (!hintLabel) return;
    // isHidden() is about the marker's own hidden state, so the hint can be made ready even if a
    // parent is not on screen yet.
    const bool shown = (isConflictVisible || closeShown_) && hintLabel->parentWidget() && !isHidden();
    hintLabel->setVisible(shown);
    // Markers share the parent with the hint, and one higher in the stacking order would otherwise
    // cover it.
    if (shown) hintLabel->raise();
}

void KeyMappingMarkerView::closeButtonClick()
{
    if (closeAction) closeAction();
}

void KeyMappingMarkerView::updateMask()
{
    // What the marker's bounds and the shown close button cover takes the clicks; the rest of the
    // widget (room for the overhang) lets them through to what lies behind.
    QRegion region(QRect(kOverhang, kOverhang, std::max(0, width() - 2 * kOverhang), std::max(0, height() - 2 * kOverhang)));
    // Without this the part of the button beyond the frame would be cut off, both for drawing and
    // for clicks. It is left out while the button is hidden, so that corner does not catch clicks.
    if (closeShown_) region += closeButton->geometry();
    setMask(region);
}

// Places all children from the widget's current size. The body's children use coordinates without
// the overhang, while the close button, a child of the marker itself, has to add it.
void KeyMappingMarkerView::layoutMarker()
{
    const int w = std::max(0, width() - 2 * kOverhang), h = std::max(0, height() - 2 * kOverhang);
    // On a marker 42 wide the button covers 27 to 45 counted from the frame's left edge and starts
    // 3 above its top.
    closeButton->move(kOverhang + w + kCloseOverhang - kCloseSize, kOverhang - kCloseOverhang);
    closeButton->raise();
    body_->setGeometry(kOverhang, kOverhang, w, h);
    if (type == KeyMappingType::move) {
        imageView->setGeometry(0, 0, w, h);
        // Rendered from the SVG again at each size, so the picture stays sharp when the marker is
        // scaled.
        imageView->setPixmap(keyMappingImage("keymapping_joystick_marker", QSize(w, h)));
        // The factors 0.36 and 1.64 apply to half the side. On a marker of 200 the up label is
        // centred at (100, 36) and the down label at (100, 164), which puts the up label's corner
        // at (89, 27).
        const double cx = w / 2.0, cy = h / 2.0;
        const std::map<KeyMappingDirection, QPointF> centres = {{KeyMappingDirection::up, {cx, 0.36 * cy}},
                                                                {KeyMappingDirection::left, {0.36 * cx, cy}},
                                                                {KeyMappingDirection::down, {cx, 1.64 * cy}},
                                                                {KeyMappingDirection::right, {1.64 * cx, cy}}};
        for (const auto& [d, label] : moveKeyLabels) {
            const QPointF c = centres.at(d);
            label->move(static_cast<int>(std::lround(c.x() - 11)), static_cast<int>(std::lround(c.y() - 9)));
        }
    } else {
        titleLabel->setGeometry(kTitleInset, 0, std::max(0, w - 2 * kTitleInset), h);
        // The largest bold size from 15 down to 9 that holds the whole title, else 8 (clipped).
        const QString title = qs(displayTitle);
        // The 6 pixels match the title's inset on both sides; the lower limit of 1 keeps the room
        // positive for a tiny marker.
        const double maxW = std::max(w - 6.0, 1.0), maxH = std::max(h - 6.0, 1.0);
        // Stays at 8 when no size in the loop fits.
        titleFontSize_ = 8;
        for (int size = 15; size >= 9; --size) {
            const QFontMetricsF metrics(keymapping::systemFont(size, QFont::Bold));
            if (metrics.horizontalAdvance(title) <= maxW && metrics.height() <= maxH) {
                titleFontSize_ = size;
                break;
            }
        }
        titleLabel->setFont(keymapping::systemFont(titleFontSize_, QFont::Bold));
        titleLabel->setText(title);
    }
    // The mask depends on the size and on the button's place, so it is computed after the button
    // has moved.
    updateMask();
    placeHint();
}

// Works in the parent's coordinates, as the hint is the marker's sibling. QRect's bottom() is the
// last row inside, hence the added 1: a frame at (100,100) of 42x42 gives a hint at (89,140), 64
// wide and centred on 121.
void KeyMappingMarkerView::placeHint()
{
    if (!hintLabel) return;
    const QRect frame = markerFrame();
    const int width = type == KeyMappingType::move ? 110 : 64;
    hintLabel->setGeometry(frame.center().x() + 1 - width / 2, frame.bottom() + 1 + kHintBelow - kHintHeight, width,
                           kHintHeight);
}

// Converts to coordinates that start at the visible frame's corner instead of the widget's.
QPointF KeyMappingMarkerView::markerPoint(const QMouseEvent& event) const
{
    return event.position() - QPointF(kOverhang, kOverhang);
}

void KeyMappingMarkerView::mousePressEvent(QMouseEvent* event)
{
    // Other buttons get Qt's default handling and do not start a drag or an edit.
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    didDrag = false;
    // A set point means that a left press is in progress; the move and release handlers do nothing
    // of their own without it.
    mouseDownPoint = markerPoint(*event);
    if (showCloseAction) showCloseAction();
    event->accept();
}

void KeyMappingMarkerView::mouseMoveEvent(QMouseEvent* event)
{
    if (!mouseDownPoint) return;
    // Measured in the marker's current place: the window moves the marker with the drag, so this
    // is the distance from where the press started inside the marker.
    const QPointF delta = markerPoint(*event) - *mouseDownPoint;
    if (std::hypot(delta.x(), delta.y()) > kDragTolerance) {
        // Stays set until the next press, so a drag that comes back to its start still ends as a
        // drag and does not open the editor.
        didDrag = true;
        if (dragAction) dragAction(*this, *event, false);
    }
}

void KeyMappingMarkerView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !mouseDownPoint) return QWidget::mouseReleaseEvent(event);
    if (didDrag) {
        // The final true marks the end of the drag, and it is sent even if the last motion was
        // within the tolerance.
        if (dragAction) dragAction(*this, *event, true);
    } else if (editAction) {
        editAction();
    }
    mouseDownPoint.reset();
}

// Entering and leaving only notify the owner; the button itself changes through setHighlighted.
void KeyMappingMarkerView::enterEvent(QEnterEvent*)
{
    if (showCloseAction) showCloseAction();
}

void KeyMappingMarkerView::leaveEvent(QEvent*)
{
    if (hideCloseAction) hideCloseAction();
}

void KeyMappingMarkerView::wheelEvent(QWheelEvent* event)
{
    if (scrollAction) scrollAction(*this, *event);
    // Accepted even without a scroll action, so the wheel does not go on to the widget behind the
    // marker.
    event->accept();
}

// The layout depends on size alone, so it is redone here, while moveEvent has only the hint to
// bring along.
void KeyMappingMarkerView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutMarker();
}

void KeyMappingMarkerView::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    placeHint();
}

// Keeps the sibling hint in step with the marker's parent and visibility, which Qt does by itself
// only for children. The base class gets each event afterwards, since it calls the specific
// handlers such as those for mouse and resize.
bool KeyMappingMarkerView::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::ParentChange:
        if (hintLabel) {
            // Setting a parent hides a widget in Qt, so the hint is placed first and syncHint then
            // shows it again if it should be visible. With no new parent it stays hidden.
            hintLabel->setParent(parentWidget());
            placeHint();
            syncHint();
        }
        break;
    case QEvent::Hide:
        // The hint would otherwise remain on the parent after its marker has disappeared.
        if (hintLabel) hintLabel->hide();
        break;
    case QEvent::Show: syncHint(); break;
    default: break;
    }
    return QWidget::event(event);
}
