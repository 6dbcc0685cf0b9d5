#include "MainMenu.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>

#include "AppDelegate.h"
#include "CommandProcessor.h"

QMenuBar* buildMainMenu(AppDelegate& delegate)
{
    auto* bar = new QMenuBar(nullptr);
    bar->setNativeMenuBar(true);
    QMenu* app = bar->addMenu("Orrin");
    QAction* update = app->addAction("检查更新…");
    QObject::connect(update, &QAction::triggered, &delegate, [&delegate] { delegate.checkForUpdates(); });
    app->addSeparator();
    QAction* quit = app->addAction("退出");
    quit->setShortcut(QKeySequence::Quit);
    quit->setMenuRole(QAction::QuitRole);
    QObject::connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);

    QMenu* file = bar->addMenu("文件");
    QAction* newWindow = file->addAction("新建窗口");
    newWindow->setObjectName(kNewWindowAction);
    newWindow->setShortcut(QKeySequence::New);
    QObject::connect(newWindow, &QAction::triggered, &delegate, [&delegate] { delegate.newWindow(); });

    QMenu* ratios = bar->addMenu("宽高比");
    for (const auto ratio : CommandProcessor::allAspectRatios()) {
        const QString text = QString::fromUtf8(CommandProcessor::rawValue(ratio).data(),
                                               static_cast<qsizetype>(CommandProcessor::rawValue(ratio).size()));
        QAction* item = ratios->addAction(text);
        item->setData(text);
        QObject::connect(item, &QAction::triggered, &delegate, [&delegate, item] { delegate.setAspectRatio(item->data()); });
    }
    for (QAction* action : {update, quit, newWindow}) {
        action->setShortcutContext(Qt::ApplicationShortcut);
    }
    delegate.setMenuActions({update, quit, newWindow});
    return bar;
}
