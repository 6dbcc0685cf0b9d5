/*
 * Runs one device session over the C SDK: create() opens it, commands and requests go down through
 * the handle in _device, and close() deletes that handle. SDK callbacks carry a key made from
 * _notify_ctx, or a request made by preQuery, and QorCallbackRegistry finds the device or the
 * completion behind it. Notifications copy what they need on the calling thread and reach the
 * delegate later on the main queue, so no SDK memory is read after the callback returns. A closed
 * object can be created again, and then works under a new key.
 */
#include "QorDevice.h"

#include <algorithm>
#include <cstdio>
#include <type_traits>

#include "MainExecutor.h"
#include "QorCallbackRegistry.h"
#include "QorClient.h"
#include "QorClientParamsObc.h"
#include "QorDeviceDelegate.h"
#include "QorDeviceRealPlayDelegate.h"
#include "QorLog.h"
#include "QorStreamInfoText.h"
#include "QorText.h"
#include "QorUserKey.h"
#include "TransObc.h"
#include "qor_sdk.h"

using QorLog::Format;

// The key is drawn here but means nothing to the registry until create() registers it through
// readyForNotify(). The first create() uses this key; later ones draw their own.
QorDevice::QorDevice() : _notify_ctx(QorUserKey::Next()) {}

// Does not delete the SDK handle, which is a plain pointer; that is the work of close().
QorDevice::~QorDevice() = default;

// Ends the session in a fixed order: mark it stopped, end the captures, outdate the pending
// completions, close the key, and delete the handle last. A second call finds _device null and
// deletes nothing. create() may follow, since it clears _isStop again.
void QorDevice::close()
{
    {
        // _lock covers only the stop flag and the stream-info cache. A posted stream-info task
        // checks both under the same mutex, so it sees the session either before or after this
        // block, never half way.
        std::lock_guard lock(_lock);
        _isStop = true;
        invalidateCachedVideoStreamInfo();
    }
    // A capture this device runs has nobody to send to any more; one of another device goes on.
    clearCachedRecordStart();
    stopOwnedCapture(QorCaptureKind::Microphone);
    clearCachedCameraStart();
    stopOwnedCapture(QorCaptureKind::Camera);
    // Outdates the failure completions that sendQuery has posted but that have not run yet: they
    // compare this counter with the value they saw.
    _close_generation->fetch_add(1);
    QorCallbackRegistry::closeDevice(_notify_ctx);
    void* handle = _device;
    // The member is cleared before the delete, so the handle is deleted once and the object does
    // not keep a pointer to a deleted device.
    _device = nullptr;
    if (handle != nullptr) {
        QOR_SDK_Device_Delete(handle);
    }
}

// Returns a shared pointer, so the configuration a caller got stays alive even when
// setClientConfig replaces it right afterwards. The object is const: a change means setting a new
// one, not editing this one.
std::shared_ptr<const QorClientParamsObc> QorDevice::clientConfig() const
{
    std::lock_guard lock(_delegate_mutex);
    return _clientConfig;
}

void QorDevice::setClientConfig(std::shared_ptr<const QorClientParamsObc> config)
{
    std::lock_guard lock(_delegate_mutex);
    _clientConfig = std::move(config);
}

// The device holds its play delegate weakly. The result is null once the delegate is gone;
// otherwise it keeps the delegate alive for as long as the caller holds it, so test it and then
// use the same pointer rather than calling this twice.
std::shared_ptr<QorDeviceRealPlayDelegate> QorDevice::playDelegate() const
{
    std::lock_guard lock(_delegate_mutex);
    return _playDelegate.lock();
}

void QorDevice::setPlayDelegate(std::weak_ptr<QorDeviceRealPlayDelegate> delegate)
{
    std::lock_guard lock(_delegate_mutex);
    _playDelegate = std::move(delegate);
}

// For log lines only: a device without an ID gives "(null)", which is not an ID to send anywhere.
std::string QorDevice::logDeviceId() const { return _config.deviceID.value_or("(null)"); }

// Turns the SDK's struct into a value that owns its data, so it can be kept and compared after the
// callback. A null info gives a default-constructed result.
QorStreamVideoInfoObc QorDevice::copyVideoStreamInfo(const QorStreamInfo* info)
{
    QorStreamVideoInfoObc out;
    if (info == nullptr) {
        return out;
    }
    const QorStreamVideoInfo& v = info->video;
    // Only codec_id 1 gives videoType 1. Everything else becomes 0, but an id other than 0 is
    // logged first: 7, for example, leaves a warning and is then handled as h264.
    if (v.codec_id == 1) {
        out.videoType = 1;
    } else {
        out.videoType = 0;
        if (v.codec_id != 0) {
            QOR_LOG(3, "copyVideoStreamInfo", Format("stream-info unknown video codec:%u, treat as h264", v.codec_id));
        }
    }
    out.fps = static_cast<int32_t>(v.fps);
    // encodeSize is the size of the coded picture (video_size), displaySize that of the original
    // (original_size). Both are compared later, so a change in either one counts as a change.
    out.encodeSize = QorSizeObc(v.video_size.width, v.video_size.height);
    out.displaySize = QorSizeObc(v.original_size.width, v.original_size.height);
    // The codec text is normalized here, before it is cached, so both sides of a later comparison
    // have been through the same step.
    out.codec = QorNormalizedCodec(QorStringFromCString(v.codec));
    return out;
}

