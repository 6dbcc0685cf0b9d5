#pragma once

// The player's window: one device's video with a touch layer over it, a status line and the
// consent switches of the device's camera and microphone requests.

#include <QWidget>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "PlayerOptions.h"

class QCheckBox;
class QLabel;
class QTimer;
class QorClient;
class QorDevice;
class QorDeviceAudioPlayer;
class QorDeviceTouchView;
class QorDeviceVideoView;
class PlayerEvents;

class PlayerWindow : public QWidget {
public:
    explicit PlayerWindow(const PlayerOptions& options);
    ~PlayerWindow() override;

    // Creates the device and starts its stream; false with `error` set when the library refuses.
    bool start(std::string& error);
    // Saves the screenshot when asked, stops the stream, closes the device and ends the event
    // loop with `code` (once; later calls do nothing).
    void finish(int code, const std::string& why = {});

    uint64_t painted() const { return _painted; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void onPainted();
    void injectClick(double x, double y);
    void refreshStatus();
    void closeDevice();

    PlayerOptions _options;
    QorDeviceVideoView* _video = nullptr;
    QorDeviceTouchView* _touch = nullptr;
    QLabel* _status = nullptr;
    QCheckBox* _camera = nullptr;
    QCheckBox* _microphone = nullptr;
    QTimer* _tick = nullptr;

    std::shared_ptr<QorClient> _client;
    std::shared_ptr<QorDevice> _device;
    std::shared_ptr<PlayerEvents> _events;
    std::shared_ptr<QorDeviceAudioPlayer> _audio;

    // Written on the decoder's queue, read by the stats line; shared so that a decode finishing
    // after the window has gone writes to something alive.
    struct Decoded {
        std::atomic<uint64_t> pictures{0};
        std::atomic<int64_t> ptsMs{-1};  // the newest picture's stream time
    };
    std::shared_ptr<Decoded> _decoded = std::make_shared<Decoded>();

    uint64_t _painted = 0;  // new pictures painted
    qint64 _lastPicture = 0;  // cache key of the picture painted last
    int64_t _presentedPts = -1;  // stream time of the picture handed to the view last
    int64_t _paintedPts = -1;  // stream time of the picture painted last
    bool _finished = false;
};
