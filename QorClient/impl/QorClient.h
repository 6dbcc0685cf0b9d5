#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QorCallbackRegistry.h"
#include "QorClientParamsObc.h"
#include "QorDeviceParamsObc.h"
#include "QorError.h"

class QorClientDelegate;
class QorDevice;
class QorDeviceDelegate;

// The entry of the library: starts and stops velmo, runs ping probes, and per set of client
// options owns one velmo client handle, makes devices on it and looks up device addresses.
// Main thread only; asynchronous answers come back on the main queue.
class QorClient : public std::enable_shared_from_this<QorClient> {
public:
    using DeviceParamsCompletion = std::function<void(const QorDeviceParamsObc&, const std::optional<QorError>&)>;
    using PingBlock = QorCallbackRegistry::PingBlock;

    // ---- the library
    static void sdkInit(const std::string& logFolder);
    static void handleDidEnterBackground();
    static void logLevel(int64_t level);
    // Drops the pending address lookups (their completions never run), then shuts velmo down.
    static void sdkCleanup();
    // Answers the probe's handle, 0 when velmo refused it (then the block never runs).
    static uint64_t pingStart(const std::string& host, int32_t port, int32_t pkg_size, int32_t interval_ms,
                              PingBlock cb);
    // Ends the probe; results already on their way are dropped too.
    static void pingStop(uint64_t ping);

    // ---- one client
    // Keeps `config` itself (not a copy); a missing appKey becomes "" on that object.
    static std::shared_ptr<QorClient> init(std::shared_ptr<QorClientParamsObc> config);
    // A created and connecting device, or null with *error set (when given).
    std::shared_ptr<QorDevice> createDevice(const QorDeviceParamsObc& params, std::weak_ptr<QorDeviceDelegate> delegate,
                                            std::optional<QorError>* error = nullptr);
    // Asks the address service for the device's public address; the completion runs once on the
    // main queue (unless sdkCleanup comes first).
    void getDeviceParams(const std::string& deviceID, const std::string& uid, const std::string& token,
                         DeviceParamsCompletion completion);
    void* getCtx() const { return _context; }
    const std::shared_ptr<QorClientParamsObc>& config() const { return _config; }
    std::shared_ptr<QorClientDelegate> delegate() const { return _delegate.lock(); }
    void setDelegate(std::weak_ptr<QorClientDelegate> delegate) { _delegate = std::move(delegate); }

private:
    QorClient() = default;

    void* _context = nullptr;
    std::shared_ptr<QorClientParamsObc> _config;
    std::weak_ptr<QorClientDelegate> _delegate;
};
