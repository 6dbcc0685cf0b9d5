#pragma once

#include <QObject>
#include <QWidget>
#include <QWindow>

// What an application-wide event filter may ask of the object an event is for. Such a filter sees
// every object of the process, the web engine's own included, and part of the web engine is built
// without run-time type information: the undefined-behaviour sanitizer cannot check a call on
// those objects and reports it as a call on a wrong type. These are left out of that one check and
// ask the object's own meta-object (Qt's inline type tests would be checked in their own bodies);
// everything else stays checked.
#if defined(__clang__)
#define CORVINA_NO_VPTR_CHECK __attribute__((no_sanitize("vptr")))
#else
#define CORVINA_NO_VPTR_CHECK
#endif

namespace corvina::events {

// The widget an event is for, or null when it is for another kind of object.
CORVINA_NO_VPTR_CHECK inline QWidget* widgetTarget(QObject* watched)
{
    return watched ? static_cast<QWidget*>(watched->qt_metacast("QWidget")) : nullptr;
}

// The top-level window of the widget an event is for, or null when it is for another kind of object.
CORVINA_NO_VPTR_CHECK inline QWidget* windowOfTarget(QObject* watched)
{
    QWidget* widget = widgetTarget(watched);
    return widget ? widget->window() : nullptr;
}

// The native window an event is for, or null when it is for another kind of object.
CORVINA_NO_VPTR_CHECK inline QWindow* nativeWindowTarget(QObject* watched)
{
    return watched ? static_cast<QWindow*>(watched->qt_metacast("QWindow")) : nullptr;
}

}  // namespace corvina::events
