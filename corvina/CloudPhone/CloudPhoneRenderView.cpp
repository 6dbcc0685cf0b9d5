/*
 * Takes decoded frames from any thread, brings them to the main thread and paints the one that is
 * due. Frames and format changes share viaRenderQueue, so they come out in the order they went in.
 * On the main thread display() checks the frame, starts the timebase if needed and queues the
 * frame in the layer; showDueFrames then lets the layer advance and keeps the pacer timer running
 * while frames wait. The flags and the layer are changed on the main thread only.
 */
#include "CloudPhoneRenderView.h"

#include <QPainter>

#include <cstdio>

#include "FileLogger.h"
#include "MainExecutor.h"
#include "SerialQueue.h"

namespace {

// How often waiting frames are checked against the timebase: below one frame at 120 fps.
constexpr int kPacerIntervalMs = 4;

std::string Seconds(int64_t ptsMs)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", ptsMs / 1000.0);
    return text;
}

void RenderLog(const std::string& text) { LogVideo("[Render] " + text, LogLevel::debug); }

}  // namespace

CloudPhoneRenderView::CloudPhoneRenderView(QWidget* parent, CloudPhoneFrameLayer::Clock clock)
    : QWidget(parent), displayLayer_(std::move(clock)),
      renderQueue_(std::make_unique<platform::SerialQueue>("cloudphone.render.queue"))
{
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    setPalette(palette);
    RenderLog("controlTimebase created");
    pacer_.setInterval(kPacerIntervalMs);
    pacer_.setTimerType(Qt::PreciseTimer);
    // The pacer is not started here: showDueFrames starts it when a frame has to wait.
    QObject::connect(&pacer_, &QTimer::timeout, this, [this] { showDueFrames(); });
}

CloudPhoneRenderView::~CloudPhoneRenderView()
{
    // Goes first, so that tasks still queued find the token expired and return early while the
    // queue is being joined.
    alive_.reset();
    // Joins the queue's thread: nothing of it runs past this point.
    renderQueue_.reset();
    displayLayer_.flushAndRemoveImage();
}

// The raw pointer is used only on the main thread, straight after the token is checked there. The
// view is destroyed on that same thread, so it cannot vanish between the check and the task.
void CloudPhoneRenderView::viaRenderQueue(std::function<void(CloudPhoneRenderView&)> task)
{
    std::weak_ptr<int> alive = alive_;
    renderQueue_->Post([alive, self = this, task = std::move(task)] {
        if (alive.expired()) {
            return;
        }
        platform::MainExecutor::Post([alive, self, task] {
            if (!alive.expired()) {
                task(*self);
            }
        });
    });
}

int32_t CloudPhoneRenderView::videoSampleBuffer(std::shared_ptr<const CloudPhoneDecodedFrame> frame)
{
    if (!frame) {
        RenderLog("videoSampleBuffer is nil");
        return -1;
    }
    viaRenderQueue([frame = std::move(frame)](CloudPhoneRenderView& view) { view.display(frame); });
    return 0;
}

void CloudPhoneRenderView::videoFormatDesc(std::shared_ptr<const VideoFormatDesc> description)
{
    RenderLog(std::string("videoFormatDesc:") + (description ? "new" : "none"));
    viaRenderQueue([](CloudPhoneRenderView& view) { view.resetForNewFormat(); });
}

void CloudPhoneRenderView::resetForNewFormat()
{
    isFirstFrame_ = true;
    displayLayer_.flushAndRemoveImage();
    update();
}

void CloudPhoneRenderView::display(const std::shared_ptr<const CloudPhoneDecodedFrame>& frame)
{
    if (!frame->isValid() || !frame->dataReady) {
        RenderLog("Invalid or not ready sampleBuffer");
        return;
    }
    // The frame that meets the failure is dropped too; the next one starts the timebase afresh and
    // is reported as a first frame.
    if (displayLayer_.status() == CloudPhoneFrameLayer::Status::failed) {
        RenderLog("Layer is in a failed state, attempting to reset.");
        displayLayer_.flushAndRemoveImage();
        isFirstFrame_ = true;
        needSetTimeBase_ = true;
        update();
        return;
    }
    const bool key = isKeyFrame(*frame);
    const std::string flag = key ? "true" : "false";
    if (!displayLayer_.isReadyForMoreMediaData()) {
        RenderLog("layer not ready, skip frame with PTS: " + Seconds(frame->ptsMs) + ",isKeyFrame:" + flag);
        // A gap follows the refused frame, so the next accepted one sets the timebase again. If
        // that frame is stamped 2500 ms, the timebase jumps to 2.5 and waiting frames with earlier
        // stamps are due at once.
        needSetTimeBase_ = true;
        return;
    }
    // Has to precede showDueFrames below: with the timebase at the frame's own stamp, 5.0 for 5000
    // ms, the frame is due immediately.
    if (needSetTimeBase_) {
        needSetTimeBase_ = false;
        displayLayer_.setTimebase(frame->ptsMs / 1000.0, 1.0);
        RenderLog("Timebase started at PTS: " + Seconds(frame->ptsMs));
    }
    // The callback runs before the frame is queued, so the layer's image is not yet this frame.
    if (isFirstFrame_) {
        isFirstFrame_ = false;
        if (onFirstFrameRendered) {
            onFirstFrameRendered();
        }
    }
    displayLayer_.enqueue(frame);
    RenderLog("Successfully enqueued frame with PTS: " + Seconds(frame->ptsMs) + ",isKeyFrame:" + flag);
    showDueFrames();
}

void CloudPhoneRenderView::showDueFrames()
{
    if (displayLayer_.advance()) {
        update();
    }
    if (displayLayer_.pendingCount() == 0) {
        // Starting an active QTimer restarts its interval, so frames arriving less than 4 ms apart
        // could keep putting off the timeout; hence the isActive test.
        pacer_.stop();
    } else if (!pacer_.isActive()) {
        pacer_.start();
    }
}

// Only the first attachment counts, and only the presence of "NotSync", not its value: [{}] is a
// key frame, [{"NotSync":false}] is not. Missing or empty attachments give false.
bool CloudPhoneRenderView::isKeyFrame(const CloudPhoneDecodedFrame& frame)
{
    if (!frame.attachments || !frame.attachments->is_array() || frame.attachments->empty()) {
        return false;
    }
    const nlohmann::json& first = frame.attachments->front();
    return first.is_object() && !first.contains("NotSync");
}

void CloudPhoneRenderView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QImage& image = displayLayer_.image();
    // Without a picture the view is painted green, over the black background set in the
    // constructor.
    if (image.isNull()) {
        painter.fillRect(rect(), Qt::green);
        return;
    }
    // Stretched to the view, as the display layer's "resize" gravity does.
    painter.drawImage(QRectF(rect()), image);
}
