/*
 * Turns an endpoint description into one HTTPS request, sends it and reports a single outcome,
 * sending again after a server error when the endpoint allows it. send reads the endpoint on the
 * caller's thread, builds a real and a masked URL side by side, then posts the first attempt to
 * the main executor. Each attempt goes through the session held by Impl, and its answer either
 * schedules the next attempt or becomes an Outcome. Attempts hold Impl weakly, so a pending retry
 * does not keep it alive. The key conversion serves both the error envelopes here and the parsing
 * templates in the header.
 */
#include "QorNetworkManager.h"

#include <QTimer>
#include <QUrl>

#include "AppConfig.h"
#include "LogText.h"
#include "MainExecutor.h"
#include "QorHttpSession.h"
#include "TokenMasker.h"

namespace {

// Value holds either a text or a 64-bit integer; std::get would throw for anything else, so a new
// alternative needs its own branch here.
std::string ValueText(const QorAPIEndpoint::Value& value)
{
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    return std::to_string(std::get<int64_t>(value));
}

bool IsSecret(const std::vector<std::string>& secrets, const std::string& key)
{
    return std::find(secrets.begin(), secrets.end(), key) != secrets.end();
}

// Percent-encodes all but unreserved characters, so a value cannot end its own parameter: "a b&c"
// becomes "a%20b%26c".
std::string Encode(const std::string& text) { return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString(); }

// Decoding replaces malformed bytes with U+FFFD, so encoding the result again gives different
// bytes unless the input was valid. Keeps binary bodies out of the log.
bool IsUtf8(const std::string& bytes)
{
    const QByteArray data = QByteArray::fromStdString(bytes);
    return QString::fromUtf8(data).toUtf8() == data;
}

// Everything an attempt needs, copied from the endpoint up front so that retries never go back to
// it.
struct Prepared {
    QorHttpSession::Request request;
    std::string loggedUrl;
    bool retryable = false;
};

}  // namespace

// Owned by the manager through a shared_ptr so that attempts can watch it with a weak_ptr and
// notice when the manager is gone.
struct QorNetworkManager::Impl {
    Options options;
    std::unique_ptr<QorHttpSession> session;

    // Creates the session at the first attempt rather than in the constructor: the manager may be
    // built on any thread, while the session belongs to the main thread, where attempts run. The
    // one configured timeout serves as both the idle and the total limit.
    QorHttpSession& Session()
    {
        if (!session) {
            session = std::make_unique<QorHttpSession>(
                QorHttpSession::Options{options.caFile, options.timeout, options.timeout});
        }
        return *session;
    }
};

// The configuration is read once, at the first call; later changes to it do not reach this
// instance. The object is never deleted, so it stays usable during static destruction.
QorNetworkManager& QorNetworkManager::shared()
{
    static auto* manager = [] {
        const AppConfig config = AppConfig::load();
        return new QorNetworkManager(Options{config.apiHost, config.caFile});
    }();
    return *manager;
}

QorNetworkManager::QorNetworkManager(Options options) : impl_(std::make_shared<Impl>())
{
    impl_->options = std::move(options);
}

QorNetworkManager::~QorNetworkManager() = default;

// Example: "_pc_client__sha256_" gives "_pcClientSha256_". A key without underscores returns
// untouched, so "deviceID" keeps its capitals, while "device_ID" becomes "deviceId".
std::string QorNetworkManager::camelCase(const std::string& key)
{
    if (key.find('_') == std::string::npos) {
        return key;
    }
    // Leading and trailing underscores stay; the words between are joined, the first lower-cased,
    // each later one capitalised with the rest of it lower-cased.
    const size_t first = key.find_first_not_of('_');
    // Only underscores: there is no word to convert, and the slicing below needs a valid first and
    // last position.
    if (first == std::string::npos) {
        return key;
    }
    const size_t last = key.find_last_not_of('_');
    std::string out = key.substr(0, first);
    bool firstWord = true;
    size_t start = first;
    while (start <= last) {
        size_t end = key.find('_', start);
        // The last word ends at `last`, so trailing underscores are not taken for separators and
        // can be appended unchanged at the end.
        if (end == std::string::npos || end > last) {
            end = last + 1;
        }
        std::string word = key.substr(start, end - start);
        // Two underscores in a row give an empty word; skipping it keeps word[0] valid and leaves
        // firstWord alone.
        if (!word.empty()) {
            for (char& c : word) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            if (!firstWord) {
                word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
            }
            firstWord = false;
            out += word;
        }
        start = end + 1;
    }
    return out + key.substr(last + 1);
}

