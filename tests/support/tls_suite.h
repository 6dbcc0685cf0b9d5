#pragma once

// A test suite base for tests that talk to loopback TLS servers: one CA (made with the openssl
// command line) and one "localhost" certificate per suite. Link net_test_peers.

#include <memory>

#include <gtest/gtest.h>

#include "test_http_server.h"

namespace testsupport {

class TlsSuite : public ::testing::Test {
protected:
    using TestHttpServer = orrin::net::test::TestHttpServer;

    static void SetUpTestSuite()
    {
        ca_ = std::make_unique<orrin::net::test::TestCa>();
        ASSERT_TRUE(ca_->ok());
        auto cert = ca_->Issue("localhost");
        ASSERT_TRUE(cert);
        cert_ = std::make_unique<TestHttpServer::Tls>(*cert);
    }
    static void TearDownTestSuite()
    {
        cert_.reset();
        ca_.reset();
    }
    static std::unique_ptr<TestHttpServer> Serve(TestHttpServer::Handler handler)
    {
        return std::make_unique<TestHttpServer>(std::move(handler), *cert_);
    }
    static const std::string& CaFile() { return ca_->ca_file(); }

private:
    static inline std::unique_ptr<orrin::net::test::TestCa> ca_;
    static inline std::unique_ptr<TestHttpServer::Tls> cert_;
};

}  // namespace testsupport
