#pragma once

// The real program as a child process under the test's X server, with HOME, the XDG folders, the
// runtime folder and the configuration in a temporary folder of its own.
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QMap>
#include <QRect>

#include "test_files.h"

namespace apptest {

namespace fs = std::filesystem;
using testsupport::TempDir;

// A file with its folders.
inline void WriteFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    testsupport::WriteFile(path, text);
}

// WebEngine's start-up on a loaded machine (or under a sanitizer) takes seconds; these are bounds.
constexpr int kStartMs = 60000;

class Sandbox {
public:
    // The default configuration has no API host: the version request fails at once and the
    // built-in package is used.
    // `homeName` names the home folder inside the temporary one.
    explicit Sandbox(const std::string& config = "{\"corvina\": {}}", const std::string& homeName = "home")
    {
        home_ = dir_.path() / homeName;
        fs::create_directories(home_ / ".config");
        fs::create_directories(run_ = dir_.path() / "run");
        ::chmod(run_.c_str(), 0700);
        WriteFile(dir_.path() / "config.json", config);
    }

    QProcessEnvironment Environment() const
    {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString(home_.string()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((home_ / ".config").string()));
        env.insert("XDG_DATA_HOME", QString::fromStdString((home_ / ".local/share").string()));
        env.insert("XDG_CACHE_HOME", QString::fromStdString((home_ / ".cache").string()));
        env.insert("XDG_STATE_HOME", QString::fromStdString((home_ / ".local/state").string()));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(run_.string()));
        env.insert("CORVINA_CONFIG", QString::fromStdString((dir_.path() / "config.json").string()));
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
        if (::getuid() == 0) {
            env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
        }
        env.remove("XDG_DOCUMENTS_DIR");
        for (auto it = extra_.begin(); it != extra_.end(); ++it) {
            env.insert(it.key(), it.value());
        }
        return env;
    }

    // A variable the program gets besides (or instead of) the sandbox's own.
    void SetEnv(const QString& name, const QString& value) { extra_.insert(name, value); }
    void UnsetEnv(const QString& name) { extra_.remove(name); }

    const fs::path& home() const { return home_; }
    const fs::path& run() const { return run_; }
    const fs::path& root() const { return dir_.path(); }

private:
    TempDir dir_;
    fs::path home_;
    fs::path run_;
    QMap<QString, QString> extra_;
};

class App {
public:
    App(const Sandbox& sandbox, const std::string& program = CORVINA_BIN, const std::string& cwd = {})
    {
        process_.setProcessEnvironment(sandbox.Environment());
        process_.setProcessChannelMode(QProcess::MergedChannels);
        if (!cwd.empty()) {
            process_.setWorkingDirectory(QString::fromStdString(cwd));
        }
        process_.start(QString::fromStdString(program), {});
    }
    ~App()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    // Reads output until `line` appears (true) or the bound passes or the process ends (false).
    bool WaitFor(const std::string& line, int ms = kStartMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (output_.find(line) == std::string::npos) {
            if (timer.elapsed() > ms) {
                return false;
            }
            if (!process_.waitForReadyRead(200) && process_.state() == QProcess::NotRunning) {
                output_ += process_.readAll().toStdString();
                return output_.find(line) != std::string::npos;
            }
            output_ += process_.readAll().toStdString();
        }
        return true;
    }

    int Finish(int ms = 30000)
    {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(ms)) {
            return -1000;
        }
        output_ += process_.readAll().toStdString();
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -process_.exitCode();
    }

    void Signal(int signal) { ::kill(static_cast<pid_t>(process_.processId()), signal); }
    const std::string& Output() const { return output_; }

private:
    QProcess process_;
    std::string output_;
};

