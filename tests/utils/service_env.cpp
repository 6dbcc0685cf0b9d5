/*
 * Starts and stops what the service tests share. The constructor makes the CA, the certificate and
 * the keys, hands them to the simulator and then starts three threads. Config() turns the
 * simulator's ports into settings and Apply() puts a configuration into effect; the destructor
 * drops the client and the configuration before it stops the threads.
 */
#include "service_env.h"

#include "crypto_fixtures.h"

#include <stdexcept>

#include "common/net/dns_session.h"
#include "common/net/http_client.h"
#include "common/uvw2/source_location.h"
#include "source/utils/base64.h"

namespace svctest {

ServiceEnv* ServiceTest::env_ = nullptr;

void Flush(const std::shared_ptr<orrin::uvw2::UVContext>& context) { context->AddTask(UV_FROM_HERE, [] {}, true); }

// answer_key_raw_ is declared before answer_key_, so it is filled by the time it is encoded. A
// missing CA or certificate throws before any thread starts; SetUpTestSuite catches that and SetUp
// reports it.
ServiceEnv::ServiceEnv()
    : answer_key_raw_(RandomBytes(16)), answer_key_(orrin::Base64Encode(answer_key_raw_)), sign_key_(RandomSignKey())
{
    if (!ca_.ok()) {
        throw std::runtime_error("openssl command line: no test CA");
    }
    // The name must match the host in Config(), or the client would refuse the certificate.
    const auto cert = ca_.Issue("localhost");
    if (!cert) {
        throw std::runtime_error("openssl command line: no server certificate");
    }
    sim_ = std::make_unique<backendsim::BackendSimProcess>(
        backendsim::BackendSimProcess::Options{cert->cert_file, cert->key_file, answer_key_, sign_key_, 2, {}, {}, {}, {}});
    http_thread = std::make_shared<orrin::uvw2::UVThread>("tcpthread");
    loop_a = std::make_shared<orrin::uvw2::UVThread>("taskthread");
    loop_b = std::make_shared<orrin::uvw2::UVThread>("bsthread");
    http_thread->Start();
    loop_a->Start();
    loop_b->Start();
}

ServiceEnv::~ServiceEnv()
{
    orrin::net::ResetHttpClient(nullptr);
    orrin::core::SetServiceConfig(orrin::core::ServiceConfig{});
    http_thread->Stop();
    loop_a->Stop();
    loop_b->Stop();
    // The client looked the simulator's host name up on lookup threads of their own: none is
    // left running or unjoined past the suite.
    EXPECT_TRUE(orrin::net::DnsSession::JoinReapers(5s));
}

orrin::core::ServiceConfig ServiceEnv::Config() const
{
    const std::string domestic = "localhost:" + std::to_string(sim_->port(0));
    const std::string oversea = "localhost:" + std::to_string(sim_->port(1));
    orrin::core::ServiceConfig config;
    config.device_access = {domestic, oversea};
    config.http_dns = {domestic, oversea};
    config.event_report = {domestic, oversea};
    config.ip_region = domestic;
    config.answer_key = answer_key_;
    config.sign_key = sign_key_;
    config.ca_file = ca_.ca_file();
    return config;
}

std::string ServiceEnv::OtherSignKey(const std::string& key)
{
    std::string other = key;
    // Only the first character changes: abc becomes bbc, xyz becomes ayz. The key must not be
    // empty.
    other[0] = other[0] == 'a' ? 'b' : 'a';
    return other;
}

void ServiceEnv::Apply(const orrin::core::ServiceConfig& config)
{
    // The configuration goes first, since the new client takes its CA when it is made.
    orrin::core::SetServiceConfig(config);
    orrin::net::ResetHttpClient(http_thread);
}

}  // namespace svctest