// Tells whether two infos are equal. Null equals nothing, not even another null, so a missing old
// value counts as a change. A size that is not set equals a default QorSizeObc.
bool QorDevice::isVideoStreamInfo(const QorStreamVideoInfoObc* a, const QorStreamVideoInfoObc* b)
{
    if (a == nullptr || b == nullptr) {
        return false;
    }
    return a->videoType == b->videoType && a->fps == b->fps &&
           a->encodeSize.value_or(QorSizeObc()) == b->encodeSize.value_or(QorSizeObc()) &&
           a->displaySize.value_or(QorSizeObc()) == b->displaySize.value_or(QorSizeObc()) &&
           QorCodecEqual(a->codec, b->codec);
}

// Text for the log. Missing sizes print as a default QorSizeObc and a missing codec as nothing, so
// the end of a line may read "encode:1280*720 display:1280*720 fps:30 codec:".
std::string QorDevice::videoStreamInfoDescription(const QorStreamVideoInfoObc* info)
{
    if (info == nullptr) {
        return "<nil>";
    }
    QorSizeObc encode = info->encodeSize.value_or(QorSizeObc());
    QorSizeObc display = info->displaySize.value_or(QorSizeObc());
    return Format("%s encode:%u*%u display:%u*%u fps:%d codec:%s", QorVideoCodecName(info->videoType).c_str(),
                  encode.width, encode.height, display.width, display.height, info->fps,
                  info->codec.value_or("").c_str());
}

// Compares the incoming stream info with the cached one and tells the play delegate about a
// difference. The first info after a reset is only stored: 1280*720 followed by 1280*720 reports
// nothing, and a following 1920*1080 is reported once.
void QorDevice::notifyVideoStreamInfoIfChanged(const QorStreamInfo* info)
{
    if (info == nullptr) {
        return;
    }
    auto fresh = std::make_shared<QorStreamVideoInfoObc>(copyVideoStreamInfo(info));
    const std::string id = logDeviceId();
    const std::string text = videoStreamInfoDescription(fresh.get());
    // The flag, not the pointer, marks the first info of a stream. There is nothing to compare it
    // with, so it becomes the baseline without a callback.
    if (!_has_last_video_stream_info) {
        _last_video_stream_info = std::make_shared<QorStreamVideoInfoObc>(*fresh);
        _has_last_video_stream_info = true;
        QOR_LOG(2, "notifyVideoStreamInfoIfChanged",
                Format("stream-info initial cached device:%s %s", id.c_str(), text.c_str()));
        return;
    }
    if (isVideoStreamInfo(_last_video_stream_info.get(), fresh.get())) {
        QOR_LOG(1, "notifyVideoStreamInfoIfChanged",
                Format("stream-info unchanged device:%s %s", id.c_str(), text.c_str()));
        return;
    }
    QOR_LOG(2, "notifyVideoStreamInfoIfChanged",
            Format("stream-info changed device:%s old:%s new:%s", id.c_str(),
                   videoStreamInfoDescription(_last_video_stream_info.get()).c_str(), text.c_str()));
    // The cache moves on before the delegate is looked up. A change that finds no delegate is
    // therefore used up: a delegate set later hears only of the next change.
    _last_video_stream_info = std::make_shared<QorStreamVideoInfoObc>(*fresh);

    std::shared_ptr<QorDeviceRealPlayDelegate> delegate = playDelegate();
    if (!delegate || !delegate->implements(QorDeviceRealPlayDelegate::Method::OnRealPlayVideoStreamInfoChanged)) {
        QOR_LOG(2, "notifyVideoStreamInfoIfChanged",
                Format("stream-info delegate missing device:%s info:%s", id.c_str(), text.c_str()));
        return;
    }
    // Remembers which stream this change belongs to. invalidateCachedVideoStreamInfo() raises the
    // counter, so a task posted at generation 4 is dropped when it runs at generation 5.
    const uint64_t generation = _video_stream_info_generation;
    // The task holds a strong reference to the device and its own copy of the info, so both
    // outlive this call. shared_from_this() requires that the device is owned by a shared_ptr.
    platform::MainExecutor::Post([device = shared_from_this(), generation, info = *fresh] {
        {
            // The lock is held for the check only and released before the delegate is called. A
            // delegate that calls close() from the callback would otherwise wait for a mutex its
            // own thread holds.
            std::lock_guard lock(device->lock());
            if (generation != device->_video_stream_info_generation || device->isStop()) {
                QOR_LOG(1, "notifyVideoStreamInfoIfChanged",
                        Format("stream-info callback dropped device:%s generation:%lu current:%lu",
                               device->logDeviceId().c_str(), static_cast<unsigned long>(generation),
                               static_cast<unsigned long>(device->_video_stream_info_generation)));
                return;
            }
        }
        // The delegate is looked up again, because it may have been replaced or destroyed between
        // posting and running.
        std::shared_ptr<QorDeviceRealPlayDelegate> current = device->playDelegate();
        if (current && current->implements(QorDeviceRealPlayDelegate::Method::OnRealPlayVideoStreamInfoChanged)) {
            current->onRealPlayVideoStreamInfoChanged(device, info);
        }
    });
}

