#pragma once

class AppDelegate;
class QMenuBar;

// The application's menu, built in code: a new device window, the update check and the device
// windows' aspect ratios (each item carries its ratio's text as data). The bar has no parent, so
// a desktop with a global menu shows it there; the actions are also added to every main window,
// so their shortcuts work in any case.
QMenuBar* buildMainMenu(AppDelegate& delegate);
