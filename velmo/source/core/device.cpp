/*
 * Runs the client side of one remote device session: it logs in, refreshes the token, hands the
 * device's notifications to the host's callbacks and turns the host's calls into requests whose
 * answers come back through callbacks. Init creates the transport manager, registers the
 * notification handlers and opens the business link, which logs in through LinkAuth. Close takes
 * the manager away, after which nothing more is sent. transport_mutex_ guards the manager and
 * login_mutex_ the login message. Callbacks given to the transport hold the device weakly, so they
 * fall silent once it is gone.
 */
#include "source/core/device.h"

#include "LogText.h"
#include "common/sdk/protocol/pb_lite/qor_device.pb.h"
#include "common/sdk/protocol/pb_lite/qor_input.pb.h"
#include "common/sdk/protocol/pb_lite/qor_media.pb.h"
#include "common/uvw2/clock.h"
#include "common/uvw2/logger.h"
#include "common/uvw2/uvthread_pool.h"
#include "source/client_core_sdk/thread_names.h"
#include "source/core/deserialize.h"
#include "source/core/serialize.h"
#include "source/core/stream_player.h"
#include "source/transport/transport_manager.h"
#include "source/utils/brask_version.h"
#include "source/utils/endpoint_id_generate.h"
#include "source/utils/public_ip_prober.h"

#ifndef VELMO_VERSION_TEXT
// Fallback for a build that defines no version. A definition from outside must be a string literal
// too, because SdkVersionText returns it as a `const char*`.
#define VELMO_VERSION_TEXT "0.0.0-unknown"
#endif

namespace orrin::core {

namespace {

constexpr uint64_t kLoginSubType = qor_protobuf::LOGIN_TYPE_LOGIN;
constexpr uint64_t kReportSubType = qor_protobuf::LOGIN_TYPE_REPORT_INFO;
// The one code that stops the retries in LinkAuth, makes OnRefreshDone close the link, and is
// passed on to the host when a login ends in refusal.
constexpr int64_t kCodeAuthRefused = QOR_SDK_ERR_AUTH_FAILED;
// Sent in place of the notification's payload, which is ignored; the host gets it through the same
// slot as a pushed text.
constexpr const char* kInitializingText = "{\"type\":11, \"desc\":\"device is initializing\"}";

// Building a std::string from a null pointer is undefined behaviour, so an absent C text becomes
// an empty string here.
std::string Text(const char* text) { return text ? text : ""; }

// SendLogin returns nothing, so a closed device is reported through its completion with this
// error; the methods that return a code give QOR_SDK_ERR_UNSUPPORTED directly.
SdkErrorPtr ManagerClosed() { return std::make_shared<SdkError>(QOR_SDK_ERR_UNSUPPORTED, "transport manager closed"); }

}  // namespace

const char* SdkVersionText() { return VELMO_VERSION_TEXT; }

// Masks a token for the log while keeping its length visible. A token of 20 characters shows the
// first 4, then 12 stars, then the last 4; one of 15 characters becomes 15 stars.
std::string log_token(const std::string& token)
{
    // Four characters at each end of a short token would give away most of it.
    constexpr size_t kShortest = 16;
    // Twice this must stay below kShortest, or the star count `size - 2 * kKept` could wrap
    // around, being unsigned. At the shortest length shown in part, 16, it gives 8 stars.
    constexpr size_t kKept = 4;
    if (token.size() < kShortest) {
        return std::string(token.size(), '*');
    }
    return token.substr(0, kKept) + std::string(token.size() - 2 * kKept, '*') + token.substr(token.size() - kKept);
}

// Copies the texts it reads from `param`, so the host's struct need not outlive the call. `param`
// must not be null, while `notifies` may be. log_prefix_ is built from device_id_, and members are
// initialised in the order of their declaration, so device_id_ has to stay declared before it.
// Nothing is connected yet: weak_from_this gives an empty pointer inside a constructor, which is
// why the callbacks are set up in Init.
Device::Device(const std::string& app_key, bool is_oversea, const QorDeviceParam* param,
               const QorDeviceNotifies* notifies, void* user)
    : is_oversea_(is_oversea),
      device_id_(Text(param->device_id)),
      host_(Text(param->host)),
      port_(param->port),
      log_prefix_("|" + device_id_ + "| "),
      requested_type_(param->transport),
      user_(user)
{
    {
        std::lock_guard lock(login_mutex_);
        login_.set_app_key(app_key);
        login_.set_user_id(Text(param->uid));
        login_.set_token(Text(param->token));
        login_.set_device(static_cast<qor_protobuf::ClientType>(param->client_type));
        login_.set_endpoint_id(GetEndpointIdGenerate()->GetEndpointId());
        // The login announces protocol 1.0.0 with kProtocolBuild as its build number. The peer's
        // own version comes back in the login answer and is kept apart, in peer_version_.
        auto* version = login_.mutable_protocol_version();
        version->set_major_code(1);
        version->set_minor_code(0);
        version->set_patch_code(0);
        version->set_build_code(kProtocolBuild);
    }
    // The slots are copied by value. Most handlers test a slot before calling it, so a host may
    // leave out the callbacks it does not need.
    if (notifies != nullptr) {
        notifies_ = *notifies;
    }
}

Device::~Device()
{
    // A frame on its way holds the player, which reaches back into this device.
    if (stream_player_) {
        stream_player_->Stop();
    }
}

// Copies the login message under the lock and hands out the copy, so that serialising and logging
// happen without login_mutex_, and an UpdateToken on another thread cannot change the message
// halfway through.
qor_protobuf::Login Device::BuildLoginSnapshot(bool with_timestamp)
{
    qor_protobuf::Login copy;
    {
        std::lock_guard lock(login_mutex_);
        copy = login_;
    }
    // The time is set on the copy alone, so each login or refresh carries the moment it was built
    // and login_ keeps none from here.
    if (with_timestamp) {
        copy.set_timestamp(uvw2::Time::Now(true));
    }
    return copy;
}

// Must run on a device already owned by a shared_ptr, since the callbacks bind to weak_from_this.
// The order matters: the manager is published, the notification handlers are registered, the state
// callback is set, and the link is opened last, so that the first event finds its receivers in
// place.
void Device::Init()
{
    const auto snapshot = BuildLoginSnapshot(false);
    LOG_INFO << "device init," << device_id_ << "," << host_ << "," << port_ << "," << snapshot.user_id() << ","
             << log_token(snapshot.token());
    // Set before the manager is published, so code that finds transport_manager_ under the lock
    // also finds a version object.
    peer_version_ = std::make_shared<BraskVersion>();

    auto manager = std::make_shared<TransportManager>(is_oversea_, device_id_, requested_type_, host_, port_, factory_);
    manager->SetBraskVersion(peer_version_);
    manager->Init();
    {
        std::lock_guard lock(transport_mutex_);
        transport_manager_ = manager;
    }
    RegisterPBNotify();
    // Has to be true before the link opens: it keeps OnBSState from reporting the first Ready as a
    // restored link.
    first_connect_ = true;
    std::weak_ptr<Device> weak = weak_from_this();
    // Held to the end of the method, so that a Close on another thread cannot come between setting
    // the state callback and opening the link. The mutex is recursive, so the login may take it
    // again on this thread.
    std::lock_guard lock(transport_mutex_);
    if (!transport_manager_) {
        return;  // closed meanwhile
    }
    // A strong pointer here would form a cycle, because the device owns the manager and the
    // manager holds this callback. Locking the weak one keeps the device alive for the length of
    // the call.
    transport_manager_->SetBSStateChangeCallback([weak](State old_state, State new_state) {
        if (auto self = weak.lock()) {
            self->OnBSState(old_state, new_state);
        }
    });
    transport_manager_->OpenBSTransport([weak](PBTransport::AuthCompletion done) {
        if (auto self = weak.lock()) {
            self->LinkAuth(transport::kLinkBusiness, std::move(done));
        }
    });
}

// Translates the outcome of a login into what the link needs to know: whether it succeeded and, if
// not, whether another attempt makes sense.
void Device::LinkAuth(transport::LinkType link, PBTransport::AuthCompletion done)
{
    std::weak_ptr<Device> weak = weak_from_this();
    Auth(link, [weak, done](const SdkErrorPtr& error) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        transport::AuthResult result;
        if (error->ok()) {
            result.ok = true;
        } else {
            LOG_ERROR << self->log_prefix_ << "auth error, code:" << error->code()
                      << ",msg:" << LogText::outside(error->message());
            // A refused login would be refused again with the same token, and a cancelled one
            // means that the device is closing. Other failures, such as a timeout or an answer
            // that does not parse, leave `retry` true.
            result.retry = error->code() != kCodeAuthRefused && error->code() != kCodeCancelledByClose;
        }
        if (done) {
            done(result);
        }
    });
}

