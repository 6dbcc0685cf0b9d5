#pragma once

#include <memory>

#include <QWidget>

#include "KeyMappingHooks.h"

class KeyMappingConfigManager;
class KeyMappingEditor;

// A bare window for key mapping, for the tests and the benchmarks: a picture area, the key-mapping
// panel's container at its right, and the device window's routing (keys first to key mapping, the
// release paths on focus loss, deactivation and close, marker refresh on resize), so that the hooks
// and the editor run without a device window's player, sidebar and services.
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
