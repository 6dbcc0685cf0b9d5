#pragma once

// A media link over the transport tests' in-memory wire, on the library's "avthread": it logs in,
// answers the media connect with success, and hands the stream callback and the statistics
// callback whatever the test or benchmark gives it, on the link's own loop as a real link does.
#include <cstdint>
#include <memory>
#include <string>

#include "common/sdk/protocol/pb_lite/qor_common.pb.h"
#include "common/sdk/protocol/pb_lite/qor_login.pb.h"
#include "common/uvw2/uvthread_pool.h"
#include "fake_wire.h"
#include "source/client_core_sdk/thread_names.h"

namespace orrin::core::devtest {

class MediaWire : public linktest::FakeWire {
public:
    MediaWire() : FakeWire("|media-wire| ", uvw2::GetUVThreadPool()->Get(sdk::kAvThread))
    {
        SetResponder([](FakeWire& wire, const qor_protobuf::CommonMessage& message) {
            if (message.type() != 0) {
                return;
            }
            if (message.sub_type() == 1) {
                qor_protobuf::LoginRes res;
                res.mutable_common()->set_code(qor_protobuf::OK);
                wire.Answer(message.seq(), 1, res.SerializeAsString());
            } else if (message.sub_type() == 20004) {
                qor_protobuf::CommonRes res;
                res.set_code(qor_protobuf::OK);
                wire.Answer(message.seq(), 20004, res.SerializeAsString());
            }
        });
    }

    // On the link's loop; waits for it.
    void Stat(int32_t rtt, float loss, float peer_loss)
    {
        Sync([=](FakeWire& self) {
            auto& wire = static_cast<MediaWire&>(self);
            if (wire.net_stat_callback_) {
                wire.net_stat_callback_(rtt, loss, peer_loss);
            }
        });
    }
    // A head notification then its raw frame, as a device sends them. Only on the link's loop.
    void HandOver(bool video, const uint8_t* data, size_t length)
    {
        if (stream_callback_) {
            stream_callback_(video, data, length);
        }
    }
};

}  // namespace orrin::core::devtest
