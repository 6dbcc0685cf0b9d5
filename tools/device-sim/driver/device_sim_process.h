#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace devsim {

// One line the simulator printed: "event <name> key=value ..." or a reply "ok <name> key=value".
struct SimLine {
    std::string name;
    std::map<std::string, std::string> fields;
    std::string text;

    bool Has(const std::string& key) const { return fields.count(key) != 0; }
    uint64_t Number(const std::string& key) const;
    double Real(const std::string& key) const;
    const std::string& Text(const std::string& key) const;

    static SimLine Parse(const std::string& text);
};

// The device simulator as a child process on a free loopback port, driven through its control
// channel. Tests and benchmarks start one per case; it ends with this object.
class DeviceSimProcess {
public:
    using Clock = std::chrono::steady_clock;

    // Starts the program with the given extra options (e.g. {"--loss", "10"}) and waits until it
    // listens. Throws std::runtime_error when it does not start.
    explicit DeviceSimProcess(const std::vector<std::string>& options = {});
    // Another peer that speaks the same control channel (prints "listening port=<P>", answers
    // each command line with "ok ..." or "err ...", reports "event ..." lines): argv is its
    // whole command line.
    DeviceSimProcess(const std::vector<std::string>& argv, const std::string& what);
    ~DeviceSimProcess();
    DeviceSimProcess(const DeviceSimProcess&) = delete;
    DeviceSimProcess& operator=(const DeviceSimProcess&) = delete;

    uint16_t Port() const { return port_; }

    // Runs one command and returns its reply; throws std::runtime_error on "err" or time-out.
    SimLine Command(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Waits for the first event named `name` (and accepted by `match`, when given) not taken
    // before, takes it and returns it; nothing on time-out.
    std::optional<SimLine> WaitEvent(const std::string& name, std::chrono::milliseconds timeout,
                                     const std::function<bool(const SimLine&)>& match = nullptr);
    // Every event named `name` seen so far and not taken, in order; takes them.
    std::vector<SimLine> TakeEvents(const std::string& name);

    // Figures of the "stats" command.
    SimLine Stats() { return Command("stats"); }

private:
    void ReadLoop();
    void Stop();

    toolproc::ChildProcess child_;
    uint16_t port_ = 0;
    std::thread reader_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<SimLine> replies_;
    std::deque<SimLine> events_;
    bool closed_ = false;
};

}  // namespace devsim
