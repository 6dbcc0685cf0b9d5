// The media link against the device simulator's stream: after the media connect, StreamInfo,
// then H.264 or HEVC and Opus frames reach the stream callback intact and decode here.
#include <opus/opus.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "VideoGenerator.h"
#include "common/sdk/protocol/pb_lite/qor_media.pb.h"
#include "kcp_link_fixture.h"

namespace orrin::core::kcptest {
namespace {

using State = TransportState::State;

struct Frame {
    bool video;
    std::string bytes;
    std::chrono::steady_clock::time_point at;
};

// Decodes whole access units and reads the simulator's frame counter back from the picture
// (-1 where the counter is not legible).
class VideoDecoder {
public:
    explicit VideoDecoder(AVCodecID id)
    {
        context_ = avcodec_alloc_context3(avcodec_find_decoder(id));
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        context_->thread_count = 1;
        EXPECT_EQ(avcodec_open2(context_, avcodec_find_decoder(id), nullptr), 0);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~VideoDecoder()
    {
        avcodec_free_context(&context_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
    }
    // Counters of the pictures this unit produced, with the picture width.
    std::vector<std::pair<int, int>> Decode(const std::string& unit)
    {
        std::vector<std::pair<int, int>> out;
        av_new_packet(packet_, static_cast<int>(unit.size()));
        std::memcpy(packet_->data, unit.data(), unit.size());
        if (avcodec_send_packet(context_, packet_) != 0) {
            ++errors;
        }
        av_packet_unref(packet_);
        while (avcodec_receive_frame(context_, frame_) == 0) {
            out.emplace_back(media_gen::VideoGenerator::ReadPatternNumber(frame_->data[0], frame_->linesize[0],
                                                                          frame_->width, frame_->height),
                             frame_->width);
        }
        return out;
    }
    int errors = 0;

private:
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

class KcpMediaTest : public KcpLinkTest, public ::testing::WithParamInterface<const char*> {
protected:
    std::shared_ptr<KCPTransport> OpenMedia()
    {
        auto link = Make(true);
        link->SetStreamNotify([this](bool video, const uint8_t* data, size_t n) {
            frames_.Add(Frame{video, std::string(reinterpret_cast<const char*>(data), n), std::chrono::steady_clock::now()});
        });
        link->Open("127.0.0.1", sim_->Port(), LoginStep(link, 2));
        // Media connect may leave while the login is still under way.
        qor_protobuf::ConnectInfo connect;
        connect.mutable_media_info()->set_fps(30);
        connect_ = Request(link, 20004, connect.SerializeAsString(), false, 3000);
        return link;
    }
    std::vector<qor_protobuf::CommonMessage> Notes(uint64_t sub_type)
    {
        std::vector<qor_protobuf::CommonMessage> out;
        for (const auto& m : notes_.Values()) {
            if (m.sub_type() == sub_type) {
                out.push_back(m);
            }
        }
        return out;
    }
    bool WaitFrames(bool video, size_t n, std::chrono::milliseconds limit = 5s)
    {
        return frames_.WaitFor(
            [video, n](const std::vector<Frame>& v) {
                return static_cast<size_t>(std::count_if(v.begin(), v.end(), [video](const Frame& f) {
                           return f.video == video;
                       })) >= n;
            },
            limit);
    }

    Recorder<Frame> frames_;
    std::shared_ptr<Recorder<Answer>> connect_;
};

bool StartsWithParameterSets(const std::string& unit, bool hevc)
{
    if (unit.size() < 5 || unit.compare(0, 4, std::string("\0\0\0\1", 4)) != 0) {
        return false;
    }
    const int nal = hevc ? (static_cast<uint8_t>(unit[4]) >> 1) & 0x3F : static_cast<uint8_t>(unit[4]) & 0x1F;
    return hevc ? nal == 32 : nal == 7;  // VPS / SPS first
}

TEST_P(KcpMediaTest, StreamReachesTheCallbackAndDecodes)
{
    const bool hevc = std::string(GetParam()) == "hevc";
    StartSim({"--video", GetParam(), "160", "96", "30", "--audio", "20"});
    auto link = OpenMedia();
    ASSERT_TRUE(connect_->WaitCount(1));
    EXPECT_EQ(connect_->Values()[0].code, 0);
    ASSERT_TRUE(WaitFrames(true, 10));
    ASSERT_TRUE(WaitFrames(false, 10));

    const auto infos = Notes(20001);
    ASSERT_FALSE(infos.empty());
    qor_protobuf::StreamInfo info;
    ASSERT_TRUE(info.ParseFromString(infos[0].payload()));
    EXPECT_EQ(info.video().size().width(), 160);
    EXPECT_EQ(info.video().type(), hevc ? qor_protobuf::H265 : qor_protobuf::H264);
    EXPECT_EQ(info.audio().sample_rate(), 48000);

    // Each raw frame follows its head: the lengths pair up one by one, in order.
    auto frames = frames_.Values();
    std::vector<std::string> video;
    std::vector<std::string> audio;
    for (const auto& f : frames) {
        (f.video ? video : audio).push_back(f.bytes);
    }
    const auto heads = Notes(20002);
    ASSERT_GE(heads.size(), video.size());
    for (size_t i = 0; i < video.size(); ++i) {
        qor_protobuf::StreamVideoHead head;
        ASSERT_TRUE(head.ParseFromString(heads[i].payload()));
        EXPECT_EQ(head.len(), static_cast<int64_t>(video[i].size())) << i;
        EXPECT_EQ(head.idr(), i == 0) << i;
        const int64_t now_ms = static_cast<int64_t>(uvw2::Time::Now(false));
        EXPECT_LE(head.timestamp(), now_ms);  // the simulator's monotonic ms, same clock here
        EXPECT_GT(head.timestamp(), now_ms - 10000);
    }
    EXPECT_TRUE(StartsWithParameterSets(video[0], hevc));

    VideoDecoder decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    std::vector<int> counters;
    for (const auto& unit : video) {
        for (const auto& [counter, width] : decoder.Decode(unit)) {
            counters.push_back(counter);
            EXPECT_EQ(width, 160);
        }
    }
    EXPECT_EQ(decoder.errors, 0);
    ASSERT_GE(counters.size(), video.size() - 1);
    for (size_t i = 0; i < counters.size(); ++i) {
        EXPECT_EQ(counters[i], static_cast<int>(i));
    }

    int error = 0;
    OpusDecoder* opus = opus_decoder_create(48000, 2, &error);
    ASSERT_EQ(error, OPUS_OK);
    std::vector<int16_t> pcm(5760 * 2);
    for (const auto& frame : audio) {
        EXPECT_EQ(opus_decode(opus, reinterpret_cast<const unsigned char*>(frame.data()), static_cast<int>(frame.size()),
                              pcm.data(), 5760, 0),
                  960);
    }
    opus_decoder_destroy(opus);

    // An IDR request: a key frame with its parameter sets follows the answer.
    // Counted before the request: the key frame may arrive before this thread sees the answer.
    const size_t before = frames_.Values().size();
    auto idr = Request(link, 20002);
    ASSERT_TRUE(idr->WaitCount(1));
    EXPECT_TRUE(frames_.WaitFor(
        [before, hevc](const std::vector<Frame>& v) {
            for (size_t i = before; i < v.size(); ++i) {
                if (v[i].video && StartsWithParameterSets(v[i].bytes, hevc)) {
                    return true;
                }
            }
            return false;
        },
        5s));

    // Mute: audio stops; a size change: pictures of the new width and a new StreamInfo.
    qor_protobuf::StreamMute mute;
    mute.set_mute(true);
    ASSERT_TRUE(Request(link, 20003, mute.SerializeAsString())->WaitCount(1));
    qor_protobuf::ChangeVideoSize size;
    size.mutable_size()->set_width(320);
    size.mutable_size()->set_height(192);
    ASSERT_TRUE(Request(link, 20006, size.SerializeAsString())->WaitCount(1));
    std::this_thread::sleep_for(100ms);
    const size_t mark = frames_.Values().size();
    ASSERT_TRUE(frames_.WaitCount(mark + 12, 10s));
    frames = frames_.Values();
    for (size_t i = mark; i < frames.size(); ++i) {
        EXPECT_TRUE(frames[i].video) << "audio after mute";
    }
    // Every picture since the start, decoded in order by a fresh decoder: the counter runs on
    // without a gap and the last pictures have the new width.
    VideoDecoder all(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    std::vector<std::pair<int, int>> pictures;
    for (const auto& f : frames) {
        if (f.video) {
            for (const auto& p : all.Decode(f.bytes)) {
                pictures.push_back(p);
            }
        }
    }
    EXPECT_EQ(all.errors, 0);
    ASSERT_GT(pictures.size(), 20u);
    for (size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(pictures[i].first, static_cast<int>(i));
    }
    EXPECT_EQ(pictures.front().second, 160);
    EXPECT_EQ(pictures.back().second, 320);
    EXPECT_GE(Notes(20001).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, KcpMediaTest, ::testing::Values("h264", "hevc"));

}  // namespace
}  // namespace orrin::core::kcptest
