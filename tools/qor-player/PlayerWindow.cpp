/*
 * Runs one device session in a Qt window. The constructor builds the widgets and observers,
 * start() creates the client and device and begins the stream, and from then on the event loop
 * drives the rest. New pictures are noticed in eventFilter, counted in onPainted, and reported
 * with the connection's state by a one-second timer. A reached picture count, a time limit or a
 * device failure ends the run through finish(), which acts once and has closeDevice() release what
 * start() made. Event and stats lines go to standard output, error messages to standard error.
 */
#include "PlayerWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "PlayerEvents.h"
#include "QorClient.h"
#include "QorDevice.h"
#include "QorDeviceAudioPlayer.h"
#include "QorDeviceTouchView.h"
#include "QorDeviceVideoView.h"
#include "QorMediaParamsObc.h"
#include "QorVideoViewCore.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

// Flushed line by line, because standard output into a pipe is block-buffered and a reading script
// would otherwise see the events late.
void Say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The picture's size scaled down to fit 1280 x 720, sides even.
QSize DefaultView(int width, int height)
{
    // The 1.0 keeps small pictures from being enlarged. For 720 x 1280 the smallest ratio is 720 /
    // 1280 = 0.5625, which gives 405 x 720 and, once even, 404 x 720.
    const double scale = std::min({1.0, 1280.0 / width, 720.0 / height});
    // Clearing the lowest bit turns an odd side into the even one below it; the minimum of 2 keeps
    // a very thin picture from losing a side.
    auto even = [](double side) { return std::max(2, static_cast<int>(std::lround(side)) & ~1); };
    return QSize(even(width * scale), even(height * scale));
}

}  // namespace

PlayerWindow::PlayerWindow(const PlayerOptions& options) : _options(options)
{
    setWindowTitle(QString::fromStdString("qor-player " + options.address + ":" + std::to_string(options.port)));
    // The width alone decides whether the explicit size is used; the height is then taken as
    // given.
    const QSize view = options.viewWidth > 0 ? QSize(options.viewWidth, options.viewHeight)
                                             : DefaultView(options.width, options.height);
    // The video and the touch layer share one fixed rectangle at the window's top-left corner.
    auto* screen = new QWidget(this);
    screen->setFixedSize(view);
    _video = new QorDeviceVideoView(screen);
    _video->setGeometry(0, 0, view.width(), view.height());
    _video->installEventFilter(this);
    _touch = new QorDeviceTouchView(screen);
    _touch->setGeometry(0, 0, view.width(), view.height());
    // Both views cover the same rectangle, so the touch layer has to be on top to get the mouse
    // events.
    _touch->raise();

    _status = new QLabel(QStringLiteral("connecting…"), this);
    // Consent: the device's camera and microphone requests wait until the user allows them.
    _camera = new QCheckBox(QStringLiteral("Allow camera"), this);
    _microphone = new QCheckBox(QStringLiteral("Allow microphone"), this);
    // The device takes a ban, the inverse of the box. Without a device, before start() or after
    // closeDevice(), the change is only printed.
    connect(_camera, &QCheckBox::toggled, this, [this](bool allowed) {
        if (_device) {
            _device->setBanCamera(!allowed);
        }
        Say(std::string("event consent kind=camera allowed=") + (allowed ? "1" : "0"));
    });
    connect(_microphone, &QCheckBox::toggled, this, [this](bool allowed) {
        if (_device) {
            _device->setBanRecord(!allowed);
        }
        Say(std::string("event consent kind=microphone allowed=") + (allowed ? "1" : "0"));
    });

    auto* switches = new QHBoxLayout;
    switches->addWidget(_camera);
    switches->addWidget(_microphone);
    switches->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 4);
    layout->setSpacing(4);
    layout->addWidget(screen, 0, Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(_status);
    layout->addLayout(switches);

    // The stream's own counts and times beside the painted pictures: a picture that stops changing
    // while newer ones come out of the decoder is stuck, however slow the machine.
    _video->core().setPictureObserver([decoded = _decoded](const AVFrame* picture) {
        decoded->pictures.fetch_add(1);
        decoded->ptsMs.store(picture->pts);
    });
    // Presenting only hands a picture to the view. eventFilter copies this time to _paintedPts
    // once a paint event finds a new picture, so the two can differ in between.
    _video->core().setPresentObserver([this](const QorVideoFrameSink::Frame& frame) { _presentedPts = frame.ptsMs; });

    // Only prepared here; start() sets it running after the stream was accepted, so a refused
    // start prints no stats.
    _tick = new QTimer(this);
    _tick->setInterval(1000);
    connect(_tick, &QTimer::timeout, this, &PlayerWindow::refreshStatus);
}

// Covers a window that goes away without finish(), as after a failed start(); after finish() there
// is nothing left to close.
PlayerWindow::~PlayerWindow() { closeDevice(); }

