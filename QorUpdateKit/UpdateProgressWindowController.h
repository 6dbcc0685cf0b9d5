#pragma once

#include <functional>

#include <QWidget>

#include "UpdateInfo.h"

class QLabel;
class QProgressBar;
class QPushButton;

// The small window "应用更新" that shows the update's offer and progress (440 x 190, closable,
// not resizable). The manager creates it on first use and keeps it; closing only hides it.
class UpdateProgressWindowController : public QWidget {
public:
    UpdateProgressWindowController(std::function<void()> cancelAction, std::function<void()> updateAction);

    // Brings the window up and centres it on the screen.
    void showWindow();
    void refresh(const UpdateState& state);

    QLabel* statusLabel() const { return statusLabel_; }
    QLabel* detailLabel() const { return detailLabel_; }
    QProgressBar* progress() const { return progress_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QPushButton* updateButton() const { return updateButton_; }
    bool closeButtonShown() const { return closeButtonShown_; }

private:
    void setCloseButtonShown(bool shown);
    void busy(bool animating);

    QLabel* statusLabel_;
    QLabel* detailLabel_;
    QProgressBar* progress_;
    QPushButton* cancelButton_;
    QPushButton* updateButton_;
    std::function<void()> cancelAction_;
    bool closeButtonShown_ = true;
};
