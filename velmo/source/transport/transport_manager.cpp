/*
 * Runs the two links to one device, business and media, either as two KCP transports or as one
 * WebSocket transport that both share. Opening stores the owner's auth function, makes a transport
 * through the factory and hooks its states, notifications and streams back to the manager. State
 * changes feed the statistics, the failure counts and the owner; in automatic mode repeated failed
 * attempts move the device over to WebSocket. Locks nest in the order main, business, media,
 * callback, and since callees lock a link mutex their caller already holds, the link mutexes must
 * be recursive. Over WebSocket the business link has to be opened before the media link.
 */
#include "source/transport/transport_manager.h"

#include <future>

#include "common/uvw2/logger.h"
#include "source/statistic/connection_statistic.h"
#include "source/transport/kcp_transport.h"
#include "source/transport/ws_transport.h"
#include "source/utils/host_flags.h"
#include "source/utils/observer_key.h"

namespace orrin::core {

namespace {

constexpr const char* kNoTransport = "not find select transport";

ConnectionStatistic::TransType StatType(int32_t current_type)
{
    return current_type == TransportManager::kTypeWebSocket ? ConnectionStatistic::kWebSocket
                                                            : ConnectionStatistic::kKcp;
}

}  // namespace

// An empty member is allowed: the manager treats it like a factory that returned null, logs the
// failure and leaves the link unset. The WebSocket maker takes no media flag because the media
// link reuses the business transport there.
TransportFactory DefaultTransportFactory()
{
    TransportFactory factory;
    factory.kcp = [](bool is_oversea, const std::string& device_id, bool is_av) -> std::shared_ptr<PBTransport> {
        return std::make_shared<KCPTransport>(is_oversea, device_id, is_av);
    };
    factory.ws = [](bool is_oversea, const std::string& device_id) -> std::shared_ptr<PBTransport> {
        return std::make_shared<WSTransport>(is_oversea, device_id);
    };
    return factory;
}

TransportManager::TransportManager(bool is_oversea, const std::string& device_id, int32_t requested_type,
                                   const std::string& host, uint16_t port, TransportFactory factory)
    : is_oversea_(is_oversea),
      device_id_(device_id),
      log_prefix_("|" + device_id + "| "),
      requested_type_(requested_type),
      host_(host),
      port_(port),
      factory_(std::move(factory)),
      key_(NextObserverKey()),
      current_type_(kTypeKcp),
      notify_center_(std::make_shared<NotifyCenter>()),
      bs_statistic_(std::make_shared<ConnectionStatistic>(is_oversea, device_id, ConnectionStatistic::kBusiness)),
      av_statistic_(std::make_shared<ConnectionStatistic>(is_oversea, device_id, ConnectionStatistic::kMedia))
{
    std::lock_guard lock(main_mutex_);
    // Automatic mode starts on KCP too; requested_type_ keeps the original wish, which CheckSwitch
    // needs to tell automatic from fixed KCP.
    current_type_ = requested_type == kTypeWebSocket ? kTypeWebSocket : kTypeKcp;
}

TransportManager::~TransportManager() = default;

void TransportManager::Init() { host_flags_.Follow(key_); }

// Ends the following of the host flags and nothing else; the links are closed through
// CloseBSTransport and CloseAVTransport.
void TransportManager::Destroy() { host_flags_.Unfollow(key_); }

// The version is handed to a KCP transport when that transport is created, so setting it later
// does not reach a link that already exists.
void TransportManager::SetBraskVersion(std::shared_ptr<BraskVersion> version)
{
    std::lock_guard lock(callback_mutex_);
    peer_version_ = std::move(version);
}

void TransportManager::SetBSStateChangeCallback(StateCallback callback)
{
    std::lock_guard lock(callback_mutex_);
    bs_state_callback_ = std::move(callback);
}

void TransportManager::SetAVStateChangeCallback(StateCallback callback)
{
    std::lock_guard lock(callback_mutex_);
    av_state_callback_ = std::move(callback);
}

void TransportManager::SetAVNetworkStatistic(NetStatCallback callback)
{
    std::lock_guard lock(callback_mutex_);
    av_net_stat_callback_ = std::move(callback);
}

// Guarded by the main mutex, unlike the other callbacks, because SwitchToWebSocket reads it with
// that lock held.
void TransportManager::SetTransportSwitchCallback(std::function<void()> callback)
{
    std::lock_guard lock(main_mutex_);
    switch_callback_ = std::move(callback);
}

int32_t TransportManager::GetCurrentTransportType()
{
    std::lock_guard lock(main_mutex_);
    return current_type_;
}

// ---- opening --------------------------------------------------------------------------------

void TransportManager::OpenBSTransport(AuthFunc auth)
{
    std::lock_guard main(main_mutex_);
    std::lock_guard bs(bs_mutex_);
    // A second open while the link exists changes nothing, and its auth function is dropped. After
    // a failed creation the pointer is still null, so a later open tries again.
    if (bs_transport_) {
        return;
    }
    bs_statistic_->OnBegin(requested_type_ == kTypeAuto);
    bs_auth_ = std::move(auth);
    CreateBS();
}

void TransportManager::CreateBS()
{
    std::lock_guard bs(bs_mutex_);
    std::shared_ptr<PBTransport> transport;
    if (current_type_ == kTypeKcp) {
        transport = factory_.kcp ? factory_.kcp(is_oversea_, device_id_, false) : nullptr;
        if (transport) {
            std::lock_guard lock(callback_mutex_);
            transport->SetBraskVersion(peer_version_);
        }
    } else {
        transport = factory_.ws ? factory_.ws(is_oversea_, device_id_) : nullptr;
    }
    if (!transport) {
        LOG_ERROR << log_prefix_ << "no business transport made, type:" << current_type_.load();
        return;
    }
    // Stored before Open, because the state handler and the auth wrapper compare their transport
    // with this member and would treat the new link as a closed one.
    bs_transport_ = transport;
    ConfigureBS(transport);
    // The KCP business link listens one port above the device's (16-bit: 65535 gives 0; the C
    // interface refuses that port before a device gets here).
    const uint16_t port = transport->type() == 1 ? static_cast<uint16_t>(port_ + 1) : port_;
    // With device port 7000 the KCP business link goes to 7001, while the KCP media link and a
    // WebSocket link go to 7000.
    transport->Open(host_, port, AuthWrapper(true, transport.get()));
}

void TransportManager::ConfigureBS(const std::shared_ptr<PBTransport>& transport)
{
    std::weak_ptr<TransportManager> weak = weak_from_this();
    // Kept as an identity to compare and not dereferenced by the handler. A shared pointer here
    // would make the transport own itself through its own callback.
    const PBTransport* raw = transport.get();
    transport->AddStateChangeCallback(key_, [weak, raw](State old_state, State new_state) {
        if (auto self = weak.lock()) {
            self->HandleBSTransportState(raw, old_state, new_state);
        }
    });
    std::weak_ptr<NotifyCenter> center = notify_center_;
    transport->SetOnNotify([center](const qor_protobuf::CommonMessage& message) {
        if (auto c = center.lock()) {
            c->HandleNotify(message);
        }
    });
}

void TransportManager::OpenAVTransport(AuthFunc auth)
{
    std::lock_guard main(main_mutex_);
    std::lock_guard bs(bs_mutex_);  // read over WebSocket; taken first, as everywhere
    std::lock_guard av(av_mutex_);
    if (av_transport_) {
        return;
    }
    av_statistic_->OnBegin(requested_type_ == kTypeAuto);
    av_auth_ = std::move(auth);
    // The business mutex is already held at this point; CreateAV needs it to read bs_transport_,
    // and taking it after the media mutex would reverse the lock order.
    CreateAV();
}

void TransportManager::CreateAV()
{
    std::lock_guard bs(bs_mutex_);
    std::lock_guard av(av_mutex_);
    if (current_type_ == kTypeKcp) {
        auto transport = factory_.kcp ? factory_.kcp(is_oversea_, device_id_, true) : nullptr;
        if (!transport) {
            LOG_ERROR << log_prefix_ << "no media transport made";
            return;
        }
        {
            std::lock_guard lock(callback_mutex_);
            transport->SetBraskVersion(peer_version_);
        }
        av_transport_ = transport;
        av_shared_ = false;
        ConfigureAV(transport, false);
        transport->Open(host_, port_, AuthWrapper(false, transport.get()));
        return;
    }
    // Over WebSocket the media link is the business link's transport; it is open or opening
    // already, and the media auth step is never asked for.
    if (!bs_transport_) {
        LOG_ERROR << log_prefix_ << "no WebSocket link to carry the media link";
        return;
    }
    // Both members now own the same object, and av_shared_ records it so that TakeAV does not hand
    // the business link out for closing.
    av_transport_ = bs_transport_;
    av_shared_ = true;
    ConfigureAV(av_transport_, true);
}

void TransportManager::ConfigureAV(const std::shared_ptr<PBTransport>& transport, bool shared)
{
    std::weak_ptr<TransportManager> weak = weak_from_this();
    const PBTransport* raw = transport.get();
    // On a shared transport the business hook already uses key_, so the media hook takes key_ + 1
    // and each can be removed without the other. TakeAV must work out the same key.
    transport->AddStateChangeCallback(shared ? key_ + 1 : key_, [weak, raw](State old_state, State new_state) {
        if (auto self = weak.lock()) {
            self->HandleAVTransportState(raw, old_state, new_state);
        }
    });
    if (!shared) {
        // A shared link's notifications already reach the centre through the business hook.
        std::weak_ptr<NotifyCenter> center = notify_center_;
        transport->SetOnNotify([center](const qor_protobuf::CommonMessage& message) {
            if (auto c = center.lock()) {
                c->HandleNotify(message);
            }
        });
    }
    std::weak_ptr<NotifyCenter> center = notify_center_;
    transport->SetStreamNotify([center](bool is_video, const uint8_t* data, size_t length) {
        if (auto c = center.lock()) {
            c->HandleStream(is_video, data, length);
        }
    });
    transport->SetOnNetStat([weak](int32_t a, float b, float c) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        NetStatCallback callback;
        {
            std::lock_guard lock(self->callback_mutex_);
            // Copied under the lock and called after its release, so the owner's function does not
            // run with callback_mutex_ held.
            callback = self->av_net_stat_callback_;
        }
        if (callback) {
            callback(a, b, c);
        }
    });
}

