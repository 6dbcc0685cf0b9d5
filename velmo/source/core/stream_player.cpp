/*
 * Runs one real play, from the connect request to the teardown. Play keeps the caller's callbacks
 * and limits, serialises the connect request that MediaConnect later sends, and registers for
 * stream data, so it must come first. Frames, stream info and network samples then pass through
 * gate_ to the caller's callbacks, and Stop closes that gate before it undoes the rest. One timer
 * watches for missing video and another delays a connect retry; both are handled on the thread of
 * timeout_uv_context_, which other threads reach by posting tasks.
 */
#include "source/core/stream_player.h"

#include <limits>

#include "common/uvw2/clock.h"
#include "common/uvw2/logger.h"
#include "common/uvw2/uvthread_pool.h"
#include "source/client_core_sdk/thread_names.h"
#include "source/core/deserialize.h"
#include "source/core/device.h"
#include "source/core/serialize.h"
#include "source/transport/transport_manager.h"

namespace orrin::core {

namespace {

// Shared by all players in the process; null means the real clock. Atomic because the time is read
// on several threads.
std::atomic<StreamPlayer::Clock> g_clock{nullptr};

// Limiter keys: the frame counter of each one-second window and the rate line every ten seconds.
constexpr uint32_t kCountKey = 1;
// A key of its own, so that the log line's ten-second period runs apart from the counting window.
constexpr uint32_t kLogKey = 2;
constexpr uint32_t kCountPeriodS = 1;
constexpr uint32_t kLogPeriodS = 10;

// Milliseconds from `since` to `now`; 0 when `since` is later, as when another thread stamped
// it between our reading of the clock and of the stamp. Read as unsigned, that would be an
// enormous silence and raise an alarm at once.
uint64_t Elapsed(uint64_t now, uint64_t since) { return now > since ? now - since : 0; }

}  // namespace

void StreamPlayer::SetClockForTest(Clock clock) { g_clock.store(clock); }

// The pointer is loaded once, so the test and the call see the same clock even if it is swapped in
// between. Relaxed order is enough because no other data is published with it.
uint64_t StreamPlayer::Now()
{
    const Clock clock = g_clock.load(std::memory_order_relaxed);
    return clock ? clock() : uvw2::Time::Now(false);
}

// Registers nothing yet: weak_from_this gives an empty pointer until a shared_ptr owns the object,
// so the handlers wait for Play. The timer context may be null, which the timer methods check
// before they post a task.
StreamPlayer::StreamPlayer(const std::string& device_id, Device* device, std::shared_ptr<TransportManager> manager)
    : timeout_uv_context_(uvw2::GetUVThreadPool()->Get(sdk::kTimerThread)),
      last_video_time_(Now()),
      device_(device),
      log_prefix_("|" + device_id + "| "),
      transport_manager_(std::move(manager))
{
}

// Teardown belongs to Stop, which needs shared_from_this; that is no longer available once
// destruction has begun.
StreamPlayer::~StreamPlayer() = default;

// Expects a non-null param, which Device::RealPlay has checked. The struct is copied and its
// video_support pointer cleared, because that text belongs to the caller.
void StreamPlayer::Play(const QorRealPlayParam* param)
{
    notifies_ = param->notifies;
    user_ = param->user;
    video_stream_timeout_ms_ = param->stream_timeout_ms;
    op_timeout_ms_ = param->no_op_timeout_ms;
    play_param_ = *param;
    play_param_.video_support = nullptr;
    // Every reconnect sends this again, long after the caller's texts are gone.
    connect_payload_ = std::make_shared<std::string>(*Serialize(param));
    // Starting from now delays the first video report until more than a full interval has passed.
    last_report_time_ = Now();
    UpdateOpTime();
    // The callbacks, limits and stamps above must be in place first, as a frame may arrive on
    // another thread as soon as the handlers are registered.
    RegNotify();
    // Weak, because this player owns a share of the manager; a strong pointer in the manager's
    // handler would keep both alive in a circle.
    std::weak_ptr<StreamPlayer> weak = weak_from_this();
    transport_manager_->SetAVNetworkStatistic([weak](int32_t rtt, float loss, float peer_loss) {
        if (auto self = weak.lock()) {
            self->OnNetStat(rtt, loss, peer_loss);
        }
    });
}

// Device calls this without its own locks, since closing the gate can wait for a callback that is
// itself calling into the device. The gate goes first so that data still arriving during the
// teardown is turned away.
void StreamPlayer::Stop()
{
    gate_.Close();
    UnregNotify();
    // The strong pointer keeps the player alive until the loop has closed both timers, even if the
    // device drops its reference earlier.
    auto self = shared_from_this();
    if (timeout_uv_context_) {
        timeout_uv_context_->AddTask(
            UV_FROM_HERE,
            [self] {
                self->StopVideoStreamTimer();
                self->StopRetryTimer();
            },
            false);
    }
    // Leaves before Device::StopRealPlay closes the media transport.
    MediaDisconnect();
}

// Every handler holds the player weakly, so a notification that comes after its destruction does
// nothing.
void StreamPlayer::RegNotify()
{
    auto center = transport_manager_->GetNotifyCenter();
    std::weak_ptr<StreamPlayer> weak = weak_from_this();
    center->AddNotify(qor_protobuf::MEDIA_NOTIFICATION_TYPE_STREAM_INFO, [weak](const char* data, size_t length) {
        if (auto self = weak.lock()) {
            self->OnStreamInfo(data, length);
        }
    });
    center->SetAudioStreamNotify(
        [weak](const qor_protobuf::StreamAudioHead& head, const uint8_t* data, size_t length) {
            if (auto self = weak.lock()) {
                self->OnAudio(head, data, length);
            }
        });
    center->SetVideoStreamNotify(
        [weak](const qor_protobuf::StreamVideoHead& head, const uint8_t* data, size_t length) {
            if (auto self = weak.lock()) {
                self->OnVideo(head, data, length);
            }
        });
}

// Must mirror RegNotify: a handler added there needs its removal here, or it stays with the centre
// after the play has ended.
void StreamPlayer::UnregNotify()
{
    auto center = transport_manager_->GetNotifyCenter();
    center->RemoveNotify(qor_protobuf::MEDIA_NOTIFICATION_TYPE_STREAM_INFO);
    center->SetAudioStreamNotify({});
    center->SetVideoStreamNotify({});
}

// ---- requests -------------------------------------------------------------------------------

void StreamPlayer::MediaConnect(Completion completion)
{
    // The completion receives one of three results: the transport's error unchanged, a parse error
    // when the answer is not a CommonRes, or the device's own result, where Device takes code 0 as
    // success.
    transport::Request request;
    request.link = transport::kLinkMedia;
    request.force = true;
    request.sub_type = qor_protobuf::MEDIA_TYPE_CONNECT;
    request.payload = connect_payload_;
    request.timeout_ms = kMediaConnectTimeoutMs;
    request.need_ready = false;  // leaves while the media link is still logging in
    std::weak_ptr<StreamPlayer> weak = weak_from_this();
    transport_manager_->SendRequest(request, [weak, completion = std::move(completion)](
                                                 const SdkErrorPtr& error, const char* payload, size_t length) {
        // An answer for a destroyed player is dropped without calling the completion.
        if (!weak.lock() || !completion) {
            return;
        }
        if (!error->ok()) {
            completion(error);
            return;
        }
        qor_protobuf::CommonRes res;
        if (!res.ParseFromArray(payload, static_cast<int>(length))) {
            completion(std::make_shared<SdkError>(QOR_SDK_ERR_PARSE_PROTOCOL, "parse media res fail"));
            return;
        }
        // The gate is not asked here. An answer for a play that is stopping still reaches Device,
        // whose PlayerOf check discards it.
        completion(std::make_shared<SdkError>(res));
    });
}

void StreamPlayer::MediaDisconnect()
{
    transport::Request request;
    request.link = transport::kLinkMedia;
    request.sub_type = qor_protobuf::MEDIA_TYPE_DISCONNECT;
    // Unlike the connect, this waits for a link that is ready, and with no completion nobody is
    // told how it went.
    request.need_ready = true;
    transport_manager_->SendRequest(request, nullptr);
}

// Pairs the local clock with the timestamp from the head of the frame that triggered the report.
void StreamPlayer::SendReport(uint64_t now, int64_t video_timestamp)
{
    qor_protobuf::StreamVideoReport report;
    report.set_timestamp(static_cast<int64_t>(now));
    report.set_video_timestamp(video_timestamp);
    transport_manager_->SendNotify(transport::kLinkMedia, qor_protobuf::MEDIA_TYPE_VIDEO_STREAM_REPORT,
                                   std::make_shared<std::string>(report.SerializeAsString()), nullptr);
}

// ---- the caller's callbacks -----------------------------------------------------------------

void StreamPlayer::NotifyReady()
{
    // The pass lives to the end of the function, so the caller's callback runs entirely inside it.
    GatePass pass(gate_);
    if (pass && notifies_.ready) {
        notifies_.ready(handle(), user_);
    }
}

void StreamPlayer::NotifyException(int64_t code, const std::string& message)
{
    GatePass pass(gate_);
    if (pass && notifies_.exception_callback) {
        // The code becomes unsigned on the way out: -1 reaches the caller as 18446744073709551615.
        // The text pointer is valid only during the callback.
        notifies_.exception_callback(handle(), static_cast<uint64_t>(code), message.c_str(), user_);
    }
}

void StreamPlayer::OnStreamInfo(const char* data, size_t length)
{
    // Both the message and the struct live on this stack frame until the callback returns; the
    // caller must copy what it wants to keep.
    qor_protobuf::StreamInfo message;
    QorStreamInfo info{};
    if (!Deserialize(&message, &info, data, length)) {
        // Never handed out half filled: the texts would point nowhere.
        LOG_WARN << log_prefix_ << "stream info dropped, len:" << length;
        return;
    }
    GatePass pass(gate_);
    if (pass && notifies_.stream_info_callback) {
        notifies_.stream_info_callback(&info, handle(), user_);
    }
}

// Called once for each frame, so the rate moves only while frames arrive and otherwise keeps its
// last value. Audio and video pass their own limiters, which lets them use the same keys.
void StreamPlayer::CountFrame(uvw2::Limiter& limiter, uint32_t& fps, const char* line, uint64_t now)
{
    if (limiter.ExecuteAt(kCountKey, kCountPeriodS, 1, now)) {
        fps = limiter.GetExecuteCount(kCountKey, true);
    }
    if (limiter.ExecuteAt(kLogKey, kLogPeriodS, 1, now)) {
        LOG_TRACE << log_prefix_ << line << fps;
    }
}

void StreamPlayer::OnVideo(const qor_protobuf::StreamVideoHead& head, const uint8_t* data, size_t length)
{
    // One pass covers the whole frame, including the operation check at the end, which takes none
    // of its own.
    GatePass pass(gate_);
    if (!pass) {
        return;
    }
    // The length goes to the callback as an int32_t. A frame refused here does not count as
    // received video either, because the stamp comes later.
    if (length > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        LOG_ERROR << log_prefix_ << "video frame too long, len:" << length;
        return;
    }
    const uint64_t now = Now();
    CountFrame(video_limiter_, video_fps_, " receive video data, vfps:", now);
    // Reports are driven by frames: at most one for each interval, and none while no video comes.
    if (Elapsed(now, last_report_time_) > kReportIntervalMs) {
        last_report_time_ = now;
        SendReport(now, head.timestamp());
    }
    QorVideoParam param{};
    param.timestamp = head.timestamp();
    param.during = head.during();
    param.rotation = static_cast<QorRotationAngle>(head.rotation());
    param.idr = head.idr();
    param.len = head.len();
    // Set before the callback, so the device already has this frame's rotation while the caller
    // handles it.
    device_->SetRotation(param.rotation);
    if (pass && notifies_.video_callback) {
        notifies_.video_callback(&param, handle(), data, static_cast<int32_t>(length), user_);
    }
    // Read from the clock again, so time spent inside the caller's callback does not count as
    // silence.
    UpdateVideoStreamTime();
    // The video callback may have stopped the play, so the pass is asked again before another
    // callback can run.
    if (pass) {
        CheckOpTime(now);
    }
}

// Audio neither stamps the video time nor checks for idle operation: a stream that carries only
// sound still raises the no-video alarm.
void StreamPlayer::OnAudio(const qor_protobuf::StreamAudioHead& head, const uint8_t* data, size_t length)
{
    GatePass pass(gate_);
    if (!pass || length > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return;
    }
    CountFrame(audio_limiter_, audio_fps_, " receive audio data, afps:", Now());
    QorAudioParam param{};
    param.timestamp = head.timestamp();
    param.during = head.during();
    param.len = head.len();
    if (notifies_.audio_callback) {
        notifies_.audio_callback(&param, handle(), data, static_cast<int32_t>(length), user_);
    }
}

void StreamPlayer::OnNetStat(int32_t rtt, float loss, float peer_loss)
{
    const uint64_t now = Now();
    // The flag is set once for each player and not cleared on a reconnect, so the quiet period
    // applies only to the start of the play.
    if (!net_stat_seen_) {
        // The first samples describe the link's start more than its state.
        net_stat_seen_ = true;
        first_net_stat_time_ = now;
        return;
    }
    if (Elapsed(now, first_net_stat_time_) < kNetStatQuietMs) {
        return;
    }
    GatePass pass(gate_);
    if (pass && notifies_.net_statistic_notify) {
        QorNetworkStat stat{};
        stat.rtt = rtt;
        stat.loss_rate = loss;
        stat.peer_loss_rate = peer_loss;
        notifies_.net_statistic_notify(handle(), &stat, user_);
    }
}

// ---- clocks ---------------------------------------------------------------------------------

void StreamPlayer::UpdateOpTime() { last_op_time_ = Now(); }

void StreamPlayer::UpdateVideoStreamTime() { last_video_time_ = Now(); }

// Counts silence from the connect and restores the limit given to Play, which Device replaces with
// 0 when the link is lost. It also takes the place of a limit set through UpdateStreamTimeout in
// the meantime.
void StreamPlayer::OnMediaConnected()
{
    UpdateVideoStreamTime();
    UpdateVideoStreamTimeout(play_param_.stream_timeout_ms);
}

void StreamPlayer::CheckOpTime(uint64_t now)
{
    // A limit of 0 turns the check off. If the caller reported an operation during the video
    // callback, its stamp is later than now and the elapsed time is 0.
    if (op_timeout_ms_ == 0 || Elapsed(now, last_op_time_) <= op_timeout_ms_) {
        return;
    }
    if (notifies_.no_operation_notify) {
        notifies_.no_operation_notify(handle(), user_);
    }
    // Starts a new period, so the notice does not repeat with every frame: with a limit of 60000
    // and steady video it comes after about 60 seconds, then again about 60 seconds later.
    UpdateOpTime();
}

// May be called from any thread and returns without waiting for the change. The old timer is
// always closed before the new limit applies; a limit of 0 leaves the watch off.
void StreamPlayer::UpdateVideoStreamTimeout(uint64_t timeout_ms)
{
    if (!timeout_uv_context_) {
        return;
    }
    auto self = shared_from_this();
    timeout_uv_context_->AddTask(
        UV_FROM_HERE,
        [self, timeout_ms] {
            self->StopVideoStreamTimer();
            self->video_stream_timeout_ms_ = timeout_ms;
            if (timeout_ms != 0) {
                self->StartVideoStreamTimer();
            }
        },
        false);
}

// Expects the previous timer to be stopped already, since the member is overwritten with a new
// handle.
void StreamPlayer::StartVideoStreamTimer()
{
    CHECK(timeout_uv_context_->IsOwn());
    const uint64_t timeout = video_stream_timeout_ms_;
    if (timeout == 0 || !transport_manager_) {
        return;
    }
    video_stream_timer_ = timeout_uv_context_->GetResource<uvw::timer_handle>();
    if (!video_stream_timer_) {
        LOG_ERROR << log_prefix_ << "stream timer create failed";
        return;
    }
    std::weak_ptr<StreamPlayer> weak = weak_from_this();
    video_stream_timer_->on<uvw::timer_event>([weak](const uvw::timer_event&, uvw::timer_handle&) {
        if (auto self = weak.lock()) {
            self->OnVideoStreamTimer();
        }
    });
    // A repeat of 0 makes it fire once; OnVideoStreamTimer starts it again with the time that
    // remains.
    video_stream_timer_->start(uvw::timer_handle::time{timeout}, uvw::timer_handle::time{0});
    LOG_DEBUG << log_prefix_ << "no-video timer due in " << video_stream_timer_->due_in().count() << " ms";
}

// Frames only stamp the time and do not touch the timer, which works out the silence when it
// fires. With a limit of 5000 and a last frame 3000 ms ago it sleeps another 2000; at 5000 or more
// it raises the alarm and waits a full 5000, so the alarm repeats while video stays away.
void StreamPlayer::OnVideoStreamTimer()
{
    if (!video_stream_timer_) {
        return;
    }
    const uint64_t timeout = video_stream_timeout_ms_;
    uint64_t elapsed = Elapsed(Now(), last_video_time_);
    const bool alarm = elapsed >= timeout;
    if (alarm) {
        NotifyException(kCodeNoVideo, "");
        elapsed = 0;
    }
    const uint64_t next = timeout - elapsed;
    // The callback may have stopped the player's timer meanwhile (it runs on this thread).
    if (video_stream_timer_) {
        video_stream_timer_->start(uvw::timer_handle::time{next != 0 ? next : 10}, uvw::timer_handle::time{0});
        // Read back from the timer: what the player decided, whatever a busy loop made of it.
        LOG_DEBUG << log_prefix_ << "no-video timer due in " << video_stream_timer_->due_in().count() << " ms"
                  << (alarm ? ", after an alarm" : "");
    }
}

void StreamPlayer::StopVideoStreamTimer()
{
    CHECK(timeout_uv_context_->IsOwn());
    if (!video_stream_timer_) {
        return;
    }
    // The arrow call takes the listeners off the handle, while the dot call at the end drops our
    // reference to it.
    video_stream_timer_->reset();
    video_stream_timer_->stop();
    video_stream_timer_->close();
    video_stream_timer_.reset();
}

// Holds one retry at a time, a new one replacing the last. The gate is checked on the call, in the
// task and when the timer fires, because Stop may come between any of these.
void StreamPlayer::ScheduleRetry(uint64_t delay_ms, std::function<void()> action)
{
    if (!timeout_uv_context_ || gate_.closed()) {
        return;
    }
    auto self = shared_from_this();
    timeout_uv_context_->AddTask(
        UV_FROM_HERE,
        [self, delay_ms, action = std::move(action)]() mutable {
            self->StopRetryTimer();
            if (self->gate_.closed()) {
                return;
            }
            self->retry_timer_ = self->timeout_uv_context_->GetResource<uvw::timer_handle>();
            if (!self->retry_timer_) {
                LOG_ERROR << self->log_prefix_ << "retry timer create failed";
                return;
            }
            // The timer belongs to the player, so a strong pointer in its handler would keep the
            // player alive through its own member.
            std::weak_ptr<StreamPlayer> weak = self;
            self->retry_timer_->on<uvw::timer_event>(
                [weak, action = std::move(action)](const uvw::timer_event&, uvw::timer_handle&) {
                    auto player = weak.lock();
                    if (!player) {
                        return;
                    }
                    // Clears the member before the action runs, so an action that leads to another
                    // retry finds no old timer in its place.
                    player->StopRetryTimer();
                    if (!player->gate_.closed()) {
                        action();
                    }
                });
            self->retry_timer_->start(uvw::timer_handle::time{delay_ms}, uvw::timer_handle::time{0});
            // Read back from the loop: when the retry will leave, apart from when a busy machine sends it.
            LOG_DEBUG << self->log_prefix_ << "stream connect retry due in " << self->retry_timer_->due_in().count()
                      << " ms";
        },
        false);
}

void StreamPlayer::StopRetryTimer()
{
    CHECK(timeout_uv_context_->IsOwn());
    if (!retry_timer_) {
        return;
    }
    // The handle is closed, not destroyed, here: its own event may be the caller.
    auto timer = std::move(retry_timer_);
    // The member is already empty, so a second call returns early. The listeners stay on the
    // handle, because the one now running may still have its action to call.
    timer->stop();
    timer->close();
}

}  // namespace orrin::core
