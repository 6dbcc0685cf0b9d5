// The simulator's screenshot: the test pattern encoded as a WebP file and read back through
// libavcodec's own WebP decoder (not the encoder's library), so the picture number, the touch
// marker and the size are what a viewer of the saved file sees; as a PNG file read by Qt (libpng)
// and as a JPEG file read back by libavcodec's JPEG decoder.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "StillPicture.h"
#include "VideoGenerator.h"

namespace {

using media_gen::StillPicture;
using media_gen::VideoGenerator;

struct Decoded {
    int width = 0, height = 0;
    std::vector<uint8_t> y, u, v;  // 4:2:0, no padding
};

Decoded Decode(const std::vector<uint8_t>& file, AVCodecID id = AV_CODEC_ID_WEBP)
{
    const AVCodec* codec = avcodec_find_decoder(id);
    if (codec == nullptr) throw std::runtime_error("no decoder");
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    Decoded out;
    std::vector<uint8_t> padded(file);
    padded.resize(file.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet->data = padded.data();
    packet->size = static_cast<int>(file.size());
    const bool ok = avcodec_open2(ctx, codec, nullptr) == 0 && avcodec_send_packet(ctx, packet) == 0 &&
                    avcodec_receive_frame(ctx, frame) == 0 &&
                    (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P);
    if (ok) {
        out.width = frame->width;
        out.height = frame->height;
        for (int row = 0; row < out.height; ++row) {
            const uint8_t* line = frame->data[0] + row * frame->linesize[0];
            out.y.insert(out.y.end(), line, line + out.width);
        }
        for (int row = 0; row < out.height / 2; ++row) {
            const uint8_t* u = frame->data[1] + row * frame->linesize[1];
            const uint8_t* v = frame->data[2] + row * frame->linesize[2];
            out.u.insert(out.u.end(), u, u + out.width / 2);
            out.v.insert(out.v.end(), v, v + out.width / 2);
        }
    }
    av_frame_free(&frame);
    packet->data = nullptr;
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    if (!ok) throw std::runtime_error("the file did not decode");
    return out;
}

TEST(StillPicture, AWebPFileOfThePatternWithItsNumberAndMarker)
{
    const auto file = StillPicture::EncodeWebP(1234, 320, 240, 100, std::make_pair(0.5, 0.5));
    ASSERT_GT(file.size(), 20u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 12), "WEBP");
    const Decoded picture = Decode(file);
    ASSERT_EQ(picture.width, 320);
    ASSERT_EQ(picture.height, 240);
    EXPECT_EQ(VideoGenerator::ReadPatternNumber(picture.y.data(), picture.width, picture.width, picture.height), 1234);
    // The marker's magenta at the centre, within the loss of the encoding.
    const int c = (120 / 2) * (320 / 2) + 160 / 2;
    EXPECT_NEAR(picture.y[120 * 320 + 160], 106, 12);
    EXPECT_NEAR(picture.u[c], 202, 12);
    EXPECT_NEAR(picture.v[c], 222, 12);

    // Without a marker the centre is the pattern's own muted colour.
    const Decoded plain = Decode(StillPicture::EncodeWebP(7, 320, 240, 100));
    EXPECT_EQ(VideoGenerator::ReadPatternNumber(plain.y.data(), plain.width, plain.width, plain.height), 7);
    EXPECT_LT(plain.u[c], 170);

    EXPECT_THROW(StillPicture::EncodeWebP(0, 321, 240, 100), std::runtime_error);
    EXPECT_THROW(StillPicture::EncodeWebP(-1, 320, 240, 100), std::runtime_error);
}

TEST(StillPicture, JpegAndPngFilesOfThePattern)
{
    // JPEG: the JFIF start, the pattern's number in the decoded picture.
    const auto jpeg = StillPicture::Encode(StillPicture::Format::jpeg, 321, 320, 240, 90);
    ASSERT_GT(jpeg.size(), 100u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg.back(), 0xD9);
    const Decoded picture = Decode(jpeg, AV_CODEC_ID_MJPEG);
    ASSERT_EQ(picture.width, 320);
    ASSERT_EQ(picture.height, 240);
    EXPECT_EQ(VideoGenerator::ReadPatternNumber(picture.y.data(), picture.width, picture.width, picture.height), 321);
    // A lower quality gives a smaller file.
    EXPECT_LT(StillPicture::Encode(StillPicture::Format::jpeg, 321, 320, 240, 10).size(), jpeg.size());

    // PNG read by another library: the size, and the number read from the picture's luma.
    const auto png = StillPicture::Encode(StillPicture::Format::png, 654, 320, 240, 100, std::make_pair(0.5, 0.5));
    const QImage image = QImage::fromData(png.data(), static_cast<int>(png.size()), "PNG");
    ASSERT_FALSE(image.isNull());
    ASSERT_EQ(image.size(), QSize(320, 240));
    std::vector<uint8_t> luma(320 * 240);
    for (int y = 0; y < 240; ++y) {
        for (int x = 0; x < 320; ++x) {
            const QColor c = image.pixelColor(x, y);
            luma[y * 320 + x] =
                static_cast<uint8_t>(std::clamp(16 + 0.257 * c.red() + 0.504 * c.green() + 0.098 * c.blue() + 0.5, 0.0, 255.0));
        }
    }
    EXPECT_EQ(VideoGenerator::ReadPatternNumber(luma.data(), 320, 320, 240), 654);
    // The marker's magenta at the centre.
    const QColor centre = image.pixelColor(160, 120);
    EXPECT_GT(centre.red(), 180);
    EXPECT_LT(centre.green(), 90);
    EXPECT_GT(centre.blue(), 180);
}

}  // namespace
