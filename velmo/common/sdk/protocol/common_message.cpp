/*
 * Builds the three kinds of message envelope through one helper, so they differ only in their type
 * and in where the sequence number comes from.
 */
#include "common/sdk/protocol/common_message.h"

#include <cstdint>

namespace qor_protobuf {
namespace {

CommonMessage MakeEnvelope(CommonMessage::Type type, int sub_type, int seq)
{
    CommonMessage message;
    message.set_type(static_cast<uint32_t>(type));
    message.set_sub_type(static_cast<uint32_t>(sub_type));
    // A negative int wraps: -1 is passed on as 4294967295.
    message.set_seq(static_cast<uint32_t>(seq));
    return message;
}

}  // namespace

CommonMessage CommonRequest(int sub_type, int seq) { return MakeEnvelope(CommonMessage::Request, sub_type, seq); }

CommonMessage CommonNotice(int sub_type) { return MakeEnvelope(CommonMessage::Notification, sub_type, 0); }

CommonMessage CommonResponse(int sub_type, int seq) { return MakeEnvelope(CommonMessage::Response, sub_type, seq); }

}  // namespace qor_protobuf
