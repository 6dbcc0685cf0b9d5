#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"

namespace backendsim {

// The backend simulator as a child process serving HTTPS on free loopback ports, driven through
// its control channel (one JSON line each way). It ends with this object.
class BackendSimProcess {
public:
    struct Options {
        std::string cert_file;
        std::string key_file;
        std::string answer_key;  // Base64 of 16 bytes
        std::string sign_key;
        int listeners = 2;
        // With a certificate for "*." + store_endpoint: the object store and its CONNECT proxy too.
        std::string store_cert;
        std::string store_key;
        std::string store_endpoint;
        // The public key the crash-report ingest ("/api/<project>/envelope/") accepts; without
        // it every envelope is refused.
        std::string ingest_key;
    };

    // Starts the program and waits for its ports. Throws std::runtime_error when it does not start.
    explicit BackendSimProcess(const Options& options);
    ~BackendSimProcess();
    BackendSimProcess(const BackendSimProcess&) = delete;
    BackendSimProcess& operator=(const BackendSimProcess&) = delete;

    uint16_t port(size_t listener = 0) const { return ports_.at(listener); }
    // The object store: its port, the proxy's, and the endpoint ("host:port") a credential names.
    uint16_t storePort() const { return store_port_; }
    uint16_t proxyPort() const { return proxy_port_; }
    const std::string& storeEndpoint() const { return store_endpoint_; }

    // One command and its reply; throws std::runtime_error when the simulator does not answer.
    nlohmann::json Command(const nlohmann::json& command);
    // Queues answers for an endpoint ("/resolve", ...), used in order by its next requests.
    void Script(const std::string& endpoint, const nlohmann::json& answers);
    // Every request so far, in arrival order.
    std::vector<nlohmann::json> Requests();
    // Waits until at least count requests have arrived; the requests then.
    std::vector<nlohmann::json> WaitForRequests(size_t count, std::chrono::milliseconds limit);
    void Clear();
    int HandshakeFailures();
    // The simulator counts a failed handshake on its connection thread, which may finish after the
    // client has already given up; wait up to `limit` for at least `count`.
    int WaitForHandshakeFailures(int count, std::chrono::milliseconds limit);

private:
    std::string ReadLine(std::chrono::milliseconds limit);
    void End();

    toolproc::ChildProcess child_;
    std::vector<uint16_t> ports_;
    uint16_t store_port_ = 0;
    uint16_t proxy_port_ = 0;
    std::string store_endpoint_;
    std::mutex mutex_;
};

}  // namespace backendsim