// Shared by the first login and the token refresh. `completion` gets a transport failure as it
// came, a parse error for a broken answer, or the result the server put into `common`. It may be
// empty, and it is not called when the device is gone before the answer arrives.
void Device::SendLogin(const transport::Request& request, bool take_version, Completion completion)
{
    std::lock_guard lock(transport_mutex_);
    if (!transport_manager_) {
        if (completion) {
            // Runs on the caller's thread with transport_mutex_ held, unlike the completion of a
            // request that was sent. A completion must therefore not wait for another thread that
            // needs this mutex.
            completion(ManagerClosed());
        }
        return;
    }
    std::weak_ptr<Device> weak = weak_from_this();
    transport_manager_->SendRequest(request, [weak, take_version, completion](const SdkErrorPtr& error,
                                                                             const char* payload, size_t length) {
        auto self = weak.lock();
        if (!self || !completion) {
            return;
        }
        if (!error->ok()) {
            completion(error);
            return;
        }
        qor_protobuf::LoginRes res;
        if (!res.ParseFromArray(payload, static_cast<int>(length))) {
            completion(SdkError::Err(QOR_SDK_ERR_PARSE_PROTOCOL, "Parse LoginRes error"));
            return;
        }
        // The refresh passes false here, so peer_version_ keeps what the login on the business
        // link reported. TransferFile and QueryTransFileTask choose their path by it.
        if (take_version) {
            // A refusal names the server's version too.
            self->peer_version_->Update(res.pb_ver());
            LOG_INFO << self->log_prefix_ << "BraskVer: " << self->peer_version_->ToString();
        }
        completion(std::make_shared<SdkError>(res.common()));
    });
}

// Logs in on the link named by the caller. The snapshot is taken at call time, so an attempt after
// UpdateToken carries the new token.
void Device::Auth(transport::LinkType link, Completion completion)
{
    transport::Request request;
    request.link = link;
    request.sub_type = kLoginSubType;
    request.timeout_ms = kLoginTimeoutMs;
    request.need_ready = false;  // leaves while the link is still Authing
    request.payload = std::make_shared<std::string>(BuildLoginSnapshot(true).SerializeAsString());
    SendLogin(request, true, std::move(completion));
}

// Sends the whole login message again, with the token now in login_, over whichever link the
// manager picks. Unlike Auth it has its own time limit and leaves peer_version_ alone.
void Device::InternalUpdateToken(Completion completion)
{
    const auto snapshot = BuildLoginSnapshot(true);
    LOG_INFO << log_prefix_ << " update token, token:" << log_token(snapshot.token());
    transport::Request request;
    request.link = transport::kLinkAny;
    request.sub_type = kLoginSubType;
    request.timeout_ms = kRefreshTimeoutMs;
    request.need_ready = false;
    request.payload = std::make_shared<std::string>(snapshot.SerializeAsString());
    SendLogin(request, false, std::move(completion));
}

// A return of 0 means that the refresh was started, not that the server took the token. A later
// refusal reaches the host through exception_status_notify; success and other failures do not.
int32_t Device::UpdateToken(const char* token)
{
    if (token == nullptr) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    {
        // Stored before the check for a manager. The lock is released before transport_mutex_ is
        // taken, because InternalUpdateToken below takes login_mutex_ while transport_mutex_ is
        // held; holding them in the opposite order here could deadlock two threads.
        std::lock_guard lock(login_mutex_);
        login_.set_token(token);
    }
    // Covers both the check and the send, so the manager cannot vanish between them. SendLogin
    // locks it a second time on this thread, which needs the mutex to be recursive.
    std::lock_guard lock(transport_mutex_);
    if (!transport_manager_) {
        return QOR_SDK_ERR_UNSUPPORTED;
    }
    std::weak_ptr<Device> weak = weak_from_this();
    InternalUpdateToken([weak](const SdkErrorPtr& error) {
        if (auto self = weak.lock()) {
            self->OnRefreshDone(error);
        }
    });
    return 0;
}

