// The last datagrams of a link that closes: its last frame (a link's quit request) and the KCP
// close segment, seen by a peer of plain UDP sockets that reads the segments byte by byte.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/net/kcp_session.h"
#include "common/net/tlv.h"
#include "common/uvw2/uvthread.h"
#include "kcp_fixture.h"
#include "udp_test_support.h"

namespace orrin::net {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kCmdPush = 81;
constexpr uint8_t kCmdAck = 82;
constexpr uint8_t kCmdClose = 85;

uint32_t Get32(const std::string& bytes, size_t at)
{
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// What the peer saw of one conversation, in the order it came.
struct LastDatagrams {
    bool frame = false;          // the last frame, whole in a PUSH segment (with others before it)
    bool close = false;          // the close segment
    bool close_after_frame = false;
};

// Reads the session's datagrams until the close segment has come (or nothing comes for 2 s),
// looking through every KCP datagram's segments for the frame and the close.
LastDatagrams ReadToClose(const nettest::RawPeer& peer, uint32_t conv, const std::string& frame)
{
    LastDatagrams seen;
    while (!seen.close) {
        const auto datagram = peer.Recv(2s);
        if (!datagram) {
            break;
        }
        if (datagram->empty() || (*datagram)[0] != 1) {
            continue;  // MTU probes and system messages
        }
        for (size_t at = 1; at + 24 <= datagram->size();) {
            const uint32_t length = Get32(*datagram, at + 20);
            if (Get32(*datagram, at) == conv) {
                const auto cmd = static_cast<uint8_t>((*datagram)[at + 4]);
                if (cmd == kCmdPush && datagram->substr(at + 24, length).find(frame) != std::string::npos) {
                    seen.frame = true;
                } else if (cmd == kCmdClose) {
                    seen.close = true;
                    seen.close_after_frame = seen.frame;
                }
            }
            at += 24 + length;
        }
    }
    return seen;
}

// Whether the session acknowledges segment sn within 2 s.
bool AckOf(const nettest::RawPeer& peer, uint32_t conv, uint32_t sn)
{
    while (const auto datagram = peer.Recv(2s)) {
        if (datagram->empty() || (*datagram)[0] != 1) {
            continue;
        }
        for (size_t at = 1; at + 24 <= datagram->size(); at += 24 + Get32(*datagram, at + 20)) {
            if (Get32(*datagram, at) == conv && static_cast<uint8_t>((*datagram)[at + 4]) == kCmdAck &&
                Get32(*datagram, at + 12) == sn) {
                return true;
            }
        }
    }
    return false;
}

// A link closes as its transport does: one task on the link's loop hands the quit request to the
// session and then disconnects it, while the device streams to it. After a device's deletion the
// loop goes on; at the library's clean-up it stops right behind that task, so the session's own
// send and teardown run while the loop is shut down and its socket closes at once. Either way
// the peer gets the frame, then the close segment, every time.
TEST(KcpSessionCloseTest, QuitFrameAndCloseSegmentReachThePeerWhenTheLinkCloses)
{
    constexpr int kRounds = 50;
    std::string frame;
    const std::string quit = "quit request";
    make_tlv_packet(kTlvTypeMessage, quit.data(), static_cast<int>(quit.size()), frame);
    for (const bool cleanup : {false, true}) {
        SCOPED_TRACE(cleanup ? "library cleaned up" : "device deleted");
        int delivered = 0;
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(round);
            const uint32_t conv = 1000 + static_cast<uint32_t>(round);
            auto loop = std::make_shared<uvw2::UVThread>("avthread");
            loop->Start();
            nettest::RawPeer peer;
            auto session = std::make_shared<KcpSession>(conv, loop, "127.0.0.1", peer.port());
            session->Connect();
            uint16_t session_port = 0;
            ASSERT_TRUE(peer.Recv(3s, &session_port).has_value());  // its MTU probes

            // The device streams: a first segment, acknowledged once the engine runs, then more
            // that arrive while the loop is busy, read and acknowledged together around the close.
            std::string stream;
            const std::string media(200, 'm');
            make_tlv_packet(kTlvTypeVideoFrame, media.data(), static_cast<int>(media.size()), stream);
            auto push = [&](uint32_t sn) {
                return peer.SendTo(session_port, "\x01" + kcpsim::Segment(conv, kCmdPush, 0, 128, 0, sn, 0, stream));
            };
            ASSERT_TRUE(push(0));
            ASSERT_TRUE(AckOf(peer, conv, 0));
            nettest::LoopBlock block(*loop);
            for (uint32_t sn = 1; sn <= 30; ++sn) {
                ASSERT_TRUE(push(sn));
            }
            loop->AddTask(UV_FROM_HERE, [session, frame] {
                session->Send(std::make_shared<std::string>(frame), 1);
                session->Disconnect();
            }, false);
            block.Release();
            if (cleanup) {
                loop->Stop();
            }
            session.reset();

            const LastDatagrams seen = ReadToClose(peer, conv, frame);
            EXPECT_TRUE(seen.frame);
            EXPECT_TRUE(seen.close);
            EXPECT_TRUE(seen.close_after_frame);
            delivered += seen.frame && seen.close_after_frame ? 1 : 0;
            loop->Stop();
        }
        EXPECT_EQ(delivered, kRounds);
    }
}

}  // namespace
}  // namespace orrin::net
