#pragma once

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QSize>
#include <QWindow>

#include <optional>

// Keeps a window's shape while the window manager resizes it (a user's drag included): the ICCCM
// size hints (WM_NORMAL_HINTS) of the window carry the aspect ratio of its picture, with the
// window's fixed chrome as the base size that the manager takes off before comparing the shape.
// Qt writes the whole property again whenever it changes a size limit or the geometry, losing
// those fields: every rewrite is answered by writing them again. Nothing without an X11 connection.
// Main thread.
class WindowShapeHints : public QAbstractNativeEventFilter {
public:
    // The aspect fields as read back from the X server (tests, diagnostics).
    struct Read {
        bool hasAspect = false;
        QSize minAspect;  // numerator (width), denominator (height)
        QSize maxAspect;
        bool hasBase = false;
        QSize base;
    };

    explicit WindowShapeHints(QWindow* window);
    ~WindowShapeHints() override;
    WindowShapeHints(const WindowShapeHints&) = delete;
    WindowShapeHints& operator=(const WindowShapeHints&) = delete;

    // The window's size minus `chrome` keeps width ÷ height = `ratio`. A ratio that is not positive
    // and finite, like clear(), lets the window take any shape.
    void setShape(double ratio, QSize chrome);
    void clear();
    QWindow* window() const { return window_; }
    // The shape asked for; none when cleared.
    std::optional<double> ratio() const { return ratio_; }

    // Writes the hints now (the window must have its native window); false without X11.
    bool apply();
    static std::optional<Read> read(WId window);

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    bool holds(const Read& current) const;

    QPointer<QWindow> window_;
    std::optional<double> ratio_;
    QSize chrome_;
};