// Acts on a refusal alone. Other failures, such as a timeout, are logged and leave the running
// session as it is.
void Device::OnRefreshDone(const SdkErrorPtr& error)
{
    if (error->ok()) {
        return;
    }
    LOG_ERROR << log_prefix_ << "update token error, code:" << error->code()
              << ",msg:" << LogText::outside(error->message());
    if (error->code() != kCodeAuthRefused) {
        return;
    }
    {
        std::lock_guard lock(transport_mutex_);
        if (!transport_manager_) {
            return;
        }
        // Closes without waiting, since transport_mutex_ is held here and a handler on the link's
        // loop may need it to finish. The host is told below, after the lock is released, so its
        // callback may call back into the device.
        transport_manager_->CloseBSTransport(false);
    }
    if (notifies_.exception_status_notify) {
        notifies_.exception_status_notify(handle(), kCodeAuthRefused, "update token fail!", user_);
    }
}

// Turns link states into host notifications. A first connection gives ready_notify alone. If the
// link then drops, NetworkConnecting gives kCodeLinkLost, and the next Ready gives
// kCodeLinkRestored followed by ready_notify.
void Device::OnBSState(State old_state, State new_state)
{
    if (new_state == TransportState::Ready) {
        if (!first_connect_ && notifies_.exception_status_notify) {
            notifies_.exception_status_notify(handle(), kCodeLinkRestored, "", user_);
        }
        if (notifies_.ready_notify) {
            notifies_.ready_notify(handle(), user_);
        }
        ReportWhenFirstConnect();
        // Cleared last, because the test for a restored link above still needs the old value.
        // Until this has run once, NetworkConnecting is part of the first connection and is not
        // reported as a loss.
        first_connect_ = false;
    }
    if (new_state == TransportState::NetworkConnecting && !first_connect_ && notifies_.exception_status_notify) {
        notifies_.exception_status_notify(handle(), kCodeLinkLost, "", user_);
    }
    // A link that ends straight from logging in has had its login turned down for good: retry was
    // false in LinkAuth. The host gets the same code as for a refused refresh, but with an empty
    // text.
    if (old_state == TransportState::Authing && new_state == TransportState::Finish &&
        notifies_.exception_status_notify) {
        notifies_.exception_status_notify(handle(), kCodeAuthRefused, "", user_);
    }
}

// Nobody waits for the answer, and a report made after Close is dropped without a word, so callers
// need not check the state.
void Device::SendReport(const std::string& message)
{
    qor_protobuf::ReportInfo report;
    report.set_type(qor_protobuf::ForLog);
    report.set_message(message);
    transport::Request request;
    request.link = transport::kLinkAny;
    request.sub_type = kReportSubType;
    request.payload = std::make_shared<std::string>(report.SerializeAsString());
    std::lock_guard lock(transport_mutex_);
    if (transport_manager_) {
        transport_manager_->SendRequest(request, nullptr);
    }
}

// Called at every change to Ready, so a reconnect sends both reports again.
void Device::ReportWhenFirstConnect()
{
    // The version goes first: a known address comes back at once on the task thread, and would
    // otherwise race this thread's report.
    SendReport(std::string("client sdk version:") + SdkVersionText());
    std::weak_ptr<Device> weak = weak_from_this();
    GetPublicIpProber()->Probe(uvw2::GetUVThreadPool()->Get(sdk::kTaskThread), [weak](const std::string& ip) {
        auto self = weak.lock();
        // An empty address means that the prober found none, so no report is sent.
        if (!self || ip.empty()) {
            return;
        }
        self->SendReport("client public ip:" + ip);
    });
}

// May be called more than once: the first call moves the manager out, and a later one finds null
// and just logs. From then on Send and SendReadyOnly return QOR_SDK_ERR_UNSUPPORTED. With `wait`
// true the caller must not hold transport_mutex_, or the wait could block a handler that needs it.
void Device::Close(bool wait)
{
    std::shared_ptr<TransportManager> manager;
    {
        std::lock_guard lock(transport_mutex_);
        manager = std::move(transport_manager_);
        if (manager) {
            // Removed before the link is closed, so that state changes caused by the close are not
            // passed to the host as a lost link or a refused login.
            manager->SetBSStateChangeCallback({});
        }
    }
    // The wait happens without the lock: a state handler already running on the link's loop may
    // need it to finish, and finds no manager any more.
    if (manager) {
        manager->CloseBSTransport(wait);
        manager->Destroy();
    }
    LOG_INFO << "|" << device_id_ << "| device close.";
}

// ------------------------------------------------------------------ notifications

void Device::SetRotation(QorRotationAngle angle)
{
    // Makes the host see rotations one at a time and in order, whichever threads report them. The
    // first thread to arrive delivers; others just queue their angle. While B is being delivered,
    // a new A is queued by its own thread and handed over next by the delivering one.
    std::unique_lock lock(rotation_mutex_);
    // Compared with the last accepted angle, which may still be waiting in the queue. A repeat of
    // it is dropped, while A, B, A gives three deliveries.
    if (angle == rotation_) {
        return;
    }
    rotation_ = angle;
    rotation_pending_.push_back(angle);
    if (rotation_delivering_) {
        return;  // the thread delivering now delivers this one after the current call
    }
    rotation_delivering_ = true;
    while (!rotation_pending_.empty()) {
        const QorRotationAngle next = rotation_pending_.front();
        rotation_pending_.pop_front();
        // The host's callback runs without the lock, so it may cause another SetRotation on the
        // same thread: that call queues its angle and returns, and this loop picks it up.
        lock.unlock();
        if (notifies_.orientation_change_notify) {
            notifies_.orientation_change_notify(handle(), next, user_);
        }
        lock.lock();
    }
    // Reset under the same lock that saw the queue empty. Otherwise an angle could be queued just
    // after the last check by a thread that still believes someone is delivering, and it would
    // stay undelivered.
    rotation_delivering_ = false;
}

