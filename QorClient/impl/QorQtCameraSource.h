#pragma once

#include <memory>

#include "QorCameraFrameSource.h"

class QorLoopThread;
class QCamera;
class QMediaCaptureSession;
class QVideoSink;

// The machine's camera through Qt Multimedia: the camera at the wanted position, or else the
// default one (webcams report no position). Its frames arrive on the thread "qor.video.capture".
class QorQtCameraSource : public QorCameraFrameSource {
public:
    QorQtCameraSource();
    ~QorQtCameraSource() override;
    bool start(const QorStreamVideoInfo& info, bool front, FrameHandler handler, std::string& error) override;
    void stop() override;

private:
    bool startOnThread(const QorStreamVideoInfo& info, bool front, std::string& error);
    void stopOnThread();

    std::unique_ptr<QorLoopThread> _thread;  // "qor.video.capture"
    QCamera* _camera = nullptr;
    QMediaCaptureSession* _session = nullptr;
    QVideoSink* _sink = nullptr;
    FrameHandler _handler;
};
