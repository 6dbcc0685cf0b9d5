#include "x_auto_repeat.h"

#include <QGuiApplication>

#include <X11/XKBlib.h>

namespace testsupport {

bool TurnOnXAutoRepeat(int delayMs, int intervalMs)
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* display = x11 ? x11->display() : nullptr;
    if (!display) return false;
    XAutoRepeatOn(display);
    const bool rate = XkbSetAutoRepeatRate(display, XkbUseCoreKbd, static_cast<unsigned>(delayMs),
                                           static_cast<unsigned>(intervalMs));
    XSync(display, False);
    return rate;
}

}  // namespace testsupport