namespace {

// A handler that parses the payload into Message, converts it into Out and calls the slot with
// it; a payload that does not parse is dropped (Deserialize logs it).
template <typename Message, typename Out, typename Slot>
NotifyCenter::NotifyHandler Forward(std::weak_ptr<Device> weak, Slot slot, void* user)
{
    // `slot` and `user` are copied when the handler is registered, so a later change to notifies_
    // would not reach it.
    return [weak, slot, user](const char* data, size_t length) {
        auto self = weak.lock();
        if (!self || slot == nullptr) {
            return;
        }
        // Must live until the slot returns, because the texts in `out` point into it. The host has
        // to copy whatever it wants to keep after its callback.
        Message message;
        Out out{};
        if (!Deserialize(&message, &out, data, length)) {
            return;
        }
        slot(self.get(), &out, user);
    };
}

}  // namespace

void Device::RegisterPBNotify()
{
    // The centre's lock is held while a handler runs, and a handler may close the device (which
    // takes transport_mutex_): register without holding transport_mutex_.
    std::shared_ptr<NotifyCenter> center;
    {
        std::lock_guard lock(transport_mutex_);
        if (!transport_manager_) {
            return;
        }
        // The shared pointer keeps the centre alive for the registrations below, even if Close
        // drops the manager meanwhile.
        center = transport_manager_->GetNotifyCenter();
    }
    std::weak_ptr<Device> weak = weak_from_this();
    // Wraps a member function into a handler that holds the device weakly and locks it for the
    // call. This matters for OnKickOut, which closes the device and still needs it afterwards to
    // notify the host.
    auto bind = [weak](void (Device::*method)(const char*, size_t)) {
        return [weak, method](const char* data, size_t length) {
            if (auto self = weak.lock()) {
                ((*self).*method)(data, length);
            }
        };
    };
    center->AddNotify(qor_protobuf::LOGIN_NOTIFICATION_TYPE_KICKOUT, bind(&Device::OnKickOut));
    center->AddNotify(qor_protobuf::INPUT_NOTIFICATION_IME_STATUS,
                      Forward<qor_protobuf::IMEStatus, QorIMEStatus>(weak, notifies_.ime_status_notify, user_));
    center->AddNotify(qor_protobuf::INPUT_NOTIFICATION_TYPE_CLIP_DATA,
                      Forward<qor_protobuf::ClipData, QorClipData>(weak, notifies_.clip_data_notify, user_));
    center->AddNotify(qor_protobuf::DEVICE_NOTIFICATION_DEVICE_INITIALIZING, [weak](const char*, size_t) {
        auto self = weak.lock();
        if (self && self->notifies_.server_push_msg_notify) {
            const std::string text = kInitializingText;
            self->notifies_.server_push_msg_notify(self.get(), text.c_str(), static_cast<int32_t>(text.size()),
                                                   self->user_);
        }
    });
    center->AddNotify(qor_protobuf::DEVICE_NOTIFICATION_ORIENTATION, bind(&Device::OnRotation));
    center->AddNotify(qor_protobuf::DEVICE_NOTIFICATION_SCREEN,
                      Forward<qor_protobuf::Screen, QorSize>(weak, notifies_.screen_change_notify, user_));
    center->AddNotify(qor_protobuf::DEVICE_NOTIFICATION_START_CAMERA,
                      Forward<qor_protobuf::CameraStart, QorCameraStart>(weak, notifies_.camera_start_notify, user_));
    center->AddNotify(qor_protobuf::DEVICE_NOTIFICATION_STOP_CAMERA,
                      Forward<qor_protobuf::CameraStop, QorCameraStop>(weak, notifies_.camera_stop_notify, user_));
    center->AddNotify(qor_protobuf::DEVICE_NOTIFICATION_START_RECORD,
                      Forward<qor_protobuf::RecordStart, QorRecordStart>(weak, notifies_.record_start_notify, user_));
    center->AddNotify(qor_protobuf::DEVICE_NOTIFICATION_STOP_RECORD,
                      Forward<qor_protobuf::RecordStop, QorRecordStop>(weak, notifies_.record_stop_notify, user_));
    center->AddNotify(qor_protobuf::DEVICE_NOTIFICATION_PUSH_MSG, bind(&Device::OnPushMsg));
    center->AddNotify(qor_protobuf::DEVICE_NOTIFICATION_ACTIVE_PACKAGE, [weak](const char* data, size_t length) {
        auto self = weak.lock();
        if (!self || !self->notifies_.active_package_notify) {
            return;
        }
        qor_protobuf::ActivePackage message;
        std::string name;
        if (Deserialize(&message, &name, data, length)) {
            self->notifies_.active_package_notify(self.get(), name.c_str(), static_cast<int32_t>(name.size()),
                                                  self->user_);
        }
    });
    center->AddNotify(qor_protobuf::DEVICE_NOTIFICATION_SERVER_MALFUNCTION, bind(&Device::OnServerMalfunction));
}

void Device::OnKickOut(const char* data, size_t length)
{
    qor_protobuf::KickOut message;
    QorKickOut kick{};
    Deserialize(&message, &kick, data, length);  // a broken one is an unknown kick-out, type 0
    // Media stops for each kind of kick-out. The kinds other than MultiMeida also end the session
    // below.
    StopRealPlay(false);
    if (kick.type != qor_protobuf::MultiMeida) {
        // Does not wait for the link, as this runs inside a notification handler. The device is
        // already closed when the host hears of the kick-out, so commands sent from that callback
        // are refused.
        Close(false);
        std::lock_guard lock(kick_mutex_);
        // exchange returns the old value, so the first kick-out that ends the session goes on to
        // the host and later ones stop here. A MultiMeida kick-out does not touch the flag and is
        // reported each time. The lock ends with this block, before the host is called.
        if (kicked_out_.exchange(true)) {
            return;
        }
    }
    if (notifies_.kick_out_notify) {
        notifies_.kick_out_notify(handle(), &kick, user_);
    }
}

