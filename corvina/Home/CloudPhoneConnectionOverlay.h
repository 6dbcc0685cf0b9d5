#pragma once

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

// The spinner of the connection overlay: twelve painted spokes turning while it animates,
// nothing drawn when stopped.
class CloudPhoneLoadingIndicator : public QWidget {
public:
    explicit CloudPhoneLoadingIndicator(QWidget* parent = nullptr);
    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return timer_.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer timer_;
    int step_ = 0;
};

// Covers the picture while the device connects (spinner), while a lost link reconnects (spinner,
// "Reconnect" and the reason) or after play stopped ("Reconnect" and, when there is one, a short
// reason). It fills its parent, the black picture area.
class CloudPhoneConnectionOverlay : public QWidget {
public:
    explicit CloudPhoneConnectionOverlay(QWidget* parent);

    CloudPhoneLoadingIndicator* loadingIndicator() const { return indicator_; }
    QPushButton* reconnectButton() const { return reconnect_; }
    QLabel* reasonLabel() const { return reason_; }

    void showConnecting();
    // Overlay and button shown, spinner stopped; an empty reason hides the reason line.
    void showReconnect(const QString& reason);
    // A lost link the session is reconnecting: the spinner turns above "Reconnect" (which starts
    // a new play at once) and the reason under it.
    void showReconnecting(const QString& reason);
    void hideAll();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void place();

    CloudPhoneLoadingIndicator* indicator_;
    QPushButton* reconnect_;
    QLabel* reason_;
};
