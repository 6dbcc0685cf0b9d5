#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/uvw2/clock.h"
#include "common/uvw2/json.h"
#include "common/uvw2/limiter.h"
#include "common/uvw2/logger.h"
#include "common/uvw2/uuid.h"
#include "deep_json.h"
#include "test_files.h"
#include "source/utils/endpoint_id_generate.h"

using namespace orrin::uvw2;
using namespace std::chrono_literals;

namespace {

TEST(Clocks, IclockIsTheLow32BitsOfIclock64AndTickMeasuresElapsedTime)
{
    // The narrow reading lies between two wide ones (however long the thread waited between them).
    const uint64_t before = iclock64();
    const uint32_t narrow = iclock();
    const uint64_t after = iclock64();
    EXPECT_LE(static_cast<uint32_t>(narrow - static_cast<uint32_t>(before)), after - before);

    // The tick is judged against steady-clock readings taken around its own, never against a fixed
    // bound: a reset that left the first 10 ms in, or a reading in other units, falls outside however
    // long the machine kept the thread waiting. Its whole milliseconds may each be up to 1 ms short.
    using Ms = std::chrono::duration<double, std::milli>;
    Tick tick;
    std::this_thread::sleep_for(10ms);
    const auto before_reset = std::chrono::steady_clock::now();
    tick.Elapse(true);
    const auto after_reset = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10ms);
    const auto before_read = std::chrono::steady_clock::now();
    const uint64_t second = tick.Elapse(false);
    const auto after_read = std::chrono::steady_clock::now();
    EXPECT_GT(static_cast<double>(second) + 1, Ms(before_read - after_reset).count());
    EXPECT_LT(static_cast<double>(second), Ms(after_read - before_reset).count() + 1);

    const uint64_t wall = Time::Now(true);
    EXPECT_GT(wall, 1'700'000'000'000ull);  // after 2023, in Unix milliseconds
}

TEST(LimiterTest, OneRunPerWindowAndAttemptCountsPerRead)
{
    Limiter limiter;
    const uint64_t second = 1'000'000;  // a window boundary, in ms
    int allowed = 0;
    for (int i = 0; i < 30; ++i) {
        allowed += limiter.ExecuteAt(82, 1, 1, second + 10 + i) ? 1 : 0;
    }
    EXPECT_EQ(allowed, 1);
    // First call of the next window runs, and the scaled count is the calls since the last read.
    EXPECT_TRUE(limiter.ExecuteAt(82, 1, 1, second + 1000));
    EXPECT_EQ(limiter.GetExecuteCount(82, true), 31u);
    EXPECT_EQ(limiter.GetExecuteCount(82, false), 0u);  // attempts restarted at the read
    EXPECT_FALSE(limiter.ExecuteAt(82, 1, 1, second + 1500));
    EXPECT_EQ(limiter.GetExecuteCount(82, false), 1u);

    EXPECT_EQ(limiter.GetExecuteCount(999, true), 0u);  // never used
}

