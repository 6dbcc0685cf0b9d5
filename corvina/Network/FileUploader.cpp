#include "FileUploader.h"

#include <cstdio>
#include <ctime>

#include "AppConfig.h"
#include "MainExecutor.h"
#include "PaskUserTool.h"
#include "QorEncryptionUtil.h"
#include "QorHttpSession.h"
#include "StrictJson.h"

namespace {

void Print(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int64_t RequiredInteger(const nlohmann::json& json, const char* key)
{
    std::optional<int64_t> value;
    strictjson::Read(json, key, value);
    if (!value) {
        throw strictjson::DecodeError(std::string("\"") + key + "\": missing");
    }
    return *value;
}

std::string DateDescription(int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S +0000", &tm);
    return text;
}

}  // namespace

FileUploader::OBSConfig FileUploader::OBSConfig::fromJson(const nlohmann::json& json)
{
    strictjson::RequireObject(json);
    OBSConfig config;
    config.ak = strictjson::ReadRequired(json, "ak");
    config.bucket = strictjson::ReadRequired(json, "bucket");
    config.endPoint = strictjson::ReadRequired(json, "endPoint");
    config.sk = strictjson::ReadRequired(json, "sk");
    config.cdn = strictjson::ReadRequired(json, "cdn");
    config.expiredAt = RequiredInteger(json, "expiredAt");
    config.validSecond = RequiredInteger(json, "validSecond");
    config.token = strictjson::ReadRequired(json, "token");
    return config;
}

FileUploader& FileUploader::shared()
{
    static auto* uploader = [] {
        const AppConfig config = AppConfig::load();
        QorEncryptionUtil::setServerModulus(config.rsaModulus);
        auto* made = new FileUploader(Options{config.caFile, std::chrono::milliseconds(30000), {}, {}});
        if (AppConfig::isValidHost(config.apiHost)) {
            made->authDomain = config.apiHost + "/api";
        }
        return made;
    }();
    return *uploader;
}

FileUploader::FileUploader(Options options) : options_(std::move(options)), alive_(std::make_shared<bool>(true)) {}

FileUploader::~FileUploader() = default;

int64_t FileUploader::now() const
{
    if (options_.now) {
        return options_.now();
    }
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool FileUploader::isFresh() const
{
    return credentialConfig && credentialConfig->expiredAt - kExpiryMarginSeconds > now();
}

void FileUploader::fetchStorageCredential(const std::string& policyId, CredentialCompletion completion)
{
    const nlohmann::json body = {{"policyId", policyId}};
    if (!authDomain) {
        completion(std::nullopt);
        return;
    }
    const auto user = options_.userLoader ? options_.userLoader() : PaskUserTool::shared().loadUser();
    auto envelope = QorEncryptionUtil::prepareEncryptedRequest(body, user);
    if (!envelope) {
        // A request without its envelope can only fail at the server; it is not sent at all.
        platform::MainExecutor::Post([completion = std::move(completion)] { completion(std::nullopt); });
        return;
    }
    QorHttpSession::Request request;
    request.method = "POST";
    request.url = AppConfig::httpsUrl(*authDomain, "/tw/storage/getCredential");
    request.headers.emplace_back("Content-Type", "application/json");
    for (const auto& header : envelope->headers) {
        request.headers.push_back(header);
    }
    request.body = envelope->body;
    if (!session_) {
        session_ = std::make_unique<QorHttpSession>(
            QorHttpSession::Options{options_.caFile, options_.timeout, options_.timeout});
    }
    session_->send(request, [key = envelope->aesKey, completion = std::move(completion)](QorHttpSession::Result r) {
        parseStorageCredential(r.body, r.status == 0 ? r.error : std::string(), key, completion);
    });
}

void FileUploader::parseStorageCredential(const std::optional<std::string>& body, const std::string& error,
                                          const std::string& aesKey, const CredentialCompletion& completion)
{
    if (!body) {
        if (!error.empty()) {
            Print("获取OBS配置失败: " + error);
        }
        completion(std::nullopt);
        return;
    }
    const auto payload = QorEncryptionUtil::decryptResponse(*body, aesKey);
    if (!payload) {
        Print("解密响应数据失败");
        completion(std::nullopt);
        return;
    }
    std::string reason;
    auto config = strictjson::Decode<OBSConfig>(*payload, &reason);
    if (!config) {
        Print("解析OBS配置失败：缺少必要字段");
        completion(std::nullopt);
        return;
    }
    completion(std::move(config));
}

void FileUploader::updateAuthCredentialIfNeeded(std::function<void()> completion)
{
    if (isFresh()) {
        Print("FileUploader.updateAuthCredentialIfNeeded, 不需要刷新桶Credential");
        if (completion) {
            platform::MainExecutor::Post(std::move(completion));
        }
        return;
    }
    if (completion) {
        waiting_.push_back(std::move(completion));
    }
    if (refreshing_) {
        return;
    }
    Print(credentialConfig ? "FileUploader.credentialConfig date is out" : "FileUploader.credentialConfig is nil");
    refreshing_ = true;
    std::weak_ptr<bool> alive = alive_;
    fetchStorageCredential("userFile", [this, alive](std::optional<OBSConfig> fetched) {
        platform::MainExecutor::Post([this, alive, fetched = std::move(fetched)]() mutable {
            if (alive.expired()) {
                return;
            }
            if (fetched) {
                credentialConfig = std::move(fetched);
                Print("Optional<FileUploader>.updateAuthCredentialIfNeeded, 过期时间: " +
                      DateDescription(credentialConfig->expiredAt));
            } else if (credentialConfig && !isFresh()) {
                // An expired credential would only earn the upload a refusal from the store.
                credentialConfig.reset();
            }
            refreshing_ = false;
            auto completions = std::move(waiting_);
            waiting_.clear();
            for (auto& done : completions) {
                done();
            }
        });
    });
}
