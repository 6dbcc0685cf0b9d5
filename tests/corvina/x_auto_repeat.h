#pragma once

namespace testsupport {

// Turns the X server's key auto-repeat on, with its delay and interval in milliseconds, through the
// application's own connection (xset's "r on" and "r rate"). False without an X connection.
bool TurnOnXAutoRepeat(int delayMs, int intervalMs);
// Turns it off ("xset r off"): a key held only as long as a busy machine takes between two
// xdotool calls is then one press, whatever the server's repeat delay.
bool TurnOffXAutoRepeat();

}  // namespace testsupport
