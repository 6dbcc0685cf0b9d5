#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OpusGenerator.h"
#include "VideoGenerator.h"

namespace devsim {

enum class VideoCodec { kNone, kH264, kHevc };

// Which of the device's ports a client came to: a KCP link's UDP port, or the WebSocket port,
// whose one connection carries both links.
enum Link : int { kLinkMedia = 0, kLinkBusiness = 1, kLinkBoth = 2 };

// One client connection as the device sees it, whatever its wire.
class Channel {
public:
    Channel() : id_(next_id_.fetch_add(1, std::memory_order_relaxed)) {}
    virtual ~Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    // This connection's own number, never given to another (0 names none). Two clients may use
    // one conversation number (from two ports of theirs), and a client may start its next
    // conversation with the number of its last: an answer that waits finds its connection again
    // by this, never by the conversation number.
    uint64_t Id() const { return id_; }
    virtual uint32_t Conv() const = 0;
    virtual int Link() const = 0;
    // One frame of the stream: a control message (0xFFFF) or a raw media frame (1046, 1047).
    // With flush false it may wait for the frames queued next.
    virtual void SendFrame(uint16_t type, const std::string& payload, bool flush = true) = 0;

private:
    static inline std::atomic<uint64_t> next_id_{1};
    const uint64_t id_;
};

// What the device layer needs from the endpoint.
class DeviceHost {
public:
    virtual ~DeviceHost() = default;
    virtual Channel* LatestOn(int link) = 0;
    // The connection of that Id while it is open, or null.
    virtual Channel* FindChannel(uint64_t id) = 0;
    virtual void Emit(const std::string& line) = 0;
    virtual const std::string& Version() const = 0;
    // Ends the channel's connection as a lost link would: a KCP conversation is forgotten once
    // the datagram being read is done, a WebSocket connection is closed with 1001.
    virtual void Drop(Channel& peer) = 0;
};

// The scripted device behind the links: answers control requests by sub_type (login, ping echo,
// media connect, stream requests), records what it receives, pushes notifications, and streams
// H.264/HEVC and Opus on the media link after a media connect.
class Device {
public:
    explicit Device(DeviceHost& host) : host_(host) {}

    // One serialised CommonMessage from a client's stream.
    void OnMessage(Channel& peer, const uint8_t* data, uint32_t length);
    // A raw frame of the client's camera (1046) or microphone (1047), after its head.
    void OnMedia(Channel& peer, uint16_t type, const uint8_t* data, uint32_t length);
    // Runs a device command; false when the name is not one of the device's.
    bool Command(const std::string& name, std::vector<std::string>& args, std::string& reply);
    // Sends what is due; returns the monotonic ns of the next due item (UINT64_MAX: none).
    uint64_t Tick(uint64_t now_ns);
    // The connection the stream goes to after a media connect, or null.
    Channel* StreamChannel();
    // One frame of a paced run on the stream, after its head (a video head stamped with
    // CLOCK_MONOTONIC ms, as the generated stream's): `key` marks a video frame as a key frame.
    void SendStreamFrame(Channel& peer, uint16_t type, const std::string& payload, bool key);

private:
    // Held: the answer waits for "release <sub_type>"; dropped: the link that carried the
    // request is lost instead of answered.
    enum class Mode { kOk, kCode, kSilent, kGarble, kEcho, kEmpty, kHeld, kDropped };
    struct Answer {
        Mode mode = Mode::kOk;
        int32_t code = 0;
        std::string payload;  // sent instead of the default payload when set
    };
    struct Delayed {
        uint64_t due_ns;
        uint64_t channel;  // the Id of the connection it goes to
        std::string frame_payload;
    };

