/*
 * Lets a callback that carries nothing but a number find the object waiting for it. Devices are
 * stored under the caller's ctx; requests, lookups and probes get a fresh key, which is handed out
 * as a pointer and turned back into the key when velmo returns it. Devices and their requests
 * share query_lock, while address lookups and probes have a lock each. Requests and lookups are
 * moved out when taken, so a second answer finds nothing; devices and probes stay until removed.
 * Work for the main thread carries the number and repeats the lookup when it runs.
 */
#include "QorCallbackRegistry.h"

#include <iterator>
#include <mutex>
#include <unordered_map>

#include "QorDevice.h"
#include "QorText.h"
#include "QorUserKey.h"

namespace {

// The block stays here between results, since a probe reports many times; the handle is null until
// setPingHandle fills it in.
struct PingEntry {
    QorCallbackRegistry::PingBlock block;
    void* handle = nullptr;
};

// Created once and never destroyed: velmo's threads may still call back while the process exits.
struct Registries {
    // Recursive because closeDevice holds it while calling clearDeviceQuery and delDevice, which
    // lock it again, and because doDeviceCallbalckNoMain runs blocks under it that may come back
    // into the registry.
    std::recursive_mutex query_lock;  // guards g_device_dic and g_query_dic
    std::unordered_map<uint64_t, std::shared_ptr<QorDevice>> g_device_dic;
    std::unordered_map<uint64_t, std::shared_ptr<QorDeviceQuery>> g_query_dic;
    std::recursive_mutex sdk_lock;
    std::unordered_map<uint64_t, std::shared_ptr<QorDeviceQueryAddress>> g_sdk_dic;
    std::recursive_mutex ping_lock;
    std::unordered_map<uint64_t, PingEntry> g_sdk_ping_dic;
};

Registries& R()
{
    static Registries* r = new Registries;
    return *r;
}

// Answers a counted reference, so the device outlives the lock even when another thread removes it
// right afterwards; null for an unknown ctx.
std::shared_ptr<QorDevice> FindDevice(uint64_t ctx)
{
    std::lock_guard lock(R().query_lock);
    auto it = R().g_device_dic.find(ctx);
    return it != R().g_device_dic.end() ? it->second : nullptr;
}

}  // namespace

void QorCallbackRegistry::addDevice(const std::shared_ptr<QorDevice>& device, uint64_t ctx)
{
    std::lock_guard lock(R().query_lock);
    // A ctx that is already present has its device replaced.
    R().g_device_dic[ctx] = device;
}

void QorCallbackRegistry::delDevice(uint64_t ctx)
{
    std::shared_ptr<QorDevice> removed;  // may be the last reference: released outside the lock
    // Locals die in reverse order: declared after `removed`, the lock is released first.
    std::lock_guard lock(R().query_lock);
    auto it = R().g_device_dic.find(ctx);
    if (it != R().g_device_dic.end()) {
        removed = std::move(it->second);
        R().g_device_dic.erase(it);
    }
}

void QorCallbackRegistry::doDeviceCallbalck(uint64_t ctx, DeviceBlock block)
{
    platform::MainExecutor::Post([ctx, block = std::move(block)] {
        // Close runs on the main thread too, so a device found here stays open while the block runs.
        std::shared_ptr<QorDevice> device = FindDevice(ctx);
        if (device && block) {
            block(device);
        }
    });
}

void QorCallbackRegistry::doDeviceCallbalckNoMain(uint64_t ctx, const DeviceBlock& block)
{
    // Held for the whole block, so a closeDevice on another thread waits until the running block
    // has ended.
    std::lock_guard lock(R().query_lock);
    auto it = R().g_device_dic.find(ctx);
    if (it != R().g_device_dic.end() && block) {
        block(it->second);
    }
}

// The entry is stored before its pointer is answered, so even an immediate reply finds it. The
// query remembers ctx because clearDeviceQuery selects by device, not by key.
void* QorCallbackRegistry::preQuery(uint64_t ctx, std::any completion)
{
    uint64_t key = QorUserKey::Next();
    auto query = std::make_shared<QorDeviceQuery>(ctx, std::move(completion));
    std::lock_guard lock(R().query_lock);
    R().g_query_dic.emplace(key, std::move(query));
    return QorUserKey::ToUser(key);
}

std::shared_ptr<QorDeviceQuery> QorCallbackRegistry::getQuery(void* request)
{
    std::lock_guard lock(R().query_lock);
    auto it = R().g_query_dic.find(QorUserKey::FromUser(request));
    if (it == R().g_query_dic.end()) {
        return nullptr;
    }
    std::shared_ptr<QorDeviceQuery> query = std::move(it->second);
    R().g_query_dic.erase(it);
    return query;
}

