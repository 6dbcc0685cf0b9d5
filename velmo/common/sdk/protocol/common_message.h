#pragma once

#include "common/sdk/protocol/pb_lite/qor_common.pb.h"

namespace qor_protobuf {

// Envelopes with type, sub_type and seq filled; name and payload stay empty. sub_type is taken
// as its low 32 bits, the same view the name helpers have of it.
CommonMessage CommonRequest(int sub_type, int seq);
CommonMessage CommonNotice(int sub_type);
CommonMessage CommonResponse(int sub_type, int seq);

}  // namespace qor_protobuf
