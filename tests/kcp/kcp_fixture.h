/*
 * Runs one engine with no link behind it: datagrams the engine puts out are appended to a vector,
 * where a test can inspect them, change them or hand them to another engine. The hex helpers turn
 * such bytes into readable text and back, and the segment builder writes a header field by field,
 * low byte first, without judging the values.
 */
#pragma once

// A single engine whose datagrams are captured, for tests that look at exact bytes and states.

#include <cstdio>
#include <string>
#include <vector>

#include "common/net/ikcp.h"
#include "link_sim.h"

namespace kcpsim {

class Captured {
public:
    explicit Captured(uint32_t conv = 0x11223344u, bool device_link = true) {
        kcp_ = ikcp_create(conv, this);
        ikcp_setoutput(kcp_, [](const char* buf, int len, IKCPCB*, void* user) {
            static_cast<Captured*>(user)->out.emplace_back(buf, static_cast<size_t>(len));
            return 0;
        });
        if (device_link) {
            ApplyDeviceLinkSettings(kcp_);
        }
    }
    ~Captured() { ikcp_release(kcp_); }
    // The engine holds this object's address as its user pointer and the callback casts it back,
    // so the object must not move; a copy would also release the same engine twice.
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;

    IKCPCB* operator->() { return kcp_; }
    IKCPCB* get() { return kcp_; }

    std::vector<std::string> out;

private:
    IKCPCB* kcp_;
};

inline std::string Hex(const std::string& bytes) {
    std::string s;
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof(b), "%02x", c);
        s += b;
    }
    return s;
}

inline std::string Unhex(const std::string& hex) {
    std::string s;
    // Spaces may stand between pairs: "0a ff" gives two bytes.
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        s.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return s;
}

// One segment header (and payload) as it travels on the wire.
inline std::string Segment(uint32_t conv, uint8_t cmd, uint8_t frg, uint16_t wnd, uint32_t ts, uint32_t sn,
                           uint32_t una, const std::string& payload = {}, int64_t len = -1) {
    std::string s;
    auto put = [&](uint64_t v, int n) {
        for (int i = 0; i < n; ++i) {
            s.push_back(static_cast<char>(v >> (8 * i)));
        }
    };
    put(conv, 4);
    put(cmd, 1);
    put(frg, 1);
    put(wnd, 2);
    put(ts, 4);
    put(sn, 4);
    put(una, 4);
    // A len of zero or more replaces the real payload size, so a header can claim a length its
    // payload does not have.
    put(len < 0 ? payload.size() : static_cast<uint64_t>(len), 4);
    return s + payload;
}

}  // namespace kcpsim