void QorCallbackRegistry::clearDeviceQuery(uint64_t ctx)
{
    std::lock_guard lock(R().query_lock);
    std::erase_if(R().g_query_dic, [ctx](const auto& entry) { return entry.second->getCtx() == ctx; });
}

void QorCallbackRegistry::closeDevice(uint64_t ctx)
{
    // delDevice's own `removed` is not enough here: when it dies, this function still holds the
    // recursive lock.
    std::shared_ptr<QorDevice> keep = FindDevice(ctx);  // its last reference goes outside the lock
    std::lock_guard lock(R().query_lock);
    clearDeviceQuery(ctx);
    delDevice(ctx);
}

void* QorCallbackRegistry::addAddressQuery(std::shared_ptr<QorDeviceQueryAddress> query)
{
    uint64_t key = QorUserKey::Next();
    std::lock_guard lock(R().sdk_lock);
    R().g_sdk_dic.emplace(key, std::move(query));
    return QorUserKey::ToUser(key);
}

std::shared_ptr<QorDeviceQueryAddress> QorCallbackRegistry::takeAddressQuery(void* user)
{
    std::lock_guard lock(R().sdk_lock);
    auto it = R().g_sdk_dic.find(QorUserKey::FromUser(user));
    if (it == R().g_sdk_dic.end()) {
        return nullptr;
    }
    std::shared_ptr<QorDeviceQueryAddress> query = std::move(it->second);
    R().g_sdk_dic.erase(it);
    return query;
}

void QorCallbackRegistry::clearAddressQueries()
{
    // Swapped out under the lock and destroyed after it, so whatever the completions captured is
    // released without blocking other lookups.
    std::unordered_map<uint64_t, std::shared_ptr<QorDeviceQueryAddress>> dropped;
    std::lock_guard lock(R().sdk_lock);
    dropped.swap(R().g_sdk_dic);
}

void* QorCallbackRegistry::addPing(PingBlock block)
{
    uint64_t key = QorUserKey::Next();
    std::lock_guard lock(R().ping_lock);
    R().g_sdk_ping_dic.emplace(key, PingEntry{std::move(block), nullptr});
    return QorUserKey::ToUser(key);
}

void QorCallbackRegistry::setPingHandle(void* user, void* handle)
{
    std::lock_guard lock(R().ping_lock);
    auto it = R().g_sdk_ping_dic.find(QorUserKey::FromUser(user));
    if (it != R().g_sdk_ping_dic.end()) {
        it->second.handle = handle;
    }
}

// Null means either an unknown probe or one whose handle has not been set yet.
void* QorCallbackRegistry::pingHandle(void* user)
{
    std::lock_guard lock(R().ping_lock);
    auto it = R().g_sdk_ping_dic.find(QorUserKey::FromUser(user));
    return it != R().g_sdk_ping_dic.end() ? it->second.handle : nullptr;
}

void QorCallbackRegistry::removePing(void* user)
{
    // Declared before the lock so that the block and its captures are destroyed after the unlock.
    PingEntry removed;
    std::lock_guard lock(R().ping_lock);
    auto it = R().g_sdk_ping_dic.find(QorUserKey::FromUser(user));
    if (it != R().g_sdk_ping_dic.end()) {
        removed = std::move(it->second);
        R().g_sdk_ping_dic.erase(it);
    }
}

void QorCallbackRegistry::deliverPing(void* user, const char* ip, int32_t seq, int32_t rtt_ms)
{
    uint64_t key = QorUserKey::FromUser(user);
    platform::MainExecutor::Post([key, ip = QorText::FromC(ip), seq, rtt_ms] {
        PingBlock block;
        {
            std::lock_guard lock(R().ping_lock);
            auto it = R().g_sdk_ping_dic.find(key);
            if (it == R().g_sdk_ping_dic.end()) {
                return;
            }
            // Copied, not moved: later results need it too, and the copy stays valid if the block
            // removes its own probe while running.
            block = it->second.block;
        }
        if (block) {
            block(ip, seq, rtt_ms);
        }
    });
}

std::size_t QorCallbackRegistry::deviceCount()
{
    std::lock_guard lock(R().query_lock);
    return R().g_device_dic.size();
}

std::size_t QorCallbackRegistry::queryCount()
{
    std::lock_guard lock(R().query_lock);
    return R().g_query_dic.size();
}