// Forgets the baseline only, so the next info is stored without a report. The generation stays as
// it is, and a change already posted is still delivered.
void QorDevice::resetCachedVideoStreamInfo()
{
    _last_video_stream_info.reset();
    _has_last_video_stream_info = false;
}

// Forgets the baseline and also outdates the changes already posted. close() calls this with _lock
// held, the mutex under which the posted task reads the generation.
void QorDevice::invalidateCachedVideoStreamInfo()
{
    resetCachedVideoStreamInfo();
    ++_video_stream_info_generation;
}

// ---------------------------------------------------------------- lifecycle and device events

namespace {

using Method = QorDeviceDelegate::Method;

// Sends a delegate message on the main queue while the device behind `user` is registered.
void ToDelegate(void* user, std::function<void(QorDeviceDelegate&, const std::shared_ptr<QorDevice>&)> message,
                std::optional<Method> method = std::nullopt)
{
    // The registry gets the key, not a device pointer, and hands back a shared_ptr if it runs the
    // function. The message must own its data, since it runs after the SDK callback has returned.
    QorCallbackRegistry::doDeviceCallbalck(
        QorUserKey::FromUser(user),
        [message = std::move(message), method](const std::shared_ptr<QorDevice>& device) {
            // The delegate is read at delivery, not when the event came in, so an event already
            // queued goes to the delegate set at that moment. Without a method the message is sent
            // with no implements() check.
            std::shared_ptr<QorDeviceDelegate> delegate = device->delegate();
            if (delegate && (!method || delegate->implements(*method))) {
                message(*delegate, device);
            }
        });
}

// A text that the device sent; invalid UTF-8 is kept with U+FFFD in place of the bad bytes.
std::string TextOf(const char* text) { return QorText::FromC(text).value_or(std::string()); }

void OnReady(void*, void* user)
{
    ToDelegate(user, [](QorDeviceDelegate& d, const auto& device) { d.onReady(device); }, Method::OnReady);
}

void OnKickOut(void*, const QorKickOut* kick, void* user)
{
    // The reason is unsigned on the wire: 0xFFFFFFFF must not arrive as -1.
    const int64_t reason = kick != nullptr ? int64_t{static_cast<uint32_t>(kick->type)} : 0;
    // Sent without a Method, so a kick-out reaches the delegate whether or not it announces the
    // callback. A notification without details arrives with reason 0.
    ToDelegate(user, [reason](QorDeviceDelegate& d, const auto& device) { d.onKickout(device, reason); });
}

void OnImeStatus(void*, const QorIMEStatus* status, void* user)
{
    ToDelegate(user, [ime = TransCToObc(status)](QorDeviceDelegate& d, const auto& device) { d.onIMEStatus(device, ime); },
               Method::OnIMEStatus);
}

void OnClipData(void*, const QorClipData* clip, void* user)
{
    // A missing clip and a missing content both arrive as an empty text. TextOf makes the copy
    // here, while the SDK's buffer is still valid.
    ToDelegate(user,
               [text = TextOf(clip != nullptr ? clip->content : nullptr)](QorDeviceDelegate& d, const auto& device) {
                   d.onClipData(device, text);
               },
               Method::OnClipData);
}

void OnOrientation(void*, QorRotationAngle rotation, void* user)
{
    // Goes to setRotation() instead of straight to the delegate, because the device has to keep
    // the value even when no delegate listens.
    QorCallbackRegistry::doDeviceCallbalck(QorUserKey::FromUser(user),
                                           [rotation = int64_t{rotation}](const std::shared_ptr<QorDevice>& device) {
                                               device->setRotation(rotation);
                                           });
}

void OnScreenChange(void*, const QorSize* size, void* user)
{
    ToDelegate(user, [size = TransCToObc(size)](QorDeviceDelegate& d, const auto& device) { d.onScreenSize(device, size); },
               Method::OnScreenSize);
}

// Splits one SDK notification into two delegate calls. Both bounds are exclusive: 9001 goes to
// onExceptionStatus without a text, while 9000 and 9999 go to onError with the SDK's message.
void OnExceptionStatus(void*, uint64_t code, const char* msg, void* user)
{
    // 9001 to 9998 are link states, reported without their text; every other code is an error.
    if (code > 9000 && code < 9999) {
        ToDelegate(user,
                   [status = static_cast<int64_t>(code)](QorDeviceDelegate& d, const auto& device) {
                       d.onExceptionStatus(device, status, std::nullopt);
                   },
                   Method::OnExceptionStatus);
        // Without this return a link state would be reported a second time, as an error.
        return;
    }
    ToDelegate(user,
               [error = QorError::errorResCode(static_cast<int64_t>(code), msg)](QorDeviceDelegate& d,
                                                                                 const auto& device) {
                   d.onError(device, error);
               },
               Method::OnError);
}

void OnPushMsg(void*, const char* text, int32_t, void* user)
{
    // Read up to the first NUL: the length is the sender's claim, not a bound we trust.
    ToDelegate(user, [msg = TextOf(text)](QorDeviceDelegate& d, const auto& device) { d.onPushMsg(device, msg); },
               Method::OnPushMsg);
}

void OnActivePackage(void*, const char* text, int32_t length, void* user)
{
    // Exactly `length` bytes: the buffer is not terminated after them.
    std::string package;
    // A null text or a length of zero or less leaves the package empty, and the delegate is still
    // told. The check also keeps a negative length from becoming a huge size in the cast below.
    if (text != nullptr && length > 0) {
        package.assign(text, static_cast<std::size_t>(length));
        // Text that the UTF-8 conversion would alter is dropped whole. A package name with
        // replacement characters would name no real app, so unlike in TextOf nothing of it is
        // kept.
        if (QorText::Utf8(package) != package) {
            package.clear();
        }
    }
    ToDelegate(user, [package](QorDeviceDelegate& d, const auto& device) { d.onFrontPackage(device, package); },
               Method::OnFrontPackage);
}

// Receives the answer to the query that create() sends on its own. It travels under the device's
// key rather than a request, so it reaches the delegate like a screen change, and a failed query
// is dropped because no caller waits for it.
void OnScreenAnswer(uint64_t code, const char*, int32_t, const QorQueryScreen* answer, void* user)
{
    if (code != 0) {
        return;
    }
    ToDelegate(user, [size = TransCToObc(answer)](QorDeviceDelegate& d, const auto& device) { d.onScreenSize(device, size); },
               Method::OnScreenSize);
}

// True for an absent text and for an empty one; callers refuse both alike.
bool Missing(const std::optional<std::string>& text) { return !text || text->empty(); }

}  // namespace

