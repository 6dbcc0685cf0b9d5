#include "source/client_core_sdk/client_core_sdk.h"

#include <libwebsockets.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/net/dns_session.h"
#include "common/net/http_client.h"
#include "common/sdk/protocol/pb_log_handler.h"
#include "common/uvw2/exit_watchdog.h"
#include "common/uvw2/logger.h"
#include "common/uvw2/uvthread_pool.h"
#include "source/client_core_sdk/thread_names.h"
#include "source/core/device.h"
#include "source/client_core_sdk/build_info.h"
#include "source/transport/kcp_ping.h"
#include "source/utils/endpoint_id_generate.h"
#include "source/utils/network_observer.h"
#include "source/utils/process_observer.h"
#include "source/utils/public_ip_prober.h"
#include "source/utils/query_device_address_request.h"
#include "source/utils/service_config.h"


namespace orrin::sdk {

std::atomic<bool> __inited{false};
std::unordered_map<void*, std::shared_ptr<SDKParamWrapper>> __sdk_map;
std::unordered_map<void*, std::shared_ptr<core::Device>> __device_map;
std::unordered_map<void*, std::shared_ptr<core::KCPPing>> __ping_map;
std::recursive_mutex __global_mutex_;

namespace {

constexpr const char* kLogFileName = "QOR_SDK_sdk.log";
constexpr uint16_t kLogMaxFiles = 7;
constexpr uint64_t kLogMaxSize = 104857600;
constexpr const char* kLoggerName = "core-sdk";
constexpr size_t kLogLineSize = 1024;
// A DNS lookup thread that is still blocked in the resolver is given this long at clean-up.
constexpr std::chrono::milliseconds kReaperWait{5000};

void LogNotInit() { LOG_ERROR << "sdk not init"; }

// The log's writer thread formats a line after the caller has returned, and keeps the location's
// file and function pointers until then; the caller's texts are valid only during its call. Each
// distinct text is therefore copied once and kept for the life of the process (a caller has a
// bounded set of source files and functions). Past the bound a placeholder stands in, so a caller
// that makes up a new name per line cannot grow the set without end.
constexpr size_t kMaxLocationTexts = 4096;

const char* KeepLocationText(const char* text)
{
    static std::mutex mutex;
    // Never destroyed: the writer thread may still format a queued line while statics go away.
    static auto* texts = new std::unordered_set<std::string>();
    std::lock_guard lock(mutex);
    auto it = texts->find(text);
    if (it != texts->end()) {
        return it->c_str();
    }
    if (texts->size() >= kMaxLocationTexts) {
        return "?";
    }
    return texts->emplace(text).first->c_str();
}

bool ValidLocation(const QorLogLocation* loc) { return loc && loc->file && loc->func; }

int WriteLine(const QorLogLocation* loc, int level, std::string_view text)
{
    if (level < spdlog::level::trace || level > spdlog::level::off) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    if (!uvw2::Logger::ShouldLog(level)) {
        return QOR_SDK_OK;
    }
    const spdlog::source_loc where{KeepLocationText(loc->file), loc->line, KeepLocationText(loc->func)};
    uvw2::GetLogger()->Log(where, static_cast<spdlog::level::level_enum>(level), text);
    return QOR_SDK_OK;
}

std::shared_ptr<SDKParamWrapper> FindSdk(void* sdk)
{
    std::lock_guard lock(__global_mutex_);
    auto it = __sdk_map.find(sdk);
    return it == __sdk_map.end() ? nullptr : it->second;
}

// The threads of DNS lookups that ended are joined; one still blocked in the resolver is given
// kReaperWait.
void JoinDnsThreads()
{
    if (!net::DnsSession::JoinReapers(kReaperWait)) {
        LOG_WARN << "a DNS lookup thread is still running after clean-up";
    }
}

void WriteBanner()
{
    const std::string stars(70, '*');
    LOG_INFO << stars;
    LOG_INFO << "Version:" << core::SdkVersionText();
    LOG_INFO << "BuildTime:" << kBuildTime;
    LOG_INFO << "CommitId:" << kCommitId;
    LOG_INFO << "GitBranch:" << kGitBranch;
    LOG_INFO << stars;
}

// exit() called by one of the library's own tasks: the clean-up cannot run (it would join the
// thread it runs on, and a device's close waits for its loops), so the library lets go of what
// it holds instead. The devices, probes and services are kept for good, since destroying them
// would touch loops that are gone; the other loop threads stop, the calling one is left running
// its task to the process's end.
void LeaveAtExit()
{
    __inited.store(false, std::memory_order_release);
    static auto* kept = new std::vector<std::shared_ptr<void>>();
    {
        std::lock_guard lock(__global_mutex_);
        for (auto& entry : __sdk_map) {
            kept->push_back(std::move(entry.second));
        }
        for (auto& entry : __device_map) {
            kept->push_back(std::move(entry.second));
        }
        for (auto& entry : __ping_map) {
            kept->push_back(std::move(entry.second));
        }
        __sdk_map.clear();
        __device_map.clear();
        __ping_map.clear();
    }
    kept->push_back(net::GetHttpClient());
    kept->push_back(core::GetPublicIpProber());
    uvw2::GetUVThreadPool()->StopAtExit();
    JoinDnsThreads();
    LOG_INFO << "process ends from a library thread: loop threads stopped, the caller's left to it";
}

// The exit handler: a process that ends by exit() with the library started cleans it up as
// QOR_SDK_Cleanup does, so that no loop thread is still running when static objects go away.
void CleanUpAtExit(int status, void*)
{
    if (!IsInited()) {
        return;
    }
    if (uvw2::GetUVThreadPool()->Forked()) {
        uvw2::ExitWatchdog::EndNow(status);
    }
    uvw2::ExitWatchdog watchdog(status, "velmo");
    if (OnLibraryThread()) {
        LeaveAtExit();
    } else {
        QOR_SDK_Cleanup();
    }
}

// Exit handlers and static destructors run in the reverse order of their registration, so
// everything the clean-up uses is made before the handler is registered: it runs while all of it
// is still there. That includes OpenSSL, which registers its own clean-up when first used: a
// TLS handshake still running on a loop would otherwise find it gone.
void CleanUpAtExitOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (OPENSSL_init_ssl(0, nullptr) != 1) {
            LOG_WARN << "OpenSSL did not initialise";
        }
        core::GetPublicIpProber();
        core::GetNetworkObserver();
        core::GetProcessObserver();
        core::GetEndpointIdGenerate();
        if (::on_exit(&CleanUpAtExit, nullptr) != 0) {
            LOG_WARN << "no exit handler for the library's clean-up";
        }
    });
}

}  // namespace

