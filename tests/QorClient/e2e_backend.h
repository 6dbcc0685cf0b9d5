#pragma once

// What the end-to-end suites of QorClient share: the backend simulator on loopback behind a test CA,
// and a configuration file naming it for velmo's services (address, HTTP DNS, event reports) and,
// when asked, for QorClient's own event reports, pointed at by CORVINA_CONFIG.

#include <unistd.h>

#include <QByteArray>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QorDeviceParamsObc.h"
#include "backend_sim_process.h"
#include "device_sim_process.h"
#include "test_http_server.h"

namespace e2e {

// A device of the simulator, with the test account's credentials.
inline QorDeviceParamsObc SimParams(const devsim::DeviceSimProcess& sim, const std::string& id, int64_t transport)
{
    QorDeviceParamsObc params;
    params.deviceID = id;
    params.ipAddress = "127.0.0.1";
    params.port = sim.Port();
    params.uid = "user-42";
    params.token = "tok0123456789abcdef";
    params.transport = transport;
    return params;
}

// Printable ASCII without spaces, from the system's random source.
inline std::string RandomText(std::size_t n)
{
    std::random_device device;
    std::string out(n, '\0');
    for (auto& c : out) {
        c = static_cast<char>(0x21 + device() % (0x7F - 0x21));
    }
    return out;
}

struct Backend {
    std::unique_ptr<orrin::net::test::TestCa> ca;
    std::unique_ptr<backendsim::BackendSimProcess> sim;
    std::filesystem::path config;
    std::filesystem::path logs;  // a fresh folder for the library's log

    // Fresh keys each run; `name` tells the files of one suite from another's.
    void Start(const std::string& name, bool client_reports)
    {
        ca = std::make_unique<orrin::net::test::TestCa>();
        ASSERT_TRUE(ca->ok());
        auto cert = ca->Issue("localhost");
        ASSERT_TRUE(cert);
        const std::string answer_key = QByteArray::fromStdString(RandomText(16)).toBase64().toStdString();
        const std::string sign_key = RandomText(33);
        sim = std::make_unique<backendsim::BackendSimProcess>(backendsim::BackendSimProcess::Options{
            cert->cert_file, cert->key_file, answer_key, sign_key, 2, {}, {}, {}, {}});
        const std::string domestic = "localhost:" + std::to_string(sim->port(0));
        const nlohmann::json hosts{{"domestic", domestic}, {"oversea", "localhost:" + std::to_string(sim->port(1))}};
        const std::string pid = std::to_string(::getpid());
        config = std::filesystem::temp_directory_path() / (name + "-" + pid + ".json");
        logs = std::filesystem::temp_directory_path() / (name + "-logs-" + pid);
        std::filesystem::create_directories(logs);
        const nlohmann::json velmo{{"device_access", hosts}, {"http_dns", hosts},         {"event_report", hosts},
                                   {"ip_region", domestic},  {"answer_key", answer_key}, {"sign_key", sign_key},
                                   {"ca_file", ca->ca_file()}};
        nlohmann::json root{{"velmo", velmo}};
        if (client_reports) {
            root["qorclient"] = {{"event_report", domestic}, {"ca_file", ca->ca_file()}};
        }
        std::ofstream(config) << root.dump();
        ::setenv("CORVINA_CONFIG", config.c_str(), 1);
    }
    void Stop()
    {
        sim.reset();
        ca.reset();
        std::error_code ec;
        std::filesystem::remove(config, ec);
        std::filesystem::remove_all(logs, ec);
    }
};

}  // namespace e2e
