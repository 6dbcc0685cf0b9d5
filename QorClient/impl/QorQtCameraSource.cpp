/*
 * Delivers camera pictures to a handler as plane pointers with an FFmpeg pixel format. start and
 * stop hand their work to a dedicated Qt thread and wait for it, so the camera, session, sink and
 * handler are touched on that thread only and need no lock. startOnThread picks a device and a
 * capture format near the requested stream, then connects the sink, whose frames are mapped,
 * described and handed over one by one. Starting again first tears down the previous capture.
 */
#include "QorQtCameraSource.h"

#include <QCamera>
#include <QCameraDevice>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QThread>
#include <QVideoFrame>
#include <QVideoSink>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <optional>

#include "QorLoopThread.h"

namespace {

// AV_PIX_FMT_NONE marks a layout that cannot be passed on: such camera formats are not chosen, and
// such frames are dropped.
AVPixelFormat ToAv(QVideoFrameFormat::PixelFormat f)
{
    switch (f) {
        case QVideoFrameFormat::Format_NV12: return AV_PIX_FMT_NV12;
        case QVideoFrameFormat::Format_NV21: return AV_PIX_FMT_NV21;
        case QVideoFrameFormat::Format_YUV420P: return AV_PIX_FMT_YUV420P;
        case QVideoFrameFormat::Format_YV12: return AV_PIX_FMT_YUV420P;  // planes swapped below
        case QVideoFrameFormat::Format_YUV422P: return AV_PIX_FMT_YUV422P;
        case QVideoFrameFormat::Format_YUYV: return AV_PIX_FMT_YUYV422;
        case QVideoFrameFormat::Format_UYVY: return AV_PIX_FMT_UYVY422;
        case QVideoFrameFormat::Format_ARGB8888: return AV_PIX_FMT_ARGB;
        case QVideoFrameFormat::Format_XRGB8888: return AV_PIX_FMT_0RGB;
        case QVideoFrameFormat::Format_BGRA8888: return AV_PIX_FMT_BGRA;
        case QVideoFrameFormat::Format_BGRX8888: return AV_PIX_FMT_BGR0;
        case QVideoFrameFormat::Format_ABGR8888: return AV_PIX_FMT_ABGR;
        case QVideoFrameFormat::Format_XBGR8888: return AV_PIX_FMT_0BGR;
        case QVideoFrameFormat::Format_RGBA8888: return AV_PIX_FMT_RGBA;
        case QVideoFrameFormat::Format_RGBX8888: return AV_PIX_FMT_RGB0;
        case QVideoFrameFormat::Format_Y8: return AV_PIX_FMT_GRAY8;
        default: return AV_PIX_FMT_NONE;
    }
}

// The capture size for a requested stream size, by its area.
std::optional<QSize> PresetFor(const QorStreamVideoInfo& info, const QList<QCameraFormat>& formats)
{
    auto has = [&](QSize s) {
        return std::any_of(formats.begin(), formats.end(), [&](const QCameraFormat& f) { return f.resolution() == s; });
    };
    // Widened to 64 bits before multiplying, so large sizes do not overflow. The area ignores
    // orientation: 1920 x 1080 and 1080 x 1920 both give 2073600 and ask for 1280 x 720, or 640 x
    // 480 if the camera lacks it.
    const uint64_t area = uint64_t{info.video_size.width} * info.video_size.height;
    switch (area) {
        case 8294400: case 2073600: case 921600: case 518400:
            if (has({1280, 720})) return QSize(1280, 720);
            if (has({640, 480})) return QSize(640, 480);
            return std::nullopt;
        case 307200: case 76800:
            if (has({640, 480})) return QSize(640, 480);
            return std::nullopt;
        case 101376:
            if (has({352, 288})) return QSize(352, 288);
            return std::nullopt;
        default:
            // With no preset the caller sets no format, and the camera keeps its own default.
            return std::nullopt;
    }
}

}  // namespace

QorQtCameraSource::QorQtCameraSource()
{
    _thread = std::make_unique<QorLoopThread>("qor.video.capture");
}

QorQtCameraSource::~QorQtCameraSource()
{
    // The Qt objects must be deleted on their thread, so this comes before the thread ends.
    stop();
    _thread.reset();
}

