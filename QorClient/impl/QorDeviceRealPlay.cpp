// The real play of a QorDevice: velmo's stream callbacks into the demultiplexer and the play
// delegate.
#include <typeinfo>

#include "MainExecutor.h"
#include "QorCallbackRegistry.h"
#include "QorClient.h"
#include "QorDataReport.h"
#include "QorDevice.h"
#include "QorDeviceRealPlayDelegate.h"
#include "QorDeviceVideoDelegate.h"
#include "QorDeviceVideoView.h"
#include "QorLog.h"
#include "QorMediaParamsObc.h"
#include "QorUserKey.h"
#include "TransObc.h"
#include "TransStream.h"
#include "qor_sdk.h"

using QorLog::Format;

namespace {

using PlayMethod = QorDeviceRealPlayDelegate::Method;

// The play delegate's message on the main queue, while the device behind `user` is registered and
// only when the delegate implements it.
void ToPlayDelegate(void* user, PlayMethod method,
                    std::function<void(QorDeviceRealPlayDelegate&, const std::shared_ptr<QorDevice>&)> message,
                    std::function<void(const std::shared_ptr<QorDevice>&)> before = {})
{
    // `user` carries a key, not a pointer, so a late callback for a device that is gone finds
    // nothing in the registry. `before` runs even when there is no delegate or it does not
    // implement the method, which is why the connect report is passed that way.
    QorCallbackRegistry::doDeviceCallbalck(
        QorUserKey::FromUser(user),
        [method, message = std::move(message), before = std::move(before)](const std::shared_ptr<QorDevice>& device) {
            if (before) {
                before(device);
            }
            std::shared_ptr<QorDeviceRealPlayDelegate> delegate = device->playDelegate();
            if (delegate && delegate->implements(method)) {
                message(*delegate, device);
            }
        });
}

void OnStreamReady(void*, void* user)
{
    QorCallbackRegistry::doDeviceCallbalck(QorUserKey::FromUser(user), [](const std::shared_ptr<QorDevice>& device) {
        std::shared_ptr<QorDeviceRealPlayDelegate> delegate = device->playDelegate();
        if (delegate && delegate->implements(PlayMethod::OnRealPlayReady)) {
            delegate->onRealPlayReady(device);
        }
        // Only the first outcome after a start is reported.
        device->reportMediaConnectInfo(0);
    });
}

// The three data callbacks run on velmo's media thread for every frame: one registry lookup, the
// device lock, and the hand-over to the demultiplexer as it is (none after stopRealPlay). The
// frame's bytes are copied by the demultiplexer only.
void OnStreamInfo(const QorStreamInfo* info, void*, void* user)
{
    // `info` is captured as a bare pointer and is not copied here, so the lambda has to run before
    // this callback returns; it must not be queued.
    QorCallbackRegistry::doDeviceCallbalckNoMain(QorUserKey::FromUser(user), [info](const std::shared_ptr<QorDevice>& device) {
        std::lock_guard lock(device->lock());
        std::shared_ptr<TransStream> stream = device->currentTransStream();
        if (stream) {
            stream->configSteamInfo(info);
        }
        device->notifyVideoStreamInfoIfChanged(info);
    });
}

// Carries the arguments of one data callback into its lambda through a single reference. `param`
// is untyped so that video and audio can share the struct; each callback casts it back to the type
// it put in.
struct Frame {
    const void* param;
    const uint8_t* data;
    int32_t size;
};

void OnStreamVideo(const QorVideoParam* param, void*, const uint8_t* data, int32_t size, void* user)
{
    const Frame frame{param, data, size};
    // The lambda refers to the local `frame`, so it too must finish before this function returns.
    QorCallbackRegistry::doDeviceCallbalckNoMain(QorUserKey::FromUser(user), [&frame](const std::shared_ptr<QorDevice>& device) {
        std::lock_guard lock(device->lock());
        // The temporary shared_ptr is gone after this line, but the raw pointer stays valid: the
        // device still holds the stream, and _trans_stream is replaced only under the lock held
        // here.
        if (TransStream* stream = device->currentTransStream().get()) {
            stream->onVideo(static_cast<const QorVideoParam*>(frame.param), frame.data, frame.size);
        }
    });
}

void OnStreamAudio(const QorAudioParam* param, void*, const uint8_t* data, int32_t size, void* user)
{
    const Frame frame{param, data, size};
    QorCallbackRegistry::doDeviceCallbalckNoMain(QorUserKey::FromUser(user), [&frame](const std::shared_ptr<QorDevice>& device) {
        std::lock_guard lock(device->lock());
        // Muting drops audio before it reaches the demultiplexer; video and stream info are not
        // affected.
        if (device->playMuted()) {
            return;
        }
        if (TransStream* stream = device->currentTransStream().get()) {
            stream->onAudio(static_cast<const QorAudioParam*>(frame.param), frame.data, frame.size);
        }
    });
}

// Sorts the code into one of three delegate messages, each preceded by the connect report. 10010
// is the stream timeout; 9001 to 9998 and 20001 to 29998 are statuses; the rest are errors. The
// bounds are exclusive, so 9000, 9999, 20000 and 29999 are errors.
void OnStreamException(void*, uint64_t code, const char* msg, void* user)
{
    const auto report = [code](const std::shared_ptr<QorDevice>& device) {
        // Keeps the low 32 bits and reads them as signed, so a negative code that was widened to
        // 64 bits comes back: all bits set gives -1.
        device->reportMediaConnectInfo(static_cast<int32_t>(static_cast<uint32_t>(code)));
    };
    if (code == 10010) {
        ToPlayDelegate(user, PlayMethod::OnRealPlayStreamTimeout,
                       [](QorDeviceRealPlayDelegate& d, const auto& device) { d.onRealPlayStreamTimeout(device); },
                       report);
        return;
    }
    if ((code > 9000 && code < 9999) || (code > 20000 && code < 29999)) {
        ToPlayDelegate(user, PlayMethod::OnRealPlayExceptionStatus,
                       [status = static_cast<int64_t>(code)](QorDeviceRealPlayDelegate& d, const auto& device) {
                           d.onRealPlayExceptionStatus(device, status, std::nullopt);
                       },
                       report);
        return;
    }
    // The QorError is built now, on the calling thread, so the queued message does not carry the
    // `msg` pointer, which belongs to the caller. It is the only branch that uses the text.
    ToPlayDelegate(user, PlayMethod::OnRealPlayError,
                   [error = QorError::errorResCode(static_cast<int64_t>(code), msg)](QorDeviceRealPlayDelegate& d,
                                                                                     const auto& device) {
                       d.onRealPlayError(device, error);
                   },
                   report);
}

void OnNetworkStuck(void*, void* user)
{
    ToPlayDelegate(user, PlayMethod::OnRealPlayNetworkStuck,
                   [](QorDeviceRealPlayDelegate& d, const auto& device) { d.onRealPlayNetworkStuck(device); });
}

void OnNetStatistic(void*, const QorNetworkStat* stat, void* user)
{
    if (stat == nullptr) {
        return;
    }
    // Copied out because the message runs later on the main queue, when `stat` may no longer be
    // valid.
    const int32_t rtt = stat->rtt;
    const float loss = stat->peer_loss_rate;
    QorCallbackRegistry::doDeviceCallbalck(QorUserKey::FromUser(user), [rtt, loss](const std::shared_ptr<QorDevice>& device) {
        std::shared_ptr<QorDeviceRealPlayDelegate> delegate = device->playDelegate();
        if (delegate && delegate->implements(PlayMethod::OnRealPlayNetStat)) {
            delegate->onRealPlayNetStat(device, nlohmann::json{{"rtt", rtt}, {"loss", loss}});
        }
        // A negative rtt is a broken sample and counts as a bad one.
        if (static_cast<uint32_t>(rtt) > 500 || loss > 10.0f) {
            // As unsigned, an rtt of -1 becomes 4294967295 and passes the 500 limit. Both limits
            // are exclusive: an rtt of 500 with a loss of 10.0 is not logged.
            QOR_LOG(2, "net_statistic_notify", Format("[bad network]%d, %.2f", rtt, static_cast<double>(loss)));
        }
    });
}

void OnNoOperation(void*, void* user)
{
    ToPlayDelegate(user, PlayMethod::OnRealPlayNoOpTimeout,
                   [](QorDeviceRealPlayDelegate& d, const auto& device) { d.onRealPlayNoOpTimeout(device); });
}

// What the log calls a render target: its dynamic type's name.
template <class T>
const char* ClassName(const T& object)
{
    // For a polymorphic type, typeid on a reference gives the dynamic type. The text is
    // implementation-defined and may be mangled, so it suits log lines only.
    return typeid(object).name();
}

}  // namespace