// Goes through SetRotation instead of calling the slot directly, so that repeats are dropped and
// deliveries stay in order.
void Device::OnRotation(const char* data, size_t length)
{
    qor_protobuf::RotationChange message;
    QorRotationAngle angle = 0;
    if (Deserialize(&message, &angle, data, length)) {
        SetRotation(angle);
    }
}

// The host gets `text`, which Deserialize may have replaced by a fixed JSON text; the log line
// shows the fields as they arrived.
void Device::OnPushMsg(const char* data, size_t length)
{
    qor_protobuf::PushMsg message;
    std::string text;
    if (!Deserialize(&message, &text, data, length)) {
        return;
    }
    LOG_DEBUG << log_prefix_ << " int msg:" << message.int_msg()
              << ",str msg:" << LogText::outside(message.str_msg());
    if (notifies_.server_push_msg_notify) {
        notifies_.server_push_msg_notify(handle(), text.c_str(), static_cast<int32_t>(text.size()), user_);
    }
}

void Device::OnServerMalfunction(const char* data, size_t length)
{
    qor_protobuf::ServerMalfunction message;
    if (!message.ParseFromArray(data, static_cast<int>(length))) {
        LOG_ERROR << log_prefix_ << "DEVICE_NOTIFICATION_SERVER_MALFUNCTION, parse fail!";
        return;
    }
    if (notifies_.exception_status_notify) {
        // Widens the code with its sign, as the slot takes an unsigned 64-bit value. A code of -5
        // becomes 18446744073709551611, and casting that back to int64_t gives -5 again.
        const auto code = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(message.code())));
        notifies_.exception_status_notify(handle(), code, message.msg().c_str(), user_);
    }
}

// ---------------------------------------------------------------- commands and queries

