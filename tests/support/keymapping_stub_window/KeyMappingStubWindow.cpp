/*
 * Builds a window with a picture area and a side panel, and passes its Qt events on to the
 * key-mapping hooks and, once it exists, the editor. Keys are offered to the hooks first and reach
 * QWidget only when the hooks decline them. The constructor makes the hooks, while the editor
 * waits for its first use; both work on the same child widgets.
 */
#include "KeyMappingStubWindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>

#include "KeyMappingConfigManager.h"
#include "KeyMappingEditor.h"

KeyMappingStubWindow::KeyMappingStubWindow(int64_t deviceID, ICloudPhoneCommunicator& communicator,
                                           std::function<bool()> isActiveDevice, KeyMappingConfigManager* manager)
    : mainView_(new QWidget(this)), panel_(new QWidget(this)), communicator_(communicator), manager_(manager)
{
    setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(mainView_, 1);
    layout->addWidget(panel_);
    // The picture area takes no focus, so key events arrive at the window, whose handlers route
    // them.
    mainView_->setFocusPolicy(Qt::NoFocus);
    panel_->setFixedWidth(0);
    panel_->hide();
    hooks_ = std::make_unique<KeyMappingRuntimeHooks>(*this, *mainView_, communicator, std::move(isActiveDevice));
    hooks_->state.deviceID = deviceID;
}

KeyMappingStubWindow::~KeyMappingStubWindow()
{
    // The editor's widgets and callbacks refer to the hooks: it goes first.
    editor_.reset();
}

KeyMappingEditor& KeyMappingStubWindow::editor()
{
    // A null manager_ is resolved only here, so a run that never asks for the editor never touches
    // the shared manager.
    if (!editor_) {
        editor_ = std::make_unique<KeyMappingEditor>(KeyMappingEditor::Views{this, mainView_, panel_, nullptr}, *hooks_,
                                                     communicator_, manager_ ? *manager_ : KeyMappingConfigManager::shared());
    }
    return *editor_;
}

void KeyMappingStubWindow::keyPressEvent(QKeyEvent* event)
{
    if (hooks_->keyEvent(*event)) return event->accept();
    QWidget::keyPressEvent(event);
}

void KeyMappingStubWindow::keyReleaseEvent(QKeyEvent* event)
{
    if (hooks_->keyEvent(*event)) return event->accept();
    QWidget::keyReleaseEvent(event);
}

void KeyMappingStubWindow::focusOutEvent(QFocusEvent* event)
{
    hooks_->resignedFirstResponder();
    QWidget::focusOutEvent(event);
}

void KeyMappingStubWindow::changeEvent(QEvent* event)
{
    // Qt sends ActivationChange for gaining and for losing activation; the second test keeps only
    // the loss.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow()) hooks_->windowBecameInactive();
    QWidget::changeEvent(event);
}

void KeyMappingStubWindow::closeEvent(QCloseEvent* event)
{
    // Closing must not create an editor, hence the member and not editor().
    if (editor_) editor_->windowWillClose();
    hooks_->windowWillClose();
    QWidget::closeEvent(event);
}

void KeyMappingStubWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (editor_) editor_->scheduleKeyMappingMarkerRefresh();
}