TEST(LimiterTest, WindowsAreAlignedToThePeriodAndKeepTheFirstSettings)
{
    Limiter limiter;
    // Period 10 s, limit 2: windows are [0,10s), [10s,20s) ... regardless of the first call.
    EXPECT_TRUE(limiter.ExecuteAt(83, 10, 2, 9'000));
    EXPECT_TRUE(limiter.ExecuteAt(83, 10, 2, 9'500));
    EXPECT_FALSE(limiter.ExecuteAt(83, 10, 2, 9'900));
    EXPECT_TRUE(limiter.ExecuteAt(83, 10, 2, 10'000));
    // Later calls with other settings do not change the stored ones.
    // The window is computed with each call's own period, the limit is the stored one.
    EXPECT_TRUE(limiter.ExecuteAt(83, 1, 100, 10'001));
    EXPECT_TRUE(limiter.ExecuteAt(83, 1, 100, 10'002));
    EXPECT_FALSE(limiter.ExecuteAt(83, 1, 100, 10'003));
    // Scaled: attempts * limit / period = 7 * 2 / 10.
    EXPECT_EQ(limiter.GetExecuteCount(83, true), 1u);
}

TEST(UuidTest, Version4FormatAndBits)
{
    uuid id;
    EXPECT_EQ(id.str(), "00000000-0000-0000-0000-000000000000");
    const std::regex lower("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::regex upper("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        id();
        const std::string text = id.str();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_TRUE(std::regex_match(text, lower)) << text;
        EXPECT_TRUE(std::regex_match(id.str(true, true), upper));
        const std::string bare = id.str(false, false);
        EXPECT_EQ(bare.size(), 32u);
        EXPECT_EQ(bare.find('-'), std::string::npos);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 200u);
}

class JsonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        GetLogger()->EnableConsole(false);
        GetLogger()->Init(dir_.path().string(), "QOR_SDK_sdk.log", 7, 104857600, "core-sdk");
    }
    void TearDown() override { GetLogger()->EnableConsole(true); }
    // Stops the logger (which drains its queue) and returns what reached the file.
    std::string Logged()
    {
        GetLogger()->Uninit();
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
            all += testsupport::ReadFile(e.path());
        }
        return all;
    }
    testsupport::TempDir dir_;
};

TEST_F(JsonTest, ParseEmptyValuesSilentlyAndErrorsWithATruncatedText)
{
    EXPECT_FALSE(Json::Parse("{}"));
    EXPECT_FALSE(Json::Parse("null"));
    EXPECT_FALSE(Json::Parse("[]"));
    auto number = Json::Parse("42");
    ASSERT_TRUE(number);
    EXPECT_EQ(number->get<int>(), 42);
    EXPECT_FALSE(Json::Parse("{\"a\":1"));
    const std::string secret_tail = "TOKEN-THAT-MUST-NOT-BE-LOGGED";
    EXPECT_FALSE(Json::Parse("{\"k\":\"" + std::string(200, 'x') + secret_tail));
    EXPECT_FALSE(Json::Parse("{\"a\": 1 /* comment */}"));  // comments are not JSON
    // Service answers nested beyond the shared limit are refused before any walk of them.
    EXPECT_TRUE(Json::Parse(testsupport::NestedArrays(255, "1")));
    EXPECT_FALSE(Json::Parse(testsupport::NestedArrays(257, "1")));
    EXPECT_FALSE(Json::Parse(testsupport::NestedArrays(testsupport::kStackBreakingDepth)));

    const std::string log = Logged();
    EXPECT_NE(log.find("parse failed, len:6, str:{\"a\":1, error:not JSON (byte 7)"), std::string::npos) << log;
    EXPECT_NE(log.find("..., error:nested deeper than 256 levels"), std::string::npos) << log;
    EXPECT_EQ(log.find(secret_tail), std::string::npos);
    EXPECT_EQ(log.find("null"), std::string::npos);
}

TEST_F(JsonTest, GetValueAndGetValueExFallBackWithLoggedErrors)
{
    const auto doc = nlohmann::json::parse(R"({"n":5,"s":"text","v":["a","b"],"bad":"x","data":{"ip":"1.2.3.4"}})");
    EXPECT_EQ(Json::GetValue(doc, "n", -1), 5);
    EXPECT_EQ(Json::GetValue(doc, "missing", -1), -1);
    EXPECT_EQ(Json::GetValue(doc, "bad", -1), -1);
    EXPECT_EQ(Json::GetValue(doc, "s", std::string("d")), "text");
    EXPECT_EQ(Json::GetValue(doc, "v", std::vector<std::string>{}), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Json::GetValue(nlohmann::json::array({1}), "n", 7), 7);
    EXPECT_EQ(Json::GetValueEx(doc, "/data/ip"), std::optional<std::string>("1.2.3.4"));
    EXPECT_EQ(Json::GetValueEx(doc, "/data/port"), std::nullopt);
    EXPECT_EQ(Json::GetValueEx(doc, "data/ip"), std::nullopt);

    const std::string log = Logged();
    EXPECT_NE(log.find("get value failed, pointer:bad, error:"), std::string::npos) << log;
    EXPECT_NE(log.find("get value failed, pointer:data/ip, error:"), std::string::npos) << log;
    EXPECT_EQ(log.find("pointer:missing"), std::string::npos);
    EXPECT_EQ(log.find("pointer:/data/port"), std::string::npos);
}

TEST(SingletonTest, ConcurrentFirstCallsShareOneInstanceAndEndpointIdIsStable)
{
    std::vector<std::thread> threads;
    std::vector<const void*> loggers(8);
    std::vector<std::string> ids(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            loggers[i] = GetLogger().get();
            ids[i] = orrin::core::GetEndpointIdGenerate()->GetEndpointId();
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int i = 1; i < 8; ++i) {
        EXPECT_EQ(loggers[i], loggers[0]);
        EXPECT_EQ(ids[i], ids[0]);
    }
    EXPECT_EQ(ids[0].size(), 36u);
    EXPECT_EQ(ids[0][14], '4');
    EXPECT_EQ(orrin::core::GetEndpointIdGenerate(), orrin::core::GetEndpointIdGenerate());
    // The services are abstract: nothing but the accessor can make one.
    static_assert(std::is_abstract_v<Logger>);
    static_assert(std::is_abstract_v<orrin::core::EndpointIdGenerate>);
}

}  // namespace
