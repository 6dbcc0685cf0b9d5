// The simulated device against a bare client made of a UDP socket and the KCP engine, so that
// the simulator's side of the link is checked on its own before the library's sessions rely on it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/net/ikcp.h"
#include "common/sdk/protocol/pb_lite/qor_common.pb.h"
#include "common/sdk/protocol/pb_lite/qor_device.pb.h"
#include "common/sdk/protocol/pb_lite/qor_game.pb.h"
#include "common/sdk/protocol/pb_lite/qor_input.pb.h"
#include "common/sdk/protocol/pb_lite/qor_login.pb.h"
#include "common/sdk/protocol/pb_lite/qor_media.pb.h"
#include "device_sim_process.h"
#include "pattern.h"
#include "wire.h"

namespace devsim {
namespace {

using namespace std::chrono_literals;

uint32_t NowMs() { return static_cast<uint32_t>(MonotonicNs() / 1000000); }

// The client's role, written out by hand: one socket, one engine, datagrams sorted by kind.
class BareClient {
public:
    struct StreamFrame {
        uint16_t type;
        std::string payload;
    };

    BareClient(uint16_t sim_port, uint32_t conv) : conv_(conv)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sim_.sin_family = AF_INET;
        sim_.sin_port = htons(sim_port);
        sim_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
        kcp_ = ikcp_create(conv, this);
        ikcp_setoutput(kcp_, [](const char* data, int size, IKCPCB*, void* user) {
            std::string datagram(1, static_cast<char>(kKindKcp));
            datagram.append(data, static_cast<size_t>(size));
            static_cast<BareClient*>(user)->SendDatagram(datagram);
            return 0;
        });
        kcp_->stream = 1;
        ikcp_nodelay(kcp_, 1, 10, 2, 1);
        ikcp_wndsize(kcp_, 512, 4096);
        ikcp_update(kcp_, NowMs());
    }
    ~BareClient()
    {
        ikcp_release(kcp_);
        close(fd_);
    }

    uint16_t LocalPort() const { return port_; }

    void SendDatagram(const std::string& datagram)
    {
        sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&sim_), sizeof sim_);
    }
    void SendProbe(size_t size)
    {
        std::string probe(1, static_cast<char>(kKindMtuProbe));
        Put32(probe, conv_);
        probe.resize(size + 1, '\0');
        SendDatagram(probe);
    }
    void SendSystem(uint16_t type, const std::string& payload) { SendDatagram(SystemDatagram(conv_, type, payload)); }
    void SendFrame(uint16_t type, const std::string& payload)
    {
        const std::string frame = devsim::Frame(type, payload);
        ikcp_send(kcp_, frame.data(), static_cast<int>(frame.size()));
        ikcp_flush(kcp_);
    }

    // Receives for up to `timeout`, or until `done` holds.
    template <typename Done>
    bool PumpUntil(Done done, std::chrono::milliseconds timeout)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until) {
                return false;
            }
            pollfd fd{fd_, POLLIN, 0};
            poll(&fd, 1, 5);
            char buffer[65536];
            for (ssize_t n; (n = recv(fd_, buffer, sizeof buffer, 0)) > 0;) {
                OnDatagram(std::string(buffer, static_cast<size_t>(n)));
            }
            ikcp_update(kcp_, NowMs());
        }
        return true;
    }
    void Pump(std::chrono::milliseconds duration)
    {
        PumpUntil([] { return false; }, duration);
    }

    std::vector<std::string> probes;   // kind-3 echoes
    std::vector<std::string> systems;  // kind-0 datagrams
    std::vector<StreamFrame> frames;         // whole stream frames, in order
    size_t kcp_datagrams = 0;
    IKCPCB* kcp_ = nullptr;

