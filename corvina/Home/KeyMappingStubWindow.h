#pragma once

#include <memory>

#include <QWidget>

#include "KeyMappingHooks.h"

// A bare device window for key mapping: a picture area and the routing of the real device window
// (keys first to key mapping, the release paths on focus loss, deactivation and close). It stands
// in until the device window carries `KeyMappingRuntimeHooks` itself; tools and tests drive it.
class KeyMappingStubWindow : public QWidget {
public:
    KeyMappingStubWindow(int64_t deviceID, ICloudPhoneCommunicator& communicator, std::function<bool()> isActiveDevice);
    ~KeyMappingStubWindow() override;

    KeyMappingRuntimeHooks& hooks() { return *hooks_; }
    QWidget& mainView() { return *mainView_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* mainView_;
    std::unique_ptr<KeyMappingRuntimeHooks> hooks_;
};