// Looks the owner's auth function up when the transport reaches its auth step, not when the link
// is wired. That is how the WebSocket link made by a switch logs in with the function given to
// OpenBSTransport. The function is copied out and called with no link mutex held by the wrapper.
PBTransport::AuthFunc TransportManager::AuthWrapper(bool is_bs, const PBTransport* transport)
{
    std::weak_ptr<TransportManager> weak = weak_from_this();
    return [weak, is_bs, transport](PBTransport::AuthCompletion done) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        AuthFunc auth;
        bool current = false;
        if (is_bs) {
            std::lock_guard lock(self->bs_mutex_);
            current = self->bs_transport_.get() == transport;
            auth = self->bs_auth_;
        } else {
            std::lock_guard lock(self->av_mutex_);
            current = self->av_transport_.get() == transport;
            auth = self->av_auth_;
        }
        if (!current) {
            // Closed (or replaced by a switch) meanwhile: the link ends here.
            done({false, false});
        } else if (auth) {
            auth(std::move(done));
        }
    };
}

// ---- closing --------------------------------------------------------------------------------

void TransportManager::CloseBSTransport(bool wait)
{
    std::shared_ptr<PBTransport> taken;
    {
        std::lock_guard main(main_mutex_);
        bs_statistic_->OnEnd();
        taken = TakeBS();
    }
    // The wait runs with no lock held: a state handler of this link already running on its loop
    // may need the main lock (the switch check) before the close task can run there.
    CloseTaken(taken, wait);
}