std::shared_ptr<QorDeviceDelegate> QorDevice::delegate() const
{
    std::lock_guard lock(_delegate_mutex);
    return _delegate.lock();
}

void QorDevice::setDelegate(std::weak_ptr<QorDeviceDelegate> delegate)
{
    std::lock_guard lock(_delegate_mutex);
    _delegate = std::move(delegate);
}

// The client is held weakly, so a device does not keep its client alive. The result is null when
// the client is gone.
std::shared_ptr<QorClient> QorDevice::client() const
{
    std::lock_guard lock(_delegate_mutex);
    return _client.lock();
}

void QorDevice::setClient(std::weak_ptr<QorClient> client)
{
    std::lock_guard lock(_delegate_mutex);
    _client = std::move(client);
}

// Opens a session and returns nothing on success, or the error. The key is registered and the
// callback table filled before the SDK is called, as the SDK may use them from then on. The device
// must already be owned by a shared_ptr, since readyForNotify() calls shared_from_this().
std::optional<QorError> QorDevice::create(const QorDeviceParamsObc& params)
{
    // All four texts are required. This check comes before any member changes, so a refused call
    // leaves the object as it was.
    if (Missing(params.ipAddress) || Missing(params.token) || Missing(params.deviceID) || Missing(params.uid)) {
        QOR_LOG(4, "create", "error param " + dictionaryFromObject(&params).dump());
        return QorError::errorCode(2);
    }
    _config = params;
    {
        std::lock_guard lock(_lock);
        _isStop = false;
    }
    if (_created_once) {
        // A new session gets a new key: late callbacks of the one closed before must not reach it.
        _notify_ctx = QorUserKey::Next();
    }
    // Set before the SDK answers, so a create() that follows a failed one also takes a new key.
    _created_once = true;
    // This one must run first: it resets the whole table, and the two calls after it add their
    // entries to it.
    readyForNotify();
    readyForInput();
    readyForSimulation();

    QorDeviceParam param{};
    TransObcToC(_config, &param);
    // The local pointer keeps the client alive while the SDK uses its context. If the client is
    // gone, the SDK gets null for the context.
    std::shared_ptr<QorClient> owner = client();
    void* handle = nullptr;
    const int code = QOR_SDK_Device_Add(owner ? owner->getCtx() : nullptr, &param, &handle, &_notify,
                                        QorUserKey::ToUser(_notify_ctx));
    if (code != 0) {
        // Nothing will ever call back for this key: leaving it registered would keep the object
        // alive for the rest of the process.
        QorCallbackRegistry::delDevice(_notify_ctx);
        return QorError::errorCode(code);
    }
    _device = handle;
    // Asks for the screen size at once, so the delegate can learn it without a request of its own.
    // The return code is not checked: create() succeeds even if this query is refused.
    QOR_SDK_Device_QueryScreen(_device, &OnScreenAnswer, QorUserKey::ToUser(_notify_ctx));
    QOR_LOG(2, "create", "QueryScreen");
    return std::nullopt;
}

// Registers the device under its current key and starts a fresh callback table. Entries not set
// here or in the two methods below stay at their defaults.
void QorDevice::readyForNotify()
{
    QorCallbackRegistry::addDevice(shared_from_this(), _notify_ctx);
    _notify = QorDeviceNotifies{};
    _notify.ready_notify = &OnReady;
    _notify.exception_status_notify = &OnExceptionStatus;
    _notify.kick_out_notify = &OnKickOut;
    _notify.orientation_change_notify = &OnOrientation;
    _notify.screen_change_notify = &OnScreenChange;
    _notify.server_push_msg_notify = &OnPushMsg;
    _notify.active_package_notify = &OnActivePackage;
}

