/*
 * Reads a hexadecimal colour in steps: clean the text, widen short forms, check the length, gather
 * the digits into one integer and cut the channels out of it.
 */
#include "ColorFromHex.h"

#include <algorithm>

namespace {

int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') {
        return u - '0';
    }
    if (u >= 'a' && u <= 'f') {
        return u - 'a' + 10;
    }
    if (u >= 'A' && u <= 'F') {
        return u - 'A' + 10;
    }
    return -1;
}

}  // namespace

QColor colorFromHex(const QString& hex, qreal alpha)
{
    const QColor transparent(0, 0, 0, 0);
    QString text = hex.trimmed();
    text.remove(QLatin1Char('#'));
    text.remove(QLatin1String("0x"), Qt::CaseInsensitive);
    // "f80" becomes "ff8800" and "f80c" becomes "ff8800cc", so only two valid lengths remain
    // below.
    if (text.size() == 3 || text.size() == 4) {
        QString doubled;
        for (const QChar c : text) {
            doubled += c;
            doubled += c;
        }
        text = doubled;
    }
    if (text.size() != 6 && text.size() != 8) {
        return transparent;
    }
    // Like a scanner: the digits at the start count, reading stops at the first other character.
    uint64_t value = 0;
    qsizetype digits = 0;
    // Digits read before a stop stay right-aligned: "12zzzz" gives 0x12, hence red 0, green 0,
    // blue 18.
    for (; digits < text.size() && hexDigit(text[digits]) >= 0; ++digits) {
        value = (value << 4) | static_cast<uint64_t>(hexDigit(text[digits]));
    }
    if (digits == 0) {
        return transparent;
    }
    const auto channel = [value](int shift) { return static_cast<int>((value >> shift) & 0xFF); };
    if (text.size() == 6) {
        QColor color(channel(16), channel(8), channel(0));
        color.setAlphaF(static_cast<float>(std::clamp<qreal>(alpha, 0.0, 1.0)));
        return color;
    }
    // Alpha is the lowest byte here, and the `alpha` argument is ignored.
    return QColor(channel(24), channel(16), channel(8), channel(0));
}