bool PlayerWindow::start(std::string& error)
{
    // The failure is posted with the window as its context, so finish() closes the device after
    // the callback has returned, and the call is dropped if the window is destroyed first.
    _events = std::make_shared<PlayerEvents>([](const std::string& line) { Say("event " + line); },
                                             [this](const std::string& why) {
                                                 // Not inside the device's own callback.
                                                 QTimer::singleShot(0, this, [this, why] { finish(kExitFailed, why); });
                                             });
    _client = QorClient::init(std::make_shared<QorClientParamsObc>());
    QorDeviceParamsObc params;
    params.deviceID = _options.deviceId;
    params.ipAddress = _options.address;
    params.port = _options.port;
    params.uid = _options.uid;
    params.token = _options.token;
    params.transport = _options.transport;
    std::optional<QorError> refused;
    _device = _client ? _client->createDevice(params, _events, &refused) : nullptr;
    if (!_device) {
        // The code is added only when createDevice supplied one; a missing client gives the plain
        // message.
        error = "the device was not created" + (refused ? " (code " + std::to_string(refused->code) + ")" : std::string());
        return false;
    }
    _device->setPlayDelegate(_events);
    // Sound is optional: without a player the run goes on and only an event line tells of it.
    _audio = QorDeviceAudioPlayer::create();
    if (_audio) {
        _device->setAudioDelegate(_audio);
    } else {
        Say("event audio-unavailable");
    }
    // Delegates and views are connected before startRealPlay, so that the stream finds its
    // receivers in place from its first callback.
    _touch->setDelegate(_device);
    _video->setDevice(_device);

    QorMediaParamsObc media;
    media.videoType = _options.videoType;
    // Two separate sizes: the picture asked of the device, such as 720 x 1280, and the area it is
    // shown in, such as 404 x 720.
    media.captureSize = QorSizeObc(_options.width, _options.height);
    media.clientSize = QorSizeObc(_video->width(), _video->height());
    media.fps = _options.fps;
    media.bitrateKbps = _options.bitrateKbps;
    // On failure the device stays in its member; the destructor closes it.
    if (auto failed = _device->startRealPlay(media, *_video)) {
        error = "the stream did not start (code " + std::to_string(failed->code) + ")";
        return false;
    }
    _tick->start();
    Say("event started device=" + _options.deviceId);
    if (_options.seconds > 0) {
        // Precise: a coarse timer of seconds may fire 5 % early.
        QTimer::singleShot(std::chrono::seconds(_options.seconds), Qt::PreciseTimer, this, [this] { finish(kExitOk); });
    }
    // Whichever ending calls finish() first decides the exit code. With 100 frames wanted and 60
    // painted after 20 s, this one fails with "only 60 of 100 pictures painted in 20 s"; if the
    // 100 were reached earlier, it does nothing.
    if (_options.timeout > 0) {
        QTimer::singleShot(std::chrono::seconds(_options.timeout), Qt::PreciseTimer, this, [this] {
            finish(kExitFailed, "only " + std::to_string(_painted) + " of " + std::to_string(_options.frames) +
                                    " pictures painted in " + std::to_string(_options.timeout) + " s");
        });
    }
    return true;
}

// A filter sees the paint event before the view does. The base class's result is passed on so that
// the view still gets the event and paints.
bool PlayerWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _video && event->type() == QEvent::Paint) {
        // Counted after the view has painted; a repaint of the same picture is no new one.
        const qint64 key = _video->currentFrame().cacheKey();
        if (!_video->currentFrame().isNull() && key != _lastPicture) {
            // Remembered here and not in onPainted, so that a second paint event arriving before
            // the queued call does not count the same picture twice.
            _lastPicture = key;
            _paintedPts = _presentedPts;
            // The zero timer runs after this paint event has been handled, so finish() and its
            // screenshot never start in the middle of a paint.
            QTimer::singleShot(0, this, &PlayerWindow::onPainted);
        }
    }
    return QWidget::eventFilter(watched, event);
}

void PlayerWindow::onPainted()
{
    // Calls queued before finish() can still arrive; counting them would contradict the total
    // already printed in the quit line.
    if (_finished) {
        return;
    }
    if (++_painted == 1) {
        const QPoint at = _video->mapTo(this, QPoint(0, 0));
        // Where things are in the window, for a script that clicks them.
        const QPoint camera = _camera->mapTo(this, _camera->rect().center());
        const QPoint microphone = _microphone->mapTo(this, _microphone->rect().center());
        Say("event first-picture video_x=" + std::to_string(at.x()) + " video_y=" + std::to_string(at.y()) +
            " video_w=" + std::to_string(_video->width()) + " video_h=" + std::to_string(_video->height()) +
            " camera_x=" + std::to_string(camera.x()) + " camera_y=" + std::to_string(camera.y()) +
            " microphone_x=" + std::to_string(microphone.x()) + " microphone_y=" + std::to_string(microphone.y()));
        if (_options.click) {
            injectClick(_options.click->first, _options.click->second);
        }
    }
    // The test for a positive value comes first, so the cast cannot turn a negative count into a
    // huge one.
    if (_options.frames > 0 && _painted >= static_cast<uint64_t>(_options.frames)) {
        finish(kExitOk);
    }
}

