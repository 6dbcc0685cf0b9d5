#pragma once

#include <QList>
#include <QObject>

class AppDelegate;
class QAction;
class QMenuBar;
class QWidget;

// The application's menu, built in code: the update check and quit, the main window (Ctrl+N) and
// the device windows' aspect ratios (each ratio item carries its ratio's text as data). One set
// of actions; each main window gets a bar of its own made of them (makeMenuBar). Qt hands that bar
// to the desktop's global menu bar when the session has one (the bar then shows nothing in the
// window); without one, which is the common Linux desktop, the bar sits in the window. The
// shortcut actions are also added to every main window, device window and pop-up, with the
// application-wide context: their keys work from any window, wherever the bar is and whether or
// not the main window is open (one action each, so a key never fires twice).
class MainMenu : public QObject {
public:
    explicit MainMenu(AppDelegate& delegate, QObject* parent = nullptr);

    QAction* updateAction() const { return update_; }
    QAction* quitAction() const { return quit_; }
    // "New window" (Ctrl+N); the device windows carry it too.
    QAction* newWindowAction() const { return newWindow_; }
    // In menu order.
    const QList<QAction*>& aspectRatioActions() const { return ratios_; }
    // The actions with a key of their own.
    QList<QAction*> shortcutActions() const { return {update_, quit_, newWindow_}; }

    // The bar of one main window, a child of that window.
    QMenuBar* makeMenuBar(QWidget* window) const;

private:
    QAction* update_ = nullptr;
    QAction* quit_ = nullptr;
    QAction* newWindow_ = nullptr;
    QList<QAction*> ratios_;
};
