#include "QorDataReport.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>

#include "BoundedJson.h"
#include "QorClientParamsObc.h"
#include "QorDevice.h"

namespace {

constexpr const char* kPath = "/client/sdk_log_trace";
constexpr int kTimeoutMs = 2000;

struct Endpoint {
    std::string host;  // "" = reports are off
    std::string caFile;
};

// Read for every report: reports are rare, and a file written after start-up is then honoured.
Endpoint ReadEndpoint()
{
    Endpoint out;
    std::string path;
    const char* named = std::getenv("CORVINA_CONFIG");
    if (named != nullptr && *named != '\0') {
        path = named;
    } else {
        path = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString() +
               "/corvina/config.json";
    }
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        return out;
    }
    const QByteArray text = file.read(1 << 20);
    const auto root = BoundedJson::parse(std::string_view(text.constData(), static_cast<size_t>(text.size())));
    if (root.is_discarded() || !root.is_object()) {
        return out;
    }
    const auto own = root.find("qorclient");
    if (own == root.end() || !own->is_object()) {
        return out;
    }
    if (auto it = own->find("event_report"); it != own->end() && it->is_string()) {
        out.host = it->get<std::string>();
    }
    if (auto it = own->find("ca_file"); it != own->end() && it->is_string()) {
        out.caFile = it->get<std::string>();
    }
    return out;
}

// The thread "com.qor.datareport" with its own event loop, which QNetworkAccessManager needs.
// Reports leave one at a time, so that they reach the endpoint in the order they were made.
class Reporter {
public:
    static Reporter& instance()
    {
        // Never destroyed: reports may still be in flight when the process ends.
        static Reporter* reporter = new Reporter();
        return *reporter;
    }

    void queue(std::string event, nlohmann::json payload)
    {
        {
            std::lock_guard lock(mutex_);
            ++queued_;
            queue_.push_back({std::move(event), std::move(payload)});
        }
        // The report travels in our own queue under our lock; the thread is only woken. (Nothing
        // is handed through Qt's event queue, whose locks the thread checker cannot see.)
        dispatcher_->wakeUp();
    }

    void flush()
    {
        std::unique_lock lock(mutex_);
        const uint64_t target = queued_;
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return done_ >= target; });
    }

private:
    Reporter()
    {
        thread_ = new QThread();
        thread_->setObjectName("com.qor.datareport");
        worker_ = new QObject();
        worker_->moveToThread(thread_);
        std::promise<QAbstractEventDispatcher*> ready;
        // Runs on the new thread once its event loop exists: every turn of the loop, before it
        // sleeps, takes what was queued.
        QObject::connect(
            thread_, &QThread::started, worker_,
            [this, &ready] {
                QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
                QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, worker_, [this] { drain(); },
                                 Qt::DirectConnection);
                ready.set_value(dispatcher);
            },
            Qt::DirectConnection);
        thread_->start();
        dispatcher_ = ready.get_future().get();
    }

    // On the report thread from here on.
    void drain()
    {
        for (;;) {
            std::pair<std::string, nlohmann::json> next;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty()) {
                    return;
                }
                next = std::move(queue_.front());
                queue_.pop_front();
            }
            build(next.first, next.second);
        }
    }

    void build(const std::string& event, const nlohmann::json& payload)
    {
        const auto body = NSDictionaryToJsonData(createReportDictionaryWithJsonString(event, payload));
        if (!body) {
            std::fputs("转 JSON 失败\n", stderr);
            finishOne();
            return;
        }
        const Endpoint endpoint = ReadEndpoint();
        if (endpoint.host.empty()) {
            finishOne();
            return;
        }
        pending_.push_back({QByteArray::fromStdString(*body), endpoint});
        if (!busy_) {
            sendNext();
        }
    }

    void sendNext()
    {
        if (pending_.empty()) {
            busy_ = false;
            return;
        }
        busy_ = true;
        auto [body, endpoint] = std::move(pending_.front());
        pending_.pop_front();
        // A kept-alive connection was verified with the settings it was opened with; another
        // endpoint or CA bundle must not ride on it.
        if (nam_ == nullptr || endpoint.host != namEndpoint_.host || endpoint.caFile != namEndpoint_.caFile) {
            if (nam_ != nullptr) {
                nam_->deleteLater();  // we may be inside its reply's signal
            }
            nam_ = new QNetworkAccessManager(worker_);
            namEndpoint_ = endpoint;
        }
        QNetworkRequest request(QUrl(QString::fromStdString("https://" + endpoint.host + kPath)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        request.setTransferTimeout(kTimeoutMs);
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        if (!endpoint.caFile.empty()) {
            tls.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(endpoint.caFile)));
        }
        request.setSslConfiguration(tls);
        QNetworkReply* reply = nam_->post(request, body);
        // The answer, its status and any transport error are of no interest.
        QObject::connect(reply, &QNetworkReply::finished, worker_, [this, reply] {
            reply->deleteLater();
            finishOne();
            sendNext();
        });
    }

    void finishOne()
    {
        std::lock_guard lock(mutex_);
        ++done_;
        changed_.notify_all();
    }

    struct Pending {
        QByteArray body;
        Endpoint endpoint;
    };

    QThread* thread_ = nullptr;
    QAbstractEventDispatcher* dispatcher_ = nullptr;
    QObject* worker_ = nullptr;
    QNetworkAccessManager* nam_ = nullptr;  // report thread
    Endpoint namEndpoint_;                   // report thread
    std::deque<Pending> pending_;            // report thread
    bool busy_ = false;                      // report thread
    std::mutex mutex_;
    std::deque<std::pair<std::string, nlohmann::json>> queue_;
    std::condition_variable changed_;
    uint64_t queued_ = 0;
    uint64_t done_ = 0;
};