private:
    void OnDatagram(const std::string& datagram)
    {
        switch (static_cast<uint8_t>(datagram[0])) {
        case kKindMtuProbe:
            probes.push_back(datagram);
            break;
        case kKindSystem:
            systems.push_back(datagram);
            break;
        case kKindKcp: {
            ++kcp_datagrams;
            kcp_->current = NowMs();
            ikcp_input(kcp_, datagram.data() + 1, static_cast<long>(datagram.size() - 1));
            char chunk[65536];
            for (int n; (n = ikcp_recv(kcp_, chunk, sizeof chunk)) > 0;) {
                stream_.append(chunk, static_cast<size_t>(n));
            }
            ikcp_flush(kcp_);
            while (stream_.size() >= kFrameHeader) {
                const auto* head = reinterpret_cast<const uint8_t*>(stream_.data());
                const uint32_t length = Get32(head + 2);
                if (stream_.size() - kFrameHeader < length) {
                    break;
                }
                frames.push_back({Get16(head), stream_.substr(kFrameHeader, length)});
                stream_.erase(0, kFrameHeader + length);
            }
            break;
        }
        default:
            break;
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    sockaddr_in sim_{};
    uint32_t conv_;
    std::string stream_;
};

std::vector<size_t> Sizes(const std::vector<std::string>& datagrams)
{
    std::vector<size_t> sizes;
    for (const auto& d : datagrams) {
        sizes.push_back(d.size());
    }
    return sizes;
}

struct ProbeCase {
    std::vector<std::string> mode;
    std::vector<size_t> echoes;  // datagram lengths, in arrival order
};

class DeviceSimProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(DeviceSimProbeTest, AnswersProbesAsScripted)
{
    std::vector<std::string> options = {"--mtu"};
    options.insert(options.end(), GetParam().mode.begin(), GetParam().mode.end());
    DeviceSimProcess sim(options);
    BareClient client(sim.Port(), 7);
    for (size_t size : {768, 1024, 1400}) {
        client.SendProbe(size);
    }
    const size_t expected = GetParam().echoes.size();
    client.PumpUntil([&] { return client.probes.size() >= expected; }, 2s);
    client.Pump(150ms);  // nothing more arrives
    EXPECT_EQ(Sizes(client.probes), GetParam().echoes);
    for (const auto& echo : client.probes) {
        ASSERT_GE(echo.size(), 5u);
        EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(echo.data()) + 1), 7u);
    }
    EXPECT_EQ(sim.TakeEvents("probe").size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Modes, DeviceSimProbeTest,
                         ::testing::Values(ProbeCase{{"echo"}, {769, 1025, 1401}}, ProbeCase{{"ignore"}, {}},
                                           ProbeCase{{"truncate", "5"}, {764, 1020, 1396}},
                                           ProbeCase{{"limit", "1024"}, {769, 1025}},
                                           ProbeCase{{"reverse"}, {1401, 1025, 769}}));

float LossOf(const std::string& datagram)
{
    return GetFloat(reinterpret_cast<const uint8_t*>(datagram.data()) + kSystemHeader);
}

TEST(DeviceSimTest, AnswersSentCountsAndPeriodReportsWithLoss)
{
    DeviceSimProcess sim({"--sys", "none"});
    BareClient client(sim.Port(), 9);
    // Four datagrams arrive (three keepalives and the count itself) of a claimed eight: half lost.
    for (int i = 0; i < 3; ++i) {
        client.SendSystem(kSysKeepAlive, {});
    }
    std::string count;
    Put32(count, 8);
    client.SendSystem(kSysSentCount, count);
    ASSERT_TRUE(client.PumpUntil([&] { return client.systems.size() == 1; }, 2s));
    EXPECT_EQ(Get16(reinterpret_cast<const uint8_t*>(client.systems[0].data()) + 5), kSysLossReport);
    EXPECT_FLOAT_EQ(LossOf(client.systems[0]), 0.5f);

    // Period reports: the first only starts the count; the next, one period later, measures the
    // datagrams in between (itself included); one that skips a period measures nothing.
    auto period = [&](uint32_t n, uint32_t p) {
        std::string payload;
        Put32(payload, n);
        Put32(payload, p);
        client.SendSystem(kSysPeriodReport, payload);
    };
    period(100, 4);
    client.SendSystem(kSysKeepAlive, {});
    period(104, 4);  // 2 of 4 arrived
    period(112, 4);  // one period missed: no report
    client.Pump(200ms);
    ASSERT_EQ(client.systems.size(), 2u);
    EXPECT_FLOAT_EQ(LossOf(client.systems[1]), 0.5f);
    const auto sys = sim.TakeEvents("sys");
    ASSERT_EQ(sys.size(), 8u);
    EXPECT_EQ(sys[3].Number("value"), 8u);
    EXPECT_EQ(sys[3].Number("received"), 4u);
    EXPECT_EQ(sys[7].Number("value"), 112u);
}

TEST(DeviceSimTest, ReportsItsOwnSentCountOrPeriod)
{
    struct Case {
        const char* mode;
        uint16_t type;
        uint32_t value;
    };
    for (const Case c : {Case{"count", kSysSentCount, 11}, Case{"period", kSysPeriodReport, 10}}) {
        SCOPED_TRACE(c.mode);
        DeviceSimProcess sim({"--sys", c.mode, "10", "--mtu", "ignore"});
        BareClient client(sim.Port(), 3);
        client.SendProbe(768);  // introduces the client without an answer
        ASSERT_TRUE(sim.WaitEvent("peer", 2s));
        // With the count mode's period fixed at 100, ten datagrams are enough only for the
        // period mode; the count mode is driven to its hundredth.
        const int datagrams = c.type == kSysSentCount ? 100 : 10;
        for (int i = 0; i < datagrams; ++i) {
            sim.Command("raw 02");
        }
        ASSERT_TRUE(client.PumpUntil([&] { return !client.systems.empty(); }, 2s));
        const auto* bytes = reinterpret_cast<const uint8_t*>(client.systems[0].data());
        EXPECT_EQ(Get16(bytes + 5), c.type);
        EXPECT_EQ(Get32(bytes + kSystemHeader), c.type == kSysSentCount ? 101u : c.value);
    }
}

