/*
 * Plays both sides of the callback registry: a helper sends a screen query through the C interface
 * double and keeps its user pointer, then another thread calls the C callback with that pointer.
 * The answer is taken out of the registry on that thread, while the completion waits on the main
 * queue until the test pumps it, so results are checked after a pump. Ping results and address
 * lookups are keyed in the same registry. Its state is reached through static calls and outlives a
 * test, so the fixture closes its devices and drains the queue at teardown.
 */
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "QorCallbackRegistry.h"
#include "QorDevice.h"
#include "TransObc.h"
#include "main_pump.h"
#include "qor_sdk_double.h"

using platform::MainExecutor;
using R = QorCallbackRegistry;

namespace {

using ScreenCompletion = std::function<void(QorSizeObc, std::optional<QorError>)>;

// The C callback of a screen query, as the device's request methods install it: converts on
// velmo's thread and hands the answer to the registry.
void OnScreen(uint64_t code, const char* msg, int32_t, const QorQueryScreen* answer, void* user)
{
    // Code 0 leaves the error empty, so a completion tells failure by the optional and not by the
    // size, which is converted in either case.
    std::optional<QorError> error;
    if (code != 0) {
        error = QorError::errorResCode(static_cast<int64_t>(code), msg);
    }
    R::answerQuery<QorSizeObc, std::optional<QorError>>(user, TransCToObc(answer), error);
}

// Sends a screen query for the device the way a request method does; answers its user pointer.
void* SendScreenQuery(const std::shared_ptr<QorDevice>& device, ScreenCompletion completion)
{
    // Registered before the request goes out, because the answer may come on another thread at
    // once and must find its entry.
    void* request = R::preQuery(device->notifyCtx(), std::move(completion));
    QOR_SDK_Device_QueryScreen(device->deviceHandle(), &OnScreen, request);
    return request;
}

// Fires a captured callback from another thread, as velmo's loop threads do.
void FireScreen(void* request, uint32_t width, uint64_t code = 0, const char* msg = nullptr)
{
    // The join makes this return only after the callback has run, so the caller may check the
    // registry right away; a posted completion still needs a pump. The height is twice the width:
    // 1080 gives 1080 x 2160.
    std::thread([=] {
        QorQueryScreen answer{width, 2 * width};
        OnScreen(code, msg, 0, &answer, request);
    }).join();
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override { qor_double::Reset(); }
    void TearDown() override
    {
        // The test body's locals are gone by now, so the devices close before the pump: a delivery
        // still queued then finds no device and drops its block, which may refer to those locals.
        // For some tests this is a second close.
        for (auto& d : devices_) {
            d->close();
        }
        PumpMainQueue();
    }

    std::shared_ptr<QorDevice> Open()
    {
        auto device = std::make_shared<QorDevice>();
        // A made-up handle that tells devices apart in the recorded calls: the first gets 0x5000,
        // the second 0x5010. It follows the vector's size, so after a clear the count starts again
        // at 0x5000.
        device->setDeviceHandle(reinterpret_cast<void*>(0x5000 + 0x10 * devices_.size()));
        R::addDevice(device, device->notifyCtx());
        devices_.push_back(device);
        return device;
    }

    // Keeps the devices alive until teardown; a test that needs one freed must remove it here too.
    std::vector<std::shared_ptr<QorDevice>> devices_;
};

}  // namespace

TEST_F(Registry, AnAnswerIsTakenOnceAndDeliveredOnTheMainThread)
{
    auto device = Open();
    int calls = 0;
    bool on_main = false;
    QorSizeObc got;
    // Runs in the pump below while the test body is still active, so the locals may be captured by
    // reference.
    void* request = SendScreenQuery(device, [&](QorSizeObc size, std::optional<QorError> error) {
        calls++;
        on_main = MainExecutor::IsMainThread();
        got = size;
        EXPECT_FALSE(error);
    });
    ASSERT_EQ(qor_double::Calls("Device_QueryScreen").at(0).user, request);
    FireScreen(request, 1080);
    FireScreen(request, 720);  // a second answer for the same request finds nothing
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(on_main);
    EXPECT_EQ(got, QorSizeObc(1080, 2160));
    EXPECT_EQ(R::queryCount(), 0u);
}

TEST_F(Registry, AnErrorAnswerCarriesVelmosCodeAndText)
{
    auto device = Open();
    std::optional<QorError> got;
    void* request = SendScreenQuery(device, [&](QorSizeObc, std::optional<QorError> error) { got = error; });
    FireScreen(request, 0, 10006, "no stream");
    ASSERT_TRUE(PumpUntil([&] { return got.has_value(); }));
    EXPECT_EQ(got->code, 10006);
    EXPECT_EQ(got->msg, "no stream");
}