void QorDevice::readyForInput()
{
    _notify.ime_status_notify = &OnImeStatus;
    _notify.clip_data_notify = &OnClipData;
}

namespace {

// The device's apps ask for the host's microphone or camera. The request is copied on velmo's
// thread and handled on the main queue: starting a capture calls back into velmo (the stream
// description), and velmo calls these notifications while holding its own locks.
void OnRecordStart(void* handle, const QorRecordStart* start, void* user)
{
    if (start == nullptr) {
        return;
    }
    // The function owns a copy of the request, and record() builds the SDK struct from it on the
    // main queue. The struct is passed by address, so it is valid only during that call.
    QorCallbackRegistry::doDeviceCallbalck(QorUserKey::FromUser(user),
                                           [handle, copy = QorCachedRecordStart(*start)](const std::shared_ptr<QorDevice>& device) {
                                               const QorRecordStart record = copy.record();
                                               device->cacheAndStartRecordIfNeeded(&record, handle);
                                           });
}

void OnRecordStop(void*, const QorRecordStop*, void* user)
{
    QorCallbackRegistry::doDeviceCallbalck(QorUserKey::FromUser(user),
                                           [](const std::shared_ptr<QorDevice>& device) { device->onRecordStop(); });
}

void OnCameraStart(void* handle, const QorCameraStart* start, void* user)
{
    if (start == nullptr) {
        return;
    }
    // Works like the microphone request: the copy is taken before the hop to the main queue,
    // because `start` belongs to the SDK's callback.
    QorCallbackRegistry::doDeviceCallbalck(QorUserKey::FromUser(user),
                                           [handle, copy = QorCachedCameraStart(*start)](const std::shared_ptr<QorDevice>& device) {
                                               const QorCameraStart record = copy.record();
                                               device->cacheAndStartCameraIfNeeded(&record, handle);
                                           });
}

void OnCameraStop(void*, const QorCameraStop*, void* user)
{
    QorCallbackRegistry::doDeviceCallbalck(QorUserKey::FromUser(user),
                                           [](const std::shared_ptr<QorDevice>& device) { device->onCameraStop(); });
}

}  // namespace

void QorDevice::readyForSimulation()
{
    _notify.record_start_notify = &OnRecordStart;
    _notify.record_stop_notify = &OnRecordStop;
    _notify.camera_start_notify = &OnCameraStart;
    _notify.camera_stop_notify = &OnCameraStop;
}

// An absent token is passed on as null, not as the empty text that CText would give. _config keeps
// the token of create().
void QorDevice::refreshToken(const std::optional<std::string>& token)
{
    QOR_SDK_Device_UpdateToken(_device, token ? token->c_str() : nullptr);
}

void QorDevice::setRotation(int64_t rotation)
{
    // The value is stored before the check, so -1 is remembered too but not announced.
    _rotation = rotation;
    if (rotation == -1) {
        return;
    }
    std::shared_ptr<QorDeviceDelegate> d = delegate();
    if (d && d->implements(Method::OnRotation)) {
        d->onRotation(shared_from_this(), _rotation);
    }
}

// ---------------------------------------------------------------- commands without an answer

namespace {

// Turns an absent text into "". The pointer belongs to the argument, so it is good only while that
// text lives and is unchanged.
const char* CText(const std::optional<std::string>& text) { return text ? text->c_str() : ""; }

}  // namespace

void QorDevice::touchBegin()
{
    QorTouchEvent event{QOR_KEY_STATE_DOWN};
    QOR_SDK_Device_SendTouchEvent(_device, &event);
}

// Sends one frame of touch points in a single call. An empty list sends nothing, which also keeps
// the index n - 1 below in range.
void QorDevice::touchMove(const std::vector<QorTouchObc>& touches)
{
    constexpr std::size_t kMaxTouches = 10;
    if (touches.empty()) {
        return;
    }
    // Ten points are the limit of the array below. With 12 touches, n is 10 and the last two are
    // left out.
    const std::size_t n = std::min(touches.size(), kMaxTouches);
    QorMoveEvent events[kMaxTouches] = {};
    for (std::size_t i = 0; i < n; ++i) {
        TransObcToC(touches[i], &events[i]);
    }
    // Only the last point sent carries the sync mark: with 3 touches that is events[2]. It is set
    // after the conversion loop so that the conversion cannot overwrite it.
    events[n - 1].sync = true;
    QOR_SDK_Device_SendMoveEvent(_device, events, static_cast<uint32_t>(n));
}

void QorDevice::touchEnd()
{
    QorTouchEvent event{QOR_KEY_STATE_UP};
    QOR_SDK_Device_SendTouchEvent(_device, &event);
}

void QorDevice::sendFunctionKey(int64_t key, int64_t state)
{
    // QorFunctionKey has two key fields, and this method fills the first and leaves the other 0;
    // sendSystemKey does the reverse. The initializers go by position, so their order decides
    // which kind of key is sent.
    QorFunctionKey k{static_cast<QorKeyState>(state), static_cast<int32_t>(key), 0};
    QOR_SDK_Device_SendFunctionKey(_device, &k);
}