void TransportManager::CloseAVTransport(bool wait)
{
    std::shared_ptr<PBTransport> taken;
    {
        std::lock_guard main(main_mutex_);
        av_statistic_->OnEnd();
        taken = TakeAV();
    }
    CloseTaken(taken, wait);
}

// Detaches the business link from the manager without closing it. The move leaves bs_transport_
// null, so late state changes fail the identity check and a new open is accepted; the caller
// passes the result to CloseTaken.
std::shared_ptr<PBTransport> TransportManager::TakeBS()
{
    std::lock_guard bs(bs_mutex_);
    if (!bs_transport_) {
        return nullptr;
    }
    bs_transport_->RemoveStateChangeCallback(key_);
    return std::move(bs_transport_);
}

// Returns the transport the caller has to close, or null both when there is no media link and when
// the link is shared.
std::shared_ptr<PBTransport> TransportManager::TakeAV()
{
    std::lock_guard bs(bs_mutex_);
    std::lock_guard av(av_mutex_);
    if (!av_transport_) {
        return nullptr;
    }
    std::shared_ptr<PBTransport> transport = std::move(av_transport_);
    const bool shared = av_shared_;
    transport->RemoveStateChangeCallback(shared ? key_ + 1 : key_);
    // On a shared link this hook belongs to the business side; clearing it would cut off the
    // notifications of a link that stays open.
    if (!shared) {
        transport->SetOnNotify({});
    }
    transport->SetStreamNotify({});
    transport->SetOnNetStat({});
    // Over WebSocket the link stays open for the business side.
    return shared ? nullptr : transport;
}

