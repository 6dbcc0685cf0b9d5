#pragma once

#include <QColor>
#include <QString>

// A colour from "#RRGGBB", "RRGGBBAA", "0xRGB", "abc" and the like: white space around is
// trimmed, every "#" and "0x" removed, 3 and 4 digits doubled. Six digits take `alpha`; eight carry
// their own. Any other length, or no hex digit at the start, gives the fully transparent colour.
QColor colorFromHex(const QString& hex, qreal alpha = 1.0);