TEST(DeviceSimTest, EchoesHeartbeatsFromTheGateVersionOn)
{
    struct Case {
        const char* version;
        bool echoed;
    };
    for (const Case c : {Case{"3.0.870.30109", true}, Case{"3.0.871", true}, Case{"3.0.870.30108", false},
                         Case{"2.9", false}, Case{"garbage", false}}) {
        SCOPED_TRACE(c.version);
        DeviceSimProcess sim({"--version", c.version});
        BareClient client(sim.Port(), 5);
        std::string heart;
        Put32(heart, 42);
        Put64(heart, 123456789);
        client.SendFrame(kFrameHeart, heart);
        const auto event = sim.WaitEvent("heart", 2s);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->Number("seq"), 42u);
        client.Pump(100ms);
        if (c.echoed) {
            ASSERT_EQ(client.frames.size(), 1u);
            EXPECT_EQ(client.frames[0].type, kFrameHeart);
            EXPECT_EQ(client.frames[0].payload, heart);
        } else {
            EXPECT_TRUE(client.frames.empty());
        }
    }
}

TEST(DeviceSimTest, CarriesStreamsBothWaysUnderLoss)
{
    DeviceSimProcess sim({"--loss", "10", "--seed", "4"});
    BareClient client(sim.Port(), 11);
    // Client to device: frames of many sizes, digested by the device.
    uint64_t digest = kDigestSeed;
    size_t sent = 0;
    for (uint32_t i = 0; sent < (1u << 20); ++i) {
        std::string payload((i * 7919) % 20000 + 1, '\0');
        FillPattern(99, i, reinterpret_cast<uint8_t*>(payload.data()), payload.size());
        client.SendFrame(0xFFFF, payload);
        digest = DigestFrame(digest, 0xFFFF, reinterpret_cast<const uint8_t*>(payload.data()),
                             static_cast<uint32_t>(payload.size()));
        sent += payload.size();
    }
    // Device to client: generated frames the client can rebuild.
    sim.Command("gen 1046 10000 100 5");
    ASSERT_TRUE(client.PumpUntil(
        [&] { return client.frames.size() == 100 && ikcp_waitsnd(client.kcp_) == 0; }, 20s));
    for (uint32_t i = 0; i < 100; ++i) {
        std::string expected(10000, '\0');
        FillPattern(5, i, reinterpret_cast<uint8_t*>(expected.data()), expected.size());
        ASSERT_EQ(client.frames[i].type, 1046);
        ASSERT_EQ(client.frames[i].payload, expected) << "frame " << i;
    }
    const SimLine stats = sim.Stats();
    EXPECT_EQ(stats.Number("rx_bytes"), sent);
    EXPECT_EQ(stats.Text("rx_digest"), [&] {
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(digest));
        return std::string(text);
    }());
    EXPECT_GT(stats.Number("dropped_in"), 0u);
    EXPECT_GT(stats.Number("dropped_out"), 0u);
}

TEST(DeviceSimTest, AppliesAnnouncedMtuAndEchoesFramesWhenAsked)
{
    DeviceSimProcess sim({"--echo", "on"});
    BareClient client(sim.Port(), 12);
    for (uint32_t mtu : {1024u, 9000u}) {
        std::string payload;
        Put32(payload, mtu);
        client.SendFrame(kFrameUpdateMtu, payload);
    }
    client.SendFrame(0x1234, "abc");
    ASSERT_TRUE(client.PumpUntil([&] { return client.frames.size() == 1; }, 2s));
    EXPECT_EQ(client.frames[0].type, 0x1234);
    EXPECT_EQ(client.frames[0].payload, "abc");
    // The events come through the simulator's output, which may lag behind the echoed frame.
    std::vector<SimLine> mtus;
    for (int i = 0; i < 2; ++i) {
        auto mtu = sim.WaitEvent("mtu", 2s);
        ASSERT_TRUE(mtu) << "mtu event " << i;
        mtus.push_back(std::move(*mtu));
    }
    EXPECT_EQ(mtus[0].Number("applied"), 1u);
    EXPECT_EQ(mtus[1].Number("applied"), 0u);
    EXPECT_EQ(sim.Stats().Number("mtu"), 1024u);
}

TEST(DeviceSimTest, EndsTheConversationOnCloseOrAnOversizedFrame)
{
    DeviceSimProcess sim;
    {
        BareClient client(sim.Port(), 21);
        client.SendFrame(0xFFFF, "x");
        ASSERT_TRUE(client.PumpUntil([&] { return ikcp_waitsnd(client.kcp_) == 0; }, 2s));
        ikcp_close(client.kcp_);
        const auto close = sim.WaitEvent("close", 2s);
        ASSERT_TRUE(close);
        EXPECT_EQ(close->Number("conv"), 21u);
        EXPECT_EQ(close->Number("len"), 25u);
        client.SendFrame(0xFFFF, "late");
        EXPECT_TRUE(sim.WaitEvent("after-close", 2s));
    }
    {
        BareClient client(sim.Port(), 22);
        std::string header;
        Put16(header, 0xFFFF);
        Put32(header, kMaxFrameLength + 1);
        ikcp_send(client.kcp_, header.data(), static_cast<int>(header.size()));
        ikcp_flush(client.kcp_);
        const auto limit = sim.WaitEvent("frame-limit", 2s);
        ASSERT_TRUE(limit);
        EXPECT_EQ(limit->Number("conv"), 22u);
    }
    EXPECT_EQ(sim.Stats().Number("closes"), 2u);
}

