#pragma once

// Openbox on the test's own Xvfb (the test runs under xvfb-run) for as long as the object lives,
// and screenshots of the root window; the X tools (xdotool, xprop, ImageMagick's import) run as
// programs.

#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>
#include <QRect>
#include <QWindow>

#include <chrono>
#include <cstdio>

#include "test_files.h"

namespace testsupport {

// Runs an X tool to its end; a failure or a non-zero exit fails the test. The limit only catches a
// tool that hangs: a screen grab of a sanitized suite's display took over 10 s at load 40.
inline bool RunTool(const QString& program, const QStringList& args, QByteArray* output = nullptr)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " " << args.join(' ').toStdString() << ": "
                      << p.readAllStandardError().toStdString();
        return false;
    }
    if (output) *output = p.readAllStandardOutput();
    return true;
}

// A window's position and size as the X server has them (xdotool's, for the client window).
inline QRect XGeometry(WId window)
{
    QByteArray out;
    if (!RunTool("xdotool", {"getwindowgeometry", QString::number(window)}, &out)) return {};
    int x = 0, y = 0, w = 0, h = 0;
    const auto at = out.indexOf("Position: ");
    const auto size = out.indexOf("Geometry: ");
    if (at < 0 || size < 0 || std::sscanf(out.constData() + at, "Position: %d,%d", &x, &y) != 2 ||
        std::sscanf(out.constData() + size, "Geometry: %dx%d", &w, &h) != 2) {
        ADD_FAILURE() << out.toStdString();
        return {};
    }
    return {x, y, w, h};
}

// The window manager's frame around a client window: its parent below the root, by xwininfo.
inline QRect XFrame(WId window)
{
    QByteArray tree;
    if (!RunTool("xwininfo", {"-id", QString::number(window), "-children"}, &tree)) return {};
    const auto at = tree.indexOf("Parent window id: ");
    if (at < 0) return {};
    const QString parent = QString::fromLatin1(tree.mid(at + 18, tree.indexOf(' ', at + 18) - at - 18));
    QByteArray info;
    if (!RunTool("xwininfo", {"-id", parent}, &info)) return {};
    const auto value = [&](const char* key) {
        const auto k = info.indexOf(key);
        return k < 0 ? -1 : info.mid(k + qstrlen(key)).trimmed().split('\n').front().toInt();
    };
    return QRect(value("Absolute upper-left X:"), value("Absolute upper-left Y:"), value("Width:"), value("Height:"));
}

class OpenboxSession {
public:
    OpenboxSession()
    {
        wm.start("openbox", {"--sm-disable"});
        wmReady = testsupport::WaitFor(
            [&] {
                // The root keeps the check window's id after a previous window manager of this
                // process has gone: ready only when the window it names exists.
                QProcess p;
                p.start("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"});
                p.waitForFinished(2000);
                const QByteArray out = p.readAllStandardOutput();
                const auto at = out.indexOf("# ");
                if (!out.contains("window id") || at < 0) return false;
                QProcess check;
                check.start("xprop", {"-id", QString::fromLatin1(out.mid(at + 2).trimmed()), "_NET_WM_NAME"});
                check.waitForFinished(2000);
                return check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0;
            },
            std::chrono::seconds(10));
        // The check window appears a moment before openbox manages new windows.
        testsupport::WaitFor([] { return false; }, std::chrono::milliseconds(300));
    }
    virtual ~OpenboxSession()
    {
        wm.terminate();
        wm.waitForFinished(3000);
    }
    QImage screenshot()
    {
        const auto file = dir.path() / "root.png";
        if (!RunTool("import", {"-window", "root", QString::fromStdString(file.string())})) return {};
        return QImage(QString::fromStdString(file.string()));
    }

    QProcess wm;
    bool wmReady = false;
    TempDir dir;
};

}  // namespace testsupport
