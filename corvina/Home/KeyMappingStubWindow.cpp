/*
 * Feeds a plain Qt widget's events to the key-mapping hooks. Key presses and releases go to the
 * hooks first and reach QWidget only when the hooks decline them. Focus loss, deactivation and
 * close are reported to the hooks before the base class handles them.
 */
#include "KeyMappingStubWindow.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QVBoxLayout>

KeyMappingStubWindow::KeyMappingStubWindow(int64_t deviceID, ICloudPhoneCommunicator& communicator,
                                           std::function<bool()> isActiveDevice)
    : mainView_(new QWidget(this))
{
    setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mainView_);
    // A click on the picture must not take keyboard focus, or key events would no longer arrive at
    // this window's handlers.
    mainView_->setFocusPolicy(Qt::NoFocus);
    hooks_ = std::make_unique<KeyMappingRuntimeHooks>(*this, *mainView_, communicator, std::move(isActiveDevice));
    hooks_->state.deviceID = deviceID;
}

KeyMappingStubWindow::~KeyMappingStubWindow() = default;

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
    // Qt sends ActivationChange on gaining and on losing activation, so isActiveWindow() picks out
    // the loss.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow()) hooks_->windowBecameInactive();
    QWidget::changeEvent(event);
}

void KeyMappingStubWindow::closeEvent(QCloseEvent* event)
{
    hooks_->windowWillClose();
    QWidget::closeEvent(event);
}
