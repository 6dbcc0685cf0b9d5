#include "backend_sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace backendsim {

BackendSimProcess::BackendSimProcess(const Options& options)
{
    int in_pipe[2];
    int out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    // "--name=value": a value that starts with "-" (a key may) is not taken for an option.
    std::vector<std::string> args = {BACKEND_SIM_PYTHON,
                                     BACKEND_SIM_SCRIPT,
                                     "--cert=" + options.cert_file,
                                     "--key=" + options.key_file,
                                     "--answer-key=" + options.answer_key,
                                     "--sign-key=" + options.sign_key,
                                     "--listeners=" + std::to_string(options.listeners)};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    const int rc = posix_spawn(&pid_, BACKEND_SIM_PYTHON, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    to_child_ = in_pipe[1];
    from_child_ = out_pipe[0];
    if (rc != 0) {
        pid_ = -1;
        End();
        throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));
    }
    // A destructor does not run after a throwing constructor: end the child here.
    try {
        const auto ready = nlohmann::json::parse(ReadLine(std::chrono::seconds(20)));
        for (const auto& port : ready.at("ports")) {
            ports_.push_back(port.get<uint16_t>());
        }
    } catch (const std::exception& e) {
        End();
        throw std::runtime_error(std::string("backend simulator did not start: ") + e.what());
    }
}

BackendSimProcess::~BackendSimProcess() { End(); }

void BackendSimProcess::End()
{
    if (to_child_ >= 0) {
        close(to_child_);  // end of its input ends the simulator
        to_child_ = -1;
    }
    if (pid_ > 0) {
        int status = 0;
        int i = 0;
        for (; i < 300 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (i == 300) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (from_child_ >= 0) {
        close(from_child_);
        from_child_ = -1;
    }
}

std::string BackendSimProcess::ReadLine(std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const size_t newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            throw std::runtime_error("backend simulator: no answer");
        }
        pollfd pfd{from_child_, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char chunk[65536];
        const ssize_t n = read(from_child_, chunk, sizeof chunk);
        if (n <= 0) {
            throw std::runtime_error("backend simulator: output closed");
        }
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

nlohmann::json BackendSimProcess::Command(const nlohmann::json& command)
{
    std::lock_guard<std::mutex> guard(mutex_);
    const std::string line = command.dump() + "\n";
    size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = write(to_child_, line.data() + sent, line.size() - sent);
        if (n <= 0) {
            throw std::runtime_error("backend simulator: input closed");
        }
        sent += static_cast<size_t>(n);
    }
    auto reply = nlohmann::json::parse(ReadLine(std::chrono::seconds(10)));
    if (!reply.value("ok", false)) {
        throw std::runtime_error("backend simulator refused " + command.dump() + ": " + reply.dump());
    }
    return reply;
}

void BackendSimProcess::Script(const std::string& endpoint, const nlohmann::json& answers)
{
    Command({{"cmd", "script"}, {"endpoint", endpoint}, {"answers", answers}});
}

std::vector<nlohmann::json> BackendSimProcess::Requests()
{
    return Command({{"cmd", "requests"}}).at("requests").get<std::vector<nlohmann::json>>();
}

std::vector<nlohmann::json> BackendSimProcess::WaitForRequests(size_t count, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    auto requests = Requests();
    while (requests.size() < count && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        requests = Requests();
    }
    return requests;
}

void BackendSimProcess::Clear() { Command({{"cmd", "clear"}}); }

int BackendSimProcess::HandshakeFailures() { return Command({{"cmd", "stats"}}).at("handshake_failures").get<int>(); }

}  // namespace backendsim
