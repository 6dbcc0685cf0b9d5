#pragma once

// A private PulseAudio for the sound tests: a null sink "qortest" (default output) whose monitor
// is also the default input (as "qortestmic"), reached through PULSE_SERVER. One per test process, because Qt
// Multimedia connects to the server once and keeps the connection. In CI (CI set) a server that
// does not start fails the test; elsewhere the test is skipped.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <cstring>
#include <iterator>
#include <utility>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pulse_test {

// Starts a helper program with its output in files. It gets SIGTERM when the thread that started
// it ends, so a test process that crashes or aborts in a sanitizer report takes its sound server
// and recorders with it.
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& out_path = "/dev/null",
                   const std::string& err_path = "/dev/null")
{
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    // Only async-signal-safe calls from here on: the parent has other threads.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) {
        _exit(127);
    }
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
        _exit(127);
    }
    execvp(argv[0], argv.data());
    _exit(127);
}

inline int Run(const std::vector<std::string>& args)
{
    pid_t pid = Spawn(args);
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void Stop(pid_t pid)
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }
}

class PulseServer {
public:
    static constexpr const char* kSink = "qortest";

    PulseServer()
    {
        char tmpl[] = "/tmp/qorpulse.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            return;
        }
        dir_ = tmpl;
        // The server's cookie, state and runtime files stay inside the private folder.
        setenv("HOME", dir_.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        setenv("PULSE_RUNTIME_PATH", dir_.c_str(), 1);
        setenv("PULSE_STATE_PATH", dir_.c_str(), 1);
        const std::string socket = dir_ + "/native";
        pid_ = Spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                      "--log-target=stderr", "-L", "module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                      "-L", std::string("module-null-sink sink_name=") + kSink + " rate=48000 channels=2"},
                     "/dev/null", dir_ + "/server.log");
        setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            if (Run({"pactl", "info"}) == 0) {
                // Qt lists no monitor sources: the monitor is remapped into an ordinary source.
                ok_ = Run({"pactl", "set-default-sink", kSink}) == 0 &&
                      Run({"pactl", "load-module", "module-remap-source", std::string("master=") + kSink + ".monitor",
                           "source_name=qortestmic"}) == 0 &&
                      Run({"pactl", "set-default-source", "qortestmic"}) == 0;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~PulseServer() { stop(); }
    bool ok() const { return ok_; }
    const std::string& dir() const { return dir_; }

    static PulseServer& Shared()
    {
        static PulseServer server;
        started() = true;
        return server;
    }
    // Stops the shared server, if a test started it, and removes its folder: for a test program that
    // ends without running the destructors of its static objects.
    static void StopShared()
    {
        if (started()) {
            Shared().stop();
        }
    }

private:
    static bool& started()
    {
        static bool flag = false;
        return flag;
    }
    void stop()
    {
        Stop(std::exchange(pid_, -1));
        if (!dir_.empty()) {
            std::error_code ec;
            if (std::getenv("QOR_KEEP_PULSE") == nullptr) std::filesystem::remove_all(dir_, ec);
            dir_.clear();
        }
    }

    std::string dir_;
    pid_t pid_ = -1;
    bool ok_ = false;
};

// Skips (fails in CI) when the private server is not running.
#define REQUIRE_PULSE()                                                              \
    do {                                                                             \
        if (!::pulse_test::PulseServer::Shared().ok()) {                             \
            if (std::getenv("CI") != nullptr) {                                      \
                FAIL() << "the private PulseAudio server did not start";             \
            }                                                                        \
            GTEST_SKIP() << "no PulseAudio (install pulseaudio, pulseaudio-utils)";  \
        }                                                                            \
    } while (0)

// Records the null sink's monitor as 48 kHz s16le stereo while it lives.
class MonitorRecorder {
public:
    explicit MonitorRecorder(const std::string& name)
        : path_(PulseServer::Shared().dir() + "/" + name + ".raw")
    {
        // A recording of the same name made before (a test run again) must not pass for this one's
        // first bytes below.
        std::error_code gone;
        std::filesystem::remove(path_, gone);
        pid_ = Spawn({"parec", "--raw", "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=10",
                      std::string("--device=") + PulseServer::kSink + ".monitor"},
                     path_);
        // The monitor delivers nothing for up to a second after the sink wakes; wait until it flows.
        for (int i = 0; i < 100; ++i) {
            std::error_code ec;
            if (std::filesystem::file_size(path_, ec) > 0 && !ec) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    }
    ~MonitorRecorder() { Stop(pid_); }
    // Stops the recording and returns its samples (interleaved).
    std::vector<int16_t> finish()
    {
        Stop(std::exchange(pid_, -1));
        std::ifstream in(path_, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<int16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        return samples;
    }

private:
    std::string path_;
    pid_t pid_ = -1;
};

// Plays raw 48 kHz s16le stereo into the null sink; returns when played.
inline int PlayIntoSink(const std::vector<int16_t>& samples, const std::string& name)
{
    const std::string path = PulseServer::Shared().dir() + "/" + name + ".raw";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    }
    return Run({"pacat", "--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                std::string("--device=") + PulseServer::kSink, path});
}

}  // namespace pulse_test
