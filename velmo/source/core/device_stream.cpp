// Real play of a device and the controls of its running stream.
#include <iterator>

#include "common/sdk/protocol/pb_lite/qor_media.pb.h"
#include "common/uvw2/logger.h"
#include "source/core/device.h"
#include "source/core/media_connect_data.h"
#include "source/core/stream_player.h"
#include "source/transport/transport_manager.h"

namespace orrin::core {

int32_t Device::RealPlay(const QorRealPlayParam* param)
{
    if (param == nullptr) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    std::shared_ptr<StreamPlayer> player;
    {
        std::lock_guard stream_lock(stream_mutex_);
        if (stream_player_) {
            return QOR_SDK_ERR_ALREADY_CONNECTED;
        }
        std::lock_guard lock(transport_mutex_);
        if (!transport_manager_) {
            return QOR_SDK_ERR_UNSUPPORTED;
        }
        player = std::make_shared<StreamPlayer>(device_id_, this, transport_manager_);
        stream_player_ = player;
    }
    // Registers with the notification centre, whose handler lock a business notification may
    // hold while it stops real play (a kick-out): never under stream_mutex_.
    player->Play(param);
    auto data = std::make_shared<MediaConnectData>(*param, player);

    std::lock_guard stream_lock(stream_mutex_);
    std::lock_guard lock(transport_mutex_);
    if (!PlayerOf(*data) || !transport_manager_) {
        return 0;  // stopped or closed meanwhile: nothing left to connect
    }
    std::weak_ptr<Device> weak = weak_from_this();
    // Called under the manager's main lock: only the flags, nothing that could lock.
    transport_manager_->SetTransportSwitchCallback([weak, data] {
        if (!weak.expired()) {
            data->transport_switched = true;
            data->connect_in_flight = false;
        }
    });
    transport_manager_->SetAVStateChangeCallback([weak, data](State old_state, State new_state) {
        if (auto self = weak.lock()) {
            self->OnMediaState(data, old_state, new_state);
        }
    });
    transport_manager_->OpenAVTransport([weak](PBTransport::AuthCompletion done) {
        if (auto self = weak.lock()) {
            self->LinkAuth(transport::kLinkMedia, std::move(done));
        }
    });
    data->connect_in_flight = true;
    SendMediaConnect(player, data, false);
    return 0;
}

int32_t Device::StopRealPlay(bool wait)
{
    std::shared_ptr<StreamPlayer> player;
    std::shared_ptr<TransportManager> manager;
    {
        std::lock_guard stream_lock(stream_mutex_);
        if (!stream_player_ || stopping_) {
            return QOR_SDK_ERR_NOT_CONNECTED;
        }
        stopping_ = true;
        player = stream_player_;
        std::lock_guard lock(transport_mutex_);
        manager = transport_manager_;
        if (manager) {
            manager->SetTransportSwitchCallback({});
            manager->SetAVStateChangeCallback({});
        }
    }
    // No device lock from here on: the player waits for a stream callback running on another
    // thread, and that callback may call into this device (a key-frame request, even a stop).
    player->Stop();
    if (manager) {
        manager->CloseAVTransport(wait);
    }
    SetRotation(-1);
    std::lock_guard stream_lock(stream_mutex_);
    stream_player_.reset();
    stopping_ = false;
    return 0;
}

int32_t Device::UpdateStreamTimeout(uint64_t timeout_ms)
{
    std::lock_guard lock(stream_mutex_);
    if (!stream_player_ || stopping_) {
        return QOR_SDK_ERR_NOT_CONNECTED;
    }
    stream_player_->UpdateVideoStreamTimeout(timeout_ms);
    return 0;
}

void Device::UpdateOpTime()
{
    std::lock_guard lock(stream_mutex_);
    if (stream_player_) {
        stream_player_->UpdateOpTime();
    }
}

std::shared_ptr<StreamPlayer> Device::PlayerOf(const MediaConnectData& data)
{
    auto player = data.player.lock();
    return player && player == stream_player_ && !stopping_ ? player : nullptr;
}

void Device::SendMediaConnect(const std::shared_ptr<StreamPlayer>& player,
                              const std::shared_ptr<MediaConnectData>& data, bool reconnect)
{
    const uint32_t generation = data->generation;
    std::weak_ptr<Device> weak = weak_from_this();
    player->MediaConnect([weak, data, generation, reconnect](const SdkErrorPtr& result) {
        if (auto self = weak.lock()) {
            self->OnMediaConnectAnswer(data, generation, reconnect, result);
        }
    });
}

void Device::OnMediaConnectAnswer(const std::shared_ptr<MediaConnectData>& data, uint32_t generation, bool reconnect,
                                  const SdkErrorPtr& result)
{
    std::shared_ptr<StreamPlayer> player;
    bool stream_back = false;
    bool ready = false;
    bool report = false;
    {
        std::lock_guard lock(stream_mutex_);
        player = PlayerOf(*data);
        if (!player) {
            return;
        }
        if (data->transport_switched || data->generation != generation) {
            // The switch already cleared the in-flight mark; the request in flight now, if any,
            // is the replacement link's and still owed its answer.
            LOG_INFO << log_prefix_ << "ignore old transport MediaConnect response";
            return;
        }
        data->connect_in_flight = false;
        const int64_t code = result->code();
        if (code == 0) {
            data->retries = 0;
            player->OnMediaConnected();
            stream_back = reconnect;
            ready = !reconnect || !data->reconnect_ready_sent.exchange(true);
            data->connect_pending = false;
        } else {
            LOG_WARN << log_prefix_ << (reconnect ? "stream reconnect error, code:" : "stream connect error, code:")
                     << code << ",msg:" << result->message();
            if (code == QOR_SDK_ERR_TIMEOUT || code == QOR_SDK_ERR_NETWORK) {
                data->connect_pending = true;  // sent again at the media link's next login
                // A link that stays up logs in no more: the connect is retried after the link's
                // back-off, and reported once the retries are used up, so that a caller never
                // waits for a stream that nobody asks for again.
                const uint32_t tried = data->retries.fetch_add(1);
                if (tried < std::size(kMediaConnectRetryDelaysMs)) {
                    ScheduleMediaConnectRetry(player, data, reconnect, kMediaConnectRetryDelaysMs[tried]);
                } else {
                    data->retries = 0;
                    report = true;
                }
            } else if (code == kCodeCancelledByClose) {
                data->connect_pending = false;
            } else {
                report = true;
                if (reconnect) {
                    data->connect_pending = false;
                }
            }
        }
    }
    // The caller's callbacks run with no device lock held.
    if (stream_back) {
        player->NotifyException(kCodeLinkRestored, "");
    }
    if (ready) {
        player->NotifyReady();
    }
    if (report) {
        player->NotifyException(result->code(), result->message());
    }
}

void Device::ScheduleMediaConnectRetry(const std::shared_ptr<StreamPlayer>& player,
                                       const std::shared_ptr<MediaConnectData>& data, bool reconnect,
                                       uint64_t delay_ms)
{
    LOG_INFO << log_prefix_ << "stream connect retry in " << delay_ms << " ms";
    std::weak_ptr<Device> weak = weak_from_this();
    const uint32_t generation = data->generation;
    player->ScheduleRetry(delay_ms, [weak, data, generation, reconnect] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        std::lock_guard lock(self->stream_mutex_);
        auto current = self->PlayerOf(*data);
        // A lost or replaced link sends the connect at its own login; a success needs no retry.
        if (!current || data->generation != generation || data->transport_switched || data->link_lost ||
            !data->connect_pending || data->connect_in_flight.exchange(true)) {
            return;
        }
        self->SendMediaConnect(current, data, reconnect);
    });
}