std::optional<QorError> QorDevice::startRealPlay(const QorMediaParamsObc& params, QorDeviceVideoView& render)
{
    render.setDevice(weak_from_this());
    return startRealPlayWith(params, render.videoDelegate(), ClassName(render));
}

std::optional<QorError> QorDevice::startRealPlay(const QorMediaParamsObc& params,
                                                 const std::shared_ptr<QorDeviceVideoDelegate>& render)
{
    // A null render is accepted: the play starts without a video delegate and the log shows
    // "(null)".
    return startRealPlayWith(params, render, render ? ClassName(*render) : "(null)");
}

std::optional<QorError> QorDevice::startRealPlayWith(const QorMediaParamsObc& params,
                                                     const std::shared_ptr<QorDeviceVideoDelegate>& render,
                                                     const char* render_class)
{
    // Creates the demultiplexer if there is none, as after stopRealPlay. This happens before the
    // parameters are checked, so the delegate is set even when the call returns a parameter error.
    transStream()->setVideoDelegate(render);
    QOR_LOG(2, "startRealPlay", Format("startRealPlay render class:%s", render_class));
    if (!params.captureSize || !params.clientSize) {
        return QorError::paramsError();
    }
    QOR_LOG(2, "startRealPlay", "startRealPlay " + dictionaryFromObject(&params).dump());
    {
        // OnStreamInfo calls notifyVideoStreamInfoIfChanged on the media thread under this same
        // lock, so the info left from an earlier play is dropped under it too.
        std::lock_guard lock(_lock);
        invalidateCachedVideoStreamInfo();
    }
    readyForStreamNotify();
    QorRealPlayParam param{};
    TransObcToC(params, &param);
    param.notifies = _stream_notify;
    // The callbacks get the device's key and look it up each time, so velmo never holds a pointer
    // to the device.
    param.user = QorUserKey::ToUser(_notify_ctx);
    _play_muted = params.mute;
    // Armed before the start call, because a stream callback may come before that call returns;
    // armed later, its outcome would be lost.
    _need_report_media_connect = true;
    const int code = QOR_SDK_Device_StartRealPlay(_device, &param);
    if (code != 0) {
        // A refused start has no outcome to report, and the caller must hear of it: nothing will
        // come through the stream callbacks.
        _need_report_media_connect = false;
        QOR_LOG(3, "startRealPlay", Format("startRealPlay refused:%d", code));
        return QorError::errorCode(code);
    }
    return std::nullopt;
}

