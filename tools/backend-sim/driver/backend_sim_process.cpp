/*
 * Runs the backend simulator as a child process and turns each call into one JSON line written to
 * it and one JSON line read back. The constructor first reads the line that announces the ports,
 * so a constructed object is ready for commands. Scripting, listing, clearing and counting all go
 * through Command, which holds the mutex across the write and the read. The two waiting calls
 * repeat such a command until a count is reached or a deadline passes.
 */
#include "backend_sim_process.h"

#include <stdexcept>
#include <thread>

namespace backendsim {

namespace {

// "--name=value": a value that starts with "-" (a key may) is not taken for an option.
std::vector<std::string> CommandLine(const BackendSimProcess::Options& options)
{
    std::vector<std::string> words = {BACKEND_SIM_PYTHON,
                                      BACKEND_SIM_SCRIPT,
                                      "--cert=" + options.cert_file,
                                      "--key=" + options.key_file,
                                      "--answer-key=" + options.answer_key,
                                      "--sign-key=" + options.sign_key,
                                      "--listeners=" + std::to_string(options.listeners)};
    if (!options.ingest_key.empty()) {
        words.push_back("--ingest-key=" + options.ingest_key);
    }
    // The three store options travel together: without a certificate, a store key or endpoint in
    // the options is not passed on.
    if (!options.store_cert.empty()) {
        words.push_back("--store-cert=" + options.store_cert);
        words.push_back("--store-key=" + options.store_key);
        words.push_back("--store-endpoint=" + options.store_endpoint);
    }
    return words;
}

}  // namespace

BackendSimProcess::BackendSimProcess(const Options& options) : child_(CommandLine(options), "backend simulator")
{
    // Ended with the grace it always gets, before the throw leaves it to the member alone.
    try {
        // A time-out, a closed output, text that is not JSON and a missing "ports" all throw here
        // and reach the one handler below.
        const auto ready = nlohmann::json::parse(ReadLine(std::chrono::seconds(20)));
        for (const auto& port : ready.at("ports")) {
            ports_.push_back(port.get<uint16_t>());
        }
        // Without this key the store ports stay 0 and the endpoint stays empty.
        if (ready.contains("store_port")) {
            store_port_ = ready.at("store_port").get<uint16_t>();
            proxy_port_ = ready.at("proxy_port").get<uint16_t>();
            store_endpoint_ = ready.at("store_endpoint").get<std::string>();
        }
    } catch (const std::exception& e) {
        End();
        throw std::runtime_error(std::string("backend simulator did not start: ") + e.what());
    }
}

BackendSimProcess::~BackendSimProcess() { End(); }

// The end of its input ends the simulator.
void BackendSimProcess::End() { child_.Stop(std::chrono::seconds(3)); }

std::string BackendSimProcess::ReadLine(std::chrono::milliseconds limit)
{
    std::string line;
    switch (child_.ReadLine(&line, limit)) {
    case toolproc::ChildProcess::Read::kLine:
        return line;
    case toolproc::ChildProcess::Read::kTimeout:
        throw std::runtime_error("backend simulator: no answer");
    case toolproc::ChildProcess::Read::kClosed:
        break;
    }
    throw std::runtime_error("backend simulator: output closed");
}

nlohmann::json BackendSimProcess::Command(const nlohmann::json& command)
{
    // A reply is matched to its command only by order, so no other thread may write or read
    // between the two.
    std::lock_guard<std::mutex> guard(mutex_);
    if (!child_.Write(command.dump() + "\n")) {
        throw std::runtime_error("backend simulator: input closed");
    }
    auto reply = nlohmann::json::parse(ReadLine(std::chrono::seconds(10)));
    // A reply without "ok" counts as a refusal.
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
    // The deadline is looked at only between queries, so even a limit of 0 asks once. When time
    // runs out the list is shorter than count, without a throw, and the caller has to check its
    // size.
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

int BackendSimProcess::WaitForHandshakeFailures(int count, std::chrono::milliseconds limit)
{
    // Same polling as WaitForRequests: a result below count means the limit passed.
    const auto end = std::chrono::steady_clock::now() + limit;
    int failures = HandshakeFailures();
    while (failures < count && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        failures = HandshakeFailures();
    }
    return failures;
}

}  // namespace backendsim
