/*
 * Stacks the library's video view under a touch view, keeps both as large as the player and gives
 * both the same rotation. Once pinToSuperview has run, a resize of the parent reaches eventFilter,
 * which resizes the player; resizeEvent then refits the two children and, in landscape, posts a
 * repeat of the stored angle. applyRotation alone writes that angle and the landscape flag.
 */
#include "CloudPhonePlayerView.h"

#include <QResizeEvent>

#include "CloudPhoneLibrary.h"
#include "CloudPhoneTouchView.h"
#include "CloudPhoneVideoView.h"
#include "FileLogger.h"
#include "MainExecutor.h"
#include "ViewRotation.h"

namespace {

// The rotation helpers' duration argument: the turns are applied without animation all the same.
constexpr double kRotationDuration = 0.3;

// Compares exactly, without reducing the angle: -90 and 270 count, while 0, 180 and 450 do not.
bool IsLandscapeAngle(double degrees)
{
    return degrees == 90 || degrees == 270 || degrees == -90 || degrees == -270;
}

std::string AngleText(double degrees) { return QString::number(degrees).toStdString(); }

}  // namespace

CloudPhoneVideoView* CloudPhonePlayerView::makeDeviceVideoView(CloudPhoneLibrary& library, QWidget* parent)
{
    CloudPhoneVideoView* view = library.makeVideoView(parent);
    view->setAutoFillBackground(true);
    QPalette palette = view->palette();
    palette.setColor(QPalette::Window, Qt::black);
    view->setPalette(palette);
    return view;
}

CloudPhonePlayerView::CloudPhonePlayerView(std::optional<std::string> uuid, CloudPhoneLibrary& library, QWidget* parent)
    : QWidget(parent), uuid_(std::move(uuid)), renderView_(makeDeviceVideoView(library, this)),
      touchView_(new CloudPhoneTouchView(this))
{
    if (uuid_) {
        setObjectName(QString::fromStdString(*uuid_));
    }
    // Created after the video view: the touch view lies on top and takes every click.
    touchView_->raise();
    renderView_->setGeometry(rect());
    touchView_->setGeometry(rect());

    // The pointer is tested inside the posted task because the player can be destroyed between the
    // post and the run. The callback is read there too, so it may be assigned after construction.
    QPointer<CloudPhonePlayerView> weak(this);
    renderView_->setOnFirstVideoFrame([weak] {
        platform::MainExecutor::Post([weak] {
            if (weak && weak->onFirstVideoFrameReceived) {
                weak->onFirstVideoFrameReceived(weak->uuid_);
            }
        });
    });
}

CloudPhonePlayerView::~CloudPhonePlayerView()
{
    // Reads null once the pinned widget is destroyed, so the filter is only taken off a living
    // one.
    if (pinnedTo_) {
        pinnedTo_->removeEventFilter(this);
    }
}

void CloudPhonePlayerView::pinToSuperview()
{
    QWidget* superview = parentWidget();
    if (!superview) {
        return;
    }
    // Pinning again after a change of parent moves the filter, so the old parent's resizes no
    // longer size the player.
    if (pinnedTo_) {
        pinnedTo_->removeEventFilter(this);
    }
    pinnedTo_ = superview;
    superview->installEventFilter(this);
    // The filter reports later resizes only; the present size has to be taken here.
    setGeometry(superview->rect());
}

bool CloudPhonePlayerView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == pinnedTo_ && event->type() == QEvent::Resize) {
        setGeometry(pinnedTo_->rect());
    }
    return QWidget::eventFilter(watched, event);
}

void CloudPhonePlayerView::applyRotation(double degrees)
{
    if (!platform::MainExecutor::IsMainThread()) {
        // QPointer is only read on the main thread, where the player is destroyed.
        auto* self = this;
        platform::MainExecutor::Post([weak = QPointer<CloudPhonePlayerView>(self), degrees] {
            if (weak) {
                weak->applyRotation(degrees);
            }
        });
        return;
    }
    currentRotationDegrees_ = degrees;
    isLandscape_ = IsLandscapeAngle(degrees);
    for (QWidget* view : {static_cast<QWidget*>(renderView_), static_cast<QWidget*>(touchView_)}) {
        if (degrees != 0) {
            ViewRotation::rotateAroundCenter(view, degrees, false, kRotationDuration);
        } else {
            ViewRotation::resetRotation(view, false, kRotationDuration);
        }
    }
    // Sent for 0 as well, so that an earlier angle does not stay behind in the views.
    renderView_->setRotationDegrees(degrees);
    touchView_->setRotationDegrees(degrees);
}

void CloudPhonePlayerView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    renderView_->setGeometry(rect());
    touchView_->setGeometry(rect());
    if (isLandscape_) {
        // The angle is read when the task runs: if applyRotation(0) comes between a resize at 90
        // and this task, 0 is applied, not the old 90.
        platform::MainExecutor::Post([weak = QPointer<CloudPhonePlayerView>(this)] {
            if (!weak) {
                return;
            }
            LogVideo("📐🔄 横屏模式：重新确保旋转 " + AngleText(weak->currentRotationDegrees_) + "°", LogLevel::debug);
            weak->applyRotation(weak->currentRotationDegrees_);
            LogVideo("📐✅ 旋转已重新应用", LogLevel::debug);
        });
    }
}