bool IsInited() { return __inited.load(std::memory_order_acquire); }

bool OnLibraryThread()
{
    auto pool = uvw2::GetUVThreadPool();
    for (const auto& entry : kThreadNames) {
        auto thread = pool->Get(entry.first);
        if (thread && thread->IsOwn()) {
            return true;
        }
    }
    return false;
}

bool FetchApikey(void* sdk, SDKParamWrapper& out)
{
    auto wrapper = FindSdk(sdk);
    if (!wrapper) {
        return false;
    }
    out.is_oversea = wrapper->is_oversea;
    out.app_key = wrapper->app_key;
    return true;
}

void* AddDevice(void* sdk, const QorDeviceParam* param, const QorDeviceNotifies* notifies, void* user)
{
    // Held throughout, so the device is registered before any of its callbacks can run.
    std::lock_guard lock(__global_mutex_);
    SDKParamWrapper key(false, "");
    FetchApikey(sdk, key);
    auto device = std::make_shared<core::Device>(key.app_key, key.is_oversea, param, notifies, user);
    void* handle = device.get();
    __device_map[handle] = device;
    device->Init();
    return handle;
}

std::shared_ptr<core::Device> GetDevice(void* device)
{
    std::lock_guard lock(__global_mutex_);
    auto it = __device_map.find(device);
    return it == __device_map.end() ? nullptr : it->second;
}

std::shared_ptr<core::Device> DeleteDevice(void* device)
{
    std::lock_guard lock(__global_mutex_);
    auto it = __device_map.find(device);
    if (it == __device_map.end()) {
        return nullptr;
    }
    auto found = std::move(it->second);
    __device_map.erase(it);
    return found;
}

}  // namespace orrin::sdk

