/*
 * Turns a version response into at most one offer of a newer client package. checkClientUpdate
 * asks makeClientUpdateInfo for an offer: a result goes to the offer hook, an absent one ends in a
 * log line and, if the caller wants it, an alert. A manual check enters through
 * handleManualUpdateCheckResult, which deals with a network error first. The offer and alert hooks
 * are posted to MainExecutor, while appVersion is called directly during the decision.
 */
#include "ClientUpdateCheck.h"

#include <QMessageBox>
#include <QUrl>

#include "DeviceInfoManager.h"
#include "FileLogger.h"
#include "MainExecutor.h"
#include "UpdateManager.h"
#include "VersionText.h"

namespace {

template <typename T>
std::optional<T> Either(const std::optional<T>& first, const std::optional<T>& second)
{
    // Presence decides, not content: an empty text or a false held by first still wins over
    // second.
    return first ? first : second;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to)
{
    // The search resumes behind the inserted text, so a replacement that contains from is not
    // replaced again. from must not be empty, because an empty text matches at every position.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The package is a .tar.xz, the extension in any letter case.
bool IsPackageUrl(const QUrl& url)
{
    // fileName is the last path segment without the query, so "/files/client.TAR.XZ?x=1" passes.
    return url.fileName().toLower().endsWith(QStringLiteral(".tar.xz"));
}

}  // namespace

ClientUpdateCheck::Hooks ClientUpdateCheck::defaultHooks()
{
    return Hooks{[] { return DeviceInfoManager().appVersion(); },
                 [](const UpdateInfo& info) { UpdateManager::shared()->offerUpdate(info); },
                 [](const std::string& title, const std::string& message) {
                     QMessageBox box;
                     box.setText(QString::fromStdString(title));
                     box.setInformativeText(QString::fromStdString(message));
                     box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
                     box.exec();
                 }};
}

ClientUpdateCheck::ClientUpdateCheck(Hooks hooks) : hooks_(std::move(hooks)) {}

void ClientUpdateCheck::handleManualUpdateCheckResult(const std::variant<VersionResponse, NetworkError>& result)
{
    if (const auto* error = std::get_if<NetworkError>(&result)) {
        QorLog("重新获取客户端更新信息失败：" + error->errorDescription(), LogTag::app, LogLevel::error);
        showUpdateCheckAlertOnMain("检查更新失败", error->errorDescription());
        return;
    }
    checkClientUpdate(std::get<VersionResponse>(result), true);
}

void ClientUpdateCheck::checkClientUpdate(const VersionResponse& response, bool showNoUpdateAlert)
{
    auto info = makeClientUpdateInfo(response);
    if (!info) {
        QorLog("当前已是最新客户端版本，或接口未返回有效的 tar.xz 更新参数", LogTag::app, LogLevel::info);
        if (showNoUpdateAlert) {
            showUpdateCheckAlertOnMain("暂无更新", "当前已经是最新版本");
        }
        return;
    }
    // The hook and the offer are captured by value, so the posted call does not depend on this
    // object or on the response still existing.
    platform::MainExecutor::Post([offer = hooks_.offer, info = *info] { offer(info); });
}

std::optional<UpdateInfo> ClientUpdateCheck::makeClientUpdateInfo(const VersionResponse& response) const
{
    const std::vector<ForceInfo> entries = response.forceInfo.value_or(std::vector<ForceInfo>{});
    const ForceInfo* best = entries.empty() ? nullptr : &entries.front();
    for (size_t i = 1; i < entries.size(); ++i) {
        // Only a strictly higher version replaces the current best, so of two equal entries the
        // earlier one stays. An entry without a version competes as "0".
        if (compareVersionTexts(best->pcClientVersion.value_or("0"), entries[i].pcClientVersion.value_or("0")) < 0) {
            best = &entries[i];
        }
    }
    const ForceInfo none;
    const ForceInfo& b = best ? *best : none;
    // The fallback works field by field: an entry with a version but no digest takes the digest
    // from the top level of the response.
    const auto version = Either(b.pcClientVersion, response.pcClientVersion);
    const auto download = Either(b.pcClientDownload, response.pcClientDownload);
    const auto sha256 = Either(b.pcClientSHA256, response.pcClientSHA256);
    const bool mandatory = Either(b.pcClientIsMandatory, response.pcClientIsMandatory).value_or(false);
    const auto notes = Either(b.pcClientUpdateContent, response.pcClientUpdateContent);
    if (!version || compareVersionTexts(*version, hooks_.appVersion()) <= 0 || !download) {
        return std::nullopt;
    }
    // A relative address can be valid for QUrl, hence the separate test for a scheme. Whether that
    // scheme is HTTPS is checked later, in UpdateManager::startUpdate.
    const QUrl url(QString::fromStdString(*download), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || !IsPackageUrl(url)) {
        return std::nullopt;
    }
    std::optional<std::string> releaseNotes;
    if (notes) {
        releaseNotes = ReplaceAll(*notes, "<br />", "\n");
    }
    return UpdateInfo{*version, std::nullopt, *download, sha256, mandatory, releaseNotes};
}

void ClientUpdateCheck::showUpdateCheckAlertOnMain(const std::string& title, const std::string& message)
{
    platform::MainExecutor::Post([alert = hooks_.alert, title, message] { alert(title, message); });
}