TEST(DeviceSimTest, KeepsAliveAfterStreamDataAndFallsSilentOnRequest)
{
    DeviceSimProcess sim({"--keepalive", "50", "--sys", "none"});
    BareClient client(sim.Port(), 31);
    client.SendProbe(768);
    client.Pump(200ms);
    EXPECT_TRUE(client.systems.empty()) << "no keepalive before stream data";
    client.SendFrame(0xFFFF, "hello");
    ASSERT_TRUE(client.PumpUntil([&] { return !client.systems.empty(); }, 2s));
    EXPECT_EQ(Get16(reinterpret_cast<const uint8_t*>(client.systems[0].data()) + 5), kSysKeepAlive);

    sim.Command("silence on");
    client.Pump(50ms);  // what was in flight
    const size_t before = client.systems.size() + client.probes.size() + client.kcp_datagrams;
    client.SendProbe(768);
    client.SendFrame(0xFFFF, "anyone?");
    client.Pump(300ms);
    EXPECT_EQ(client.systems.size() + client.probes.size() + client.kcp_datagrams, before);
}

// The encoder's rate follows the video command's last argument. The bytes are counted as a client
// receives them (the frames of type 1046 after a media connect), over 90 pictures at 30 fps: a
// rate given lands near its target over the 3 s, and leaving it out is asking for 2000 kbit/s (which
// this small picture does not fill, so that one is compared with the rate given in full).
TEST(DeviceSimTest, EncodesVideoAtTheRateAsked)
{
    auto received_kbps = [](const std::vector<std::string>& video) {
        std::vector<std::string> options = {"--audio", "none", "--frames", "90", "--video"};
        options.insert(options.end(), video.begin(), video.end());
        DeviceSimProcess sim(options);
        BareClient client(sim.Port(), 21);
        // CommonMessage {seq 1, type request (0, left out), sub_type 20004}: the media connect.
        std::string connect;
        EXPECT_TRUE(ParseHex("080118a49c01", connect));
        client.SendFrame(kFrameMessage, connect);
        double bytes = 0;
        size_t frames = 0;
        client.PumpUntil(
            [&] {
                bytes = 0;
                frames = 0;
                for (const auto& f : client.frames) {
                    frames += f.type == 1046;
                    bytes += f.type == 1046 ? static_cast<double>(f.payload.size()) : 0;
                }
                return frames == 90;
            },
            30s);
        EXPECT_EQ(frames, 90u);
        return bytes * 8 / 3 / 1000;
    };
    for (const double target : {300.0, 1200.0}) {
        const double kbps = received_kbps({"h264", "320", "240", "30", "1", std::to_string(static_cast<int>(target))});
        EXPECT_GT(kbps, target * 0.7) << target;
        EXPECT_LT(kbps, target * 1.3) << target;
    }
    const double given = received_kbps({"h264", "320", "240", "30", "1", "2000"});
    const double by_default = received_kbps({"h264", "320", "240", "30"});
    EXPECT_NEAR(by_default, given, given * 0.05);

    DeviceSimProcess sim;
    for (const char* bad : {"video h264 320 240 30 1 99", "video h264 320 240 30 1 100001", "video h264 320 240 30 1 x",
                            "video h264 320 240 30 1 500 7"}) {
        EXPECT_THROW(sim.Command(bad), std::runtime_error) << bad;
    }
    EXPECT_NO_THROW(sim.Command("video h264 320 240 30 1 100"));
    EXPECT_NO_THROW(sim.Command("video h264 320 240 30 1 100000"));
}

// An answer read as the message its request type names, as the fields that tell the answers
// apart. A bare CommonRes read as another message fails to parse or reads with an empty common
// part (its fields land on others of that message, or are skipped as unknown).
template <typename Message>
std::string Read(const std::string& payload, const std::function<std::string(const Message&)>& fields)
{
    Message message;
    if (!message.ParseFromString(payload)) {
        return "unparsed " + message.GetTypeName();
    }
    return fields(message);
}

std::string Common(const qor_protobuf::CommonRes& c) { return std::to_string(c.code()) + " " + c.result(); }

std::string ReadCommonRes(const std::string& payload)
{
    return Read<qor_protobuf::CommonRes>(payload, [](const qor_protobuf::CommonRes& m) { return Common(m); });
}

template <typename Message>
std::string CommonOf(const std::string& payload)
{
    return Read<Message>(payload, [](const Message& m) { return Common(m.common()); });
}

