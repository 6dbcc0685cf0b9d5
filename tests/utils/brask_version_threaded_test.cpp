#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "source/utils/brask_version.h"

namespace orrin::core {
namespace {

// Writers swap between an old server and a new one while readers look: every reader must see
// both versions of one server, never the branch of one with the numeric version of the other.
TEST(BraskVersionConcurrency, ReadersSeeWholeUpdatesOnly)
{
    auto version = std::make_shared<BraskVersion>();
    version->Update("3.0.869.1", Version(1, 0, 0, 17));
    const std::string old_text = "3.0.869.1(1.0.0.17)";
    const std::string new_text = "3.0.870.30109(1.0.0.18)";

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 20000; ++i) {
                if ((i + w) % 2 == 0) {
                    version->Update("3.0.870.30109", Version(1, 0, 0, 18));
                } else {
                    version->Update("3.0.869.1", Version(1, 0, 0, 17));
                }
            }
        });
    }
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&] {
            // At least one read even when the writers finish before this thread starts.
            do {
                const std::string text = version->ToString();
                if (text != old_text && text != new_text) {
                    torn.fetch_add(1);
                }
                version->IsGreaterOrEqual(BraskVersion::kSupportKcpHeartBeat);
                version->IsGreaterOrEqual(BraskVersion::kTransfileEx);
                reads.fetch_add(1);
            } while (!stop.load());
        });
    }
    threads[0].join();
    threads[1].join();
    stop.store(true);
    for (size_t i = 2; i < threads.size(); ++i) {
        threads[i].join();
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
    const std::string last = version->ToString();
    EXPECT_TRUE(last == old_text || last == new_text) << last;
}

}  // namespace
}  // namespace orrin::core