void Device::OnMediaState(const std::shared_ptr<MediaConnectData>& data, State old_state, State new_state)
{
    std::shared_ptr<StreamPlayer> player;
    bool reconnecting = false;
    bool login_failed = false;
    {
        std::lock_guard lock(stream_mutex_);
        player = PlayerOf(*data);
        if (!player) {
            return;
        }
        if (new_state == TransportState::NetworkConnecting && old_state == TransportState::Init &&
            data->transport_switched) {
            // A replacement link has started: answers of the old one are stale from now on.
            ++data->generation;
            data->transport_switched = false;
        }
        if (new_state == TransportState::Lost) {
            data->link_lost = true;
            data->retries = 0;  // the next login sends the connect again
            // Also a loss before Ready: an answer that came while the link was still logging in
            // has started the timer, and no video can come while the link is down.
            player->UpdateVideoStreamTimeout(0);
        }
        if (new_state == TransportState::Authing && old_state == TransportState::NetworkConnecting &&
            (data->link_lost || data->connect_pending) && !data->connect_in_flight.exchange(true)) {
            SendMediaConnect(player, data, true);
        }
        if (new_state == TransportState::Ready && data->link_lost) {
            data->link_lost = false;
        }
        reconnecting = new_state == TransportState::NetworkConnecting && data->link_lost &&
                       old_state == TransportState::Lost;
        login_failed = old_state == TransportState::Authing && new_state == TransportState::Finish;
    }
    if (reconnecting) {
        player->NotifyException(kCodeLinkLost, "");
    }
    if (login_failed) {
        player->NotifyException(QOR_SDK_ERR_AUTH_FAILED, "");
    }
}

// ---- stream controls ------------------------------------------------------------------------

int32_t Device::SendStreamControl(uint64_t sub_type, std::shared_ptr<const std::string> payload)
{
    std::lock_guard stream_lock(stream_mutex_);
    if (!stream_player_ || stopping_) {
        return QOR_SDK_ERR_NOT_CONNECTED;
    }
    const auto request = MakeRequest(sub_type, 0, std::move(payload), transport::kLinkMedia);
    std::lock_guard lock(transport_mutex_);
    if (!transport_manager_) {
        return QOR_SDK_ERR_UNSUPPORTED;
    }
    transport_manager_->SendRequest(request, nullptr);
    return 0;
}

int32_t Device::SwitchVideoQuality(int32_t bitrate)
{
    qor_protobuf::SwitchVideoQuality message;
    message.set_bitrate(bitrate);
    return SendStreamControl(qor_protobuf::MEDIA_TYPE_SWITCH_VIDEO_QUALITY, SerializeMessage(message));
}

int32_t Device::IDR() { return SendStreamControl(qor_protobuf::MEDIA_TYPE_IDR, nullptr); }

int32_t Device::Mute(bool mute)
{
    qor_protobuf::StreamMute message;
    message.set_mute(mute);
    return SendStreamControl(qor_protobuf::MEDIA_TYPE_MUTE, SerializeMessage(message));
}

int32_t Device::SwitchVideoSize(const QorSize* size)
{
    if (size == nullptr) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    qor_protobuf::ChangeVideoSize message;
    message.mutable_size()->set_width(static_cast<int32_t>(size->width));
    message.mutable_size()->set_height(static_cast<int32_t>(size->height));
    return SendStreamControl(qor_protobuf::MEDIA_TYPE_CHANGE_VIDEO_SIZE, SerializeMessage(message));
}

}  // namespace orrin::core
