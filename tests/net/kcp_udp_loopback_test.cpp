#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/kcp_handle.h"
#include "common/net/tlv.h"
#include "common/net/udp_session.h"
#include "common/uvw2/clock.h"
#include "common/uvw2/uvw.h"
#include "udp_test_support.h"

namespace orrin::net {
namespace {

using namespace std::chrono_literals;
using nettest::Collector;
using nettest::LoopThread;
using nettest::RawPeer;

// Both ends must use the same number: KCP rejects input whose conversation number differs from its
// own.
constexpr uint32_t kConv = 0x5EED;

// One end of a device link as the KCP session builds it: a UDP session to the other end, a KCP
// handle whose datagrams leave through it, a 10 ms update timer, and a TLV reader on the stream.
// Everything but construction runs on the end's own loop thread.
class LinkEnd {
public:
    explicit LinkEnd(const std::string& name) : loop_(name) {}
    ~LinkEnd()
    {
        // The timer and the receive callback both dereference kcp_, so they are stopped before it
        // is reset. The null checks cover an end that was never opened.
        loop_.Run([this] {
            if (timer_) {
                timer_->close();
            }
            if (udp_) {
                udp_->RemoveCallback();
                udp_->Uninit();
            }
            kcp_.reset();
        });
    }

    uint16_t Open(uint16_t peer_port, uint16_t local_port)
    {
        udp_ = std::make_shared<UdpSession>(loop_.thread, "127.0.0.1", peer_port);
        loop_.Run([this] { udp_->Init(); });
        // With local_port 0 the system picks the port, so callers must use the returned one.
        const auto [ok, port] = udp_->Bind("127.0.0.1", local_port);
        EXPECT_TRUE(ok);
        loop_.Run([this] {
            // Created before receiving starts, since the first datagram already needs it.
            kcp_ = std::make_unique<KcpHandle>(kConv, this, &LinkEnd::Output);
            udp_->StartRecv();
            udp_->AddCallback(nullptr,
                              [this](const std::string&, uint16_t, std::shared_ptr<std::string> datagram) {
                                  if (kcp_->Recv(datagram->data(), static_cast<uint32_t>(datagram->size()), stream_)) {
                                      ConsumeTlvFrames(stream_, [this](const tlv& header, const uint8_t* payload) {
                                          // The collector's address field carries the TLV type
                                          // here, and the port is unused; the test reads the type
                                          // back from item.ip.
                                          frames_.Add(std::to_string(header.type), 0,
                                                      std::make_shared<std::string>(
                                                          reinterpret_cast<const char*>(payload), header.length));
                                      });
                                  }
                              },
                              [] { ADD_FAILURE() << "udp session failed"; });
            timer_ = loop_.thread->GetResource<uvw::timer_handle>();
            timer_->on<uvw::timer_event>([this](uvw::timer_event&, uvw::timer_handle&) { kcp_->Update(uvw2::iclock()); });
            // KCP flushes nothing until its first update, so one is made before the timer's first
            // tick.
            kcp_->Update(uvw2::iclock());
            timer_->start(uvw::timer_handle::time{10}, uvw::timer_handle::time{10});
        });
        return port;
    }

    void SendFrame(uint16_t type, const std::string& payload)
    {
        loop_.Run([&] {
            std::string frame;
            make_tlv_packet(type, payload.data(), static_cast<int>(payload.size()), frame);
            kcp_->Send(frame.data(), static_cast<uint32_t>(frame.size()));
        });
    }

    Collector& frames() { return frames_; }

private:
    static int Output(const char* data, int length, IKCPCB*, void* user)
    {
        // The bytes are copied because KCP reuses its output buffer after this callback returns.
        static_cast<LinkEnd*>(user)->udp_->Send(std::make_shared<std::string>(data, static_cast<size_t>(length)));
        return 0;
    }

    // Declared first, so destroyed last, after the members whose work runs on it.
    LoopThread loop_;
    std::shared_ptr<UdpSession> udp_;
    std::unique_ptr<KcpHandle> kcp_;
    std::shared_ptr<uvw::timer_handle> timer_;
    std::string stream_;
    Collector frames_;
};

TEST(KcpOverUdp, TwoEndsExchangeFramesBothWays)
{
    // Each end must know the other's port before it opens; reserve one for the first end.
    uint16_t port_a = 0;
    {
        RawPeer reserve;
        port_a = reserve.port();
    }
    LinkEnd a("end-a");
    LinkEnd b("end-b");
    const uint16_t port_b = b.Open(port_a, 0);
    ASSERT_EQ(a.Open(port_b, port_a), port_a);

    std::vector<std::pair<std::string, std::string>> from_a;
    std::vector<std::pair<std::string, std::string>> from_b;
    // For example, i = 27 gives 8937 bytes of 'B', and i = 28 wraps to 268 bytes of 'C'. Every
    // fourth round also sends a reply, 30 in all.
    for (int i = 0; i < 120; ++i) {
        // Sizes from empty to several segments, so frames are cut and joined across datagrams.
        const std::string payload(static_cast<size_t>(i * 331 % 9000), static_cast<char>('A' + i % 26));
        a.SendFrame(kTlvTypeMessage, payload);
        from_a.emplace_back(std::to_string(kTlvTypeMessage), payload);
        if (i % 4 == 0) {
            const std::string reply = "reply " + std::to_string(i);
            b.SendFrame(kTlvTypeVideoFrame, reply);
            from_b.emplace_back(std::to_string(kTlvTypeVideoFrame), reply);
        }
    }
    ASSERT_TRUE(b.frames().WaitFor(from_a.size(), 20s));
    ASSERT_TRUE(a.frames().WaitFor(from_b.size(), 20s));

    auto as_pairs = [](const std::vector<nettest::Received>& items) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& item : items) {
            out.emplace_back(item.ip, item.bytes);
        }
        return out;
    };
    // Comparing whole vectors catches reordered or altered frames, not just a wrong count.
    EXPECT_EQ(as_pairs(b.frames().Items()), from_a);
    EXPECT_EQ(as_pairs(a.frames().Items()), from_b);
}

}  // namespace
}  // namespace orrin::net