void QorDevice::stopRealPlay()
{
    QOR_LOG(2, "stopRealPlay", "stopRealPlay");
    std::shared_ptr<TransStream> dropped;
    {
        std::lock_guard lock(_lock);
        // Creates a stream when none exists, so stopping without a play needs no null check. It
        // takes _lock again, which works because the lock is recursive.
        std::shared_ptr<TransStream> stream = transStream();
        stream->setVideoDelegate({});
        stream->setAudioDelegate({});
        stream->finish();
        // From here currentTransStream() returns null and the data callbacks drop their frames.
        // The local `stream` ends while the lock is still held, but `dropped` keeps the object
        // alive past it.
        dropped = std::move(_trans_stream);
        invalidateCachedVideoStreamInfo();
    }
    // Released outside the device lock: its queues finish what they hold first, and their work
    // may call into velmo, whose threads take the device lock.
    dropped.reset();
    // Stopping the play also ends the device's capture requests. Each is cleared before its
    // capture is stopped, so the state goes directly to None.
    clearCachedRecordStart();
    stopOwnedCapture(QorCaptureKind::Microphone);
    clearCachedCameraStart();
    stopOwnedCapture(QorCaptureKind::Camera);
    // Called without the device lock, since a velmo thread may be waiting for that lock in one of
    // the data callbacks.
    QOR_SDK_Device_StopRealPlay(_device);
}

