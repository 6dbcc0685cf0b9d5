/*
 * Looks for the .svg resource, then the .png, then the theme icon; an empty name or fallback skips
 * its step.
 */
#include "DeviceWindowIcons.h"

#include <QFile>

QIcon deviceWindowIcon(const QString& name, const QString& fallback)
{
    for (const char* suffix : {".svg", ".png"}) {
        const QString path = ":/devicewindow/" + name + suffix;
        if (!name.isEmpty() && QFile::exists(path)) return QIcon(path);
    }
    if (!fallback.isEmpty() && QIcon::hasThemeIcon(fallback)) return QIcon::fromTheme(fallback);
    return {};
}