// Rebuilds the value recursively; only object keys change, never texts. If two keys of one object
// convert to the same name, such as "userId" and "user_id", the one visited later replaces the
// other.
nlohmann::json QorNetworkManager::convertFromSnakeCase(const nlohmann::json& value)
{
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [key, item] : value.items()) {
            out[camelCase(key)] = convertFromSnakeCase(item);
        }
        return out;
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : value) {
            out.push_back(convertFromSnakeCase(item));
        }
        return out;
    }
    return value;
}

void QorNetworkManager::send(const QorAPIEndpoint& endpoint, std::function<void(Outcome)> done)
{
    // Checked before anything is built. The failure still travels through the main executor, so
    // the caller gets it on the same thread as a real answer.
    const std::string host = impl_->options.apiHost;
    if (!AppConfig::isValidHost(host)) {
        LogNet("❌ 未配置API主机，请求未发送", LogLevel::error);
        platform::MainExecutor::Post([done = std::move(done)] {
            done(Outcome{false, std::nullopt, NetworkError::network("未配置API主机")});
        });
        return;
    }

    Prepared prepared;
    const auto parameters = endpoint.parameters();
    const auto secrets = endpoint.secretParameters();
    const std::string path = endpoint.path();
    std::string query;
    std::string loggedQuery;
    std::string printedParameters = "[";
    for (const auto& [key, value] : parameters) {
        const std::string text = ValueText(value);
        // Only the logged copies get the masked text; the query that is sent keeps the real one.
        const std::string shown = IsSecret(secrets, key) ? TokenMasker::mask(text) : text;
        // Both queries share this separator: each parameter adds at least a "=" to both, so they
        // are empty or filled together.
        const char* separator = query.empty() ? "" : "&";
        query += separator + Encode(key) + "=" + Encode(text);
        loggedQuery += separator + Encode(key) + "=" + Encode(shown);
        // A size above 1 means something already follows the opening bracket. Texts are quoted and
        // numbers are not, as in ["uid": "7", "size": 10].
        printedParameters += (printedParameters.size() > 1 ? ", \"" : "\"") + key + "\": " +
                             (std::holds_alternative<std::string>(value) ? "\"" + shown + "\"" : shown);
    }
    printedParameters += "]";
    const std::string base = AppConfig::httpsUrl(host, "/api" + path);
    // A path may bring its own query, such as "/x?system=4"; further parameters then have to
    // follow with "&".
    const char* joiner = path.find('?') == std::string::npos ? "?" : "&";
    prepared.request.url = endpoint.parametersInQuery() && !query.empty() ? base + joiner + query : base;
    prepared.loggedUrl = endpoint.parametersInQuery() && !loggedQuery.empty() ? base + joiner + loggedQuery : base;
    prepared.request.method = endpoint.method();
    for (const auto& header : endpoint.headers()) {
        prepared.request.headers.push_back(header);
    }
    prepared.retryable = endpoint.retryable();
    // An endpoint that must not be repeated is also kept from Qt's own silent resend, not just
    // from the retries below.
    prepared.request.sendOnce = !prepared.retryable;

    // Read once, so that a request and its answer are either both logged or both left out, even if
    // the flag changes in between.
    const bool log = enableDebugLog;
    if (log) {
        std::string headers = "[";
        for (const auto& [name, value] : prepared.request.headers) {
            headers += (headers.size() > 1 ? ", \"" : "\"") + name + "\": \"" + value + "\"";
        }
        headers += "]";
        LogNet("🌐 ============ 网络请求 ============", LogLevel::info);
        LogNet("📍 URL: " + prepared.loggedUrl, LogLevel::info);
        LogNet("🔧 Method: " + prepared.request.method, LogLevel::info);
        LogNet("📦 Parameters: " + printedParameters, LogLevel::info);
        LogNet("📋 Headers: " + headers, LogLevel::info);
        LogNet("====================================", LogLevel::info);
    }

    std::weak_ptr<Impl> weak = impl_;
    // The function captures the pointer to itself, which keeps it alive between a transfer and a
    // delayed retry. That cycle has to be broken by clearing it on each path that ends the
    // request, but not when a retry is scheduled.
    auto attempt = std::make_shared<std::function<void(int)>>();
    *attempt = [weak, prepared, log, done = std::move(done), attempt](int sent) mutable {
        auto impl = weak.lock();
        if (!impl) {
            *attempt = nullptr;  // breaks the cycle; the manager is gone and its answers with it
            return;
        }
        impl->Session().send(prepared.request, [weak, prepared, log, done, attempt, sent](QorHttpSession::Result r) {
            auto impl = weak.lock();
            if (!impl) {
                *attempt = nullptr;
                return;
            }
            // An answer of 500 or more is a server error whatever its body says, so one cut short is
            // still that answer: retried and told by its status. Below 500 the body is the answer,
            // and a part of it is none.
            const int status = r.status != 0 ? r.status : (r.cutShortStatus >= 500 ? r.cutShortStatus : 0);
            // `sent` counts from 1, so answers 1, 2 and 3 with status 503 each lead to another
            // send, and a fourth 503 is reported to the caller.
            if (status >= 500 && prepared.retryable && sent < 4) {
                auto retry = [attempt, sent] { (*attempt)(sent + 1); };
                if (impl->options.retryTimer) {
                    impl->options.retryTimer(impl->options.retryDelay, std::move(retry));
                } else {
                    QTimer::singleShot(impl->options.retryDelay, std::move(retry));
                }
                return;
            }
            const bool success = status >= 200 && status < 300;
            if (log) {
                LogNet("📥 ============ 网络响应 ============", LogLevel::info);
                LogNet("📍 URL: " + prepared.loggedUrl, LogLevel::info);
                LogNet("📊 Status Code: " + std::to_string(status), LogLevel::info);
                if (r.body && IsUtf8(*r.body)) {
                    LogNet("📄 Response Body: " + LogText::outside(*r.body), LogLevel::info);
                }
                if (!success) {
                    const std::string reason = status == 0 ? r.error : "HTTP " + std::to_string(status);
                    LogNet("❌ Error: " + reason, LogLevel::info);
                }
                LogNet("====================================", LogLevel::info);
            }
            // The body is passed on even when the request failed; `ok` alone tells whether it is a
            // usable answer.
            Outcome outcome;
            outcome.ok = success;
            outcome.body = r.body;
            if (status == 0) {
                outcome.error = NetworkError::network(r.error);
            } else if (status >= 500) {
                outcome.error = NetworkError::server(status, "服务器错误");
            } else if (!success) {
                // Outside 2xx and below 500 the backend's own code and message are preferred:
                // status 400 with an envelope code of 1003 reports 1003. An envelope without a
                // code falls back to the HTTP status, and a body that is absent or no envelope
                // gives the plain server error.
                std::string error;
                const auto json = r.body ? BoundedJson::parse(*r.body) : nlohmann::json();
                std::optional<QorAPIResponse<EmptyResponse>> envelope;
                if (r.body && !json.is_discarded()) {
                    envelope = strictjson::Decode<QorAPIResponse<EmptyResponse>>(convertFromSnakeCase(json), &error);
                }
                outcome.error = envelope ? NetworkError::api(envelope->code.value_or(status), envelope->msg)
                                         : NetworkError::server(status, "请求失败");
            }
            *attempt = nullptr;
            done(std::move(outcome));
        });
    };
    // Moves the first attempt to the main thread. By now the endpoint has been copied into
    // `prepared`, so the caller's object may go away.
    platform::MainExecutor::Post([attempt] { (*attempt)(1); });
}