TEST_F(Registry, NothingHappensAfterCloseAndCloseRemovesOnlyItsOwnRequests)
{
    auto a = Open();
    auto b = Open();
    int a_calls = 0, b_calls = 0;
    // Two requests on a and one on b, so the count falls from 3 to 1 only if close removes both of
    // a's and leaves b's.
    void* a1 = SendScreenQuery(a, [&](QorSizeObc, std::optional<QorError>) { a_calls++; });
    void* a2 = SendScreenQuery(a, [&](QorSizeObc, std::optional<QorError>) { a_calls++; });
    void* b1 = SendScreenQuery(b, [&](QorSizeObc, std::optional<QorError>) { b_calls++; });
    EXPECT_EQ(R::queryCount(), 3u);

    std::weak_ptr<QorDevice> weak_a = a;
    // Read before the close, so the comparison does not depend on what close leaves in the device.
    void* a_handle = a->deviceHandle();
    a->close();
    EXPECT_EQ(R::queryCount(), 1u);
    auto deletes = qor_double::Calls("Device_Delete");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].handle, a_handle);

    // The entries of a1 and a2 are gone, so these pointers may only be looked up. The answer to b1
    // shows that the registry still serves the other device.
    FireScreen(a1, 1);
    FireScreen(a2, 2);
    FireScreen(b1, 3);
    int events = 0;
    R::doDeviceCallbalck(a->notifyCtx(), [&](const auto&) { events++; });
    R::doDeviceCallbalckNoMain(a->notifyCtx(), [&](const auto&) { events++; });
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(a_calls, 0);
    EXPECT_EQ(b_calls, 1);
    EXPECT_EQ(events, 0);

    // The registry no longer holds the closed device: it goes once the host drops it.
    devices_.erase(devices_.begin());
    // The last reference the test holds; the weak pointer expires only if neither the registry nor
    // a finished task kept another.
    a.reset();
    EXPECT_TRUE(weak_a.expired());
}

TEST_F(Registry, AQueuedDeliveryFindsNothingWhenTheDeviceClosesFirst)
{
    auto device = Open();
    int calls = 0, events = 0;
    void* request = SendScreenQuery(device, [&](QorSizeObc, std::optional<QorError>) { calls++; });
    FireScreen(request, 5);  // taken from the registry; its delivery task now waits on the main queue
    std::thread([ctx = device->notifyCtx(), &events] {
        R::doDeviceCallbalck(ctx, [&](const auto&) { events++; });
    }).join();
    // One task for the answer and one for the device block. Both were posted while the device was
    // open, so each has to look for the device again when it runs.
    EXPECT_EQ(MainExecutor::Pending(), 2u);
    device->close();
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(events, 0);
}

TEST_F(Registry, ACompletionMaySendARequestFromInsideItsBlock)
{
    auto device = Open();
    std::vector<uint32_t> widths;
    void* second = nullptr;
    void* first = SendScreenQuery(device, [&](QorSizeObc size, std::optional<QorError>) {
        widths.push_back(size.width);
        // Enters the registry again from inside a completion. The inner block refers to the test
        // body's vector and not to the outer block's parameters, so it stays valid after the outer
        // one returns.
        second = SendScreenQuery(device, [&](QorSizeObc s, std::optional<QorError>) { widths.push_back(s.width); });
    });
    FireScreen(first, 100);
    ASSERT_TRUE(PumpUntil([&] { return second != nullptr; }));
    FireScreen(second, 200);
    ASSERT_TRUE(PumpUntil([&] { return widths.size() == 2; }));
    EXPECT_EQ(widths, (std::vector<uint32_t>{100, 200}));
    // The same from a stream-data block, which runs inside the registry lock on velmo's thread.
    std::thread([&] {
        // Registering needs the lock this thread already holds, so the lock must allow the same
        // thread to take it again. No answer is fired for this query, which leaves a count of 1.
        R::doDeviceCallbalckNoMain(device->notifyCtx(), [&](const std::shared_ptr<QorDevice>& d) {
            SendScreenQuery(d, {});
        });
    }).join();
    EXPECT_EQ(R::queryCount(), 1u);
}

TEST_F(Registry, ARequestWithoutCompletionIsTakenAndCallsNothing)
{
    auto device = Open();
    // An empty completion still gets an entry, so the answer has something to take; with nothing
    // to call, no task is posted.
    void* request = SendScreenQuery(device, {});
    EXPECT_EQ(R::queryCount(), 1u);
    FireScreen(request, 1);
    EXPECT_EQ(R::queryCount(), 0u);
    EXPECT_EQ(MainExecutor::Pending(), 0u);
}

