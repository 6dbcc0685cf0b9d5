#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "source/utils/network_observer.h"
#include "source/utils/process_observer.h"

namespace {

using orrin::core::GetNetworkObserver;
using orrin::core::GetProcessObserver;

// Both observers behave alike; the cases run against each through the same four operations.
struct ObserverOps {
    const char* name;
    bool start;
    void (*set)(bool);
    bool (*get)();
    void (*add)(uint64_t, std::function<void(bool)>);
    void (*remove)(uint64_t);
};

const std::vector<ObserverOps>& Observers()
{
    static const std::vector<ObserverOps> ops{
        {"network", true, [](bool v) { GetNetworkObserver()->SetNetworkChange(v); },
         [] { return GetNetworkObserver()->GetIsNetworkAvailable(); },
         [](uint64_t k, std::function<void(bool)> f) { GetNetworkObserver()->AddNetworkChangeCallback(k, std::move(f)); },
         [](uint64_t k) { GetNetworkObserver()->RemoveNetworkChangeCallback(k); }},
        {"process", false, [](bool v) { GetProcessObserver()->SetProcessPriority(v); },
         [] { return GetProcessObserver()->GetIsBackground(); },
         [](uint64_t k, std::function<void(bool)> f) { GetProcessObserver()->AddOnProcessPriorityCallback(k, std::move(f)); },
         [](uint64_t k) { GetProcessObserver()->RemoveOnProcessPriorityCallback(k); }},
    };
    return ops;
}

TEST(ObserverTest, StartValuesEveryCallbackOnEverySetAndFirstCallbackPerKey)
{
    for (const auto& o : Observers()) {
        EXPECT_EQ(o.get(), o.start) << o.name;
        std::vector<int> calls;
        o.add(1, [&calls](bool v) { calls.push_back(v ? 11 : 10); });
        o.add(1, [&calls](bool) { calls.push_back(99); });  // same key: dropped
        o.add(2, [&calls](bool v) { calls.push_back(v ? 21 : 20); });
        o.set(o.start);  // unchanged, still reported
        o.set(o.start);
        o.set(!o.start);
        EXPECT_EQ(o.get(), !o.start);
        const int s = o.start ? 1 : 0;
        EXPECT_EQ(calls, (std::vector<int>{10 + s, 20 + s, 10 + s, 20 + s, 11 - s, 21 - s})) << o.name;
        o.remove(1);
        o.remove(2);
        o.remove(3);  // absent: ignored
        o.set(o.start);
        EXPECT_EQ(calls.size(), 6u) << o.name;
    }
}

// Registering and removing from inside a callback would deadlock (or walk a changing map) if
// the callbacks ran under the registry lock.
TEST(ObserverTest, ACallbackMayRemoveItselfAndRegisterAnother)
{
    for (const auto& o : Observers()) {
        int first = 0;
        int second = 0;
        o.add(5, [&](bool) {
            ++first;
            o.remove(5);
            o.add(6, [&second](bool) { ++second; });
        });
        o.set(o.start);
        EXPECT_EQ(first, 1) << o.name;
        EXPECT_EQ(second, 0) << o.name;  // added during the walk: not part of it
        o.set(o.start);
        EXPECT_EQ(first, 1) << o.name;
        EXPECT_EQ(second, 1) << o.name;
        o.remove(6);
    }
}

}  // namespace