    void Reply(Channel& peer, uint32_t seq, uint64_t sub_type, const std::string& payload);
    void SendMessage(Channel& peer, uint32_t type, uint32_t seq, uint64_t sub_type, const std::string& payload,
                     bool delayed);
    // The answer's payload as the device's protocol types it, with `code` in its common part
    // (0: success).
    std::string DefaultAnswer(uint64_t sub_type, const std::string& request, int32_t code) const;
    // What a screenshot request (40006) asks for, and the picture shown when it came.
    struct Shot {
        int format = 0;  // the request's CaptureFormat
        int quality = 100;
        int index = 0;
        int width = 0;
        int height = 0;
        int32_t rotation = 0;
        std::optional<std::pair<double, double>> marker;
    };
    // An answer encoded beside the loop, sent when done.
    struct PendingShot {
        std::future<std::pair<std::string, std::string>> answer;  // payload, error
        uint64_t channel;
        uint32_t seq;
        uint64_t sub_type;
    };
    // A video frame encoded beside the loop. The encoder goes with it and comes back with the
    // frame, so that one thread at a time touches it.
    struct Encoded {
        std::unique_ptr<media_gen::VideoGenerator> encoder;
        media_gen::VideoFrame frame;
        std::string error;  // why the encoder failed; it is not used again
    };
    // The loop's last hand-over of a picture to its encoder: when it began and ended, and the CPU
    // time the loop thread spent in it.
    struct Handover {
        uint64_t begin_ns = 0;
        uint64_t end_ns = 0;
        uint64_t cpu_ns = 0;
    };
    struct PendingFrame {
        std::future<Encoded> encoded;
        uint64_t encoder;  // encoders_opened_ when it left: a frame of a replaced encoder is dropped
        int width;         // the picture's, for the trace; a resize may come while it is encoded
        int32_t rotation;
        int during;
    };
    static Encoded Encode(std::unique_ptr<media_gen::VideoGenerator> encoder);
    // Sends the video frame encoded by now, if one is, to `peer`; with no peer (the stream ended)
    // or the video withheld, the frame is dropped and the encoder kept.
    void SendEncoded(Channel* peer);
    // How long the loop's hand-over of a picture to its encoder held back an audio packet due at
    // `due_ns`, at most, as the loop thread's CPU time (the trace's held_us): the hand-over of an
    // encode beside the loop takes microseconds, an encode on the loop milliseconds, and a
    // machine that holds the process up adds nothing.
    uint64_t HeldNs(uint64_t due_ns) const;
    // The stream has video and has not sent its limit.
    bool MoreVideo() const;
    Shot ScreenshotOf(const std::string& request) const;
    // The answer to `shot`, a picture of the test pattern encoded at its size (tens of ms at the
    // stream's size), and what went wrong when it could not be encoded.
    static std::pair<std::string, std::string> ScreenshotAnswer(const Shot& shot);
    // Sends the screenshots encoded by now, in the order asked.
    void SendShots();
    std::string StreamInfoPayload() const;
    bool OpenVideo(std::string& error);
    bool OpenAudio(std::string& error);
    void StartStream(Channel& peer);
    void StreamTick(uint64_t now_ns);
    // The real-play knobs: held answers, the media link's own login, withheld video, rotation.
    bool StreamCommand(const std::string& name, std::vector<std::string>& args, std::string& reply);
    void OnStreamReport(Channel& peer, const std::string& payload);
    void OnTouchMove(const std::string& payload);

    DeviceHost& host_;
    std::map<uint64_t, Answer> answers_;
    Answer login_;
    uint32_t delay_ms_ = 0;
    std::deque<Delayed> delayed_;
    std::deque<PendingShot> shots_;
    // Answers of these sub_types wait (in order, with their connection) until released: by
    // "hold <sub_type>" or an answer mode "held".
    std::map<uint64_t, std::vector<Delayed>> held_;
    // How a login on the media link's own port is answered, when not as any other login.
    std::unique_ptr<Answer> media_login_;
    uint32_t notify_seq_ = 0;

    // Media.
    VideoCodec codec_ = VideoCodec::kH264;
    int width_ = 320;
    int height_ = 240;
    int fps_ = 30;
    int slices_ = 1;
    int bitrate_kbps_ = 2000;
    int audio_ms_ = 20;  // 0: no audio
    uint64_t frame_limit_ = 0;
    bool trace_frames_ = false;
    // Null while a frame is encoded: the encode holds the encoder then (encoding_).
    std::unique_ptr<media_gen::VideoGenerator> video_;
    // The test pattern's picture counter runs on across streams and re-opened encoders.
    int next_picture_ = 0;
    std::optional<PendingFrame> encoding_;  // one at a time
    Handover handover_;
    uint64_t encoders_opened_ = 0;
    std::unique_ptr<media_gen::OpusGenerator> audio_;
    uint64_t stream_channel_ = 0;  // the Id of the stream's connection; 0: not streaming
    uint64_t next_video_ns_ = 0;
    uint64_t next_audio_ns_ = 0;
    uint64_t video_sent_ = 0;
    bool want_idr_ = true;
    bool muted_ = false;
    bool resize_ = false;
    bool video_held_ = false;  // frames due are skipped, the link and the audio go on
    int32_t rotation_ = 0;     // of the video heads
    // The last point the client touched (fractions from the top-left corner), drawn into the
    // pattern so a touch can be seen in the video; none until the first touch move.
    bool has_marker_ = false;
    float marker_x_ = 0;
    float marker_y_ = 0;

    // What the client's camera and microphone sent: heads (20002, 20003) and the raw frames.
    struct Uplink {
        uint64_t heads = 0;
        uint64_t frames = 0;
        std::string bytes;  // the frames back to back (Annex-B video, or the audio packets)
    };
    Uplink camera_;
    Uplink mic_;
};

}  // namespace devsim
