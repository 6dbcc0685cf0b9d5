#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "MainExecutor.h"
#include "QorDeviceQuery.h"
#include "QorDeviceQueryAddress.h"

class QorDevice;

// The process-wide registries through which velmo's callbacks find their receiver. velmo's user
// pointer is only ever a key (QorUserKey) into these, never dereferenced, so a callback for a
// closed device, a dropped request or a cleaned-up lookup finds nothing and does nothing.
//
// Devices and pending requests share one recursive lock, taken before any device's own lock.
// Main-queue deliveries look their entry up under a lock and run the host's block after releasing
// it: a slow block (a modal dialog in a delegate) must not stall velmo's media threads, which take
// the device lock for every frame.
class QorCallbackRegistry {
public:
    using DeviceBlock = std::function<void(const std::shared_ptr<QorDevice>&)>;

    // ---- devices
    static void addDevice(const std::shared_ptr<QorDevice>& device, uint64_t ctx);
    static void delDevice(uint64_t ctx);
    // On the main queue: finds the device and, when it is still registered, runs the block.
    static void doDeviceCallbalck(uint64_t ctx, DeviceBlock block);
    // On the calling thread, inside the lock (stream data): once closeDevice has returned, no
    // block of that device starts.
    static void doDeviceCallbalckNoMain(uint64_t ctx, const DeviceBlock& block);

    // ---- pending device requests
    // Registers a request of the device `ctx` and answers the user pointer to give velmo with it.
    static void* preQuery(uint64_t ctx, std::any completion);
    template <class... Args>
    static void* preQuery(uint64_t ctx, std::function<void(Args...)> completion)
    {
        return completion ? preQuery(ctx, std::any(std::move(completion))) : preQuery(ctx, std::any());
    }
    // Takes the request out (once): null when none is pending under that pointer.
    static std::shared_ptr<QorDeviceQuery> getQuery(void* request);
    // Drops every pending request of the device; their completions are never called.
    static void clearDeviceQuery(uint64_t ctx);
    // Closing a device: its requests and then its registration, in one locked step.
    static void closeDevice(uint64_t ctx);

    // The answer of a request, converted to objects on velmo's thread: takes the request and runs
    // its completion (a std::function<void(Args...)>) with the values on the main queue, when
    // the device is still registered then.
    template <class... Args>
    static void answerQuery(void* request, Args... args)
    {
        uint64_t ctx = 0;
        std::function<void(Args...)> completion = takeCompletion<Args...>(request, &ctx);
        if (!completion) {
            return;
        }
        doDeviceCallbalck(ctx, [completion = std::move(completion), values = std::make_tuple(std::move(args)...)](
                                   const std::shared_ptr<QorDevice>&) { std::apply(completion, values); });
    }
    // Takes the request out (once) and answers its completion (empty when none is pending or it
    // has none) and the device it belongs to.
    template <class... Args>
    static std::function<void(Args...)> takeCompletion(void* request, uint64_t* ctx)
    {
        std::shared_ptr<QorDeviceQuery> query = getQuery(request);
        if (!query) {
            return {};
        }
        *ctx = query->getCtx();
        using Completion = std::function<void(Args...)>;
        const Completion* completion = std::any_cast<Completion>(&query->completion());
        return completion != nullptr ? *completion : Completion();
    }

    // ---- device-address lookups
    static void* addAddressQuery(std::shared_ptr<QorDeviceQueryAddress> query);
    static std::shared_ptr<QorDeviceQueryAddress> takeAddressQuery(void* user);
    static void clearAddressQueries();

    // ---- ping results
    using PingBlock = std::function<void(const std::optional<std::string>& ip, int32_t seq, int32_t rtt_ms)>;
    // Registers the block of a probe about to start; answers the user pointer to start it with.
    static void* addPing(PingBlock block);
    static void setPingHandle(void* user, void* handle);
    static void* pingHandle(void* user);
    static void removePing(void* user);
    // From velmo's thread: copies the text there and runs the block on the main queue.
    static void deliverPing(void* user, const char* ip, int32_t seq, int32_t rtt_ms);

    // Counts, for tests and diagnostics.
    static std::size_t deviceCount();
    static std::size_t queryCount();
};