// Every request the client sends that gets an answer, each answered with the message the device's
// protocol gives its type; a scripted refusal keeps that message with its code.
TEST(DeviceSimTest, AnswersEachRequestWithItsOwnMessage)
{
    DeviceSimProcess sim({"--video", "h264", "640", "360", "30"});
    sim.Command("answer 40010 code 7");
    BareClient client(static_cast<uint16_t>(sim.Port() + 1), 41);  // the business link

    qor_protobuf::GetInstalledPackage packages;
    packages.set_type(qor_protobuf::PACKAGE);
    qor_protobuf::ScreenCap screen_cap;
    screen_cap.set_format(qor_protobuf::CAP_PNG);
    qor_protobuf::GameSave save;
    save.set_name("slot1");
    qor_protobuf::GameSaveLoad load;
    load.set_path("/saves/slot1");
    qor_protobuf::AdbCommand adb;
    adb.set_command("ls");
    qor_protobuf::QueryTransFileReq transfer;
    transfer.set_task_id("t1");
    qor_protobuf::Login login;

    struct Case {
        uint64_t sub_type;
        std::string request;
        std::function<std::string(const std::string&)> read;
        std::string expected;
    };
    using namespace qor_protobuf;
    const std::vector<Case> cases = {
        {1, login.SerializeAsString(),
         [](const std::string& p) {
             return Read<LoginRes>(p, [](const LoginRes& m) { return Common(m.common()) + " pb_ver=" + std::to_string(m.has_pb_ver()); });
         },
         "0 ok pb_ver=1"},
        {DEVICE_TYPE_TRANSFER_FILE, TransferFile().SerializeAsString(), ReadCommonRes, "0 ok"},
        {DEVICE_TYPE_ADB_COMMAND, adb.SerializeAsString(), ReadCommonRes, "0 ok"},
        {DEVICE_TYPE_GET_INSTALLED_PACKAGE, packages.SerializeAsString(),
         [](const std::string& p) {
             return Read<GetInstalledPackageRes>(p, [](const GetInstalledPackageRes& m) {
                 return Common(m.common()) + " type=" + std::to_string(m.type()) + " " + m.content();
             });
         },
         "0 ok type=1 com.android.launcher3,com.android.settings,com.android.chrome"},
        {DEVICE_TYPE_SCREEN_CAP, screen_cap.SerializeAsString(),
         [](const std::string& p) {
             return Read<ScreenCapRes>(p, [](const ScreenCapRes& m) {
                 return Common(m.common()) + " format=" + std::to_string(m.format()) + " png=" +
                        std::to_string(m.content().rfind("\x89PNG", 0) == 0);
             });
         },
         "0 ok format=2 png=1"},
        {DEVICE_TYPE_RESOURCE_DETAIL, "", CommonOf<ResourceDetailRes>, "7 refused"},
        {DEVICE_TYPE_QUERY_DISK, "",
         [](const std::string& p) {
             return Read<QueryDiskRes>(p, [](const QueryDiskRes& m) {
                 return Common(m.common()) + " alarm=" + std::to_string(m.alarm()) + " available=" +
                        std::to_string(m.available() > 0);
             });
         },
         "0 ok alarm=0 available=1"},
        {DEVICE_TYPE_QUEUE_SCREEN, "",
         [](const std::string& p) {
             return Read<QueryScreenRes>(p, [](const QueryScreenRes& m) {
                 return Common(m.common()) + " " + std::to_string(m.screen().screen_width()) + "x" +
                        std::to_string(m.screen().screen_height());
             });
         },
         "0 ok 640x360"},
        {DEVICE_TYPE_GET_ACTIVE_PACKAGE, "",
         [](const std::string& p) { return Read<ActivePackage>(p, [](const ActivePackage& m) { return m.package_name(); }); },
         "com.android.launcher3"},
        {DEVICE_TYPE_QUERY_TRANSFILE, transfer.SerializeAsString(),
         [](const std::string& p) {
             return Read<QueryTransFileRes>(p, [](const QueryTransFileRes& m) {
                 return Common(m.common()) + " state=" + std::to_string(m.state()) + " " +
                        std::to_string(static_cast<int>(m.download_percent()));
             });
         },
         "0 ok state=4 100"},
        {INPUT_TYPE_QUERY_IME, "",
         [](const std::string& p) {
             return Read<QueryImeResponse>(p, [](const QueryImeResponse& m) {
                 return Common(m.common()) + " status=" + std::to_string(m.has_status());
             });
         },
         "0 ok status=1"},
        {MEDIA_TYPE_CONNECT, ConnectInfo().SerializeAsString(), ReadCommonRes, "0 ok"},
        {GAME_TYPE_SAVE_GAME_SAVE, save.SerializeAsString(),
         [](const std::string& p) {
             return Read<GameSaveRes>(p, [](const GameSaveRes& m) { return Common(m.common()) + " " + m.str_result(); });
         },
         "0 ok saved slot1"},
        {GAME_TYPE_LOAD_GAME_SAVE, load.SerializeAsString(),
         [](const std::string& p) {
             return Read<GameSaveLoadRes>(p, [](const GameSaveLoadRes& m) { return Common(m.common()) + " " + m.str_result(); });
         },
         "0 ok loaded /saves/slot1"},
    };
    uint32_t seq = 100;
    std::map<uint32_t, const Case*> asked;
    for (const auto& c : cases) {
        CommonMessage message;
        message.set_seq(++seq);
        message.set_type(CommonMessage::Request);
        message.set_sub_type(c.sub_type);
        message.set_payload(c.request);
        asked[seq] = &c;
        client.SendFrame(kFrameMessage, message.SerializeAsString());
    }
    std::map<uint32_t, CommonMessage> answers;
    client.PumpUntil(
        [&] {
            for (const auto& frame : client.frames) {
                CommonMessage answer;
                if (frame.type == kFrameMessage && answer.ParseFromString(frame.payload) &&
                    answer.type() == CommonMessage::Response) {
                    answers[answer.seq()] = answer;
                }
            }
            return answers.size() == cases.size();
        },
        10s);
    for (const auto& [number, c] : asked) {
        SCOPED_TRACE(c->sub_type);
        const auto it = answers.find(number);
        ASSERT_NE(it, answers.end());
        EXPECT_EQ(it->second.sub_type(), c->sub_type);
        EXPECT_EQ(c->read(it->second.payload()), c->expected);
    }
}