// x and y are fractions of the touch view: 0.5 and 0.25 on a 404 x 720 view give the point 202,
// 180.
void PlayerWindow::injectClick(double x, double y)
{
    // Through the touch view's own mouse handling, as a click of the user's would go.
    const QPointF local(x * _touch->width(), y * _touch->height());
    const QPointF global = _touch->mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    // The buttons argument is the state after the event, hence the left button for the press and
    // none for the release.
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    // sendEvent delivers at once, so both events have been handled before the click line is
    // printed.
    QApplication::sendEvent(_touch, &press);
    QApplication::sendEvent(_touch, &release);
    Say("event click x=" + std::to_string(local.x()) + " y=" + std::to_string(local.y()));
}

void PlayerWindow::refreshStatus()
{
    if (!_events) {
        return;
    }
    const PlayerEvents::State& s = _events->state();
    // For people: four significant digits, so 12.3456 shows as 12.35, and a dash while there is no
    // value yet. The stats line uses raw below, which does not shorten to four digits.
    auto number = [](const std::optional<double>& v) { return v ? QString::number(*v, 'g', 4) : QStringLiteral("-"); };
    QString text = s.playing ? QStringLiteral("ready") : (s.ready ? QStringLiteral("connected") : QStringLiteral("connecting…"));
    text += QStringLiteral(" · %1 fps (net %2) · rtt %3 ms · loss %4")
                .arg(_video->fps())
                .arg(_video->netFps())
                .arg(number(s.rtt), number(s.loss));
    if (s.exception) {
        text += QStringLiteral(" · exception %1").arg(*s.exception);
    }
    if (s.error) {
        text += QStringLiteral(" · error: %1").arg(QString::fromStdString(*s.error));
    }
    _status->setText(text);
    // Indexed by the capture state's numeric value, so the order here must match that enum and its
    // values must stay within 0 to 2.
    static const char* const kCapture[] = {"", " (requested)", " (capturing)"};
    _camera->setText(QStringLiteral("Allow camera") + kCapture[static_cast<int>(s.camera)]);
    _microphone->setText(QStringLiteral("Allow microphone") + kCapture[static_cast<int>(s.microphone)]);
    if (_options.stats) {
        auto raw = [](const std::optional<double>& v) { return v ? std::to_string(*v) : std::string("-"); };
        auto pts = [](int64_t ms) { return ms < 0 ? std::string("-") : std::to_string(ms); };
        // Here ready= reports playing, as the word does in the status text, not the ready flag.
        // The decoder may store a new picture between the two loads, so decoded and decoded_pts
        // can be one picture apart.
        Say("stats painted=" + std::to_string(_painted) + " fps=" + std::to_string(_video->fps()) +
            " net_fps=" + std::to_string(_video->netFps()) + " rtt=" + raw(s.rtt) + " loss=" + raw(s.loss) +
            " ready=" + (s.playing ? "1" : "0") +
            " exception=" + (s.exception ? std::to_string(*s.exception) : std::string("-")) +
            " received=" + std::to_string(_video->core().samplesHanded()) +
            " decoded=" + std::to_string(_decoded->pictures.load()) + " decoded_pts=" + pts(_decoded->ptsMs.load()) +
            " painted_pts=" + pts(_paintedPts));
    }
}

void PlayerWindow::finish(int code, const std::string& why)
{
    if (_finished) {
        return;
    }
    // Set before the work below, because grab() renders the widgets and can cause further paint
    // events, whose onPainted calls must then do nothing.
    _finished = true;
    if (!why.empty()) {
        std::fprintf(stderr, "qor-player: %s\n", why.c_str());
    }
    if (!_options.screenshot.empty()) {
        if (grab().save(QString::fromStdString(_options.screenshot), "PNG")) {
            Say("event screenshot file=" + _options.screenshot);
        } else {
            std::fprintf(stderr, "qor-player: cannot write the screenshot %s\n", _options.screenshot.c_str());
            // A screenshot that cannot be written turns success into failure but leaves an earlier
            // failure code as it is.
            code = code == kExitOk ? kExitFailed : code;
        }
    }
    Say("event quit code=" + std::to_string(code) + " painted=" + std::to_string(_painted));
    _tick->stop();
    // Closed while the event loop still runs; exit() only asks the loop to return, and the window
    // itself is destroyed later by its owner.
    closeDevice();
    QCoreApplication::exit(code);
}

// Goes from user to used: the device first, then the audio player it was given as a delegate, then
// the client that created it. Each pointer is reset, so a second call does nothing. _events is
// kept.
void PlayerWindow::closeDevice()
{
    if (_device) {
        _device->stopRealPlay();
        _device->close();
        _device.reset();
    }
    if (_audio) {
        _audio->destroyAudioQueue();
        _audio.reset();
    }
    _client.reset();
}
