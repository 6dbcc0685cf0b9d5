#pragma once

// The second transport kind without a WebSocket wire: a link of type 2 over the in-memory wire,
// on the loop it is given ("tcpthread" in the manager's tests), that connects at once, answers
// the login and records the port it was asked to connect to.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "fake_wire.h"

namespace linktest {

class StandInWs : public FakeWire {
public:
    StandInWs(const std::string& device_id, std::shared_ptr<orrin::uvw2::UVContext> loop)
        : FakeWire("|" + device_id + "|ws| ", std::move(loop))
    {
        type_ = 2;
        SetResponder([](FakeWire& wire, const qor_protobuf::CommonMessage& m) {
            if (m.type() == 0 && m.sub_type() == 1) {
                wire.Answer(m.seq(), 1, "");
            }
        });
    }
    uint16_t last_port() const { return port_.load(); }

protected:
    void NetworkConnect(const std::string& host, uint16_t port, Completion completion) override
    {
        port_ = port;
        FakeWire::NetworkConnect(host, port, std::move(completion));
    }

private:
    std::atomic<uint16_t> port_{0};
};

}  // namespace linktest
