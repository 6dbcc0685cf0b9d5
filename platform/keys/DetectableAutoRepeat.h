#pragma once

// Asks the X server to repeat held keys as presses alone, without the release before each, on the
// application's X connection (XKB's detectable auto-repeat, a flag of the connection). False
// without an X connection or when the server refuses. Main thread.
bool useDetectableAutoRepeat();
