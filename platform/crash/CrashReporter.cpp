/*
 * Ties the crash capture, the report store and the sender together behind the client interface.
 * Tags and the user are held here and may be set before start(); publishScope() does nothing until
 * capture is installed, and start() then publishes what has gathered. Later changes publish the
 * whole scope again. Breadcrumbs go straight to the capture's ring and are dropped while nothing
 * is captured.
 */
#include "CrashReporter.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <QTimer>

#include <nlohmann/json.hpp>

#include "CrashBreadcrumbRing.h"
#include "CrashCapture.h"
#include "CrashReportStore.h"

namespace platform {

namespace {

using json = nlohmann::json;

// A value outside the enumerators also ends up as "info".
const char* levelName(BreadcrumbLevel level)
{
    switch (level) {
    case BreadcrumbLevel::warning: return "warning";
    case BreadcrumbLevel::error: return "error";
    case BreadcrumbLevel::info: break;
    }
    return "info";
}

// Single-line JSON. Invalid UTF-8 is replaced by U+FFFD; the default handler would throw on it,
// and tags or messages can hold arbitrary bytes.
std::string dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

CrashReporter::CrashReporter(Settings settings) : settings_(std::move(settings))
{
    if (!settings_.log) {
        settings_.log = [](const std::string&) {};
    }
    if (settings_.folder.empty()) {
        settings_.folder = CrashReportStore::defaultFolder();
    }
}

CrashReporter::~CrashReporter() = default;

void CrashReporter::start(const CrashReportOptions& options)
{
    // A second start is ignored once capture or sending is set up. After an empty or malformed DSN
    // neither is, so a later call with a usable one still works.
    if (capturing_ || sender_) {
        return;
    }
    options_ = options;
    if (options.dsn.empty()) {
        return;  // nothing is captured or sent without a place to send to
    }
    const auto dsn = CrashReportDsn::parse(options.dsn);
    if (!dsn) {
        settings_.log("crash_report_dsn is not of the form https://<key>@<host>/<project>; crash reports off");
        return;
    }
    std::string error;
    // A failed install does not end the start: reports stored by earlier runs are still sent.
    if (!CrashCapture::install(settings_.folder, &error)) {
        settings_.log("crash capture not installed: " + error);
    } else {
        // Must be set before publishScope(), which returns at once otherwise, leaving the tags and
        // user set so far out of a report.
        capturing_ = true;
        publishScope();
        // Libraries loaded later (plugins, the web engine's) between two calls of the client
        // still name their frames; the check is one look at the loader's counters.
        moduleRefresh_ = std::make_unique<QTimer>();
        QObject::connect(moduleRefresh_.get(), &QTimer::timeout, [] { CrashCapture::refreshModules(); });
        moduleRefresh_->start(5000);
    }
    // Reports of earlier runs: the newest kMaxKept, oldest first.
    const CrashReportStore store(settings_.folder);
    // Pruning comes before store.reports() below, so the sender is not handed files that are about
    // to be deleted.
    for (const auto& removed : store.prune()) {
        settings_.log("crash report " + removed + " dropped (more than 10 kept, or left incomplete)");
    }
    sender_ = std::make_unique<CrashReportSender>(*dsn, options.dsn,
                                                  CrashReportSender::Options{settings_.caFile, std::chrono::milliseconds(30000),
                                                                             settings_.clientName},
                                                  settings_.log);
    // Capturing this is sound because sender_ is a member and drops its callback when destroyed.
    sender_->send(store.reports(), [this](CrashReportSender::Summary summary) {
        if (settings_.sent) {
            settings_.sent(summary);
        }
    });
}

void CrashReporter::setTag(const std::string& key, const std::string& value)
{
    // An existing key is updated in place, so a key occurs at most once in tags_.
    const auto it = std::find_if(tags_.begin(), tags_.end(), [&](const auto& tag) { return tag.first == key; });
    if (it != tags_.end()) {
        it->second = value;
    } else {
        tags_.emplace_back(key, value);
    }
    publishScope();
}

void CrashReporter::removeTag(const std::string& key)
{
    std::erase_if(tags_, [&](const auto& tag) { return tag.first == key; });
    publishScope();
}

void CrashReporter::setUser(const std::optional<CrashReportUser>& user)
{
    // nullopt clears the user, and the next scope then has no "user" member.
    user_ = user;
    publishScope();
}

void CrashReporter::addBreadcrumb(const Breadcrumb& breadcrumb)
{
    if (!capturing_) {
        return;
    }
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    CrashCapture::breadcrumbs().push(breadcrumbJson(breadcrumb, now));
    // Libraries loaded since (plugins, the web engine's) appear in later reports' images.
    CrashCapture::refreshModules();
}

std::string CrashReporter::breadcrumbJson(const Breadcrumb& breadcrumb, double timestamp)
{
    // The time is in seconds, rounded down to whole milliseconds: 1700000000.1239 becomes
    // 1700000000.123.
    json crumb = {{"timestamp", std::floor(timestamp * 1000) / 1000},
                  {"type", "default"},
                  {"category", breadcrumb.category},
                  {"message", breadcrumb.message},
                  {"level", levelName(breadcrumb.level)}};
    if (breadcrumb.data.is_object() && !breadcrumb.data.empty()) {
        crumb["data"] = breadcrumb.data;
    }
    std::string text = dumped(crumb);
    // Shortened in steps, measuring the serialized text because escaping adds bytes. The data goes
    // first, replaced by a marker that tells the reader something was there.
    if (text.size() > CrashBreadcrumbRing::kSlotBytes) {
        crumb["data"] = {{"truncated", true}};
        text = dumped(crumb);
    }
    if (text.size() > CrashBreadcrumbRing::kSlotBytes) {
        // The cuts count bytes and may split a UTF-8 character; dumped() turns the broken end into
        // U+FFFD.
        crumb["message"] = breadcrumb.message.substr(0, 1024);
        crumb["category"] = breadcrumb.category.substr(0, 256);
        text = dumped(crumb);
    }
    return text;
}

void CrashReporter::publishScope()
{
    if (!capturing_) {
        return;
    }
    // An explicit object, so that having no tags is written as {} and not as null.
    json tags = json::object();
    for (const auto& [key, value] : tags_) {
        tags[key] = value;
    }
    json scope = {{"release", options_.releaseName}, {"environment", options_.environment}, {"tags", std::move(tags)}};
    if (user_) {
        json user = {{"id", user_->id}};
        if (user_->username) {
            user["username"] = *user_->username;
        }
        if (user_->email) {
            user["email"] = *user_->email;
        }
        scope["user"] = std::move(user);
    }
    // Serialized before the braces are cut off: {"a":1} has 7 characters, and substr(1, 5) leaves
    // "a":1. The scope is an object with at least three members, so size() - 2 cannot wrap.
    const std::string text = dumped(scope);
    // The members only: the report writes its own braces around them.
    if (!CrashCapture::publishScope(std::string_view(text).substr(1, text.size() - 2))) {
        settings_.log("crash report scope too large; the previous one stays");
    }
    CrashCapture::refreshModules();
}

}  // namespace platform
