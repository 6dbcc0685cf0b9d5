#pragma once

namespace testsupport {

// Turns the X server's key auto-repeat on, with its delay and interval in milliseconds, through the
// application's own connection (xset's "r on" and "r rate"). False without an X connection.
bool TurnOnXAutoRepeat(int delayMs, int intervalMs);

}  // namespace testsupport