void QorDevice::setAudioDelegate(std::weak_ptr<QorDeviceAudioDelegate> delegate)
{
    QOR_LOG(2, "setAudioDelegate", "transStream set audioDelegate");
    // May be called before startRealPlay, which reuses the stream created here. stopRealPlay drops
    // that stream together with its delegates, so the audio delegate has to be set again for the
    // next play.
    transStream()->setAudioDelegate(std::move(delegate));
}

std::shared_ptr<TransStream> QorDevice::transStream()
{
    std::lock_guard lock(_lock);
    if (_trans_stream) {
        return _trans_stream;
    }
    _trans_stream = TransStream::create();
    QOR_LOG(2, "transStream", "transStream Create");
    // The device owns the stream and the stream keeps these handlers; a strong reference in them
    // would form a cycle and neither would be freed.
    std::weak_ptr<QorDevice> weak = weak_from_this();
    _trans_stream->configResetVideo([weak] {
        if (std::shared_ptr<QorDevice> device = weak.lock()) {
            QOR_SDK_Device_IDR(device->deviceHandle());
        }
    });
    _trans_stream->configOnDecoderErrorView([weak] {
        std::shared_ptr<QorDevice> device = weak.lock();
        if (!device) {
            return;
        }
        // Holds the device strongly, so it stays alive until a posted call has run on the main
        // thread.
        auto send = [device] {
            std::shared_ptr<QorDeviceRealPlayDelegate> delegate = device->playDelegate();
            if (delegate && delegate->implements(PlayMethod::OnRealPlayExceptionStatus)) {
                // A decoder error reaches the delegate through the same method as velmo's own
                // statuses, with the fixed status 9003 and an empty text instead of no text.
                delegate->onRealPlayExceptionStatus(device, 9003, std::string());
            }
        };
        if (platform::MainExecutor::IsMainThread()) {
            send();
        } else {
            platform::MainExecutor::Post(std::move(send));
        }
    });
    return _trans_stream;
}

// A stream set here does not get the reset and decoder-error handlers that transStream() installs;
// the caller has to configure them.
void QorDevice::setTransStream(std::shared_ptr<TransStream> stream)
{
    std::lock_guard lock(_lock);
    _trans_stream = std::move(stream);
}

// Unlike transStream(), never creates one: it returns null after stopRealPlay, so late frames do
// not bring a new demultiplexer to life.
std::shared_ptr<TransStream> QorDevice::currentTransStream() const
{
    std::lock_guard lock(_lock);
    return _trans_stream;
}

void QorDevice::readyForStreamNotify()
{
    // Reset first, so that a callback not assigned below stays null.
    _stream_notify = QorStreamNotifies{};
    _stream_notify.ready = &OnStreamReady;
    _stream_notify.stream_info_callback = &OnStreamInfo;
    _stream_notify.video_callback = &OnStreamVideo;
    _stream_notify.audio_callback = &OnStreamAudio;
    _stream_notify.exception_callback = &OnStreamException;
    _stream_notify.network_stuck_notify = &OnNetworkStuck;
    _stream_notify.net_statistic_notify = &OnNetStatistic;
    _stream_notify.no_operation_notify = &OnNoOperation;
}

// Sends at most one report per start. If the stream becomes ready, 0 is reported and the flag
// falls, so a later 10010 on the same play returns at once.
void QorDevice::reportMediaConnectInfo(int32_t code)
{
    if (!_need_report_media_connect) {
        return;
    }
    // Cleared before the client is checked: without a client the outcome counts as used and is not
    // reported later.
    _need_report_media_connect = false;
    if (!client()) {
        return;
    }
    DataReport("sdk_report_media_connect_info",
               MediaConnectInfoReport(this, code, static_cast<int32_t>(_config.transport)));
}
