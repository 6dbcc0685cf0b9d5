#pragma once

namespace platform {

// Ends the process with `code` once a program is done with Qt and its libraries, without the
// destructors of the libraries' static objects. Qt Multimedia (6.4) disconnects its sound engines
// from the sound server in those destructors without taking their threaded main loop's lock while
// the loop's thread still runs: the two threads then change the loop's event lists at once, and
// libpulse now and then aborts ("m->io_events_please_scan == 0") or crashes at exit. A program
// that played or recorded sound ends here instead, after its sinks and sources are gone; the
// server drops the connection when the process ends. Standard streams are flushed first, and
// under AddressSanitizer the leak check that exit would run runs here.
[[noreturn]] void EndProcess(int code);

}  // namespace platform
