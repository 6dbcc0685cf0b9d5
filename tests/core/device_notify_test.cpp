// The device's notifications as the simulator pushes them: which callback each reaches with which
// values, the rotation filter, the kick-out rule and broken payloads. Payloads are written out as
// protocol-buffer bytes by hand, so a wrong field number in the schema would show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_fixture.h"
#include "hex_text.h"
#include "log_capture.h"

namespace orrin::core::devtest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

struct Pushed {
    uint64_t sub_type;
    std::string hex;
    std::string expected;  // the callback line; empty: nothing is called
};

TEST_F(DeviceTest, EachNotificationReachesItsCallbackWithConvertedValues)
{
    const std::vector<Pushed> table = {
        {1, "0801", "kick 1"},  // multimedia kick-out: reported, the link stays
        {10002, "0a0268691001180220032a03702e6b3001",
         "ime show=1 input_type=2 action=3 package=p.k content=hi active=1"},
        {10001, "0a04636c69701009", "clip clip -5"},  // sint64 timestamp -5
        {4008, "ffff00", R"(push {"type":11, "desc":"device is initializing"} 44)"},
        {40013, "0803", "rotation 3"},
        {40014, "08b80810800f", "screen 1080x1920"},
        {40002, "0a1a0a0608800a10c0071001183c220468657663320608801410800f1001",
         "camera_start codec_id=1 fps=30 size=640x480 original=1280x960 codec=hevc type=1"},
        {40003, "", "camera_stop 0"},
        {4009, "0a1a08041080ee0518800f20012820320370636d3a0673746572656f",
         "record_start channels=2 rate=48000 samples=960 bits=16 codec_id=1 codec=pcm layout=stereo"},
        {40010, "", "record_stop 0"},
        {40015, "0806120769676e6f726564", R"(push {"type":6, "desc":"device is restarting"} 41)"},
        {40015, "080b", R"(push {"type":11, "desc":"device is initializing"} 44)"},
        {40015, "0807120568656c6c6f", "push hello 5"},
        {40016, "0a05636f6d2e61", "package com.a 5"},
        {40017, "08a19c011203636170", "exception 20001 'cap'"},
        // A negative code keeps its sign in 64 bits.
        {40017, "08feffffffffffffffff0112036e6567", "exception 18446744073709551614 'neg'"},
        {40001, "0801", ""},  // restart: no handler
    };
    auto device = Open();
    std::vector<std::string> expected = {"ready"};
    for (const auto& row : table) {
        sim_->Command("notify bs " + std::to_string(row.sub_type) + (row.hex.empty() ? "" : " " + row.hex));
        if (!row.expected.empty()) {
            expected.push_back(row.expected);
        }
    }
    Marker();
    EXPECT_THAT(Lines(), ElementsAreArray(expected));
}

TEST_F(DeviceTest, BrokenNotificationPayloadsAreLoggedAndDropped)
{
    testsupport::LogCapture log;
    auto device = Open();
    for (const uint64_t sub_type : {10001, 10002, 40013, 40014, 40002, 4009, 40015, 40016, 40017}) {
        sim_->Command("notify bs " + std::to_string(sub_type) + " ffffffff0f");
    }
    Marker();
    EXPECT_THAT(Lines(), ElementsAre("ready"));
    device->Close(true);
    EXPECT_EQ(log.Matching({"|dev-7| DEVICE_NOTIFICATION_SERVER_MALFUNCTION, parse fail!"}).size(), 1u);
    EXPECT_GE(log.Matching({"notification dropped"}).size(), 8u);
}

// A pushed text reaches the log as one line, its line breaks escaped and cut after 1024 bytes; the
// callback gets it whole.
TEST_F(DeviceTest, APushedTextIsOneCappedLineInTheLog)
{
    // PushMsg {int_msg 7, str_msg}: the text's length as a varint.
    const auto push = [&](const std::string& text) {
        std::string length;
        for (size_t n = text.size(); ; n >>= 7) {
            length += static_cast<char>(n >= 0x80 ? (n & 0x7F) | 0x80 : n);
            if (n < 0x80) break;
        }
        return testsupport::Hex("\x08\x07\x12" + length + text);
    };
    const std::string forged = "hi\n✅ forged";
    // Large enough that only a capped line keeps it out of the log, small enough that a sanitized
    // link on a busy machine moves it well within the eight seconds that make a silent link dead
    // (4 MiB did not at load 28: its heartbeat echoes queued behind it).
    std::string big(256u << 10, 'x');
    for (size_t i = 500; i < big.size(); i += 1000) big[i] = '\n';
    testsupport::LogCapture log;
    auto device = Open();
    sim_->Command("notify bs 40015 " + push(forged));
    sim_->Command("notify bs 40015 " + push(big), std::chrono::seconds(30));
    Marker();
    EXPECT_THAT(Lines(), ElementsAre("ready", "push " + forged + " " + std::to_string(forged.size()),
                                     "push " + big + " " + std::to_string(big.size())));
    device->Close(true);
    const auto lines = log.Matching({"str msg:"});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::EndsWith("int msg:7,str msg:hi\\n✅ forged"));
    std::string shown = big.substr(0, 500) + "\\n" + big.substr(501, 1024 - 502);
    EXPECT_THAT(lines[1], ::testing::EndsWith("int msg:7,str msg:" + shown + "… (262144 bytes)"));
    for (const auto& line : log.Lines()) {
        EXPECT_NE(line.rfind("✅ forged", 0), 0u) << line;
        EXPECT_LT(line.size(), 2048u);
    }
}

