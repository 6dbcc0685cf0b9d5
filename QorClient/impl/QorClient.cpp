/*
 * Puts objects and main-queue completions over velmo's plain functions. Each asynchronous call
 * first registers its completion and passes the resulting key as the user pointer; OnPing and
 * OnAddress hand that key back to the registry to find the receiver. A probe is known to the host
 * by its handle as a number, and a small table here leads from that number to the registry key.
 * Devices are made by createDevice, which lends them the client's options.
 */
#include "QorClient.h"

#include <mutex>
#include <unordered_map>

#include "MainExecutor.h"
#include "QorDevice.h"
#include "QorDeviceQueryAddress.h"
#include "QorLog.h"
#include "QorText.h"
#include "QorUserKey.h"
#include "qor_sdk.h"

namespace {

constexpr const char* kClientVersion = "1";

// Which registry entry each running probe delivers to, so that a stop can drop it.
struct Pings {
    std::mutex mutex;
    std::unordered_map<uint64_t, void*> user_of_handle;
};

Pings& P()
{
    static Pings* p = new Pings;  // never destroyed: velmo's threads may still report at exit
    return *p;
}

void OnPing(void*, const char* ip, int32_t seq, int32_t rtt_ms, void* user)
{
    QorCallbackRegistry::deliverPing(user, ip, seq, rtt_ms);
}

// Taking the query out makes the answer count once, and after sdkCleanup there is none to take. On
// success the completion gets the requested parameters with address and port filled in; on failure
// it gets them as they were asked for, plus the error.
void OnAddress(int32_t code, const char* msg, int32_t, const char* public_ip, uint16_t access_port, void* user)
{
    std::shared_ptr<QorDeviceQueryAddress> query = QorCallbackRegistry::takeAddressQuery(user);
    if (!query || !query->finish || !query->deviceParams) {
        return;
    }
    QorDeviceParamsObc params = *query->deviceParams;
    std::optional<QorError> error;
    if (code != 0) {
        error = QorError::errorResCode(code, msg);
    } else {
        // The text is copied here, before the post, so the main queue does not depend on velmo's
        // buffer.
        params.ipAddress = QorText::FromC(public_ip);
        params.port = access_port;
    }
    platform::MainExecutor::Post([finish = query->finish, params = std::move(params), error = std::move(error)] {
        finish(params, error);
    });
}

}  // namespace

void QorClient::sdkInit(const std::string& logFolder)
{
    QOR_SDK_Init(logFolder.c_str());
    QOR_LOG(2, "sdkInit", std::string("QorClientVesion:") + kClientVersion);
}

void QorClient::handleDidEnterBackground() { QOR_LOG(2, "handleDidEnterBackground", "SDK into background, flush logs."); }

void QorClient::logLevel(int64_t level) { QOR_SDK_SetLogLevel(static_cast<int>(level)); }

void QorClient::sdkCleanup()
{
    // Cleared first, so an answer that arrives during the shutdown finds no query. An answer
    // already posted to the main queue is not affected.
    QorCallbackRegistry::clearAddressQueries();
    QOR_SDK_Cleanup();
}

uint64_t QorClient::pingStart(const std::string& host, int32_t port, int32_t pkg_size, int32_t interval_ms, PingBlock cb)
{
    // Registered before the probe starts, because a result may arrive before the start call
    // returns, and deliverPing drops results without an entry.
    void* user = QorCallbackRegistry::addPing(std::move(cb));
    void* handle = QOR_SDK_Start_Ping(host.c_str(), port, pkg_size, interval_ms, &OnPing, user);
    if (handle == nullptr) {
        // No probe exists, so nothing else would ever remove this entry.
        QorCallbackRegistry::removePing(user);
        return 0;
    }
    QorCallbackRegistry::setPingHandle(user, handle);
    // The same number is turned back into the handle by pingStop and serves as the table key.
    const uint64_t number = QorUserKey::FromUser(handle);
    std::lock_guard lock(P().mutex);
    P().user_of_handle[number] = user;
    return number;
}

void QorClient::pingStop(uint64_t ping)
{
    if (ping == 0) {
        return;
    }
    QOR_SDK_Stop_Ping(QorUserKey::ToUser(ping));
    void* user = nullptr;
    {
        std::lock_guard lock(P().mutex);
        auto it = P().user_of_handle.find(ping);
        if (it == P().user_of_handle.end()) {
            return;
        }
        user = it->second;
        P().user_of_handle.erase(it);
    }
    // Results already posted look up their entry when they run, so removing it silences them too.
    // This happens after the table's mutex is released, so that mutex and the registry's ping lock
    // are not nested.
    QorCallbackRegistry::removePing(user);
}

std::shared_ptr<QorClient> QorClient::init(std::shared_ptr<QorClientParamsObc> config)
{
    // The constructor is private, which rules out make_shared. The shared_ptr made here is also
    // what lets weak_from_this work in createDevice.
    std::shared_ptr<QorClient> client(new QorClient);
    client->_config = std::move(config);
    if (client->_config) {
        if (!client->_config->appKey) {
            client->_config->appKey = "";
        }
        // The parameter only borrows the key's text; _config owns it and keeps it alive during the
        // call.
        QorSdkParam param{client->_config->isOversea, client->_config->appKey->c_str()};
        QOR_SDK_Add(&client->_context, &param);
    } else {
        QOR_SDK_Add(&client->_context, nullptr);
    }
    return client;
}

std::shared_ptr<QorDevice> QorClient::createDevice(const QorDeviceParamsObc& params,
                                                   std::weak_ptr<QorDeviceDelegate> delegate,
                                                   std::optional<QorError>* error)
{
    auto device = std::make_shared<QorDevice>();
    // Delegate, client and options are in place before create starts connecting, so early events
    // already find them.
    device->setDelegate(std::move(delegate));
    device->setClient(weak_from_this());
    device->setClientConfig(_config);
    std::optional<QorError> failure = device->create(params);
    if (error != nullptr) {
        *error = failure;
    }
    // After a success *error has been reset to empty, so a caller may reuse the same variable.
    return failure ? nullptr : device;
}

void QorClient::getDeviceParams(const std::string& deviceID, const std::string& uid, const std::string& token,
                                DeviceParamsCompletion completion)
{
    auto query = std::make_shared<QorDeviceQueryAddress>();
    QorDeviceParamsObc params;
    params.uid = uid;
    params.token = token;
    params.deviceID = deviceID;
    query->deviceParams = params;
    query->finish = std::move(completion);
    // Stored before the request is sent, since the answer may come on velmo's thread before the
    // call below returns.
    void* user = QorCallbackRegistry::addAddressQuery(query);
    const int code =
        QOR_SDK_Query_Device_Address(_context, deviceID.c_str(), uid.c_str(), token.c_str(), &OnAddress, user);
    if (code == 0) {
        return;
    }
    // A refused lookup never calls back: answer it here rather than leave the caller waiting.
    std::shared_ptr<QorDeviceQueryAddress> refused = QorCallbackRegistry::takeAddressQuery(user);
    // Whoever takes the query answers it, so the completion cannot run twice; it gets the
    // request's parameters without a looked-up address.
    if (refused && refused->finish) {
        platform::MainExecutor::Post([finish = refused->finish, params, error = QorError::errorCode(code)] {
            finish(params, error);
        });
    }
}