void TransportManager::CloseTaken(const std::shared_ptr<PBTransport>& transport, bool wait)
{
    if (!transport) {
        return;
    }
    if (!wait) {
        // The completion keeps the transport alive until its close task has run.
        transport->Close([transport](const SdkErrorPtr&) {});
        return;
    }
    // The promise lives on this stack frame and the completion refers to it, so the wait must not
    // be given a time limit. It relies on Close completing exactly once: no completion would block
    // here for good, and a second set_value would throw.
    std::promise<void> closed;
    auto done = closed.get_future();
    transport->Close([&closed](const SdkErrorPtr&) { closed.set_value(); });
    done.wait();
}

// ---- sending --------------------------------------------------------------------------------

std::shared_ptr<PBTransport> TransportManager::SelectReadyTransport(uint32_t link)
{
    // A named link is returned whatever its state, possibly null, since the transport itself
    // queues requests until it can send them.
    if (link == transport::kLinkBusiness) {
        std::lock_guard bs(bs_mutex_);
        return bs_transport_;
    }
    if (link == transport::kLinkMedia) {
        std::lock_guard av(av_mutex_);
        return av_transport_;
    }
    std::shared_ptr<PBTransport> business;
    {
        std::lock_guard bs(bs_mutex_);
        business = bs_transport_;
    }
    if (business && business->GetState() == TransportState::Ready) {
        return business;
    }
    {
        std::lock_guard av(av_mutex_);
        if (av_transport_ && av_transport_->GetState() == TransportState::Ready) {
            return av_transport_;
        }
    }
    // Nothing is Ready, so the business link, if there is one, takes the request in its present
    // state. For example, with business Authing and media Ready the media link was returned above;
    // with both still connecting the business link is returned here.
    return business;
}

// Without a transport the callback runs at once on the caller's thread. Otherwise the local shared
// pointer keeps the transport alive through the call, although the link mutex is already released
// and a close may take the link meanwhile.
void TransportManager::SendRequest(const transport::Request& request, PBTransport::ResponseCallback callback)
{
    auto transport = SelectReadyTransport(request.link);
    if (!transport) {
        if (callback) {
            callback(std::make_shared<SdkError>(QOR_SDK_ERR_UNSUPPORTED, kNoTransport), nullptr, 0);
        }
        return;
    }
    transport->SendRequest(request, std::move(callback));
}

int32_t TransportManager::SendNotify(uint32_t link, uint64_t sub_type, std::shared_ptr<std::string> payload,
                                     std::shared_ptr<std::string> media)
{
    auto transport = SelectReadyTransport(link);
    if (!transport) {
        return QOR_SDK_ERR_UNSUPPORTED;
    }
    transport->SendNotify(sub_type, std::move(payload), std::move(media));
    // Zero means the notification was handed to a transport, not that it was delivered.
    return 0;
}

// ---- link states and the switch -------------------------------------------------------------

TransportManager::StateCallback TransportManager::OwnerCallback(bool is_bs)
{
    std::lock_guard lock(callback_mutex_);
    return is_bs ? bs_state_callback_ : av_state_callback_;
}

void TransportManager::HandleBSTransportState(const PBTransport* transport, State old_state, State new_state)
{
    HandleTransportState(true, transport, old_state, new_state);
}

void TransportManager::HandleAVTransportState(const PBTransport* transport, State old_state, State new_state)
{
    HandleTransportState(false, transport, old_state, new_state);
}

