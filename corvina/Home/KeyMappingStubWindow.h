#pragma once

#include <memory>

#include <QWidget>

#include "KeyMappingHooks.h"

class KeyMappingConfigManager;
class KeyMappingEditor;

// A bare device window for key mapping: a picture area, the key-mapping panel's container at its
// right, and the routing of the real device window (keys first to key mapping, the release paths on
// focus loss, deactivation and close, marker refresh on resize). It stands in until the device
// window carries `KeyMappingRuntimeHooks` and `KeyMappingEditor` itself; tools and tests drive it.
class KeyMappingStubWindow : public QWidget {
public:
    // `manager` serves the editor's plans; none: the shared manager, taken when the editor is
    // first used.
    KeyMappingStubWindow(int64_t deviceID, ICloudPhoneCommunicator& communicator, std::function<bool()> isActiveDevice,
                         KeyMappingConfigManager* manager = nullptr);
    ~KeyMappingStubWindow() override;

    KeyMappingRuntimeHooks& hooks() { return *hooks_; }
    QWidget& mainView() { return *mainView_; }
    QWidget& keyMappingPanel() { return *panel_; }
    KeyMappingEditor& editor();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* mainView_;
    QWidget* panel_;
    ICloudPhoneCommunicator& communicator_;
    KeyMappingConfigManager* manager_;
    std::unique_ptr<KeyMappingRuntimeHooks> hooks_;
    std::unique_ptr<KeyMappingEditor> editor_;
};
