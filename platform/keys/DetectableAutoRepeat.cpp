/*
 * Turns on detectable auto-repeat through Qt's X11 display; true needs both a successful call and
 * the server's reported support.
 */
#include "DetectableAutoRepeat.h"

#include <QGuiApplication>

#include <X11/XKBlib.h>

bool useDetectableAutoRepeat()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* display = x11 ? x11->display() : nullptr;
    if (!display) return false;
    Bool supported = False;
    return XkbSetDetectableAutoRepeat(display, True, &supported) && supported;
}
