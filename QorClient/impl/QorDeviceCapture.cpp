// The camera and microphone requests of a device's apps: kept per device, run on the host's one
// shared camera and microphone only with the user's consent (the ban lifted).
#include <atomic>
#include <mutex>

#include "MainExecutor.h"
#include "QorCallbackRegistry.h"
#include "QorCamera.h"
#include "QorDevice.h"
#include "QorDeviceDelegate.h"
#include "QorLog.h"
#include "QorMic.h"
#include "QorUserKey.h"
#include "qor_sdk.h"

using QorLog::Format;

namespace {

// The C strings of a start record may be null, and building a std::string from null is undefined,
// so null becomes an empty string here.
std::string Own(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// One shared capture object and the device that runs it. Starting and stopping happen under
// `mutex`, so a stop of one device cannot land after another device's start; the owner's key is
// also readable without it (the device reads it under its own lock, which is never taken before
// `mutex`).
struct SharedCapture {
    std::mutex mutex;
    // Weak, so the shared slot does not keep a device alive; once the owner is gone, lock() gives
    // null and nobody is told of a takeover.
    std::weak_ptr<QorDevice> owner;
    // The owner's _notify_ctx, or 0 after the owner has given the capture up. Atomic because
    // updateCaptureState loads it without `mutex`.
    std::atomic<uint64_t> owner_ctx{0};
};

SharedCapture& Shared(QorCaptureKind kind)
{
    // Neither object is ever deleted, so the mutex is still valid for a thread that gets here
    // while the process exits.
    static SharedCapture* camera = new SharedCapture;
    static SharedCapture* mic = new SharedCapture;
    return kind == QorCaptureKind::Camera ? *camera : *mic;
}

std::mutex& FactoryLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// Returns a bare reference, so the caller must hold FactoryLock() for as long as it uses it. The
// function is empty until setCameraSourceFactory stores one.
std::function<std::unique_ptr<QorCameraFrameSource>()>& CameraFactory()
{
    static auto* factory = new std::function<std::unique_ptr<QorCameraFrameSource>()>;
    return *factory;
}

const char* KindName(QorCaptureKind kind) { return kind == QorCaptureKind::Camera ? "camera" : "record"; }

// Makes `device` the owner of the shared object and runs `start` under the object's lock; the
// device that owned it before learns it lost it.
void TakeAndStart(QorCaptureKind kind, const std::shared_ptr<QorDevice>& device, const std::function<void()>& start)
{
    SharedCapture& shared = Shared(kind);
    std::shared_ptr<QorDevice> previous;
    {
        std::lock_guard lock(shared.mutex);
        // The strong reference is declared outside the locked block: if it turns out to be the
        // last one, the old owner is destroyed after the mutex is released, not under it.
        previous = shared.owner.lock();
        // A restart by the current owner is not a takeover, so the device must not be told that it
        // lost the capture.
        if (previous == device) {
            previous.reset();
        }
        // Owner, key and start change in one locked step. If device A has key 7 and B with key 9
        // takes over, a stop from A that waited for the mutex then reads 9, not 7, and returns
        // without touching B's capture.
        shared.owner = device;
        shared.owner_ctx = device->notifyCtx();
        start();
    }
    if (previous) {
        QOR_LOG(2, "TakeAndStart", Format("%s taken over by another device", KindName(kind)));
        previous->captureTakenOver(kind);
    }
}

// A request of the device's app: cached under the device lock, started at once only with consent
// (not banned) on an open device, else announced as waiting and logged with `ignored`.
template <class Cached, class Record, class Update, class Run>
void CacheAndStart(std::recursive_mutex& lock, std::optional<Cached>& cache, const bool& ban, const QorDevice& device,
                   const Record& start, Update update, Run run, const char* func, const char* ignored)
{
    // The request is copied out so that `run` works without the device lock: it ends in
    // TakeAndStart, which takes the shared mutex, and that must come first in the lock order.
    std::optional<Cached> copy;
    {
        std::lock_guard guard(lock);
        // Only the latest request is kept; a newer one replaces it whether or not the earlier one
        // was ever started.
        cache.emplace(start);
        if (!ban && !device.isStop()) {
            copy = cache;
        } else {
            // A request that starts now is announced once, as capturing, by the start.
            update();
        }
    }
    if (copy) {
        run(*copy);
        return;
    }
    // `ban` is a reference to a member guarded by the lock, so it is read again under it. The
    // value serves the log line only and may already differ from the one that decided above.
    bool banned = false;
    {
        std::lock_guard guard(lock);
        banned = ban;
    }
    QOR_LOG(2, func, Format(ignored, banned ? 1 : 0, device.isStop() ? 1 : 0));
}

// The host's ban: lifting it is the user's consent and starts a cached request; setting it stops
// a capture this device runs and keeps the request.
template <class Cached, class Update, class Stop, class Run>
void SetBan(std::recursive_mutex& lock, std::optional<Cached>& cache, bool& ban, const QorDevice& device, bool flag,
            Update update, Stop stop, Run run)
{
    std::optional<Cached> copy;
    {
        std::lock_guard guard(lock);
        // Stored before update(), which computes the state from it. Setting the ban during a
        // capture announces Requested here; the update in stop() then finds the same state and
        // stays silent.
        ban = flag;
        // The old value of the ban is not compared, so lifting it again restarts a cached request.
        // A device that lost the capture to another one still has its request and takes the
        // capture back this way.
        if (!flag && cache && !device.isStop()) {
            copy = cache;
        }
        update();
    }
    // Both branches run after the device lock is released, since each takes the shared mutex first
    // and the device lock after it.
    if (flag) {
        stop();
    } else if (copy) {
        run(*copy);
    }
}

}  // namespace

// `start` is a plain copy whose string pointers still aim at the caller's memory. The text is
// therefore copied into members, and `start` should be read through record(), which replaces those
// pointers.
QorCachedCameraStart::QorCachedCameraStart(const QorCameraStart& from)
    : start(from),
      codec(Own(from.info.codec)),
      primaries(Own(from.info.color_space.primaries)),
      transfer(Own(from.info.color_space.transfer)),
      matrix(Own(from.info.color_space.matrix))
{
}

// The returned pointers aim into this object's strings, so it must outlive the result and stay
// unchanged meanwhile. A string that was null in the request comes back as "", not as null.
QorCameraStart QorCachedCameraStart::record() const
{
    QorCameraStart out = start;
    out.info.codec = codec.c_str();
    out.info.color_space.primaries = primaries.c_str();
    out.info.color_space.transfer = transfer.c_str();
    out.info.color_space.matrix = matrix.c_str();
    return out;
}

// Same ownership scheme as the camera request: the strings live in members and record() points the
// copy at them.
QorCachedRecordStart::QorCachedRecordStart(const QorRecordStart& from)
    : start(from), codec(Own(from.info.codec)), channel_layout(Own(from.info.channel_layout))
{
}

QorRecordStart QorCachedRecordStart::record() const
{
    QorRecordStart out = start;
    out.info.codec = codec.c_str();
    out.info.channel_layout = channel_layout.c_str();
    return out;
}

QorMic& QorDevice::mic()
{
    // Made once, never released: capture threads may still run while the process exits.
    static QorMic* shared = new QorMic();
    return *shared;
}

// The stored factory is handed over once, when the first call builds the camera; if none was set
// by then, the camera gets an empty function.
QorCamera& QorDevice::camera()
{
    static QorCamera* shared = [] {
        std::lock_guard lock(FactoryLock());
        return new QorCamera(CameraFactory());
    }();
    return *shared;
}

// Call this before anything uses camera(), because the stored factory is read only when the shared
// camera is built.
void QorDevice::setCameraSourceFactory(std::function<std::unique_ptr<QorCameraFrameSource>()> factory)
{
    std::lock_guard lock(FactoryLock());
    CameraFactory() = std::move(factory);
}

bool QorDevice::banCamera() const
{
    std::lock_guard lock(_lock);
    return _banCamera;
}

bool QorDevice::banRecord() const
{
    std::lock_guard lock(_lock);
    return _banRecord;
}

// Returns the state last computed by updateCaptureState; it is not worked out anew here, so it
// changes only when one of the capture paths runs that update.
QorCaptureState QorDevice::cameraState() const
{
    std::lock_guard lock(_lock);
    return _camera_state;
}

QorCaptureState QorDevice::recordState() const
{
    std::lock_guard lock(_lock);
    return _record_state;
}

// The caller must hold _lock. No cached request gives None, even for the owner; a cached one gives
// Capturing only if it is not banned, the device is open and it owns the shared object, else
// Requested. For example, a permitted request on an open device turns from Capturing to Requested
// when another device takes the microphone.
void QorDevice::updateCaptureState(QorCaptureKind kind)
{
    const bool camera = kind == QorCaptureKind::Camera;
    const bool cached = camera ? _cached_camera_start.has_value() : _cached_record_start.has_value();
    const bool banned = camera ? _banCamera : _banRecord;
    // Read through the atomic, because taking the shared mutex here, under _lock, would reverse
    // the lock order.
    const bool owner = Shared(kind).owner_ctx.load() == _notify_ctx;
    QorCaptureState state = QorCaptureState::None;
    if (cached) {
        state = !banned && !isStop() && owner ? QorCaptureState::Capturing : QorCaptureState::Requested;
    }
    QorCaptureState& current = camera ? _camera_state : _record_state;
    if (state == current) {
        return;
    }
    current = state;
    QOR_LOG(2, "updateCaptureState",
            Format("%s state:%d device:%s", KindName(kind), static_cast<int>(state), logDeviceId().c_str()));
    // `kind` and `state` travel by value, so each announcement carries the state of its own change
    // even if the next change comes before the delegate is called.
    QorCallbackRegistry::doDeviceCallbalck(_notify_ctx, [kind, state](const std::shared_ptr<QorDevice>& device) {
        std::shared_ptr<QorDeviceDelegate> delegate = device->delegate();
        if (delegate && delegate->implements(QorDeviceDelegate::Method::OnCaptureState)) {
            delegate->onCaptureState(device, kind, state);
        }
    });
}

// By now the shared object holds the new owner's key, so a cached request falls back to Requested.
// Nothing is stopped here: the capture already runs for the other device.
void QorDevice::captureTakenOver(QorCaptureKind kind)
{
    std::lock_guard lock(_lock);
    updateCaptureState(kind);
}

void QorDevice::stopOwnedCapture(QorCaptureKind kind)
{
    SharedCapture& shared = Shared(kind);
    {
        std::lock_guard lock(shared.mutex);
        if (shared.owner_ctx.load() != _notify_ctx) {
            // Another device runs it (or nobody): its capture is not this device's to end.
            return;
        }
        shared.owner.reset();
        shared.owner_ctx = 0;
        if (kind == QorCaptureKind::Camera) {
            camera().stop();
        } else {
            mic().stop();
        }
    }
    // With the key now 0, the update gives Requested if the request is still cached, as after a
    // ban, and None if it was cleared first.
    std::lock_guard lock(_lock);
    updateCaptureState(kind);
}

// ---------------------------------------------------------------- microphone

void QorDevice::cacheAndStartRecordIfNeeded(const QorRecordStart* start, void* context)
{
    if (start == nullptr) {
        return;
    }
    CacheAndStart(
        _lock, _cached_record_start, _banRecord, *this, *start,
        [this] { updateCaptureState(QorCaptureKind::Microphone); },
        [this, context](const QorCachedRecordStart& copy) {
            const QorRecordStart record = copy.record();
            startRecordWithCachedInfo(&record, context);
        },
        "cacheAndStartRecordIfNeeded", "ignore record start notify, banRecord:%d isStop:%d");
}

// Does not look at the ban; CacheAndStart and SetBan decide that before they call. The device must
// be owned by a shared_ptr, or shared_from_this() throws.
void QorDevice::startRecordWithCachedInfo(const QorRecordStart* start, void* context)
{
    if (start == nullptr) {
        return;
    }
    // The shared microphone outlives every device and keeps these callbacks after a stop, so they
    // hold the device weakly.
    std::weak_ptr<QorDevice> weak = weak_from_this();
    TakeAndStart(QorCaptureKind::Microphone, shared_from_this(), [&] {
        // Both callbacks are replaced on every start, before the microphone runs, so that the new
        // capture's data goes to this device and its context and not to the previous owner's.
        mic().setOnReady([weak, context](const QorStreamAudioInfo* info) {
            std::shared_ptr<QorDevice> device = weak.lock();
            if (device && !device->isStop()) {
                QOR_SDK_Device_SendMicrophoneStreamInfo(context, info);
            }
        });
        mic().setOnAudio([weak, context](const QorAudioParam* param, const uint8_t* data, uint32_t size) {
            std::shared_ptr<QorDevice> device = weak.lock();
            if (device && !device->isStop()) {
                QOR_SDK_Device_SendMicrophoneData(context, param, data, size);
            }
        });
        mic().start(&start->info);
    });
    // Updated only after the start, when the key is this device's; this is where Capturing is
    // announced.
    std::lock_guard lock(_lock);
    updateCaptureState(QorCaptureKind::Microphone);
}

// Forgets the request and reports None, but leaves the microphone running; ending it is the job of
// stopOwnedCapture.
void QorDevice::clearCachedRecordStart()
{
    std::lock_guard lock(_lock);
    _cached_record_start.reset();
    updateCaptureState(QorCaptureKind::Microphone);
}

void QorDevice::setBanRecord(bool ban)
{
    SetBan(
        _lock, _cached_record_start, _banRecord, *this, ban, [this] { updateCaptureState(QorCaptureKind::Microphone); },
        [this] { stopOwnedCapture(QorCaptureKind::Microphone); },
        [this](const QorCachedRecordStart& copy) {
            const QorRecordStart record = copy.record();
            // The context of the original request is not cached, so a start after the ban is
            // lifted sends to the device's own handle.
            startRecordWithCachedInfo(&record, deviceHandle());
        });
}

void QorDevice::onRecordStop()
{
    // The request is cleared first, so the state goes straight to None. The other way round, the
    // stop would find it still cached and announce Requested before None.
    clearCachedRecordStart();
    stopOwnedCapture(QorCaptureKind::Microphone);
}

// ---------------------------------------------------------------- camera

void QorDevice::cacheAndStartCameraIfNeeded(const QorCameraStart* start, void* context)
{
    if (start == nullptr) {
        return;
    }
    CacheAndStart(
        _lock, _cached_camera_start, _banCamera, *this, *start, [this] { updateCaptureState(QorCaptureKind::Camera); },
        [this, context](const QorCachedCameraStart& copy) {
            const QorCameraStart record = copy.record();
            startCameraWithCachedInfo(&record, context);
        },
        "cacheAndStartCameraIfNeeded", "ignore camera start notify, banCamera:%d isStop:%d");
}

void QorDevice::startCameraWithCachedInfo(const QorCameraStart* start, void* context)
{
    if (start == nullptr) {
        return;
    }
    // As with the microphone, the shared camera keeps the callbacks, so they must not keep the
    // device alive. The strong reference taken inside each one holds it for the length of the
    // send.
    std::weak_ptr<QorDevice> weak = weak_from_this();
    TakeAndStart(QorCaptureKind::Camera, shared_from_this(), [&] {
        camera().setOnReady([weak, context](const QorStreamVideoInfo* info) {
            std::shared_ptr<QorDevice> device = weak.lock();
            if (device && !device->isStop()) {
                QOR_SDK_Device_SendCameraStreamInfo(context, info);
            }
        });
        camera().setOnVideo([weak, context](const QorVideoParam* param, const uint8_t* data, uint32_t size) {
            std::shared_ptr<QorDevice> device = weak.lock();
            if (device && !device->isStop()) {
                QOR_SDK_Device_SendCameraData(context, param, data, size);
            }
        });
        // Only type 0 passes true as the second argument; every other value passes false.
        camera().start(&start->info, start->type == 0);
    });
    std::lock_guard lock(_lock);
    updateCaptureState(QorCaptureKind::Camera);
}

void QorDevice::clearCachedCameraStart()
{
    std::lock_guard lock(_lock);
    _cached_camera_start.reset();
    updateCaptureState(QorCaptureKind::Camera);
}

void QorDevice::setBanCamera(bool ban)
{
    SetBan(
        _lock, _cached_camera_start, _banCamera, *this, ban, [this] { updateCaptureState(QorCaptureKind::Camera); },
        [this] { stopOwnedCapture(QorCaptureKind::Camera); },
        [this](const QorCachedCameraStart& copy) {
            const QorCameraStart record = copy.record();
            startCameraWithCachedInfo(&record, deviceHandle());
        });
}

void QorDevice::onCameraStop()
{
    // Same order as in onRecordStop, so that no Requested state is announced between Capturing and
    // None.
    clearCachedCameraStart();
    stopOwnedCapture(QorCaptureKind::Camera);
}
