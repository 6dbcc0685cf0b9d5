// The device window on the device simulator over loopback, through the real communicator and the
// device library (QorClient and velmo) over KCP: a key-mapped tap (the window's key handler, the
// runtime and the touch view) as the simulator decodes it from the wire, the sidebar's
// screenshot saved as the picture the simulator sent, and previews in each format asked.
#include <gtest/gtest.h>

#include <QImage>
#include <QMessageBox>

#include <fstream>
#include <iterator>

#include "CloudPhoneControlButton.h"
#include "CloudPhoneSidebar.h"
#include "WebPImageCheck.h"
#include "device_sim_process.h"
#include "sim_device_window.h"
#include "test_files.h"

using namespace std::chrono_literals;

namespace {

TEST(DeviceWindowDeviceSim, AKeyMappedTapReachesTheDeviceFromTheTop)
{
    testsupport::TempDir dir;
    devsim::DeviceSimProcess sim;
    testsupport::SimDeviceWindow device(sim.Port(), dir.path());

    // Taps until the device's session is up (touches before it are not sent).
    std::optional<devsim::SimLine> move;
    for (int attempt = 0; attempt < 40 && !move; ++attempt) {
        ASSERT_TRUE(device.tapA());
        PumpUntil([] { return false; }, 50ms);
        move = sim.WaitEvent("request", 200ms, [](const auto& l) { return l.Text("sub_type") == "10002"; });
    }
    ASSERT_TRUE(move) << "no touch reached the simulator";
    // A lone tap is touch 0, at x 0.25 and y 0.1 measured from the top of the device's screen.
    const std::string moves = move->Text("moves");
    EXPECT_EQ(moves.rfind("0:0.250000:0.100000:", 0), 0u) << moves;
}

TEST(DeviceWindowDeviceSim, TheScreenshotButtonSavesTheDevicesPicture)
{
    testsupport::TempDir dir;
    devsim::DeviceSimProcess sim;
    testsupport::SimDeviceWindow device(sim.Port(), dir.path());
    const auto saved = dir.path() / "Downloads" / "42截图.webp";
    // Clicks until the device's session answers (a request before it fails and is shown).
    for (int attempt = 0; attempt < 40 && !std::filesystem::exists(saved); ++attempt) {
        if (QMessageBox* box = device.window->snapshotErrorBox()) box->close();
        device.window->sidebar().button(CloudPhoneSidebar::ControlButtonID::snapshot)->click();
        PumpUntil([&] { return std::filesystem::exists(saved) || device.window->snapshotErrorBox() != nullptr; }, 500ms);
    }
    ASSERT_TRUE(std::filesystem::exists(saved));
    const auto asked = sim.WaitEvent("request", 1s, [](const auto& l) { return l.Text("sub_type") == "40006"; });
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->Text("format"), "1");
    EXPECT_EQ(asked->Text("quality"), "100");

    std::ifstream in(saved, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(WebPImageCheck::check(bytes), WebPImageCheck::Verdict::picture);
    // A lossy picture at the simulator's video size, 320 x 240, read straight from the frame header.
    ASSERT_GT(bytes.size(), 30u);
    EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "VP8 ");
    EXPECT_EQ(bytes[26] | (bytes[27] & 0x3f) << 8, 320);
    EXPECT_EQ(bytes[28] | (bytes[29] & 0x3f) << 8, 240);
    ASSERT_FALSE(device.revealed->paths.empty());
    EXPECT_EQ(device.revealed->paths.front(), saved.string());
}

// The page's previews and the window's screenshot ask for JPEG, WebP or PNG: the device answers
// each with the picture in that format, read back here by Qt's own readers.
TEST(DeviceWindowDeviceSim, APreviewComesInTheFormatAsked)
{
    using Format = CloudPhoneValueTypes::ImageFormat;
    testsupport::TempDir dir;
    devsim::DeviceSimProcess sim;
    testsupport::SimDeviceWindow device(sim.Port(), dir.path());
    struct Case {
        Format format;
        std::string magic;
        const char* reader;
    };
    const Case cases[] = {
        {Format::jpeg, std::string("\xFF\xD8\xFF", 3), "JPEG"},
        {Format::png, std::string("\x89PNG\r\n\x1A\n", 8), "PNG"},
        {Format::webP, "RIFF", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        std::optional<std::vector<uint8_t>> picture;
        // Asks until the device's session answers (a request before it fails).
        for (int attempt = 0; attempt < 40 && !picture; ++attempt) {
            bool answered = false;
            device.communicator->captureSnapshot(
                "42", {{720, 1280}, 80, c.format},
                [&](std::optional<CloudPhoneValueTypes::SnapshotInfo> info, const std::string&, std::optional<QorError>) {
                    answered = true;
                    if (info && info->data && !info->data->empty()) picture = info->data;
                });
            PumpUntil([&] { return answered; }, 2s);
            if (!picture) PumpUntil([] { return false; }, 100ms);
        }
        ASSERT_TRUE(picture);
        ASSERT_GT(picture->size(), c.magic.size());
        EXPECT_EQ(std::string(picture->begin(), picture->begin() + static_cast<std::ptrdiff_t>(c.magic.size())), c.magic);
        if (c.reader) {
            const QImage image = QImage::fromData(picture->data(), static_cast<int>(picture->size()), c.reader);
            ASSERT_FALSE(image.isNull());
            // The simulator's video size, whatever size was asked.
            EXPECT_EQ(image.size(), QSize(320, 240));
        } else {
            EXPECT_EQ(WebPImageCheck::check(*picture), WebPImageCheck::Verdict::picture);
        }
    }
}

}  // namespace
