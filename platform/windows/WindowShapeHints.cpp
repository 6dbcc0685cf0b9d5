/*
 * Writes a wanted ratio and chrome size into the window's size hints on the X server and puts them
 * back when another write drops them. Setting or clearing the shape changes the stored state first
 * and then writes it; the event filter reads the property back after each change and compares it
 * with that state. Writing and comparing derive the fraction in the same way, which is what ends
 * the cycle of write and notification.
 */
#include "WindowShapeHints.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <cmath>
#include <cstdlib>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/xproto.h>

namespace {

Display* X11Display()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

// The nearest fraction with a small denominator (continued fractions): 9:16 and 16:9 exactly, any
// other ratio within a part in a million, which no window size can show.
QSize Fraction(double ratio)
{
    constexpr long kMaxDenominator = 10000;
    // h1/k1 is the latest convergent and h0/k0 the one before it. For 16:9 they run 1/1, 2/1, 7/4,
    // 16/9.
    long h0 = 0, h1 = 1, k0 = 1, k1 = 0;
    double x = ratio;
    for (int i = 0; i < 32; ++i) {
        const long a = static_cast<long>(std::floor(x));
        const long h2 = a * h1 + h0, k2 = a * k1 + k0;
        if (k2 > kMaxDenominator || h2 > 1000000) break;
        h0 = h1;
        h1 = h2;
        k0 = k1;
        k1 = k2;
        const double rest = x - static_cast<double>(a);
        // Stops at an exact hit, also before the division below could be by zero.
        if (rest < 1e-9 || std::abs(static_cast<double>(h1) / static_cast<double>(k1) - ratio) < 1e-9) break;
        x = 1.0 / rest;
    }
    // Reached with no usable fraction: 0.00001 gives 0/1 first, and the next denominator is past
    // the limit.
    if (h1 <= 0 || k1 <= 0) return {1, 1};
    return {static_cast<int>(h1), static_cast<int>(k1)};
}

}  // namespace

WindowShapeHints::WindowShapeHints(QWindow* window) : window_(window)
{
    if (QCoreApplication::instance() && X11Display()) QCoreApplication::instance()->installNativeEventFilter(this);
}

WindowShapeHints::~WindowShapeHints()
{
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
}

void WindowShapeHints::setShape(double ratio, QSize chrome)
{
    // Written as a negation so that NaN is caught too.
    if (!(ratio > 0) || !std::isfinite(ratio)) {
        clear();
        return;
    }
    const std::optional<double> before = ratio_;
    const QSize chromeBefore = chrome_;
    ratio_ = ratio;
    chrome_ = chrome.expandedTo(QSize(0, 0));
    // Equal values write nothing, even if the earlier write found no native window; apply() has to
    // be called once there is one.
    if (before != ratio_ || chromeBefore != chrome_) apply();
}

void WindowShapeHints::clear()
{
    if (!ratio_) return;
    ratio_.reset();
    apply();
}

bool WindowShapeHints::holds(const Read& current) const
{
    if (!ratio_) return !current.hasAspect;
    const QSize fraction = Fraction(*ratio_);
    return current.hasAspect && current.minAspect == fraction && current.maxAspect == fraction && current.hasBase &&
           current.base == chrome_;
}

bool WindowShapeHints::apply()
{
    Display* display = X11Display();
    // The handle is checked before winId(), which would otherwise create the native window.
    if (!display || !window_ || !window_->handle()) return false;
    const auto id = static_cast<::Window>(window_->winId());
    XSizeHints hints{};
    long supplied = 0;
    // Whatever Qt put there (position, minimum and maximum size, gravity) stays.
    if (!XGetWMNormalHints(display, id, &hints, &supplied)) hints.flags = 0;
    if (ratio_) {
        const QSize fraction = Fraction(*ratio_);
        hints.flags |= PAspect | PBaseSize;
        hints.min_aspect.x = hints.max_aspect.x = fraction.width();
        hints.min_aspect.y = hints.max_aspect.y = fraction.height();
        hints.base_width = chrome_.width();
        hints.base_height = chrome_.height();
    } else {
        hints.flags &= ~(PAspect | PBaseSize);
    }
    XSetWMNormalHints(display, id, &hints);
    // Xlib only queues the change; without the flush it could sit in the buffer until a later
    // request.
    XFlush(display);
    return true;
}

std::optional<WindowShapeHints::Read> WindowShapeHints::read(WId window)
{
    Display* display = X11Display();
    if (!display) return std::nullopt;
    XSizeHints hints{};
    long supplied = 0;
    // A window without the property gives an empty Read, which fails holds() while a ratio is set;
    // nullopt means no X11 connection.
    if (!XGetWMNormalHints(display, static_cast<::Window>(window), &hints, &supplied)) return Read{};
    Read out;
    out.hasAspect = (hints.flags & PAspect) != 0;
    if (out.hasAspect) {
        out.minAspect = QSize(hints.min_aspect.x, hints.min_aspect.y);
        out.maxAspect = QSize(hints.max_aspect.x, hints.max_aspect.y);
    }
    out.hasBase = (hints.flags & PBaseSize) != 0;
    if (out.hasBase) out.base = QSize(hints.base_width, hints.base_height);
    return out;
}

bool WindowShapeHints::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != "xcb_generic_event_t" || !ratio_ || !window_ || !window_->handle()) return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks events sent by another client and is masked off to leave the type.
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
    const auto* property = static_cast<const xcb_property_notify_event_t*>(message);
    if (property->atom != XA_WM_NORMAL_HINTS || property->state != XCB_PROPERTY_NEW_VALUE ||
        property->window != static_cast<xcb_window_t>(window_->winId())) {
        return false;
    }
    // Our own write comes back here too: it already holds, and nothing is written again.
    const auto current = read(window_->winId());
    if (current && !holds(*current)) apply();
    // False on every path, so Qt still handles the event itself.
    return false;
}
