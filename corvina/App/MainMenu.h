#pragma once

class AppDelegate;
class QMenuBar;

// The application's menu, built in code: the main window (Ctrl+N), the update check and the device
// windows' aspect ratios (each item carries its ratio's text as data). The bar has no parent, so
// a desktop with a global menu shows it there; the actions are also added to every main window,
// so their shortcuts work in any case.
// The "new window" item (Ctrl+N) is the bar's action of this object name; the device windows
// carry it too.
inline constexpr const char* kNewWindowAction = "newWindow";
QMenuBar* buildMainMenu(AppDelegate& delegate);