TEST_F(Registry, AnOldDevicesKeyNeverReachesANewDevice)
{
    // Keys are drawn, not addresses: a device made after another is freed may sit at the same
    // address, but the old device's late callbacks must not find it.
    auto old_device = Open();
    uint64_t old_ctx = old_device->notifyCtx();
    void* old_request = SendScreenQuery(old_device, [](QorSizeObc, std::optional<QorError>) {});
    old_device->close();
    // Both references must go, or the old device would still occupy its address and the next one
    // could not get it.
    devices_.clear();
    old_device.reset();

    auto fresh = Open();
    EXPECT_NE(fresh->notifyCtx(), old_ctx);
    EXPECT_NE(fresh->notifyCtx(), reinterpret_cast<uintptr_t>(fresh.get()));
    int reached = 0;
    int fresh_calls = 0;
    void* fresh_request = SendScreenQuery(fresh, [&](QorSizeObc, std::optional<QorError>) { fresh_calls++; });
    EXPECT_NE(fresh_request, old_request);
    FireScreen(old_request, 1);
    R::doDeviceCallbalck(old_ctx, [&](const auto&) { reached++; });
    R::doDeviceCallbalckNoMain(old_ctx, [&](const auto&) { reached++; });
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(reached, 0);
    EXPECT_EQ(fresh_calls, 0);
    EXPECT_EQ(R::queryCount(), 1u);  // the fresh device's request is still pending
}

TEST_F(Registry, ASlowMainQueueBlockDoesNotStallStreamDataOnOtherThreads)
{
    auto device = Open();
    std::promise<void> frame_done;
    auto frame_future = frame_done.get_future();
    std::thread media;
    bool frame_got_through = false;
    R::doDeviceCallbalck(device->notifyCtx(), [&](const std::shared_ptr<QorDevice>& d) {
        // A delegate that shows a modal dialog: the media thread's frame must pass meanwhile.
        media = std::thread([&, ctx = d->notifyCtx()] {
            R::doDeviceCallbalckNoMain(ctx, [](const auto&) {});
            frame_done.set_value();
        });
        // The wait is bounded so that a registry lock held during main-queue blocks would show as
        // false after 5 seconds and not as a hang.
        frame_got_through = frame_future.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    });
    ASSERT_TRUE(PumpMainQueue());
    if (media.joinable()) {
        media.join();
    }
    EXPECT_TRUE(frame_got_through);
}

TEST_F(Registry, PingResultsReachTheirBlockByKeyOnTheMainThread)
{
    std::vector<std::string> got;
    void* first = R::addPing([&](const std::optional<std::string>& ip, int32_t seq, int32_t rtt) {
        EXPECT_TRUE(MainExecutor::IsMainThread());
        got.push_back(ip.value_or("-") + "/" + std::to_string(seq) + "/" + std::to_string(rtt));
    });
    void* handle = QOR_SDK_Start_Ping("127.0.0.1", 9000, 64, 100, nullptr, first);
    // The key has to be passed into the start call, which only then returns the handle, so the
    // handle is stored in a second step.
    R::setPingHandle(first, handle);
    EXPECT_EQ(R::pingHandle(first), handle);
    EXPECT_EQ(qor_double::Calls("Start_Ping").at(0).user, first);

    std::thread([&] {
        std::string ip = "127.0.0.1";
        R::deliverPing(first, ip.c_str(), 1, 12);
        ip = "overwritten";  // the text was copied on this thread
        // A null address arrives as an absent one, which the block prints as "-".
        R::deliverPing(first, nullptr, 2, 13);
    }).join();
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.1/1/12", "-/2/13"}));

    // A removed probe's late result reaches no one, also not a probe started after it.
    R::removePing(first);
    int second_calls = 0;
    void* second = R::addPing([&](const auto&, int32_t, int32_t) { second_calls++; });
    EXPECT_NE(second, first);
    R::deliverPing(first, "127.0.0.1", 3, 14);
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(second_calls, 0);
    // No device was given to addPing, so the fixture's close cannot remove this entry, whose block
    // refers to a local.
    R::removePing(second);
}

TEST_F(Registry, AddressLookupsAreTakenOnceAndDroppedByCleanup)
{
    auto lookup = std::make_shared<QorDeviceQueryAddress>();
    lookup->deviceParams = QorDeviceParamsObc();
    void* key = R::addAddressQuery(lookup);
    void* other = R::addAddressQuery(std::make_shared<QorDeviceQueryAddress>());
    // Taking returns the very object that was added and removes it, so the second take gives null;
    // the other lookup is still there for the cleanup to drop.
    EXPECT_EQ(R::takeAddressQuery(key), lookup);
    EXPECT_EQ(R::takeAddressQuery(key), nullptr);
    R::clearAddressQueries();
    EXPECT_EQ(R::takeAddressQuery(other), nullptr);
}