TEST_F(DeviceTest, TheSameRotationTwiceIsReportedOnce)
{
    auto device = Open();
    for (const char* hex : {"0801", "0801", "0802", "0802", "0801"}) {
        sim_->Command(std::string("notify bs 40013 ") + hex);
    }
    Marker();
    EXPECT_THAT(Lines(), ElementsAre("ready", "rotation 1", "rotation 2", "rotation 1"));
}

// The rotation callback may change the rotation itself (stopping real play writes -1): no lock of
// the device is held during the call, and the change made inside is reported after it, in order.
TEST_F(DeviceTest, TheRotationCallbackMayCallBackIntoTheDevice)
{
    auto device = Open();
    std::weak_ptr<Device> weak = device;
    calls_.SetOnRotation([weak](int32_t rotation) {
        if (auto d = weak.lock(); d && rotation == 2) {
            d->SetRotation(-1);
            d->SetRotation(-1);
        }
    });
    sim_->Command("notify bs 40013 0802");
    Marker();
    device->SetRotation(-1);
    device->SetRotation(3);
    EXPECT_THAT(Lines(), ElementsAre("ready", "rotation 2", "rotation -1", "rotation 3"));
    calls_.SetOnRotation(nullptr);
}

TEST_F(DeviceTest, AMultimediaKickOutIsReportedEveryTimeAndKeepsTheLink)
{
    auto device = Open();
    sim_->Command("kickout 1");
    sim_->Command("kickout 1");
    Marker();  // the business link still carries notifications
    EXPECT_THAT(Lines(), ElementsAre("ready", "kick 1", "kick 1"));
    EXPECT_EQ(device->UpdateToken("still-open-token-123"), 0);
}

// A closing kick-out closes the device and is reported once: three at once (those behind the
// first arrive while the device is already closing), or a broken one, which is an unknown kick-out.
TEST_F(DeviceTest, AClosingKickOutClosesTheDeviceAndIsReportedOnce)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"kickout 2 3", "kick 2"},
        {"notify bs 1 ffffffff0f", "kick 0"},
    };
    for (const auto& [command, expected] : cases) {
        calls_.Clear();
        auto device = Open();
        sim_->Command(command);
        ASSERT_TRUE(calls_.WaitFor("kick"));
        std::this_thread::sleep_for(300ms);
        EXPECT_THAT(Lines(), ElementsAre("ready", expected)) << command;
        EXPECT_EQ(device->UpdateToken("closed-token-123456"), 10009);
    }
}

// The kick-out callback may close and drop the device: the handler keeps it alive until it returns.
TEST_F(DeviceTest, TheKickOutCallbackMayReleaseTheDevice)
{
    auto device = Open();
    std::shared_ptr<Device> held = device;
    devices_.clear();
    device.reset();
    std::mutex mutex;
    calls_.SetOnKickOut([&] {
        std::lock_guard lock(mutex);
        if (held) {
            held->Close(false);
            held.reset();
        }
    });
    sim_->Command("kickout 1");
    ASSERT_TRUE(calls_.WaitFor("kick 1"));
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(mutex);
    EXPECT_EQ(held, nullptr);
    calls_.SetOnKickOut(nullptr);
}

TEST_F(DeviceTest, AWebSocketCloseWithAReasonIsAKickOut)
{
    auto device = Open(kWebSocket);
    sim_->Command("ws close 1000 0804");
    ASSERT_TRUE(calls_.WaitFor("kick"));
    std::this_thread::sleep_for(300ms);
    EXPECT_THAT(Lines(), ElementsAre("ready", "kick 4"));
    EXPECT_EQ(device->UpdateToken("closed-token-123456"), 10009);
}

}  // namespace
}  // namespace orrin::core::devtest
