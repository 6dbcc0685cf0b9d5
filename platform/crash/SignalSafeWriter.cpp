/*
 * Builds text byte by byte in a fixed member buffer and passes it to write(2) when the buffer is
 * full or flush() is called. The formatting methods end in put(), and ok_ carries a failure
 * through to the end. Destruction does not flush, so the caller must finish with flush() and can
 * take its result as the verdict on the whole output.
 */
#include "SignalSafeWriter.h"

#include <cerrno>

#include <unistd.h>

namespace platform {

void SignalSafeWriter::put(char c)
{
    if (used_ == sizeof(buffer_) && !flush()) {
        return;
    }
    buffer_[used_++] = c;
}

void SignalSafeWriter::text(const char* data, std::size_t size)
{
    for (std::size_t i = 0; i < size && ok_; ++i) {
        put(data[i]);
    }
}

void SignalSafeWriter::text(const char* cstr)
{
    while (*cstr != '\0' && ok_) {
        put(*cstr++);
    }
}

// The digits come out lowest first and are then reversed. The largest 64-bit value has 20 digits,
// which with the terminator gives the 21 bytes.
std::size_t SignalSafeWriter::formatDecimal(std::uint64_t value, char* out)
{
    char reversed[21];
    std::size_t n = 0;
    do {
        reversed[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = reversed[n - 1 - i];
    }
    out[n] = '\0';
    return n;
}

void SignalSafeWriter::decimal(std::uint64_t value)
{
    char digits[21];
    text(digits, formatDecimal(value, digits));
}

void SignalSafeWriter::signedDecimal(std::int64_t value)
{
    if (value < 0) {
        put('-');
        // Negating the lowest int64 directly would overflow. Adding 1 first gives
        // -9223372036854775807, whose negation fits, and the last 1 is added back as unsigned.
        decimal(static_cast<std::uint64_t>(-(value + 1)) + 1);
    } else {
        decimal(static_cast<std::uint64_t>(value));
    }
}

void SignalSafeWriter::hex(std::uintptr_t value)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    char reversed[2 * sizeof(value)];
    std::size_t n = 0;
    do {
        reversed[n++] = kDigits[value & 0xf];
        value >>= 4;
    } while (value != 0);
    text("0x", 2);
    while (n > 0) {
        put(reversed[--n]);
    }
}

void SignalSafeWriter::jsonString(const char* cstr, std::size_t maxBytes)
{
    std::size_t length = 0;
    while (cstr[length] != '\0' && length < maxBytes) {
        ++length;
    }
    // Text remains, so the limit cut it. For the bytes C3 A9 and a limit of 1, the next byte A9 is
    // a continuation, and the length goes back to 0.
    if (cstr[length] != '\0') {
        // Cut before a continuation byte so the text stays UTF-8.
        while (length > 0 && (static_cast<unsigned char>(cstr[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    put('"');
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(cstr[i]);
        if (c == '"' || c == '\\') {
            put('\\');
            put(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7f) {
            const char escape[6] = {'\\', 'u', '0', '0', kDigits[c >> 4], kDigits[c & 0xf]};
            text(escape, sizeof(escape));
        } else {
            put(static_cast<char>(c));
        }
    }
    put('"');
}

bool SignalSafeWriter::flush()
{
    std::size_t done = 0;
    while (ok_ && done < used_) {
        const ssize_t n = ::write(fd_, buffer_ + done, used_ - done);
        // A write interrupted by a signal before any byte was written is tried again; a short
        // write continues from done.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok_ = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Emptied on failure too, so that put() has room and never writes past the buffer.
    used_ = 0;
    return ok_;
}

}  // namespace platform