using namespace orrin;

int QOR_SDK_Init(const char* log_dir)
{
    if (sdk::IsInited()) {
        LOG_WARN << "sdk already inited";
        return QOR_SDK_OK;
    }
    const std::string dir = log_dir && *log_dir ? log_dir : ".";
    uvw2::GetLogger()->Init(dir, sdk::kLogFileName, sdk::kLogMaxFiles, sdk::kLogMaxSize, sdk::kLoggerName);
    sdk::WriteBanner();
    qor_protobuf::InstallPbLogHandler();
    // The HTTP client takes its CA bundle from the configuration when it is made.
    core::LoadServiceConfig();
    auto pool = uvw2::GetUVThreadPool();
    pool->Create(sdk::kThreadNames);
    net::ResetHttpClient(pool->Get(sdk::kTcpThread));
    lws_set_log_level(0, nullptr);
    sdk::CleanUpAtExitOnce();
    sdk::__inited.store(true, std::memory_order_release);
    return QOR_SDK_OK;
}

void QOR_SDK_Cleanup(void)
{
    if (!sdk::IsInited()) {
        return;
    }
    if (sdk::OnLibraryThread()) {
        // Stopping the loop threads would mean joining the one this runs on.
        LOG_ERROR << "QOR_SDK_Cleanup called on a library thread, ignored";
        return;
    }
    sdk::__inited.store(false, std::memory_order_release);

    std::vector<std::shared_ptr<core::Device>> devices;
    std::vector<std::shared_ptr<core::KCPPing>> pings;
    {
        std::lock_guard lock(sdk::__global_mutex_);
        sdk::__sdk_map.clear();
        for (auto& entry : sdk::__device_map) {
            devices.push_back(std::move(entry.second));
        }
        sdk::__device_map.clear();
        for (auto& entry : sdk::__ping_map) {
            pings.push_back(std::move(entry.second));
        }
        sdk::__ping_map.clear();
    }
    for (auto& ping : pings) {
        ping->Stop();
    }
    for (auto& device : devices) {
        device->StopRealPlay(true);
        device->Close(true);
    }
    core::GetPublicIpProber()->Reset();
    net::ResetHttpClient(nullptr);
    uvw2::GetUVThreadPool()->Destroy();
    sdk::JoinDnsThreads();
    qor_protobuf::UninstallPbLogHandler();
    LOG_INFO << "sdk cleanup";
    uvw2::GetLogger()->Uninit();
    // The lists go last: a device or probe whose last reference is here is destroyed after its
    // loops have stopped.
    devices.clear();
    pings.clear();
}

int QOR_SDK_Add(void** out_sdk, const QorSdkParam* param)
{
    if (!sdk::IsInited()) {
        sdk::LogNotInit();
        return QOR_SDK_ERR_NOT_INITIALIZED;
    }
    if (!out_sdk || !param || !param->app_key) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    auto wrapper = std::make_shared<sdk::SDKParamWrapper>(param->is_oversea, param->app_key);
    void* handle = wrapper.get();
    {
        std::lock_guard lock(sdk::__global_mutex_);
        sdk::__sdk_map[handle] = std::move(wrapper);
    }
    *out_sdk = handle;
    return QOR_SDK_OK;
}

int QOR_SDK_SetLogLevel(int level)
{
    if (!sdk::IsInited()) {
        sdk::LogNotInit();
        return QOR_SDK_ERR_NOT_INITIALIZED;
    }
    return uvw2::GetLogger()->SetLevel(level) ? QOR_SDK_OK : QOR_SDK_ERR_INVALID_PARAM;
}

int QOR_SDK_WriteLog(const QorLogLocation* loc, int level, const char* fmt, ...)
{
    if (!sdk::IsInited()) {
        sdk::LogNotInit();
        return QOR_SDK_ERR_NOT_INITIALIZED;
    }
    if (!sdk::ValidLocation(loc) || !fmt) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    if (!std::strchr(fmt, '%')) {
        return QOR_SDK_WriteLog_Direct(loc, level, fmt);
    }
    char buffer[sdk::kLogLineSize];
    va_list args;
    va_start(args, fmt);
    const int written = std::vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    if (written < 0) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    const size_t length = std::min(static_cast<size_t>(written), sizeof(buffer) - 1);
    return sdk::WriteLine(loc, level, std::string_view(buffer, length));
}