struct Identity {
    std::string appid;
    bool oversea = false;
    std::string uid;
    std::string deviceId;
};

Identity IdentityOf(const QorDevice* device)
{
    Identity id;
    if (device == nullptr) {
        return id;
    }
    if (auto client = device->clientConfig()) {
        id.appid = client->appKey.value_or("");
        id.oversea = client->isOversea;
    }
    id.uid = device->config().uid.value_or("");
    id.deviceId = device->config().deviceID.value_or("");
    return id;
}

}  // namespace

void DataReport(const std::string& event, const nlohmann::json& payload) { Reporter::instance().queue(event, payload); }

void DataReportFlush() { Reporter::instance().flush(); }

nlohmann::json MediaConnectInfoReport(const QorDevice* device, int32_t errorCode, int32_t transportType)
{
    const Identity id = IdentityOf(device);
    return {{"appid", id.appid},      {"net_type", isWiFiConnected() ? 2 : 1},
            {"oversea", id.oversea},  {"error_code", errorCode},
            {"uid", id.uid},          {"device_id", id.deviceId},
            {"client_type", 3},       {"transport_type", transportType}};
}

nlohmann::json H265DecoderReport(const QorDevice* device, int32_t errorCode, const std::optional<std::string>& desc)
{
    const Identity id = IdentityOf(device);
    return {{"appid", id.appid},         {"oversea", id.oversea},         {"error_code", errorCode},
            {"error_desc", desc.value_or("")}, {"uid", id.uid},           {"device_id", id.deviceId},
            {"device_info", "mac"},      {"client_type", 3}};
}

nlohmann::json createReportDictionaryWithJsonString(const std::string& event, const nlohmann::json& payload)
{
    return {{"data", NSDictionaryToString(payload)},
            {"event", event},
            {"report_time", static_cast<int64_t>(std::time(nullptr))},
            {"app_name", 0},
            {"system", 3}};
}

std::optional<std::string> NSDictionaryToJsonData(const nlohmann::json& object)
{
    if (!object.is_object()) {
        return std::nullopt;
    }
    try {
        return object.dump();
    } catch (const nlohmann::json::exception&) {
        // Text that is not UTF-8.
        return std::nullopt;
    }
}

std::string NSDictionaryToString(const nlohmann::json& object) { return NSDictionaryToJsonData(object).value_or(""); }

bool isWiFiConnected() { return true; }