// Common path for both links. A shared WebSocket transport carries two hooks, so one change of its
// state passes through here twice, once for each link, with separate statistics and owner
// callbacks.
void TransportManager::HandleTransportState(bool is_bs, const PBTransport* transport, State old_state,
                                            State new_state)
{
    {
        // A hook removed by a close may still run once from a walk already under way; the
        // closed link's states stop here.
        std::lock_guard lock(is_bs ? bs_mutex_ : av_mutex_);
        if ((is_bs ? bs_transport_ : av_transport_).get() != transport) {
            return;
        }
    }
    ConnectionStatistic& statistic = is_bs ? *bs_statistic_ : *av_statistic_;
    if (new_state == TransportState::Ready) {
        {
            // Reaching Ready clears the count, so failures add up towards a switch only while no
            // successful connection comes between them.
            std::lock_guard main(main_mutex_);
            (is_bs ? bs_fail_count_ : av_fail_count_) = 0;
        }
        statistic.OnReady();
        statistic.OnEnd();
    } else if (new_state == TransportState::NetworkConnecting) {
        statistic.OnConnecting(StatType(current_type_));
    } else if (new_state == TransportState::Lost) {
        statistic.OnLost();
        // CheckSwitch changes the failure counts and may replace both transports, so it needs the
        // main lock, which also keeps opens and closes out meanwhile.
        std::lock_guard main(main_mutex_);
        CheckSwitch(is_bs, old_state);
    }
    // Runs after the main lock taken above is released. It also runs when CheckSwitch has just
    // replaced the link, so the owner still hears of the old link's Lost.
    if (auto callback = OwnerCallback(is_bs)) {
        callback(old_state, new_state);
    }
}

// Counts a failed attempt and switches once the count reaches kSwitchThreshold; returns true only
// if it switched. Failures in the background or without network leave before the increment and do
// not count. Once on WebSocket the first test ends every later call, so there is no way back to
// KCP.
bool TransportManager::CheckSwitch(bool is_bs, State old_state)
{
    if (requested_type_ != kTypeAuto || host_flags_.background() || !host_flags_.network_available() ||
        current_type_ == kTypeWebSocket) {
        return false;
    }
    if (is_bs) {
        // While the media link works the device is reachable over KCP: not a KCP failure.
        std::lock_guard av(av_mutex_);
        if (av_transport_ && av_transport_->GetState() == TransportState::Ready) {
            return false;
        }
    }
    // Only an attempt that failed before Ready counts; a link lost after being Ready does not.
    if (old_state != TransportState::NetworkConnecting && old_state != TransportState::Authing) {
        return false;
    }
    // The links are counted apart: two failures on each make two and two, not four.
    int32_t& count = is_bs ? bs_fail_count_ : av_fail_count_;
    if (++count < kSwitchThreshold) {
        return false;
    }
    SwitchToWebSocket(is_bs);
    return true;
}

// The caller holds the main lock. The old links are detached and closed first, then one WebSocket
// transport is made, hooked for each link it carries and opened last, so the hooks are in place
// before its first state change.
void TransportManager::SwitchToWebSocket(bool from_bs)
{
    bs_fail_count_ = 0;
    av_fail_count_ = 0;
    // The owner is told before the old links are closed, and with the main lock still held.
    if (switch_callback_) {
        switch_callback_();
    }
    bool media_existed = false;
    {
        std::lock_guard av(av_mutex_);
        // Has to be read before TakeAV empties the member; otherwise a switch started by the
        // business link would forget to bring the media link along.
        media_existed = av_transport_ != nullptr;
    }
    const bool with_media = !from_bs || media_existed;
    if (with_media) {
        // Not waited for, because the main lock is held here and a state handler on the loop may
        // need it before the close task can run. The links are still KCP, so TakeAV yields a
        // transport of its own to close.
        CloseTaken(TakeAV(), false);
    }
    CloseTaken(TakeBS(), false);
    current_type_ = kTypeWebSocket;
    LOG_INFO << log_prefix_ << "switch transport type:" << "tcp";
    (from_bs ? bs_statistic_ : av_statistic_)->OnSwitch(ConnectionStatistic::kWebSocket);

    std::lock_guard bs(bs_mutex_);
    auto transport = factory_.ws ? factory_.ws(is_oversea_, device_id_) : nullptr;
    if (!transport) {
        LOG_ERROR << log_prefix_ << "switch: no WebSocket transport made";
        return;
    }
    bs_transport_ = transport;
    ConfigureBS(transport);
    if (with_media) {
        std::lock_guard av(av_mutex_);
        av_transport_ = transport;
        av_shared_ = true;
        ConfigureAV(transport, true);
    }
    // Only the business auth step is wired, as this one login serves the media link too. The port
    // is the device's own, without the KCP offset.
    transport->Open(host_, port_, AuthWrapper(true, transport.get()));
}

}  // namespace orrin::core