// A screenshot is encoded beside the stream, as a device's is: the audio packets due meanwhile go
// out before the answer. A 1920x1080 PNG takes 80 ms and more; encoded on the stream's loop it held
// every packet back until the answer had gone, a gap a player's cushion does not cover. Before the
// loop takes the request, one packet at most can still go out.
TEST(DeviceSimTest, AScreenshotDoesNotHoldTheStreamBack)
{
    DeviceSimProcess sim({"--video", "none", "1920", "1080", "30"});
    BareClient client(sim.Port(), 23);
    std::string connect;
    ASSERT_TRUE(ParseHex("080118a49c01", connect));  // the media connect
    client.SendFrame(kFrameMessage, connect);
    const auto audio = [&](size_t from, size_t to) {
        size_t n = 0;
        for (size_t i = from; i < to && i < client.frames.size(); ++i) {
            n += client.frames[i].type == 1047;
        }
        return n;
    };
    ASSERT_TRUE(client.PumpUntil([&] { return audio(0, client.frames.size()) >= 3; }, 10s));

    qor_protobuf::ScreenCap ask;
    ask.set_format(qor_protobuf::CAP_PNG);
    qor_protobuf::CommonMessage request;
    request.set_seq(2);
    request.set_type(qor_protobuf::CommonMessage::Request);
    request.set_sub_type(qor_protobuf::DEVICE_TYPE_SCREEN_CAP);
    request.set_payload(ask.SerializeAsString());
    const size_t asked = client.frames.size();
    client.SendFrame(kFrameMessage, request.SerializeAsString());
    size_t answered = 0;
    qor_protobuf::ScreenCapRes res;
    ASSERT_TRUE(client.PumpUntil(
        [&] {
            for (size_t i = asked; i < client.frames.size(); ++i) {
                qor_protobuf::CommonMessage answer;
                if (client.frames[i].type == kFrameMessage && answer.ParseFromString(client.frames[i].payload) &&
                    answer.type() == qor_protobuf::CommonMessage::Response && answer.seq() == 2) {
                    answered = i;
                    return res.ParseFromString(answer.payload());
                }
            }
            return false;
        },
        20s));
    EXPECT_EQ(res.common().code(), 0);
    EXPECT_EQ(res.content().rfind("\x89PNG", 0), 0u);
    EXPECT_GE(audio(asked, answered), 3u);
}