// What a process and its descendants are doing, from /proc, for a failure's message: per process
// its name, where its standard output goes, its main thread's state, wait channel and kernel
// stack, and its other threads counted by state and wait channel (a writer blocked on a full pipe
// waits in "pipe_write", a stopped process shows "T").
inline std::string ProcessTreeState(pid_t root)
{
    const auto read = [](const fs::path& file) {
        std::string text = testsupport::ReadFile(file);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
        return text;
    };
    // "<state> <wait channel>" of a task (its stat's state follows the name in parentheses).
    const auto stateOf = [&](const fs::path& task) {
        const std::string stat = read(task / "stat");
        const size_t close = stat.rfind(')');
        const std::string state = close == std::string::npos || close + 2 >= stat.size() ? "?" : stat.substr(close + 2, 1);
        return state + " " + read(task / "wchan");
    };
    std::map<pid_t, pid_t> parents;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read(entry.path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int parent = 0;
        if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &parent) == 1) parents[std::stoi(name)] = parent;
    }
    std::string out;
    std::vector<pid_t> pending{root};
    while (!pending.empty()) {
        const pid_t pid = pending.back();
        pending.pop_back();
        for (const auto& [child, parent] : parents) {
            if (parent == pid) pending.push_back(child);
        }
        const fs::path proc = fs::path("/proc") / std::to_string(pid);
        if (!fs::exists(proc)) {
            out += "process " + std::to_string(pid) + ": gone\n";
            continue;
        }
        out += "process " + std::to_string(pid) + " " + read(proc / "comm") + ", output to " +
               fs::read_symlink(proc / "fd/1", ec).string() + ", main thread " + stateOf(proc) + "\n";
        const std::string stack = read(proc / "stack");
        if (!stack.empty()) out += stack + "\n";
        std::map<std::string, int> others;
        for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
            if (task.path().filename() != std::to_string(pid)) ++others[stateOf(task.path())];
        }
        out += "  other threads:";
        for (const auto& [state, count] : others) out += " " + std::to_string(count) + " × " + state + ";";
        out += "\n";
    }
    return out;
}

// `cmake --install` of the build into prefix; the command's output when it fails, else empty.
inline std::string InstallInto(const fs::path& prefix)
{
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start("cmake", {"--install", CORVINA_BUILD_DIR, "--prefix", QString::fromStdString(prefix.string())});
    if (!install.waitForFinished(120000) || install.exitStatus() != QProcess::NormalExit || install.exitCode() != 0) {
        const std::string out = install.readAll().toStdString();
        return out.empty() ? "cmake --install failed" : out;
    }
    return {};
}

// Runs a command line tool to its end; its standard output, and its exit code in *code (-1 when
// it did not run or end in time).
inline std::string RunTool(const QString& program, const QStringList& args, int* code = nullptr, int ms = 60000)
{
    QProcess p;
    p.start(program, args);
    const bool done = p.waitForFinished(ms) && p.exitStatus() == QProcess::NormalExit;
    if (code) {
        *code = done ? p.exitCode() : -1;
    }
    return p.readAllStandardOutput().toStdString();
}

// A text as a title pattern of FindWindow (a POSIX extended expression) that matches it as it is.
inline std::string RegexText(const std::string& text)
{
    static const std::string kSpecial = ".[]{}()\\*+?^$|";
    std::string pattern;
    for (const char c : text) {
        if (kSpecial.find(c) != std::string::npos) {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern;
}

// The first visible X window whose title matches the regular expression; 0 when there is none.
// (Qt adds " — " and the application's display name to a title that does not end in it.)
inline unsigned long FindWindow(const std::string& titlePattern)
{
    const std::string ids =
        RunTool("xdotool", {"search", "--onlyvisible", "--name", QString::fromStdString(titlePattern)});
    return ids.empty() ? 0 : std::stoul(ids);
}

// A window's position and size on the screen (xdotool's view: the X server's, not ours).
inline QRect WindowGeometry(unsigned long window)
{
    const QString shell =
        QString::fromStdString(RunTool("xdotool", {"getwindowgeometry", "--shell", QString::number(window)}));
    QMap<QString, int> values;
    for (const QString& line : shell.split('\n', Qt::SkipEmptyParts)) {
        const auto parts = line.split('=');
        if (parts.size() == 2) {
            values[parts[0]] = parts[1].toInt();
        }
    }
    return QRect(values.value("X"), values.value("Y"), values.value("WIDTH"), values.value("HEIGHT"));
}

// The process's main thread's stack as gdb reads it, its frames only (nothing when gdb is not
// there or cannot attach).
inline std::string MainThreadBacktrace(pid_t pid)
{
    const QString out = QString::fromStdString(
        RunTool("gdb", {"-batch", "-nx", "-iex", "set print thread-events off", "-p", QString::number(pid), "-ex", "bt 40"},
                nullptr, 60000));
    std::string frames;
    for (const QString& line : out.split('\n')) {
        if (line.startsWith('#')) frames += line.toStdString() + "\n";
    }
    return frames;
}

}  // namespace apptest
