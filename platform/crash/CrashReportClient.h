#pragma once

#include <cstddef>
#include <optional>
#include <string>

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

// A client keeps this many breadcrumbs, the newest; older ones are dropped as new ones come.
constexpr std::size_t kMaxBreadcrumbs = 100;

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
