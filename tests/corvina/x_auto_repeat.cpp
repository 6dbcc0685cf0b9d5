/*
 * Each switch looks up Qt's X11 display afresh, issues its requests there and syncs before
 * returning.
 */
#include "x_auto_repeat.h"

#include <QGuiApplication>

#include <X11/XKBlib.h>

namespace testsupport {
namespace {

Display* AppDisplay()
{
    // Null before the application object exists or when Qt runs on another platform than X11.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

}  // namespace

bool TurnOnXAutoRepeat(int delayMs, int intervalMs)
{
    Display* display = AppDisplay();
    if (!display) return false;
    XAutoRepeatOn(display);
    // If this fails, the function returns false but repeat stays switched on.
    const bool rate = XkbSetAutoRepeatRate(display, XkbUseCoreKbd, static_cast<unsigned>(delayMs),
                                           static_cast<unsigned>(intervalMs));
    XSync(display, False);
    return rate;
}

bool TurnOffXAutoRepeat()
{
    Display* display = AppDisplay();
    if (!display) return false;
    XAutoRepeatOff(display);
    // Xlib buffers requests, so without this the server could still be repeating keys after the
    // return.
    XSync(display, False);
    return true;
}

}  // namespace testsupport
