#pragma once

// The C interface driven as a host drives it: QOR_SDK_Init reads its configuration from the file
// CORVINA_CONFIG names, which points every service at the backend simulator on loopback.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "qor_sdk.h"
#include "service_env.h"

namespace sdktest {

using namespace std::chrono_literals;

inline std::string ThreadName()
{
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

inline size_t CountThreads(const std::string& name)
{
    size_t n = 0;
    for (const auto& t : testsupport::ProcessThreadNames()) {
        n += t == name ? 1 : 0;
    }
    return n;
}

class SdkTest : public svctest::ServiceTest {
protected:
    static void SetUpTestSuite()
    {
        ServiceTest::SetUpTestSuite();
        if (!env_) {
            return;
        }
        const auto c = env_->Config();
        nlohmann::json hosts = [](const orrin::core::RegionHosts& h) {
            return nlohmann::json{{"domestic", h.domestic}, {"oversea", h.oversea}};
        }(c.device_access);
        nlohmann::json velmo{{"device_access", hosts},       {"http_dns", hosts},         {"event_report", hosts},
                             {"ip_region", c.ip_region},     {"answer_key", c.answer_key}, {"sign_key", c.sign_key},
                             {"ca_file", c.ca_file}};
        config_path_ = std::filesystem::temp_directory_path() / ("velmo-capi-" + std::to_string(::getpid()) + ".json");
        std::ofstream(config_path_) << nlohmann::json{{"velmo", velmo}}.dump();
        ::setenv("CORVINA_CONFIG", config_path_.c_str(), 1);
        std::filesystem::create_directories(std::filesystem::temp_directory_path() /
                                            ("velmo-capi-logs-" + std::to_string(::getpid())));
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        std::filesystem::remove(config_path_, ec);
        std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                        ("velmo-capi-logs-" + std::to_string(::getpid())),
                                    ec);
        ServiceTest::TearDownTestSuite();
    }
    void TearDown() override { QOR_SDK_Cleanup(); }

    // A client handle of a started library.
    void* StartWithClient(bool oversea = false)
    {
        EXPECT_EQ(QOR_SDK_Init(log_dir_.c_str()), 0);
        QorSdkParam param{oversea, "app-key-1"};
        void* sdk = nullptr;
        EXPECT_EQ(QOR_SDK_Add(&sdk, &param), 0);
        return sdk;
    }

    // Every line of the library's log folder (warnings and worse are on disk at once; the rest
    // once the log is flushed or closed).
    std::vector<std::string> LibraryLogLines() const
    {
        std::vector<std::string> lines;
        for (const auto& entry : std::filesystem::directory_iterator(log_dir_)) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    static inline std::filesystem::path config_path_;
    std::string log_dir_ =
        (std::filesystem::temp_directory_path() / ("velmo-capi-logs-" + std::to_string(::getpid()))).string();
};

// Waits until pred holds or the limit passes.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 5s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace sdktest
