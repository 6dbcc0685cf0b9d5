#pragma once

#include <cstdint>

namespace orrin::net {

// Conversation numbers of the process's KCP sessions. A number is the steady clock's milliseconds
// when the session starts, as the peers have always been given, except that no two sessions of
// the process get the same one: a session started in a millisecond that already gave its number
// (by any transport, on any thread) takes the next number not yet given. The device tells its
// links apart by number, and two devices' links opened together must not look like one.
class KcpConv {
public:
    // The number of a new session.
    static uint32_t Next();
    // The same, with the clock read by the caller (steady milliseconds): for a caller with a clock
    // of its own, and for tests.
    static uint32_t Next(uint64_t now_ms);
};

}  // namespace orrin::net