void QorDevice::sendSystemKey(int32_t key, int64_t state)
{
    QorFunctionKey k{static_cast<QorKeyState>(state), 0, key};
    QOR_SDK_Device_SendFunctionKey(_device, &k);
}

void QorDevice::switchIme(int64_t type, const std::optional<std::string>& custemIME)
{
    QOR_SDK_Device_Switch_IME(_device, static_cast<QorIMEType>(type), CText(custemIME));
}

void QorDevice::switchVideoQuality(int32_t bitrate) { QOR_SDK_Device_SwitchVideoQuality(_device, bitrate); }

void QorDevice::switchVideoSize(const QorSizeObc& size)
{
    QorSize s{};
    TransObcToC(size, &s);
    QOR_SDK_Device_SwitchVideoSize(_device, &s);
}

void QorDevice::mute(bool muted)
{
    // The wish is stored as well as sent, so it can be read without asking the SDK. Relaxed order
    // makes the flag itself atomic but orders no other data around it.
    _play_muted.store(muted, std::memory_order_relaxed);
    QOR_SDK_Device_Mute(_device, muted);
}

void QorDevice::shake() { QOR_SDK_Device_Shake(_device); }
void QorDevice::kickoutOther() { QOR_SDK_Device_KickOutOther(_device); }

void QorDevice::sendSensor(const QorSensorDataObc& data)
{
    QorSensorData d{};
    TransObcToC(data, &d);
    QOR_SDK_Device_SendSensorData(_device, &d);
}

void QorDevice::sendText(const std::optional<std::string>& text) { QOR_SDK_Device_SendText(_device, CText(text)); }
void QorDevice::sendClipdata(const std::optional<std::string>& text) { QOR_SDK_Device_ClipData(_device, CText(text)); }
void QorDevice::switchSystemLocale(const std::optional<std::string>& locale)
{
    QOR_SDK_Device_SwitchSystemLocale(_device, CText(locale));
}

void QorDevice::configGame(const QorGameInfoObc& info)
{
    QorGameInfo g{};
    TransObcToC(info, &g);
    QOR_SDK_Device_ConfigGame(_device, &g);
}

void QorDevice::startGame(const QorGameInfoObc& info)
{
    QorGameInfo g{};
    TransObcToC(info, &g);
    QOR_SDK_Device_StartGame(_device, &g);
}

void QorDevice::restartGame(const QorGameInfoObc& info)
{
    QorGameInfo g{};
    TransObcToC(info, &g);
    QOR_SDK_Device_RestartGame(_device, &g);
}

// ---------------------------------------------------------------- requests

