#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Formats text into a fixed buffer and hands it to write(2): no allocation, no locale, no stdio,
// so it may run inside a signal handler. A failed write turns every later call into nothing.
class SignalSafeWriter {
public:
    explicit SignalSafeWriter(int fd) : fd_(fd) {}
    SignalSafeWriter(const SignalSafeWriter&) = delete;
    SignalSafeWriter& operator=(const SignalSafeWriter&) = delete;

    void text(const char* data, std::size_t size);
    void text(const char* cstr);
    void decimal(std::uint64_t value);
    void signedDecimal(std::int64_t value);
    void hex(std::uintptr_t value);  // "0x" and lower-case digits
    // A JSON string literal of at most `maxBytes` bytes of `cstr` (cut on a UTF-8 character
    // boundary); control characters, quotes and backslashes escaped.
    void jsonString(const char* cstr, std::size_t maxBytes);
    bool flush();
    bool ok() const { return ok_; }

    // Digits of `value` in `out` (at least 21 bytes), terminated; their count.
    static std::size_t formatDecimal(std::uint64_t value, char* out);

private:
    void put(char c);

    int fd_;
    char buffer_[4096];
    std::size_t used_ = 0;
    bool ok_ = true;
};

}  // namespace platform
