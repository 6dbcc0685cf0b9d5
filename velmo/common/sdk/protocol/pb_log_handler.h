#pragma once

namespace qor_protobuf {

// Sends the protobuf runtime's own messages (an invalid UTF-8 string being serialised, a
// message too large, ...) to the library log instead of standard error. The runtime's handler
// is process-wide: install it when the library starts and restore the previous one when it is
// cleaned up, so a host that uses protobuf itself gets its own handler back. Both are
// idempotent.
void InstallPbLogHandler();
void UninstallPbLogHandler();

}  // namespace qor_protobuf