namespace {

using Registry = QorCallbackRegistry;

// Code 0 is success and gives no error, whatever the message says. The completions below tell
// success from failure by this.
std::optional<QorError> ErrorOf(uint64_t code, const char* msg)
{
    if (code == 0) {
        return std::nullopt;
    }
    return QorError::errorResCode(static_cast<int64_t>(code), msg);
}

// The value a completion argument takes when its request failed: the error, or nothing.
template <class A>
A FailedArg(const QorError& error)
{
    // Chosen by argument type at compile time. For a completion taking an error and a text, a
    // refused call gives (error, nullopt); for one taking a value and an error it gives (nullopt,
    // error).
    if constexpr (std::is_same_v<A, std::optional<QorError>>) {
        return error;
    } else {
        return A{};
    }
}

void OnPreview(uint64_t code, const char* msg, int32_t, QorImageFormat format, uint32_t width, uint32_t height,
               const uint8_t* data, int32_t size, QorRotationAngle device_rotation, QorRotationAngle picture_rotation,
               void* user)
{
    std::optional<QorImageObc> image;
    // The picture is converted only on success and before this callback returns, so the completion
    // gets an object instead of the SDK's buffer.
    if (code == 0) {
        image = QorImageObcFromC(format, width, height, data, size, device_rotation, picture_rotation);
    }
    Registry::answerQuery<std::optional<QorImageObc>, std::optional<QorError>>(user, std::move(image),
                                                                               ErrorOf(code, msg));
}

void OnPackages(uint64_t code, const char* msg, int32_t, const char* content, int32_t, void* user)
{
    std::optional<std::string> text;
    if (code == 0) {
        // A success without content may give the completion neither a text nor an error, so
        // callers should test both.
        text = QorText::FromC(content);
    }
    Registry::answerQuery<std::optional<std::string>, std::optional<QorError>>(user, std::move(text),
                                                                               ErrorOf(code, msg));
}

// One handler for the answers that become a dictionary; T picks the TransCToObc overload. The
// template is instantiated where the request is sent, and that fixes the callback's type.
template <class T>
void OnDict(uint64_t code, const char* msg, int32_t, const T* answer, void* user)
{
    std::optional<nlohmann::json> dict;
    if (code == 0) {
        dict = TransCToObc(answer);
    }
    Registry::answerQuery<std::optional<nlohmann::json>, std::optional<QorError>>(user, std::move(dict),
                                                                                  ErrorOf(code, msg));
}

// Answers one queryScreenSize() request, while OnScreenAnswer tells the delegate. Here a failure
// does reach the caller, as an error.
void OnQueryScreen(uint64_t code, const char* msg, int32_t, const QorQueryScreen* answer, void* user)
{
    std::optional<QorSizeObc> size;
    if (code == 0) {
        size = TransCToObc(answer);
    }
    Registry::answerQuery<std::optional<QorSizeObc>, std::optional<QorError>>(user, std::move(size),
                                                                              ErrorOf(code, msg));
}

void OnCommon(uint64_t code, const char* msg, int32_t, void* user)
{
    Registry::answerQuery<std::optional<QorError>>(user, ErrorOf(code, msg));
}

// The message has two meanings: with code 0 it is the command's output, otherwise the text of the
// error. This completion takes the error first and the value second, the reverse of the other
// two-argument ones.
void OnCommonResult(uint64_t code, const char* msg, int32_t, void* user)
{
    std::optional<std::string> result;
    if (code == 0) {
        result = QorText::FromC(msg);
    }
    Registry::answerQuery<std::optional<QorError>, std::optional<std::string>>(user, ErrorOf(code, msg),
                                                                               std::move(result));
}

void OnTransFileStatus(uint64_t code, const char* msg, int32_t, const QorTransFileStatus* answer, void* user)
{
    std::optional<QorTransFileStatusObc> status;
    std::optional<QorError> error = ErrorOf(code, msg);
    // Three outcomes: code 0 with an answer gives a status, code 0 without one gives error 10, and
    // another code gives its own error. So exactly one of the two arguments is set.
    if (code == 0) {
        if (answer != nullptr) {
            status = TransCToObc(answer);
        } else {
            // Success without a status is no answer: report it as a parse failure, never as a
            // success without a value.
            error = QorError::errorResCode(10, msg);
        }
    }
    Registry::answerQuery<std::optional<QorTransFileStatusObc>, std::optional<QorError>>(user, std::move(status),
                                                                                         std::move(error));
}

template <class T>
void OnGameSave(uint64_t code, const char* msg, int32_t, const T* answer, void* user)
{
    // The device's own texts reach the caller whenever they came: with a success, and beside the
    // error when the device refused the save or load.
    std::optional<nlohmann::json> dict;
    // Code 0 with a null answer still gives a dictionary, with both texts empty. A failure with a
    // null answer gives the error alone, and a failure with an answer gives both.
    if (code == 0 || answer != nullptr) {
        dict = nlohmann::json{{"error", TextOf(answer != nullptr ? answer->str_error : nullptr)},
                              {"result", TextOf(answer != nullptr ? answer->str_result : nullptr)}};
    }
    Registry::answerQuery<std::optional<nlohmann::json>, std::optional<QorError>>(user, std::move(dict),
                                                                                  ErrorOf(code, msg));
}

}  // namespace

// Calls the completion with the error in its error argument and empty values elsewhere. It runs on
// the calling thread, and an empty completion is skipped.
template <class... Args>
void QorDevice::completeNow(const std::function<void(Args...)>& completion, const QorError& error)
{
    if (completion) {
        completion(FailedArg<Args>(error)...);
    }
}

// The path that requests with an SDK answer share: store the completion, pass its request pointer
// to the SDK as `user`, and let the On... handler answer it. `call` runs before this returns,
// which is why callers may capture their locals by reference.
template <class... Args, class Call>
void QorDevice::sendQuery(std::function<void(Args...)> completion, Call call)
{
    void* request = Registry::preQuery(_notify_ctx, std::move(completion));
    const int code = call(request);
    if (code == 0) {
        return;
    }
    // velmo never calls back for a call it refused: take the request back and complete it here,
    // once, on the main queue, unless the device is closed before that runs.
    uint64_t ctx = 0;
    // Takes the completion out of the registry, so it cannot be answered a second time. An empty
    // result means that nothing is left to call.
    std::function<void(Args...)> fn = Registry::takeCompletion<Args...>(request, &ctx);
    if (!fn) {
        return;
    }
    // The task shares the counter rather than the device, so it neither keeps the device alive nor
    // touches it. If `seen` is 3 and close() raises the counter to 4 before the task runs, the
    // completion is not called.
    platform::MainExecutor::Post([fn = std::move(fn), generation = _close_generation, seen = _close_generation->load(),
                                  error = QorError::errorCode(code)] {
        if (generation->load() == seen) {
            completeNow(fn, error);
        }
    });
}

void QorDevice::getPreview(const QorSizeObc& size, int32_t quality, int64_t format, PreviewCompletion completion)
{
    QorPreviewParam param{};
    QorSize s{};
    // The size goes through the SDK's struct first, so the same conversion applies as for
    // switchVideoSize(). `s` and `param` are locals, which is enough because the SDK call is made
    // before sendQuery returns.
    TransObcToC(size, &s);
    param.width = static_cast<int32_t>(s.width);
    param.height = static_cast<int32_t>(s.height);
    param.quality = static_cast<uint32_t>(quality);
    param.format = static_cast<QorImageFormat>(format);
    sendQuery(std::move(completion),
              [&](void* request) { return QOR_SDK_Device_GetPreview(_device, &param, &OnPreview, request); });
}