int QOR_SDK_WriteLog_Direct(const QorLogLocation* loc, int level, const char* text)
{
    if (!sdk::IsInited()) {
        sdk::LogNotInit();
        return QOR_SDK_ERR_NOT_INITIALIZED;
    }
    if (!sdk::ValidLocation(loc) || !text) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    return sdk::WriteLine(loc, level, text);
}

int QOR_SDK_Device_Add(void* sdk, const QorDeviceParam* param, void** out_device, const QorDeviceNotifies* notifies,
                       void* user)
{
    if (!sdk::IsInited()) {
        sdk::LogNotInit();
        return QOR_SDK_ERR_NOT_INITIALIZED;
    }
    if (!out_device) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    // The media link of a KCP session goes to the port after the business one, which port 65535
    // does not have.
    if (!param || !param->device_id || !param->host || !param->uid || !param->token || param->port == 0 ||
        (param->port == 65535 && param->transport != QOR_TRANSPORT_WEBSOCKET)) {
        LOG_ERROR << "Invalid parameters";
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    if (!sdk::FindSdk(sdk)) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    *out_device = sdk::AddDevice(sdk, param, notifies, user);
    return QOR_SDK_OK;
}

int QOR_SDK_Query_Device_Address(void* sdk, const char* device_id, const char* uid, const char* token,
                                 QorAddressCb cb, void* user)
{
    if (!sdk::IsInited()) {
        sdk::LogNotInit();
        return QOR_SDK_ERR_NOT_INITIALIZED;
    }
    if (!sdk || !device_id || !uid || !token || !cb) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    auto wrapper = sdk::FindSdk(sdk);
    if (!wrapper) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    auto context = uvw2::GetUVThreadPool()->Get(sdk::kTaskThread);
    if (!context) {
        return QOR_SDK_ERR_NOT_INITIALIZED;
    }
    auto request = std::make_shared<core::QueryDeviceAddressRequest>(wrapper->is_oversea, wrapper->app_key,
                                                                     device_id, uid, token);
    request->Execute(
        [cb, user](int32_t code, const std::string& message, const std::string& public_ip, uint16_t port) {
            // An answer that lands while the library shuts down is not delivered: the caller may
            // already be freeing what `user` points to.
            if (!sdk::IsInited()) {
                return;
            }
            cb(code, message.c_str(), static_cast<int32_t>(message.size()), public_ip.c_str(), port, user);
        },
        context);
    return QOR_SDK_OK;
}

void QOR_SDK_NetworkChanged(bool available) { core::GetNetworkObserver()->SetNetworkChange(available); }

void QOR_SDK_ProcessBackground(bool background) { core::GetProcessObserver()->SetProcessPriority(background); }

void* QOR_SDK_Start_Ping(const char* host, int port, int pkg_size, int interval_ms, QorPingCb cb, void* user)
{
    // A port past 65535 would silently ping another port; a payload past 65536 bytes is no ping.
    constexpr int kMaxPort = 65535;
    constexpr int kMaxPackage = 65536;
    if (!sdk::IsInited() || !host || port <= 0 || port > kMaxPort || pkg_size <= 0 || pkg_size > kMaxPackage ||
        interval_ms <= 0) {
        return nullptr;
    }
    auto ping = std::make_shared<core::KCPPing>(host, static_cast<uint16_t>(port), pkg_size, interval_ms, cb, user);
    void* handle = ping.get();
    {
        std::lock_guard lock(sdk::__global_mutex_);
        sdk::__ping_map[handle] = ping;
    }
    ping->Start();
    return handle;
}

void QOR_SDK_Stop_Ping(void* ping)
{
    if (!ping) {
        return;
    }
    std::shared_ptr<core::KCPPing> found;
    {
        std::lock_guard lock(sdk::__global_mutex_);
        auto it = sdk::__ping_map.find(ping);
        if (it == sdk::__ping_map.end()) {
            return;
        }
        found = std::move(it->second);
        sdk::__ping_map.erase(it);
    }
    found->Stop();
}
