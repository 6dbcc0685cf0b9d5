#pragma once

#include <string>

#include "common/sdk/protocol/pb_lite/qor_login.pb.h"

namespace qor_protobuf {

// Log names of envelope sub_types. A request and a notification may share a number, so the
// envelope's type decides which of the two to ask. Callers pass the low 32 bits of the
// envelope's sub_type. A number inside a domain's block that the domain does not declare gives
// the empty text; a number outside every block gives "unknown" (requests) or "unknow"
// (notifications), the texts the log readers already search for.
std::string PbRequestTypeToString(int sub_type);
std::string PbNotifyTypeToString(int sub_type);

// Display text of a client type; types without a text of their own read "unknown".
std::string ClientTypeToString(ClientType type);

}  // namespace qor_protobuf
