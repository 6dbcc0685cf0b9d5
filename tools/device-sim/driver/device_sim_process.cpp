#include "device_sim_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace devsim {

uint64_t SimLine::Number(const std::string& key) const
{
    const auto it = fields.find(key);
    return it == fields.end() ? 0 : std::stoull(it->second, nullptr, 0);
}

double SimLine::Real(const std::string& key) const
{
    const auto it = fields.find(key);
    return it == fields.end() ? 0.0 : std::stod(it->second);
}

const std::string& SimLine::Text(const std::string& key) const
{
    static const std::string kEmpty;
    const auto it = fields.find(key);
    return it == fields.end() ? kEmpty : it->second;
}

SimLine SimLine::Parse(const std::string& text)
{
    SimLine line;
    line.text = text;
    std::istringstream in(text);
    std::string word;
    in >> word;  // "event", "ok", "err" or "listening"
    if (word == "listening") {
        line.name = word;
    } else {
        in >> line.name;
    }
    while (in >> word) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos) {
            line.fields[word.substr(0, eq)] = word.substr(eq + 1);
        }
    }
    return line;
}

DeviceSimProcess::DeviceSimProcess(const std::vector<std::string>& options)
{
    int in_pipe[2];
    int out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);

    std::vector<std::string> args = {DEVICE_SIM_PATH};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, DEVICE_SIM_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    to_child_ = in_pipe[1];
    from_child_ = out_pipe[0];
    if (rc != 0) {
        close(to_child_);
        close(from_child_);
        throw std::runtime_error(std::string("spawn device-sim: ") + std::strerror(rc));
    }
    reader_ = std::thread([this] { ReadLoop(); });

    std::unique_lock lock(mutex_);
    const bool ready = changed_.wait_for(lock, std::chrono::seconds(10), [this] {
        return closed_ || (!replies_.empty() && replies_.front().name == "listening");
    });
    if (!ready || closed_) {
        lock.unlock();
        Stop();
        throw std::runtime_error("device-sim did not start");
    }
    port_ = static_cast<uint16_t>(replies_.front().Number("port"));
    replies_.pop_front();
}

DeviceSimProcess::~DeviceSimProcess() { Stop(); }

void DeviceSimProcess::Stop()
{
    if (to_child_ >= 0) {
        // Closing its input ends the simulator; a stuck one is killed after a grace period.
        close(to_child_);
        to_child_ = -1;
    }
    if (pid_ > 0) {
        int status = 0;
        for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
            usleep(10000);
            if (i == 199) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        pid_ = -1;
    }
    if (reader_.joinable()) {
        reader_.join();
    }
    if (from_child_ >= 0) {
        close(from_child_);
        from_child_ = -1;
    }
}

void DeviceSimProcess::ReadLoop()
{
    std::string pending;
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(from_child_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pending.append(chunk, static_cast<size_t>(n));
        std::vector<SimLine> lines;
        for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            lines.push_back(SimLine::Parse(pending.substr(0, end)));
            pending.erase(0, end + 1);
        }
        if (!lines.empty()) {
            std::lock_guard lock(mutex_);
            for (auto& line : lines) {
                (line.text.rfind("event ", 0) == 0 ? events_ : replies_).push_back(std::move(line));
            }
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

SimLine DeviceSimProcess::Command(const std::string& line, std::chrono::milliseconds timeout)
{
    const std::string out = line + "\n";
    if (write(to_child_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
        throw std::runtime_error("device-sim: cannot send " + line);
    }
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [this] { return closed_ || !replies_.empty(); }) || replies_.empty()) {
        throw std::runtime_error("device-sim: no reply to " + line);
    }
    SimLine reply = std::move(replies_.front());
    replies_.pop_front();
    if (reply.text.rfind("ok", 0) != 0) {
        throw std::runtime_error("device-sim: " + line + ": " + reply.text);
    }
    return reply;
}

std::optional<SimLine> DeviceSimProcess::WaitEvent(const std::string& name, std::chrono::milliseconds timeout,
                                                   const std::function<bool(const SimLine&)>& match)
{
    std::unique_lock lock(mutex_);
    std::optional<SimLine> found;
    changed_.wait_for(lock, timeout, [&] {
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if (it->name == name && (!match || match(*it))) {
                found = std::move(*it);
                events_.erase(it);
                return true;
            }
        }
        return closed_;
    });
    return found;
}

std::vector<SimLine> DeviceSimProcess::TakeEvents(const std::string& name)
{
    std::lock_guard lock(mutex_);
    std::vector<SimLine> taken;
    for (auto it = events_.begin(); it != events_.end();) {
        if (it->name == name) {
            taken.push_back(std::move(*it));
            it = events_.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

}  // namespace devsim
