/*
 * Creates the menu's actions once, in the constructor, and wires them to the delegate or, for
 * quitting, to the application. Each makeMenuBar call builds new menus around those same actions,
 * so a change to an action shows in every bar.
 */
#include "MainMenu.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>

#include "AppDelegate.h"
#include "CommandProcessor.h"

MainMenu::MainMenu(AppDelegate& delegate, QObject* parent) : QObject(parent)
{
    update_ = new QAction("检查更新…", this);
    // With the delegate as context object, Qt drops the connection when the delegate is destroyed,
    // so the captured reference is not used afterwards.
    connect(update_, &QAction::triggered, &delegate, [&delegate] { delegate.checkForUpdates(); });
    quit_ = new QAction("退出", this);
    quit_->setShortcut(QKeySequence::Quit);
    quit_->setMenuRole(QAction::QuitRole);
    // Queued, so quitting starts from the event loop after the menu's own click handling has
    // returned.
    connect(quit_, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    newWindow_ = new QAction("新建窗口", this);
    newWindow_->setShortcut(QKeySequence::New);
    connect(newWindow_, &QAction::triggered, &delegate, [&delegate] { delegate.newWindow(); });
    // Must follow the creation of all three actions, since shortcutActions() reads their pointers.
    for (QAction* action : shortcutActions()) {
        action->setShortcutContext(Qt::ApplicationShortcut);
    }
    for (const auto ratio : CommandProcessor::allAspectRatios()) {
        const auto raw = CommandProcessor::rawValue(ratio);
        const QString text = QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
        auto* item = new QAction(text, this);
        item->setData(text);
        connect(item, &QAction::triggered, &delegate, [&delegate, item] { delegate.setAspectRatio(item->data()); });
        ratios_.push_back(item);
    }
}

QMenuBar* MainMenu::makeMenuBar(QWidget* window) const
{
    auto* bar = new QMenuBar(window);
    bar->setNativeMenuBar(true);
    // Each menu's pop-up window has a name of its own (never shown: the window manager does not
    // manage pop-ups), so a person's tools and the tests can tell which one is open.
    const auto addMenu = [bar](const QString& title, const char* windowName, const QList<QAction*>& actions) {
        QMenu* menu = bar->addMenu(title);
        menu->setWindowTitle(windowName);
        // The menu does not take ownership: the actions stay children of MainMenu and outlive a
        // closed window's bar.
        menu->addActions(actions);
        return menu;
    };
    QMenu* app = addMenu("Orrin", "Orrin menu", {update_});
    app->addSeparator();
    app->addAction(quit_);
    addMenu("文件", "File menu", {newWindow_});
    addMenu("宽高比", "Aspect ratio menu", ratios_);
    return bar;
}