// The three getters below differ only in the type they pass: ACTIVITY for apps to start, PACKAGE
// for apps to uninstall, FRONT_PACKAGE for the active one. The answer comes back as the SDK's
// text, not parsed here.
void QorDevice::getCommonPackage(int32_t type, TextCompletion completion)
{
    sendQuery(std::move(completion), [&](void* request) {
        return QOR_SDK_Device_GetPackages(_device, static_cast<QorPackageType>(type), &OnPackages, request);
    });
}

void QorDevice::getAppForStart(TextCompletion completion) { getCommonPackage(QOR_PACKAGE_TYPE_ACTIVITY, std::move(completion)); }
void QorDevice::getAppForUninstall(TextCompletion completion)
{
    getCommonPackage(QOR_PACKAGE_TYPE_PACKAGE, std::move(completion));
}
void QorDevice::getActiveAppPackage(TextCompletion completion)
{
    getCommonPackage(QOR_PACKAGE_TYPE_FRONT_PACKAGE, std::move(completion));
}

void QorDevice::getResourceDetail(DictCompletion completion)
{
    sendQuery(std::move(completion), [&](void* request) {
        return QOR_SDK_Device_GetResourceDetail(_device, &OnDict<QorResourceDetail>, request);
    });
}

void QorDevice::queryDiskDetail(DictCompletion completion)
{
    sendQuery(std::move(completion),
              [&](void* request) { return QOR_SDK_Device_Query_Disk(_device, &OnDict<QorQueryDiskRes>, request); });
}

void QorDevice::queryScreenSize(SizeCompletion completion)
{
    sendQuery(std::move(completion),
              [&](void* request) { return QOR_SDK_Device_QueryScreen(_device, &OnQueryScreen, request); });
}

void QorDevice::transferCommon(const std::optional<std::string>& url, Completion completion, bool isInstall)
{
    // Only an absent url is refused here; an empty one goes on to the SDK. The completion then
    // runs before this method returns, on the caller's thread, while an error code from the SDK is
    // delivered later on the main queue.
    if (!url) {
        completeNow(completion, QorError::errorCode(2));
        return;
    }
    sendQuery(std::move(completion), [&](void* request) {
        // The number tells the SDK what to do with the file: 1 installs it, 0 only transfers it.
        return QOR_SDK_Device_TransferFile(_device, isInstall ? 1 : 0, url->c_str(), &OnCommon, request);
    });
}

void QorDevice::installWithUrl(const std::optional<std::string>& url, Completion completion)
{
    transferCommon(url, std::move(completion), true);
}

void QorDevice::transferWithUrl(const std::optional<std::string>& url, Completion completion)
{
    transferCommon(url, std::move(completion), false);
}

void QorDevice::transferFileEx(const std::optional<QorTransFileParamObc>& param, Completion completion)
{
    // Here an empty url is refused as well as an absent one, before anything is registered, so no
    // request has to be taken back.
    if (!param || Missing(param->url)) {
        completeNow(completion, QorError::errorCode(2));
        return;
    }
    QorTransFileParam p{};
    TransObcToC(*param, &p);
    sendQuery(std::move(completion),
              [&](void* request) { return QOR_SDK_Device_TransferFileEx(_device, &p, &OnCommon, request); });
}

void QorDevice::queryTransFileTask(const std::optional<std::string>& taskID, TransFileStatusCompletion completion)
{
    // A task can only be looked up by its ID, so an absent or empty one ends at once with error 2,
    // on the caller's thread.
    if (Missing(taskID)) {
        completeNow(completion, QorError::errorCode(2));
        return;
    }
    sendQuery(std::move(completion), [&](void* request) {
        return QOR_SDK_Device_QueryTransFileTask(_device, taskID->c_str(), &OnTransFileStatus, request);
    });
}

// The two overloads send the same command and differ in the handler. This one reports only whether
// it worked; the other also hands over the output. An absent command is sent as an empty one.
void QorDevice::sendAdbCommand(const std::optional<std::string>& command, Completion completion)
{
    sendQuery(std::move(completion),
              [&](void* request) { return QOR_SDK_Device_AdbCommand(_device, CText(command), &OnCommon, request); });
}

void QorDevice::sendAdbCommand(const std::optional<std::string>& command, ResultCompletion result_completion)
{
    sendQuery(std::move(result_completion), [&](void* request) {
        return QOR_SDK_Device_AdbCommand(_device, CText(command), &OnCommonResult, request);
    });
}

// On a refusal by the device the result may hold both a dictionary and an error, so a caller must
// check the error and not take the dictionary as a sign of success. loadGameSave() answers in the
// same way.
void QorDevice::saveGameSave(const QorGameSaveObc& save, DictCompletion result)
{
    QorGameSave s{};
    TransObcToC(save, &s);
    sendQuery(std::move(result), [&](void* request) {
        return QOR_SDK_Device_SaveGameSave(_device, &s, &OnGameSave<QorGameSaveRes>, request);
    });
}

void QorDevice::loadGameSave(const QorGameSaveLoadObc& load, DictCompletion result)
{
    QorGameSaveLoad l{};
    TransObcToC(load, &l);
    sendQuery(std::move(result), [&](void* request) {
        return QOR_SDK_Device_LoadGameSave(_device, &l, &OnGameSave<QorGameSaveLoadRes>, request);
    });
}
