/*
 * Asks the file manager on the session bus to select a file and returns without waiting, or opens
 * the file's folder when the bus, the service or the send fails.
 */
#include "FileRevealer.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

void DesktopFileRevealer::reveal(const std::string& path)
{
    const QString file = QString::fromStdString(path);
    const QString service = "org.freedesktop.FileManager1";
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(service)) {
        QDBusMessage call = QDBusMessage::createMethodCall(service, "/org/freedesktop/FileManager1", service, "ShowItems");
        call << QStringList{QUrl::fromLocalFile(file).toString()} << QString();
        // Not waited for: a slow file manager must not hold up the window.
        if (bus.send(call)) return;
    }
    // absolutePath leaves the file name out, so /a/b.txt opens /a.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(file).absolutePath()));
}
