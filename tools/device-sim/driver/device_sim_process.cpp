/*
 * Drives the device simulator through its standard input and output. A reader thread parses each
 * printed line and puts it in one of two queues, events or replies, both under one mutex and
 * announced by one condition variable. Command writes a line and takes the oldest reply, so
 * commands have to be sent one at a time. The event calls pick by name and leave the rest queued.
 * Once the output ends, closed_ wakes the waiters.
 */
#include "device_sim_process.h"

#include <sstream>
#include <stdexcept>

namespace devsim {

// Base 0 takes the base from the prefix: "0x10" is 16 and "010" is 8. A missing key gives 0, which
// only Has can tell from a real zero; text that is no number throws.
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
    // Static, because a reference to it is returned and must outlive the call.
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
        // Splits at the first "=": "a=b=c" gives key "a" and value "b=c". Words without one are
        // skipped, and a repeated key keeps its last value.
        const size_t eq = word.find('=');
        if (eq != std::string::npos) {
            line.fields[word.substr(0, eq)] = word.substr(eq + 1);
        }
    }
    return line;
}

namespace {

std::vector<std::string> CommandLine(const std::vector<std::string>& options)
{
    std::vector<std::string> args = {DEVICE_SIM_PATH};
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

}  // namespace

DeviceSimProcess::DeviceSimProcess(const std::vector<std::string>& options)
    : DeviceSimProcess(CommandLine(options), "device-sim")
{
}

DeviceSimProcess::DeviceSimProcess(const std::vector<std::string>& argv, const std::string& what) : child_(argv, what)
{
    // Started in the body and not in the initializer list: reader_ is declared before the mutex,
    // the condition and the queues, which the loop uses at once.
    reader_ = std::thread([this] { ReadLoop(); });

    std::unique_lock lock(mutex_);
    const bool ready = changed_.wait_for(lock, std::chrono::seconds(10), [this] {
        return closed_ || (!replies_.empty() && replies_.front().name == "listening");
    });
    // A program that printed its port but has already ended counts as not started.
    if (!ready || closed_) {
        // Stop joins the reader, which needs this mutex to finish; holding it here would deadlock.
        // The join cannot be left out, since destroying a joinable thread terminates the program.
        lock.unlock();
        Stop();
        throw std::runtime_error(what + " did not start");
    }
    port_ = static_cast<uint16_t>(replies_.front().Number("port"));
    // Removed so that the first Command does not take it for its reply.
    replies_.pop_front();
}

DeviceSimProcess::~DeviceSimProcess() { Stop(); }

void DeviceSimProcess::Stop()
{
    // Closing its input ends the simulator; a stuck one is killed after a grace period.
    child_.Stop(std::chrono::seconds(2));
    if (reader_.joinable()) {
        reader_.join();
    }
}

void DeviceSimProcess::ReadLoop()
{
    std::string text;
    // Waits without limit; the loop ends when the child's output closes, which Stop brings about.
    while (child_.ReadLine(&text, std::chrono::milliseconds(-1)) == toolproc::ChildProcess::Read::kLine) {
        SimLine line = SimLine::Parse(text);
        std::lock_guard lock(mutex_);
        (line.text.rfind("event ", 0) == 0 ? events_ : replies_).push_back(std::move(line));
        changed_.notify_all();
    }
    // Set under the lock, so a waiter cannot miss it between testing its condition and going to
    // sleep.
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

SimLine DeviceSimProcess::Command(const std::string& line, std::chrono::milliseconds timeout)
{
    if (!child_.Write(line + "\n")) {
        throw std::runtime_error("device-sim: cannot send " + line);
    }
    std::unique_lock lock(mutex_);
    // A reply that came before the output closed is still used; only an empty queue is a failure.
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
    // The condition itself searches and takes the event. It is tested before the first wait, so
    // events already queued count. match runs with the mutex held and must not call back into this
    // object. A closed output ends the wait with nothing found.
    changed_.wait_for(lock, timeout, [&] {
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if (it->name == name && (!match || match(*it))) {
                found = std::move(*it);
                // Erasing invalidates the iterators, so the search returns right after.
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