bool QorQtCameraSource::start(const QorStreamVideoInfo& info, bool front, FrameHandler handler, std::string& error)
{
    bool ok = false;
    _thread->run([&] {
        // Must come before the handler is stored, because stopOnThread clears _handler.
        stopOnThread();
        _handler = std::move(handler);
        ok = startOnThread(info, front, error);
    });
    return ok;
}

bool QorQtCameraSource::startOnThread(const QorStreamVideoInfo& info, bool front, std::string& error)
{
    const QList<QCameraDevice> cameras = QMediaDevices::videoInputs();
    const QCameraDevice::Position want = front ? QCameraDevice::FrontFace : QCameraDevice::BackFace;
    QCameraDevice device;
    for (const QCameraDevice& c : cameras) {
        if (c.position() == want) {
            device = c;
            break;
        }
    }
    // No camera reports the wanted side, so the default one is used whichever way it faces.
    if (device.isNull()) {
        device = QMediaDevices::defaultVideoInput();
    }
    if (device.isNull()) {
        error = "no camera available";
        return false;
    }
    _camera = new QCamera(device);
    const QList<QCameraFormat> formats = device.videoFormats();
    if (std::optional<QSize> size = PresetFor(info, formats)) {
        // Of the formats of that size, one whose rate range holds the wanted rate (1/fps per frame).
        const float fps = info.fps > 0 ? static_cast<float>(info.fps) : 30.0F;
        QCameraFormat chosen;
        for (const QCameraFormat& f : formats) {
            if (f.resolution() != *size || ToAv(f.pixelFormat()) == AV_PIX_FMT_NONE) {
                continue;
            }
            // The first usable format is the fallback; each later one whose range holds the rate
            // replaces it. At 30 fps, with ranges 5–15, 15–30 and 30–60 in that order, the third
            // is chosen; with only 5–15, that one stays.
            if (chosen.isNull() || (f.minFrameRate() <= fps && fps <= f.maxFrameRate())) {
                chosen = f;
            }
        }
        if (!chosen.isNull()) {
            _camera->setCameraFormat(chosen);
        }
    }
    _session = new QMediaCaptureSession();
    _sink = new QVideoSink();
    _session->setCamera(_camera);
    _session->setVideoSink(_sink);
    // The thread's context object makes the frames arrive on the capture thread, where
    // stopOnThread also runs, so the handler cannot be cleared in the middle of a frame.
    QObject::connect(_sink, &QVideoSink::videoFrameChanged, _thread->context(), [this](const QVideoFrame& f) {
        QVideoFrame frame(f);
        const AVPixelFormat format = ToAv(frame.pixelFormat());
        if (format == AV_PIX_FMT_NONE || !_handler || !frame.map(QVideoFrame::ReadOnly)) {
            return;
        }
        QorCameraFrame out;
        out.width = frame.width();
        out.height = frame.height();
        out.pixelFormat = format;
        for (int p = 0; p < frame.planeCount() && p < 4; ++p) {
            out.data[p] = frame.bits(p);
            out.linesize[p] = frame.bytesPerLine(p);
        }
        if (frame.pixelFormat() == QVideoFrameFormat::Format_YV12) {
            // YV12 stores V before U, while YUV420P expects U in plane 1; without the swap, red
            // and blue tints would be exchanged.
            std::swap(out.data[1], out.data[2]);
            std::swap(out.linesize[1], out.linesize[2]);
        }
        // The plane pointers are valid only until unmap below, so the handler must use or copy the
        // pixels before it returns.
        _handler(out);
        frame.unmap();
    });
    _camera->start();
    // Only an error already set when start() returns makes this fail; the half-built capture is
    // then taken down again.
    if (_camera->error() != QCamera::NoError) {
        error = _camera->errorString().toStdString();
        stopOnThread();
        return false;
    }
    return true;
}

void QorQtCameraSource::stop()
{
    _thread->run([this] { stopOnThread(); });
}

void QorQtCameraSource::stopOnThread()
{
    if (_camera != nullptr) {
        _camera->stop();
    }
    // The session goes first because it refers to the sink and the camera without owning them.
    // With nothing open the pointers are null and the deletes do nothing, so repeated stops are
    // fine.
    delete _session;
    delete _sink;
    delete _camera;
    _session = nullptr;
    _sink = nullptr;
    _camera = nullptr;
    _handler = nullptr;
}
