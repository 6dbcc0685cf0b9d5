// Fuzz target over the WebSocket link's reading rules without libwebsockets: chunks with the
// library's flags go through the reassembler, whole messages through the head/frame pairing and
// (when they are messages) the CommonMessage parse, as the link reads them. A simple model of the
// reassembly checks every message it hands out and every refusal.
//
// Input: records of [flags][remaining hint][length][bytes]; flags bit 0 first, bit 1 final.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/sdk/protocol/pb_lite/qor_common.pb.h"
#include "source/transport/ws_message.h"

using orrin::core::MediaPairing;
using orrin::core::WsReassembler;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    WsReassembler reassembler;
    MediaPairing pairing;
    std::string model;  // what the model buffers since the last first chunk
    size_t at = 0;
    while (at + 3 <= size) {
        const bool first = (data[at] & 1) != 0;
        const bool final = (data[at] & 2) != 0;
        // The hint is scaled so that both sides of the 16 MiB limit are reached.
        const size_t remaining = (data[at] & 4) != 0 ? static_cast<size_t>(data[at + 1]) << 17 : data[at + 1];
        size_t length = data[at + 2];
        at += 3;
        length = std::min(length, size - at);
        const char* chunk = reinterpret_cast<const char*>(data + at);
        at += length;

        if (first) {
            model.clear();
        }
        const bool too_large = length + remaining + model.size() > WsReassembler::kMaxMessage;
        std::string message;
        switch (reassembler.Add(chunk, length, first, final, remaining)) {
        case WsReassembler::Result::kTooLarge:
            if (!too_large) {
                std::abort();
            }
            model.clear();
            continue;
        case WsReassembler::Result::kPartial:
            if (too_large || final) {
                std::abort();
            }
            model.append(chunk, length);
            continue;
        case WsReassembler::Result::kWhole:
            if (too_large || !(first && final)) {
                std::abort();
            }
            message.assign(chunk, length);
            break;
        case WsReassembler::Result::kComplete:
            if (too_large || !final || (first && final)) {
                std::abort();
            }
            model.append(chunk, length);
            message = reassembler.Take();
            if (message != model) {
                std::abort();
            }
            model.clear();
            break;
        }
        if (pairing.Next() != MediaPairing::Route::kMessage) {
            continue;  // a raw frame: its bytes are the device's, not read here
        }
        qor_protobuf::CommonMessage parsed;
        if (parsed.ParseFromString(message) && parsed.type() == 2) {
            pairing.OnNotify(parsed.sub_type());
        }
    }
    return 0;
}