namespace {

// Shared by all devices in the process and read by MakeRequest for each request it builds. Atomic
// because requests may be built on several threads. Must not be 0, which SetTimeoutDivisorForTest
// sees to.
std::atomic<uint64_t> g_timeout_divisor{1};


// The outcome of an answer that carries nothing but a CommonRes.
SdkErrorPtr ParseCommonResult(const SdkErrorPtr& error, const char* payload, size_t length)
{
    if (!error) {
        return std::make_shared<SdkError>(QOR_SDK_ERR_UNKNOWN, "empty error");
    }
    // The result in the payload counts only if the transport succeeded. A successful answer
    // without a payload is a plain success with code 0, and a transport failure is returned as it
    // came. The return value is therefore never null, which CommonResult relies on.
    if (error->ok() && payload != nullptr && length > 0) {
        qor_protobuf::CommonRes res;
        if (!res.ParseFromArray(payload, static_cast<int>(length))) {
            return std::make_shared<SdkError>(QOR_SDK_ERR_PARSE_PROTOCOL, "Parse CommonRes error");
        }
        return std::make_shared<SdkError>(res);
    }
    if (error->ok()) {
        return std::make_shared<SdkError>(0, SdkError::Text(0));
    }
    return error;
}

void CommonResult(QorCommonCb callback, void* user, const SdkErrorPtr& result)
{
    if (callback == nullptr) {
        return;
    }
    // A local copy owns the characters, so the pointer given to the host is valid during the
    // callback and not after it.
    const std::string text = result->message();
    callback(static_cast<uint64_t>(result->code()), text.c_str(), static_cast<int32_t>(text.size()), user);
}

// A typed query's answer: a transport failure without a struct; an answer that does not parse is
// code 10 without a struct (never a struct with unset fields); otherwise the server's result with
// the struct.
template <typename Message, typename Result, typename Callback>
PBTransport::ResponseCallback TypedAnswer(std::weak_ptr<Device> weak, Callback callback, void* user, const char* name)
{
    // `name` is kept as a bare pointer until the answer arrives, so callers have to pass a string
    // literal. It goes into the error text alone, for example "Parse QueryDiskRes error".
    return [weak, callback, user, name](const SdkErrorPtr& error, const char* payload, size_t length) {
        if (!weak.lock() || callback == nullptr) {
            return;
        }
        SdkErrorPtr outcome = error;
        // Declared outside the branch that fills it, because the texts in `result` point into it
        // and have to last until the callback returns.
        Message message;
        Result result{};
        bool filled = false;
        if (error->ok()) {
            if (Deserialize(&message, &result, payload, length)) {
                // Set whatever the server's result is: a refusal that parses still comes with a
                // struct, so the host has to look at the code and not just at the pointer.
                filled = true;
                outcome = std::make_shared<SdkError>(message.common());
            } else {
                outcome = std::make_shared<SdkError>(QOR_SDK_ERR_PARSE_PROTOCOL, std::string("Parse ") + name + " error");
            }
        }
        const std::string text = outcome->message();
        callback(static_cast<uint64_t>(outcome->code()), text.c_str(), static_cast<int32_t>(text.size()),
                 filled ? &result : nullptr, user);
    };
}

std::string ShellQuote(const std::string& text)
{
    // Inside single quotes a POSIX shell takes every character literally except the single quote
    // itself. That one is written by closing the quotes, adding an escaped quote and opening them
    // again: it's becomes 'it'\''s'. Spaces, semicolons and dollar signs in a file name therefore
    // stay part of the name.
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

// Builds one shell line that renames a file in the download folder and then asks the media scanner
// to look at both the old and the new path. For a.txt and b.txt it starts with rename
// '/storage/emulated/0/Download/a.txt' '/storage/emulated/0/Download/b.txt'. A null or empty name
// gives an empty string, which TransferFile reads as no rename.
std::string GenerateRenameCmd(const char* origin_name, const char* file_name)
{
    if (origin_name == nullptr || file_name == nullptr || *origin_name == '\0' || *file_name == '\0') {
        return {};
    }
    const std::string dir = "/storage/emulated/0/Download/";
    const std::string scan = ";am broadcast -a android.intent.action.MEDIA_SCANNER_SCAN_FILE -d ";
    return "rename " + ShellQuote(dir + origin_name) + " " + ShellQuote(dir + file_name) + scan +
           ShellQuote("file:" + dir + origin_name) + scan + ShellQuote("file:" + dir + file_name);
}

transport::Request Device::MakeRequest(uint64_t sub_type, uint64_t timeout_ms,
                                       std::shared_ptr<const std::string> payload, uint32_t link)
{
    transport::Request request;
    request.link = link;
    request.sub_type = sub_type;
    // Integer division: 5000 with a divisor of 100 becomes 50, and 0 stays 0. The login and
    // refresh requests are built by hand and keep their full time limits.
    request.timeout_ms = timeout_ms / g_timeout_divisor.load();
    if (payload) {
        // Copied because the request has its own string, while the serialised one is shared as
        // const. Without a payload the request keeps its default.
        request.payload = std::make_shared<std::string>(*payload);
    }
    return request;
}

void Device::SetTimeoutDivisorForTest(uint64_t divisor) { g_timeout_divisor = divisor == 0 ? 1 : divisor; }

// A return of 0 means that the request was handed to the manager; its outcome, including a failed
// link, comes through `callback`. With any other value the callback is not called, so the caller
// has to act on the return value.
int32_t Device::Send(const transport::Request& request, PBTransport::ResponseCallback callback)
{
    std::lock_guard lock(transport_mutex_);
    if (!transport_manager_) {
        return QOR_SDK_ERR_UNSUPPORTED;
    }
    transport_manager_->SendRequest(request, std::move(callback));
    return 0;
}

// For commands with no result callback: the caller learns at once, by QOR_SDK_ERR_NETWORK, that no
// link is ready, as nothing could tell it later. The answer is not looked at.
int32_t Device::SendReadyOnly(const transport::Request& request)
{
    std::lock_guard lock(transport_mutex_);
    if (!transport_manager_) {
        return QOR_SDK_ERR_UNSUPPORTED;
    }
    // The lock spans the choice of a link and the send, so Close cannot take the manager away in
    // between. Both a missing link and one that is still connecting count as no network.
    const auto transport = transport_manager_->SelectReadyTransport(request.link);
    if (!transport || transport->GetState() != TransportState::Ready) {
        return QOR_SDK_ERR_NETWORK;
    }
    transport_manager_->SendRequest(request, nullptr);
    return 0;
}

int32_t Device::KickOutOther()
{
    return SendReadyOnly(MakeRequest(qor_protobuf::LOGIN_TYPE_KICKOUT_OTHERS, 0));
}

int32_t Device::GetPreview(const QorPreviewParam* param, QorPreviewCb callback, void* user)
{
    if (param == nullptr) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    const auto request = MakeRequest(qor_protobuf::DEVICE_TYPE_SCREEN_CAP, kPreviewTimeoutMs, Serialize(param));
    // The answer carries no size: the caller gets back the one it asked for.
    const auto width = static_cast<uint32_t>(param->width);
    const auto height = static_cast<uint32_t>(param->height);
    // Captures the two numbers and not `param`, which belongs to the caller and may be gone when
    // the answer arrives.
    return Send(request, [weak = weak_from_this(), callback, user, width, height](
                             const SdkErrorPtr& error, const char* payload, size_t length) {
        if (!weak.lock() || callback == nullptr) {
            return;
        }
        if (!error->ok()) {
            const std::string text = error->message();
            // The order of the arguments is code, text, text length, format, width, height, image,
            // image length and the two rotations. A failure has no image: null with length 0, and
            // 0 for the format and both rotations.
            callback(static_cast<uint64_t>(error->code()), text.c_str(), static_cast<int32_t>(text.size()), 0, width,
                     height, nullptr, 0, 0, 0, user);
            return;
        }
        qor_protobuf::ScreenCapRes res;
        if (!res.ParseFromArray(payload, static_cast<int>(length))) {
            callback(QOR_SDK_ERR_PARSE_PROTOCOL, "", 0, 0, width, height, nullptr, 0, 0, 0, user);
            return;
        }
        // Points into `res`, as does the result text, so both last for the callback alone. An
        // answer without image bytes gives null and not a pointer to an empty string.
        const auto& content = res.content();
        callback(static_cast<uint64_t>(static_cast<int64_t>(res.common().code())), res.common().result().c_str(),
                 static_cast<int32_t>(res.common().result().size()), static_cast<QorImageFormat>(res.format()), width,
                 height, content.empty() ? nullptr : reinterpret_cast<const uint8_t*>(content.data()),
                 static_cast<int32_t>(content.size()), static_cast<QorRotationAngle>(res.rotation()),
                 static_cast<QorRotationAngle>(res.pic_rotation()), user);
    });
}

namespace {

template <typename Param>
int32_t MediaFrame(std::recursive_mutex& mutex, const std::shared_ptr<TransportManager>& manager, uint64_t sub_type,
                   const Param* param, const uint8_t* data, uint32_t length)
{
    // A null `data` is accepted with length 0, which sends the header with an empty body.
    if (param == nullptr || (data == nullptr && length > 0)) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    const auto head = std::make_shared<std::string>(*Serialize(param));
    // The frame is copied, so the caller may reuse its buffer as soon as the call returns. Both
    // copies are made before the lock is taken, which keeps large frames from holding up other
    // commands.
    auto media = std::make_shared<std::string>(reinterpret_cast<const char*>(data), length);
    std::lock_guard lock(mutex);
    // `manager` is a reference to the device's member, so it is first read here, under the lock.
    // Passing the pointer by value would read it at the call, before the lock.
    if (!manager) {
        return QOR_SDK_ERR_UNSUPPORTED;
    }
    manager->SendNotify(transport::kLinkAny, sub_type, head, std::move(media));
    return 0;
}

}  // namespace

// A return of 0 means that the frame was handed over: it is sent as a notification, so no answer
// reports whether it arrived.
int32_t Device::SendCameraData(const QorVideoParam* param, const uint8_t* data, uint32_t length)
{
    return MediaFrame(transport_mutex_, transport_manager_, qor_protobuf::MEDIA_NOTIFICATION_TYPE_VIDEO_STREAM, param,
                      data, length);
}

int32_t Device::SendMicrophoneData(const QorAudioParam* param, const uint8_t* data, uint32_t length)
{
    return MediaFrame(transport_mutex_, transport_manager_, qor_protobuf::MEDIA_NOTIFICATION_TYPE_AUDIO_STREAM, param,
                      data, length);
}

int32_t Device::TransferFile(const QorTransFileParam* param, QorCommonCb callback, void* user)
{
    if (param == nullptr) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    // A time limit given by the caller wins. With 0 the type decides: kInstallTimeoutMs for
    // ET_INSTALL, kTransferTimeoutMs for the other types.
    const uint64_t timeout = param->timeout_ms != 0 ? param->timeout_ms
                             : param->type == qor_protobuf::TransferFile::ET_INSTALL ? kInstallTimeoutMs
                                                                                     : kTransferTimeoutMs;
    const auto request = MakeRequest(qor_protobuf::DEVICE_TYPE_TRANSFER_FILE, timeout, Serialize(param));
    std::lock_guard lock(transport_mutex_);
    if (!transport_manager_) {
        return QOR_SDK_ERR_UNSUPPORTED;
    }
    std::string rename = GenerateRenameCmd(param->origin_name, param->filename);
    // The transfer's own result is final if there is nothing to rename, if the file is installed,
    // or if the peer's version is at least kTransfileEx. The choice is made now, so a version that
    // arrives while the transfer runs does not change it.
    const bool skip = rename.empty() || param->type == qor_protobuf::TransferFile::ET_INSTALL ||
                      peer_version_->IsGreaterOrEqual(BraskVersion::kTransfileEx);
    transport_manager_->SendRequest(request, [weak = weak_from_this(), skip, rename = std::move(rename), callback, user](
                                                 const SdkErrorPtr& error, const char* payload, size_t length) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        auto result = ParseCommonResult(error, payload, length);
        // A failed transfer is reported as it is, without trying the rename. Each path that
        // reports does so once, with either the transfer's result or the rename's.
        if (skip || !result->ok()) {
            CommonResult(callback, user, result);
            return;
        }
        // On a device server that cannot name the file itself the transfer is finished by a rename,
        // and the caller hears that rename's result. A rename that cannot be sent any more (the
        // device is closing) reports nothing, like any command sent after the close.
        const auto adb = MakeRequest(qor_protobuf::DEVICE_TYPE_ADB_COMMAND, kAdbTimeoutMs, [&] {
            qor_protobuf::AdbCommand command;
            command.set_command(rename);
            return SerializeMessage(command);
        }());
        const int32_t sent = self->Send(adb, [weak, callback, user](const SdkErrorPtr& e, const char* p, size_t l) {
            if (weak.lock()) {
                CommonResult(callback, user, ParseCommonResult(e, p, l));
            }
        });
        if (sent != 0) {
            LOG_WARN << "rename after transfer not sent: " << sent;
        }
    });
    return 0;
}

int32_t Device::AdbCommand(const char* command, QorCommonCb callback, void* user)
{
    if (command == nullptr) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    qor_protobuf::AdbCommand message;
    message.set_command(command);
    return Send(MakeRequest(qor_protobuf::DEVICE_TYPE_ADB_COMMAND, kAdbTimeoutMs, SerializeMessage(message)),
                [weak = weak_from_this(), callback, user](const SdkErrorPtr& error, const char* payload,
                                                          size_t length) {
                    if (weak.lock()) {
                        CommonResult(callback, user, ParseCommonResult(error, payload, length));
                    }
                });
}

int32_t Device::GetPackages(QorPackageType type, QorPackagesCb callback, void* user)
{
    // Checked before the cast, so that a number outside the enum is turned down here and not sent
    // to the device.
    if (!qor_protobuf::PacketType_IsValid(type)) {
        LOG_CRITICAL << log_prefix_ << "package type error: " << type;
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    qor_protobuf::GetInstalledPackage message;
    message.set_type(static_cast<qor_protobuf::PacketType>(type));
    return Send(
        MakeRequest(qor_protobuf::DEVICE_TYPE_GET_INSTALLED_PACKAGE, kQueryTimeoutMs, SerializeMessage(message)),
        [weak = weak_from_this(), callback, user](const SdkErrorPtr& error, const char* payload, size_t length) {
            if (!weak.lock() || callback == nullptr) {
                return;
            }
            qor_protobuf::GetInstalledPackageRes res;
            SdkErrorPtr outcome = error;
            if (error->ok()) {
                // `res` is declared above this block so that its content is still there when the
                // callback runs. A refusal in `common` replaces the transport's success and also
                // takes the content away.
                outcome = res.ParseFromArray(payload, static_cast<int>(length))
                              ? std::make_shared<SdkError>(res.common())
                              : std::make_shared<SdkError>(QOR_SDK_ERR_PARSE_PROTOCOL,
                                                           "Parse GetInstalledPackageRes error");
            }
            const std::string text = outcome->message();
            // Content only with success: a refusal or a broken answer has none.
            const bool has_content = outcome->ok();
            callback(static_cast<uint64_t>(outcome->code()), text.c_str(), static_cast<int32_t>(text.size()),
                     has_content ? res.content().c_str() : nullptr,
                     has_content ? static_cast<int32_t>(res.content().size()) : 0, user);
        });
}

int32_t Device::SendCameraStreamInfo(const QorStreamVideoInfo* info)
{
    if (info == nullptr) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    // Goes out on a ready link or not at all: without one the host gets QOR_SDK_ERR_NETWORK
    // straight away and can send the information again later.
    return SendReadyOnly(MakeRequest(qor_protobuf::DEVICE_TYPE_CAMERA_STREAM_INFO, 0, Serialize(info)));
}

int32_t Device::SendMicrophoneStreamInfo(const QorStreamAudioInfo* info)
{
    if (info == nullptr) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    return SendReadyOnly(MakeRequest(qor_protobuf::DEVICE_TYPE_RECORD_STREAM_INFO, 0, Serialize(info)));
}

int32_t Device::SendSensorData(const QorSensorData* data)
{
    if (data == nullptr) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    // A sensor reading is stale by the time a link is back: fire and forget.
    return Send(MakeRequest(qor_protobuf::DEVICE_TYPE_SENSOR_DATA, 0, Serialize(data)), nullptr);
}

// The struct reaches the host through TypedAnswer, so it may be null there, and its texts last
// until the callback returns. QueryScreen and QueryDisk work the same way.
int32_t Device::GetResourceDetail(QorResourceDetailCb callback, void* user)
{
    return Send(MakeRequest(qor_protobuf::DEVICE_TYPE_RESOURCE_DETAIL, kQueryTimeoutMs),
                TypedAnswer<qor_protobuf::ResourceDetailRes, QorResourceDetail>(weak_from_this(), callback, user,
                                                                                "ResourceDetailRes"));
}

int32_t Device::ConfigTombstonesObservation(int32_t level)
{
    qor_protobuf::TombstonesObservation message;
    message.set_level(static_cast<uint32_t>(level));
    return SendReadyOnly(MakeRequest(qor_protobuf::DEVICE_TYPE_TOMBSTONES_OBSERVATION, 0, SerializeMessage(message)));
}

int32_t Device::SwitchSystemLocale(const char* locale)
{
    if (locale == nullptr) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    qor_protobuf::SystemLocale message;
    message.set_sys_locale(locale);
    return SendReadyOnly(MakeRequest(qor_protobuf::DEVICE_TYPE_SWITCH_SYSTEM_LOCALE, 0, SerializeMessage(message)));
}

int32_t Device::Shake() { return SendReadyOnly(MakeRequest(qor_protobuf::DEVICE_TYPE_SHAKE, 0)); }

int32_t Device::QueryScreen(QorQueryScreenCb callback, void* user)
{
    return Send(MakeRequest(qor_protobuf::DEVICE_TYPE_QUEUE_SCREEN, kScreenTimeoutMs),
                TypedAnswer<qor_protobuf::QueryScreenRes, QorQueryScreen>(weak_from_this(), callback, user,
                                                                          "QueryScreenRes"));
}

int32_t Device::QueryDisk(QorQueryDiskResCb callback, void* user)
{
    return Send(MakeRequest(qor_protobuf::DEVICE_TYPE_QUERY_DISK, kQueryTimeoutMs),
                TypedAnswer<qor_protobuf::QueryDiskRes, QorQueryDiskRes>(weak_from_this(), callback, user,
                                                                         "QueryDiskRes"));
}

// Has two ways to answer. A peer older than kTransfileEx is not asked at all, and the host gets
// QOR_SDK_ERR_UNSUPPORTED with a null status. Otherwise the callback gets a status with the task
// id filled in, even when the query failed.
int32_t Device::QueryTransFileTask(const char* task_id, QorTransFileStatusCb callback, void* user)
{
    if (task_id == nullptr || *task_id == '\0') {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    if (!peer_version_->IsGreaterOrEqual(BraskVersion::kTransfileEx)) {
        // Answered from the business loop, never from inside this call: the caller learns of the
        // refusal exactly once, through the callback, and may free its user data there.
        auto loop = uvw2::GetUVThreadPool()->Get(sdk::kBsThread);
        const bool posted = loop && loop->AddTask(
                                        UV_FROM_HERE,
                                        [weak = weak_from_this(), callback, user] {
                                            static constexpr char kText[] = "protocol not support";
                                            if (weak.lock() && callback != nullptr) {
                                                // The array's size includes the closing zero, so 21
                                                // - 1 gives a text length of 20.
                                                callback(QOR_SDK_ERR_UNSUPPORTED, kText,
                                                         static_cast<int32_t>(sizeof(kText) - 1), nullptr, user);
                                            }
                                        },
                                        false);
        // If the task could not be posted, the callback will not run, so the refusal is returned
        // instead. The host gets it by one way or the other, not by both.
        return posted ? 0 : QOR_SDK_ERR_UNSUPPORTED;
    }
    qor_protobuf::QueryTransFileReq message;
    message.set_task_id(task_id);
    return Send(
        MakeRequest(qor_protobuf::DEVICE_TYPE_QUERY_TRANSFILE, kTransferTaskTimeoutMs, SerializeMessage(message)),
        [weak = weak_from_this(), callback, user, id = std::string(task_id)](const SdkErrorPtr& error,
                                                                            const char* payload, size_t length) {
            if (!weak.lock() || callback == nullptr) {
                return;
            }
            QorTransFileStatus status{};
            // Set before the answer is read, as Deserialize leaves this field alone. It lets the
            // host match a failed query to its task. The pointer leads to the captured copy and
            // holds during the callback.
            status.task_id = id.c_str();
            SdkErrorPtr outcome = error;
            if (error->ok()) {
                qor_protobuf::QueryTransFileRes res;
                if (Deserialize(&res, &status, payload, length)) {
                    outcome = std::make_shared<SdkError>(res.common());
                } else {
                    // After an answer that does not parse, the host gets a zeroed status with
                    // nothing but the task id, along with the parse error.
                    status = QorTransFileStatus{};
                    status.task_id = id.c_str();
                    outcome = std::make_shared<SdkError>(QOR_SDK_ERR_PARSE_PROTOCOL, "Parse QueryTransFileRes error");
                }
            }
            const std::string text = outcome->message();
            callback(static_cast<uint64_t>(outcome->code()), text.c_str(), static_cast<int32_t>(text.size()), &status,
                     user);
        });
}

// Takes no callback: the answer goes to active_package_notify, the slot that also serves the
// device's own notification of a change. A failed or empty answer is dropped, so the host cannot
// count on one call for each query.
int32_t Device::GetActivePackage()
{
    return Send(MakeRequest(qor_protobuf::DEVICE_TYPE_GET_ACTIVE_PACKAGE, kActivePackageTimeoutMs),
                [weak = weak_from_this()](const SdkErrorPtr& error, const char* payload, size_t length) {
                    auto self = weak.lock();
                    if (!self || !error->ok() || payload == nullptr || length == 0 ||
                        !self->notifies_.active_package_notify) {
                        return;
                    }
                    qor_protobuf::ActivePackage message;
                    std::string name;
                    if (Deserialize(&message, &name, payload, length)) {
                        self->notifies_.active_package_notify(self.get(), name.c_str(),
                                                              static_cast<int32_t>(name.size()), self->user_);
                    }
                });
}

}  // namespace orrin::core
