#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct CrashReportOptions {
    std::string dsn;
    std::string releaseName;
    std::string environment;
    bool debug = false;
};

struct CrashReportUser {
    std::string id;
    std::optional<std::string> username;
    std::optional<std::string> email;
    bool operator==(const CrashReportUser&) const = default;
};

enum class BreadcrumbLevel { info, warning, error };

struct Breadcrumb {
    std::string category;
    std::string message;
    BreadcrumbLevel level = BreadcrumbLevel::info;
    nlohmann::json data;  // an object, or null when there is none
};

// What crash reporting needs of a crash-report client: start once with its options, then a scope
// of tags and a current user that later reports carry, and a trail of breadcrumbs.
class CrashReportClient {
public:
    virtual ~CrashReportClient() = default;
    virtual void start(const CrashReportOptions& options) = 0;
    virtual void setTag(const std::string& key, const std::string& value) = 0;
    virtual void removeTag(const std::string& key) = 0;
    virtual void setUser(const std::optional<CrashReportUser>& user) = 0;
    virtual void addBreadcrumb(const Breadcrumb& breadcrumb) = 0;
};

// Keeps every call in order and the resulting scope; sends nothing anywhere. The application uses
// it as long as no sending client exists, and tests read what the service did.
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
    std::vector<Breadcrumb> breadcrumbs;

    std::optional<std::string> tag(const std::string& key) const;
};

// The client of this build: recording only, so nothing leaves the computer; without a DSN there
// is nowhere to send to in any case.
std::shared_ptr<CrashReportClient> makeCrashReportClient(const std::string& dsn);
