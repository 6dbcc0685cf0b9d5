#pragma once

#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

#include "CloudPhoneDecodedFrame.h"
#include "CloudPhoneFrameLayer.h"

class VideoFormatDesc;
namespace platform {
class SerialQueue;
}

// A stand-alone sink for decoded frames: they pass through the serial queue
// "cloudphone.render.queue" to the main thread and are shown as the control timebase reaches their
// time stamps. The first frame after creation, a failure or a new format starts the timebase
// from its own time stamp and is reported through onFirstFrameRendered.
class CloudPhoneRenderView : public QWidget {
public:
    explicit CloudPhoneRenderView(QWidget* parent = nullptr, CloudPhoneFrameLayer::Clock clock = {});
    ~CloudPhoneRenderView() override;

    std::function<void()> onFirstFrameRendered;

    // Any thread. 0: taken (it may still be dropped when it comes up for display); -1: no frame.
    int32_t videoSampleBuffer(std::shared_ptr<const CloudPhoneDecodedFrame> frame);
    // Any thread. The next frame shown is reported as a first frame again.
    void videoFormatDesc(std::shared_ptr<const VideoFormatDesc> description);

    static bool isKeyFrame(const CloudPhoneDecodedFrame& frame);

    bool isFirstFrame() const { return isFirstFrame_; }
    bool needSetTimeBase() const { return needSetTimeBase_; }
    CloudPhoneFrameLayer& displayLayer() { return displayLayer_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void display(const std::shared_ptr<const CloudPhoneDecodedFrame>& frame);
    void resetForNewFormat();
    // Hops through the render queue to the main thread; nothing once the view is gone.
    void viaRenderQueue(std::function<void(CloudPhoneRenderView&)> task);
    void showDueFrames();

    bool isFirstFrame_ = true;
    bool needSetTimeBase_ = true;
    CloudPhoneFrameLayer displayLayer_;
    QTimer pacer_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::unique_ptr<platform::SerialQueue> renderQueue_;
};
