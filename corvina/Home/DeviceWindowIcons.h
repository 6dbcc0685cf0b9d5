#pragma once

#include <QIcon>
#include <QString>

// The device window's pictures by name: our own artwork in the resources (":/devicewindow/<name>"),
// else the desktop theme's icon named `fallback`, else an empty icon. A button is always made.
QIcon deviceWindowIcon(const QString& name, const QString& fallback = {});