// Pictures are encoded beside the stream as well, as a device's hardware encodes them beside its
// sound: an audio packet due while a picture is encoded leaves on time, before that picture.
// Encoded on the stream's loop, a 720x1280 picture (5 ms and more) held back the packet due with
// it: at 30 fps and 20 ms packets, picture 3m and packet 5m fall due together (the picture a
// nanosecond first, 1e9/30 rounding down), so one packet in five came 5 to 14 ms late. The loop
// wakes later than that nanosecond, so there both are due in one turn, which checks the order
// within a turn. At 51 fps picture k (k < 8) is due 0.39 k ms before packet k: the loop wakes for
// the picture alone, and only an encode beside the loop lets the packet go first. Judged as the
// simulator ordered the frames, not by their times: a picture due more than 3 ms before a packet
// may come before it, and a picture dropped because the encoder was behind only leaves fewer.
// And by the simulator's own account of each packet: the loop thread's CPU time spent handing a
// picture to its encoder after the packet fell due (held_us) stays under 2 ms. A machine that
// holds the process up does not add to it, while the packets themselves left up to 7 ms late
// under ASan. A picture encoded on the loop and sent at the next turn held the packets of each
// case up to 3.5 to 20 ms (20 to 70 ms under ASan); the hand-over to an encode beside the loop
// held them at most 0.3 ms.
TEST(DeviceSimTest, AVideoEncodeDoesNotHoldTheAudioBack)
{
    struct Case {
        uint64_t fps;
        size_t pictures;  // the stream's limit, enough for the packets checked
        size_t packets;
    };
    constexpr uint64_t kPacketNs = 20'000'000;
    constexpr uint64_t kEncodeNs = 3'000'000;  // less than a picture of this size takes
    constexpr uint64_t kHeldUs = 2'000;
    for (const Case c : {Case{30, 16, 26}, Case{51, 9, 9}}) {
        SCOPED_TRACE(c.fps);
        DeviceSimProcess sim({"--video", "h264", "720", "1280", std::to_string(c.fps), "--audio", "20", "--frames",
                              std::to_string(c.pictures)});
        sim.Command("media-trace on");
        BareClient client(sim.Port(), 24);
        std::string connect;
        ASSERT_TRUE(ParseHex("080118a49c01", connect));  // the media connect
        client.SendFrame(kFrameMessage, connect);
        std::vector<size_t> before;  // pictures received before each packet
        const auto count = [&] {
            before.clear();
            size_t pictures = 0;
            for (const auto& frame : client.frames) {
                if (frame.type == 1047) {
                    before.push_back(pictures);
                }
                pictures += frame.type == 1046;
            }
            return pictures == c.pictures && before.size() >= c.packets;
        };
        ASSERT_TRUE(client.PumpUntil(count, 20s)) << ::testing::PrintToString(before);
        const uint64_t interval_ns = 1'000'000'000 / c.fps;
        for (size_t j = 0; j < c.packets; ++j) {
            // Pictures due at least kEncodeNs before the packet.
            const uint64_t due_ns = j * kPacketNs;
            const size_t earlier = due_ns < kEncodeNs ? 0 : (due_ns - kEncodeNs) / interval_ns + 1;
            EXPECT_LE(before[j], earlier) << "packet " << j;
        }
        for (size_t j = 0; j < c.packets; ++j) {
            const auto sent = sim.WaitEvent("audio", 5s);
            ASSERT_TRUE(sent.has_value()) << "packet " << j;
            EXPECT_LT(sent->Number("held_us"), kHeldUs)
                << "packet " << j << " taken up " << sent->Number("late_us") << " us after its due time";
        }
    }
}

// A request message of the device's protocol.
std::string RequestMessage(uint32_t seq, uint64_t sub_type, const std::string& payload = {})
{
    qor_protobuf::CommonMessage message;
    message.set_seq(seq);
    message.set_type(qor_protobuf::CommonMessage::Request);
    message.set_sub_type(sub_type);
    message.set_payload(payload);
    return message.SerializeAsString();
}

// The seqs of the answers a client received, in order.
std::vector<uint32_t> AnswerSeqs(const BareClient& client)
{
    std::vector<uint32_t> seqs;
    for (const auto& frame : client.frames) {
        qor_protobuf::CommonMessage answer;
        if (frame.type == kFrameMessage && answer.ParseFromString(frame.payload) &&
            answer.type() == qor_protobuf::CommonMessage::Response) {
            seqs.push_back(answer.seq());
        }
    }
    return seqs;
}

