#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class CloudPhoneLibrary;
class CloudPhoneTouchView;
class CloudPhoneVideoView;

// Shows one playing device: the library's video view with the touch view above it, both filling
// the player. The device's rotation is drawn, not applied to widgets: the video view paints the
// picture turned about its centre (at 90 and 270 degrees the turned picture covers the player
// exactly) and the touch view undoes the same angle for its touches. Main thread only, except
// applyRotation.
class CloudPhonePlayerView : public QWidget {
public:
    CloudPhonePlayerView(std::optional<std::string> uuid, CloudPhoneLibrary& library, QWidget* parent = nullptr);
    ~CloudPhonePlayerView() override;

    const std::optional<std::string>& uuid() const { return uuid_; }
    // Called once with uuid() when the first frame has been decoded; on the main thread.
    std::function<void(const std::optional<std::string>&)> onFirstVideoFrameReceived;

    CloudPhoneVideoView& renderView() const { return *renderView_; }
    CloudPhoneTouchView& touchView() const { return *touchView_; }
    bool isLandscape() const { return isLandscape_; }
    double currentRotationDegrees() const { return currentRotationDegrees_; }

    // Keeps the player the size of its parent from now on; nothing without a parent.
    void pinToSuperview();
    // Any thread: elsewhere than the main thread the call is posted to the main queue.
    void applyRotation(double degrees);

    static CloudPhoneVideoView* makeDeviceVideoView(CloudPhoneLibrary& library, QWidget* parent);

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::optional<std::string> uuid_;
    CloudPhoneVideoView* renderView_;
    CloudPhoneTouchView* touchView_;
    QPointer<QWidget> pinnedTo_;
    bool isLandscape_ = false;
    double currentRotationDegrees_ = 0;
};
