#include "demux_support.h"

#include <gtest/gtest.h>

namespace demux_test {

std::vector<std::vector<uint8_t>> SplitAvcc(const std::vector<uint8_t>& data)
{
    std::vector<std::vector<uint8_t>> out;
    std::size_t i = 0;
    while (i < data.size()) {
        if (data.size() - i < 4) {
            ADD_FAILURE() << "a length prefix is cut at offset " << i;
            break;
        }
        std::size_t n = (std::size_t{data[i]} << 24) | (std::size_t{data[i + 1]} << 16) |
                        (std::size_t{data[i + 2]} << 8) | std::size_t{data[i + 3]};
        i += 4;
        if (n == 0 || n > data.size() - i) {
            ADD_FAILURE() << "unit length " << n << " at offset " << i << " does not fit";
            break;
        }
        out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(i), data.begin() + static_cast<std::ptrdiff_t>(i + n));
        i += n;
    }
    return out;
}

std::vector<uint8_t> Avcc(const std::vector<std::vector<uint8_t>>& units)
{
    std::vector<uint8_t> out;
    for (const auto& u : units) {
        auto n = static_cast<uint32_t>(u.size());
        out.push_back(static_cast<uint8_t>(n >> 24));
        out.push_back(static_cast<uint8_t>(n >> 16));
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

}  // namespace demux_test

extern "C" {
#include <libavutil/log.h>
}

namespace {
// The encoders' statistics at close say nothing a failing test needs.
const bool kQuietCodecs = [] {
    av_log_set_level(AV_LOG_ERROR);
    return true;
}();
}  // namespace

namespace demux_test {

GeneratedStream MakeStream(media_gen::VideoCodec codec, int count, int width, int height, int slices)
{
    GeneratedStream s;
    media_gen::VideoGenerator gen({.codec = codec, .width = width, .height = height, .gop = 30, .slices = slices});
    s.frames = gen.Take(count);
    auto stream = TransStream::create();
    auto video = std::make_shared<RecordingVideo>();
    QorStreamInfo info = Info(codec == media_gen::VideoCodec::HEVC ? 1 : 0, width, height, width, height);
    stream->configSteamInfo(&info);
    stream->setVideoDelegate(video);
    // One at a time: a flood would find the queue to the decoder full and lose samples.
    for (const auto& f : s.frames) {
        Feed(*stream, f);
        stream->waitIdle();
    }
    s.samples = video->takeSamples();
    if (!s.samples.empty()) {
        s.desc = s.samples[0]->description;
    }
    return s;
}

}  // namespace demux_test