// Two clients from two ports of theirs use one conversation number on the business link, as two
// devices' links started in one millisecond did. The answers that wait (a screenshot encoded
// beside the loop, a delayed answer, a held one) find their own link again: found by the number,
// both went to the link first in the device's table, and the other's requests timed out. A link
// that has gone away gets nothing, and its answer goes to no other link; the other link is still
// heard after the first one closed.
TEST(DeviceSimTest, TwoLinksWithOneConversationNumberGetTheirOwnAnswers)
{
    DeviceSimProcess sim;
    const uint16_t business = static_cast<uint16_t>(sim.Port() + 1);
    BareClient a(business, 77);
    BareClient b(business, 77);
    ASSERT_NE(a.LocalPort(), b.LocalPort());
    const auto pump_both_until = [&](const std::vector<uint32_t>& for_a, const std::vector<uint32_t>& for_b) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (AnswerSeqs(a) != for_a || AnswerSeqs(b) != for_b) {
            if (std::chrono::steady_clock::now() >= until) {
                return false;
            }
            a.Pump(5ms);
            b.Pump(5ms);
        }
        return true;
    };
    const auto settle = [&] {
        // Anything sent to the wrong link would have come by now: the answers came from the same loop.
        a.Pump(100ms);
        b.Pump(100ms);
    };

    qor_protobuf::ScreenCap shot;
    shot.set_format(qor_protobuf::CAP_PNG);
    a.SendFrame(kFrameMessage, RequestMessage(1, qor_protobuf::DEVICE_TYPE_SCREEN_CAP, shot.SerializeAsString()));
    b.SendFrame(kFrameMessage, RequestMessage(2, qor_protobuf::DEVICE_TYPE_SCREEN_CAP, shot.SerializeAsString()));
    EXPECT_TRUE(pump_both_until({1}, {2}));
    settle();
    EXPECT_EQ(AnswerSeqs(a), std::vector<uint32_t>{1}) << "screenshot";
    EXPECT_EQ(AnswerSeqs(b), std::vector<uint32_t>{2}) << "screenshot";

    sim.Command("delay 50");
    a.SendFrame(kFrameMessage, RequestMessage(3, qor_protobuf::DEVICE_TYPE_QUERY_DISK));
    b.SendFrame(kFrameMessage, RequestMessage(4, qor_protobuf::DEVICE_TYPE_QUERY_DISK));
    EXPECT_TRUE(pump_both_until({1, 3}, {2, 4}));
    settle();
    EXPECT_EQ(AnswerSeqs(a), (std::vector<uint32_t>{1, 3})) << "delayed";
    EXPECT_EQ(AnswerSeqs(b), (std::vector<uint32_t>{2, 4})) << "delayed";
    sim.Command("delay 0");

    // Held answers, released after b has closed its conversation: a's goes to a, b's nowhere.
    sim.Command("hold " + std::to_string(qor_protobuf::DEVICE_TYPE_QUERY_DISK));
    a.SendFrame(kFrameMessage, RequestMessage(5, qor_protobuf::DEVICE_TYPE_QUERY_DISK));
    b.SendFrame(kFrameMessage, RequestMessage(6, qor_protobuf::DEVICE_TYPE_QUERY_DISK));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(sim.WaitEvent("held", 5s)) << "held answer " << i;
    }
    ASSERT_TRUE(b.PumpUntil([&] { return ikcp_waitsnd(b.kcp_) == 0; }, 2s));
    ikcp_close(b.kcp_);
    const auto closed = sim.WaitEvent("close", 2s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->Number("conv"), 77u);
    const SimLine released = sim.Command("release " + std::to_string(qor_protobuf::DEVICE_TYPE_QUERY_DISK));
    EXPECT_EQ(released.Number("sent"), 1u);
    EXPECT_EQ(released.Number("gone"), 1u);
    // a is still heard: its next request is answered.
    a.SendFrame(kFrameMessage, RequestMessage(7, qor_protobuf::DEVICE_TYPE_QUERY_DISK));
    EXPECT_TRUE(a.PumpUntil([&] { return AnswerSeqs(a) == std::vector<uint32_t>{1, 3, 5, 7}; }, 5s))
        << ::testing::PrintToString(AnswerSeqs(a));
    a.Pump(100ms);
    EXPECT_EQ(AnswerSeqs(a), (std::vector<uint32_t>{1, 3, 5, 7}));
}

// Two media links with one conversation number: the stream goes to the one that connected it,
// first to one, then to the other (found by the number, it went to the one first in the device's
// table both times).
TEST(DeviceSimTest, TheStreamGoesToTheLinkThatConnectedIt)
{
    DeviceSimProcess sim({"--video", "none", "320", "240", "30", "--audio", "20"});
    BareClient first(sim.Port(), 88);
    BareClient second(sim.Port(), 88);
    // Both known to the device before a stream starts.
    for (BareClient* client : {&first, &second}) {
        client->SendFrame(kFrameMessage, RequestMessage(1, qor_protobuf::DEVICE_TYPE_QUERY_DISK));
        ASSERT_TRUE(client->PumpUntil([&] { return AnswerSeqs(*client).size() == 1; }, 5s));
    }
    std::string connect;
    ASSERT_TRUE(ParseHex("080118a49c01", connect));  // the media connect
    const auto audio = [](const BareClient& client) {
        return std::count_if(client.frames.begin(), client.frames.end(), [](const auto& f) { return f.type == 1047; });
    };
    for (BareClient* streamed : {&first, &second}) {
        BareClient& quiet = streamed == &first ? second : first;
        SCOPED_TRACE(streamed == &first ? "the first streams" : "the second streams");
        sim.Command("stop-stream");
        first.Pump(50ms);  // what was in flight
        second.Pump(50ms);
        const auto quiet_before = audio(quiet);
        const auto streamed_before = audio(*streamed);
        streamed->SendFrame(kFrameMessage, connect);
        EXPECT_TRUE(streamed->PumpUntil([&] { return audio(*streamed) >= streamed_before + 5; }, 10s));
        quiet.Pump(100ms);
        EXPECT_EQ(audio(quiet), quiet_before);
    }
}

TEST(DeviceSimTest, RejectsBadCommands)
{
    DeviceSimProcess sim;
    for (const char* bad : {"loss 101", "loss", "mtu truncate", "mtu sideways", "silence maybe", "sys often",
                            "send 1 abc", "nonsense", "gen 1 2"}) {
        EXPECT_THROW(sim.Command(bad), std::runtime_error) << bad;
    }
    EXPECT_EQ(sim.Command("version 2.0").Number("heartbeat"), 0u);
    EXPECT_EQ(sim.Command("version 3.1").Number("heartbeat"), 1u);
}

}  // namespace
}  // namespace devsim
