#pragma once

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CrashReportClient.h"

// Keeps the calls in order and the resulting scope; sends nothing anywhere. Tests read what the
// service did. Like every client it keeps only the newest kMaxBreadcrumbs breadcrumbs (and as many
// breadcrumb calls), so a long session costs a fixed amount of memory.
class RecordingCrashReportClient : public CrashReportClient {
public:
    struct Call {
        std::string operation;  // "start", "setTag", "removeTag", "setUser", "addBreadcrumb"
        std::string key;
        std::string value;
        bool operator==(const Call&) const = default;
    };

    void start(const CrashReportOptions& options) override;
    void setTag(const std::string& key, const std::string& value) override;
    void removeTag(const std::string& key) override;
    void setUser(const std::optional<CrashReportUser>& user) override;
    void addBreadcrumb(const Breadcrumb& breadcrumb) override;

    std::vector<Call> calls;
    std::vector<CrashReportOptions> starts;
    std::vector<std::pair<std::string, std::string>> tags;  // the scope, in order of first setting
    std::optional<CrashReportUser> user;
    std::deque<Breadcrumb> breadcrumbs;

    std::optional<std::string> tag(const std::string& key) const;

private:
    std::size_t breadcrumbCalls_ = 0;  // "addBreadcrumb" entries in `calls`
};
