/*
 * An in-memory client that logs calls in order and also applies them, so that both the sequence
 * and the resulting scope can be inspected. The tag methods follow the same replace-or-append rule
 * as a real scope, and breadcrumbs are trimmed in step with their entries in the call log.
 */
#include "RecordingCrashReportClient.h"

#include <algorithm>

void RecordingCrashReportClient::start(const CrashReportOptions& options)
{
    calls.push_back({"start", {}, {}});
    starts.push_back(options);
}

void RecordingCrashReportClient::setTag(const std::string& key, const std::string& value)
{
    calls.push_back({"setTag", key, value});
    const auto it = std::find_if(tags.begin(), tags.end(), [&](const auto& tag) { return tag.first == key; });
    if (it != tags.end()) {
        it->second = value;
    } else {
        tags.emplace_back(key, value);
    }
}

void RecordingCrashReportClient::removeTag(const std::string& key)
{
    calls.push_back({"removeTag", key, {}});
    // An unknown key changes nothing in the scope, yet the call is still recorded.
    std::erase_if(tags, [&](const auto& tag) { return tag.first == key; });
}

void RecordingCrashReportClient::setUser(const std::optional<CrashReportUser>& newUser)
{
    // Clearing the user and setting one with an empty id look alike in calls; the user member
    // tells them apart.
    calls.push_back({"setUser", {}, newUser ? newUser->id : std::string()});
    user = newUser;
}

void RecordingCrashReportClient::addBreadcrumb(const Breadcrumb& breadcrumb)
{
    calls.push_back({"addBreadcrumb", breadcrumb.category, breadcrumb.message});
    breadcrumbs.push_back(breadcrumb);
    if (breadcrumbs.size() > kMaxBreadcrumbs) {
        breadcrumbs.pop_front();
    }
    // The oldest breadcrumb call goes with its breadcrumb; the other calls are few and stay.
    if (++breadcrumbCalls_ > kMaxBreadcrumbs) {
        // breadcrumbCalls_ must match the entries in calls, since erase() needs a found element;
        // the list is therefore not to be shortened from outside between breadcrumbs.
        const auto oldest = std::find_if(calls.begin(), calls.end(), [](const Call& c) { return c.operation == "addBreadcrumb"; });
        calls.erase(oldest);
        --breadcrumbCalls_;
    }
}

std::optional<std::string> RecordingCrashReportClient::tag(const std::string& key) const
{
    const auto it = std::find_if(tags.begin(), tags.end(), [&](const auto& tag) { return tag.first == key; });
    return it == tags.end() ? std::nullopt : std::optional(it->second);
}
