#pragma once

// The backend simulator as a crash-report ingest over TLS with a CA made for the run: what the
// crash-report tests share.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend_sim_process.h"
#include "test_http_server.h"

namespace testsupport {

class IngestSim {
public:
    explicit IngestSim(const std::string& key) : key_(key)
    {
        if (!ca_.ok() || !(cert_ = ca_.Issue("localhost"))) {
            throw std::runtime_error("no test CA");
        }
        backendsim::BackendSimProcess::Options options;
        options.cert_file = cert_->cert_file;
        options.key_file = cert_->key_file;
        options.answer_key = "AAAAAAAAAAAAAAAAAAAAAA==";
        options.sign_key = "sign";
        options.listeners = 1;
        options.ingest_key = key;
        sim_ = std::make_unique<backendsim::BackendSimProcess>(options);
    }

    backendsim::BackendSimProcess& sim() { return *sim_; }
    const std::string& caFile() const { return ca_.ca_file(); }
    std::string dsn(const std::string& project) const
    {
        return "https://" + key_ + "@localhost:" + std::to_string(sim_->port()) + "/" + project;
    }
    // The records of the envelopes received so far (each with its "ingest" member).
    std::vector<nlohmann::json> ingests()
    {
        std::vector<nlohmann::json> out;
        for (const auto& r : sim_->Requests()) {
            if (r.contains("ingest")) {
                out.push_back(r);
            }
        }
        return out;
    }

private:
    std::string key_;
    orrin::net::test::TestCa ca_;
    std::optional<orrin::net::test::TestHttpServer::Tls> cert_;
    std::unique_ptr<backendsim::BackendSimProcess> sim_;
};

}  // namespace testsupport
