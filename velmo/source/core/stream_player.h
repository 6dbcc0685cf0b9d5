#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/sdk/protocol/pb_lite/qor_media.pb.h"
#include "common/uvw2/limiter.h"
#include "common/uvw2/uvcontext.h"
#include "qor_sdk_types.h"
#include "source/core/callback_gate.h"
#include "source/utils/sdk_error.h"

namespace orrin::core {

class Device;
class TransportManager;

// The receiving end of one real play: hands every stream frame to the caller's callbacks
// without copying it, reports received video back to the device, raises 10010 while video stays
// away (timer on "timerthread") and no_operation_notify while the user stays idle, and forwards
// the media link's statistics after a quiet start.
//
// Its address is the player handle of every stream callback. Nothing reaches the caller once
// Stop has returned, also not from a frame already on its way.
class StreamPlayer : public std::enable_shared_from_this<StreamPlayer> {
public:
    using Completion = std::function<void(const SdkErrorPtr&)>;
    using Clock = uint64_t (*)();

    static constexpr uint64_t kMediaConnectTimeoutMs = 3000;
    static constexpr uint64_t kReportIntervalMs = 200;
    static constexpr uint64_t kNetStatQuietMs = 2000;

    // device outlives the player's deliveries: the device stops the player before it goes.
    StreamPlayer(const std::string& device_id, Device* device, std::shared_ptr<TransportManager> manager);
    ~StreamPlayer();
    StreamPlayer(const StreamPlayer&) = delete;
    StreamPlayer& operator=(const StreamPlayer&) = delete;

    // param must be valid; nothing of it is read after the call.
    void Play(const QorRealPlayParam* param);
    // Ends every delivery (waiting for one running on another thread) and sends the disconnect.
    void Stop();
    void MediaConnect(Completion completion);
    void MediaDisconnect();
    void UpdateOpTime();
    // Posted to "timerthread": 0 stops the no-video timer, another value restarts it at once.
    void UpdateVideoStreamTimeout(uint64_t timeout_ms);
    // A media connect succeeded: the no-video clock counts from now, so that a stream that never
    // delivers a frame is reported too.
    void OnMediaConnected();
    // Runs action once on "timerthread" after delay_ms, replacing one still waiting; Stop cancels
    // it. The media connect's retry after a refused or lost answer waits here.
    void ScheduleRetry(uint64_t delay_ms, std::function<void()> action);

    // The caller's callbacks that the device's handlers raise; nothing once stopped.
    void NotifyReady();
    void NotifyException(int64_t code, const std::string& message);

    uint64_t stream_timeout_ms() const { return play_param_.stream_timeout_ms; }

    // Test seam: the steady clock (milliseconds) of every check of the player; null restores
    // the real one.
    static void SetClockForTest(Clock clock);
    static uint64_t Now();

private:
    void RegNotify();
    void UnregNotify();
    void OnStreamInfo(const char* data, size_t length);
    void OnVideo(const qor_protobuf::StreamVideoHead& head, const uint8_t* data, size_t length);
    void OnAudio(const qor_protobuf::StreamAudioHead& head, const uint8_t* data, size_t length);
    void OnNetStat(int32_t rtt, float loss, float peer_loss);
    void SendReport(uint64_t now, int64_t video_timestamp);
    // The frame rate of the last one-second window, and its trace line once per ten seconds.
    void CountFrame(uvw2::Limiter& limiter, uint32_t& fps, const char* line, uint64_t now);
    void UpdateVideoStreamTime();
    void CheckOpTime(uint64_t now);
    void StartVideoStreamTimer();
    void StopVideoStreamTimer();
    void OnVideoStreamTimer();
    void StopRetryTimer();
    void* handle() { return this; }

    const std::shared_ptr<uvw2::UVContext> timeout_uv_context_;
    std::shared_ptr<uvw::timer_handle> video_stream_timer_;  // timerthread only
    std::shared_ptr<uvw::timer_handle> retry_timer_;         // timerthread only
    std::atomic<uint64_t> video_stream_timeout_ms_{0};
    std::atomic<uint64_t> last_video_time_;
    uint64_t op_timeout_ms_ = 0;
    std::atomic<uint64_t> last_op_time_{0};
    Device* const device_;
    const std::string log_prefix_;
    QorStreamNotifies notifies_{};
    void* user_ = nullptr;
    const std::shared_ptr<TransportManager> transport_manager_;
    CallbackGate gate_;
    QorRealPlayParam play_param_{};
    // The media-connect request, serialised once from the caller's struct while it was valid.
    std::shared_ptr<std::string> connect_payload_;
    // Video and audio may be delivered by two threads around a transport switch: one limiter
    // each, as a limiter belongs to one thread.
    uint32_t video_fps_ = 0;
    uint32_t audio_fps_ = 0;
    uvw2::Limiter video_limiter_;
    uvw2::Limiter audio_limiter_;
    uint64_t last_report_time_ = 0;  // video delivery only (and Play, before it starts)
    bool net_stat_seen_ = false;     // statistics handler only
    uint64_t first_net_stat_time_ = 0;
};

}  // namespace orrin::core
