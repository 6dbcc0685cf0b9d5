#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "BoundedJson.h"
#include "EmptyResponse.h"
#include "FileLogger.h"
#include "NetworkError.h"
#include "QorAPIEndpoint.h"
#include "QorAPIResponse.h"
#include "ResponseParsingStrategy.h"
#include "StrictJson.h"

class QorHttpSession;

// The client of the backend's plain endpoints. `request` may be called on any thread; the transfer,
// its retries, the parsing and the completion run on the main thread, the completion exactly once.
// A server failure (5xx) of an endpoint that stores nothing is sent again up to three times, one
// second apart.
class QorNetworkManager {
public:
    struct Options {
        std::string apiHost;  // "host" or "host:port"; empty: every request fails, nothing sent
        std::string caFile;
        std::chrono::milliseconds timeout{30000};
        std::chrono::milliseconds retryDelay{1000};
        // Runs a retry after its delay; none: a Qt timer. Tests see the delays the manager chose
        // through it, whatever a busy machine made of them.
        std::function<void(std::chrono::milliseconds delay, std::function<void()> run)> retryTimer{};
    };
    struct Outcome {
        bool ok = false;
        std::optional<std::string> body;
        NetworkError error;
    };
    template <typename T>
    using Result = std::variant<T, NetworkError>;

    // Built from the application's configuration on first use.
    static QorNetworkManager& shared();
    explicit QorNetworkManager(Options options);
    ~QorNetworkManager();
    QorNetworkManager(const QorNetworkManager&) = delete;
    QorNetworkManager& operator=(const QorNetworkManager&) = delete;

    ResponseParsingStrategy defaultParsingStrategy;
    bool enableDebugLog = true;

    template <typename T>
    void request(const QorAPIEndpoint& endpoint, std::function<void(Result<T>)> completion,
                 std::optional<ResponseParsingStrategy> strategy = std::nullopt)
    {
        const ResponseParsingStrategy chosen = strategy.value_or(defaultParsingStrategy);
        send(endpoint, [chosen, completion = std::move(completion)](Outcome outcome) {
            if (!outcome.ok) {
                completion(outcome.error);
                return;
            }
            completion(parse<T>(chosen, outcome.body.value_or(std::string())));
        });
    }

    // The transfer alone: the outcome on the main thread, once.
    void send(const QorAPIEndpoint& endpoint, std::function<void(Outcome)> done);

    // Member names with underscores turned to camel case (pc_client_sha256 -> pcClientSha256),
    // in every object of the value; names without underscores stay as they are.
    static nlohmann::json convertFromSnakeCase(const nlohmann::json& value);
    static std::string camelCase(const std::string& key);

    template <typename T>
    static Result<T> parse(const ResponseParsingStrategy& strategy, const std::string& body)
    {
        using Envelope = QorAPIResponse<T>;
        std::string parseError;
        const auto json = BoundedJson::parse(body, &parseError);
        const auto decode = [&](auto tag, std::string& error) -> std::optional<typename decltype(tag)::type> {
            if (json.is_discarded()) {
                error = parseError == BoundedJson::depthError() ? "数据不是有效的JSON: " + parseError
                                                                : "数据不是有效的JSON";
                return std::nullopt;
            }
            return strictjson::Decode<typename decltype(tag)::type>(convertFromSnakeCase(json), &error);
        };
        std::string error;
        switch (strategy.kind) {
        case ResponseParsingStrategy::Kind::custom:
            try {
                std::any value = strategy.decode(body);
                if (auto* typed = std::any_cast<T>(&value)) {
                    return *typed;
                }
                return NetworkError::of(NetworkError::Kind::invalidResponse);
            } catch (const std::exception& e) {
                return NetworkError::decoding(e.what(), body);
            }
        case ResponseParsingStrategy::Kind::direct:
            if (auto value = decode(std::type_identity<T>{}, error)) {
                return *value;
            }
            return NetworkError::decoding(error, body);
        case ResponseParsingStrategy::Kind::automatic:
            if (auto value = decode(std::type_identity<T>{}, error)) {
                LogNet("✅ 直接解析成功", LogLevel::info);
                return *value;
            }
            [[fallthrough]];
        case ResponseParsingStrategy::Kind::wrapped: {
            const bool logged = strategy.kind == ResponseParsingStrategy::Kind::automatic;
            auto envelope = decode(std::type_identity<Envelope>{}, error);
            if (!envelope) {
                if (logged) {
                    LogNet("❌ 所有解析尝试都失败", LogLevel::info);
                }
                return NetworkError::decoding(error, body);
            }
            if (!envelope->code || (*envelope->code != 0 && *envelope->code != 200)) {
                if (logged) {
                    LogNet("❌ API返回错误", LogLevel::info);
                }
                return NetworkError::api(envelope->code.value_or(-1), envelope->msg.value_or("未知错误"));
            }
            if (!envelope->data) {
                if (logged) {
                    LogNet("⚠️ 包装格式解析成功但数据为空", LogLevel::info);
                }
                return NetworkError::of(NetworkError::Kind::noData);
            }
            if (logged) {
                LogNet("✅ 包装格式解析成功", LogLevel::info);
            }
            return std::move(*envelope->data);
        }
        }
        return NetworkError::of(NetworkError::Kind::unknown);
    }

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};
