#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend_sim_process.h"
#include "common/uvw2/uvthread.h"
#include "source/utils/service_config.h"
#include "test_http_server.h"

namespace svctest {

using namespace std::chrono_literals;

// The backend simulator on loopback with a certificate from a CA made now, the keys it shares
// with the client, the HTTP client's worker thread and two caller loops. Listener 0 is the
// domestic endpoint set, listener 1 the overseas one.
class ServiceEnv {
public:
    ServiceEnv();
    ~ServiceEnv();

    // Every service pointing at the simulator, with the keys and the test CA.
    orrin::core::ServiceConfig Config() const;
    // A signing key of the same form that differs from key.
    static std::string OtherSignKey(const std::string& key);
    // Sets the configuration and makes a new process-wide HTTP client, which takes its CA then.
    void Apply(const orrin::core::ServiceConfig& config);

    backendsim::BackendSimProcess& sim() { return *sim_; }
    const std::string& answer_key() const { return answer_key_; }  // Base64 text
    const std::string& answer_key_raw() const { return answer_key_raw_; }
    const std::string& sign_key() const { return sign_key_; }
    const std::string& ca_file() const { return ca_.ca_file(); }
    orrin::net::test::TestCa& ca() { return ca_; }

    std::shared_ptr<orrin::uvw2::UVThread> http_thread;
    std::shared_ptr<orrin::uvw2::UVThread> loop_a;
    std::shared_ptr<orrin::uvw2::UVThread> loop_b;

private:
    orrin::net::test::TestCa ca_;
    std::string answer_key_raw_;
    std::string answer_key_;
    std::string sign_key_;
    std::unique_ptr<backendsim::BackendSimProcess> sim_;
};

// A suite sharing one environment (the simulator starts once per suite); every test starts with
// no recorded request, no queued answer and the full configuration.
class ServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A failure here would only skip the suite's tests: keep it for SetUp to fail them.
        try {
            env_ = new ServiceEnv();
        } catch (const std::exception& e) {
            start_error_ = e.what();
        }
    }
    static void TearDownTestSuite()
    {
        delete env_;
        env_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(env_, nullptr) << "test environment: " << start_error_;
        env_->sim().Clear();
        env_->Apply(env_->Config());
    }

    static ServiceEnv* env_;
    static inline std::string start_error_;
};

// Returns once every task posted to context before the call has run.
void Flush(const std::shared_ptr<orrin::uvw2::UVContext>& context);

// Collects callback results from any thread.
template <typename T>
class Results {
public:
    void Add(T value)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        values_.push_back(std::move(value));
        changed_.notify_all();
    }
    bool WaitFor(size_t count, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return values_.size() >= count; });
    }
    // Waits until the values so far satisfy pred.
    template <typename Pred>
    bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return pred(values_); });
    }
    std::vector<T> values()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return values_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> values_;
};

}  // namespace svctest
