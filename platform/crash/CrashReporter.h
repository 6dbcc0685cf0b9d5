#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CrashReportClient.h"
#include "CrashReportSender.h"

class QTimer;

namespace platform {

// The crash-report client of this program. Started with a DSN, it installs the crash capture
// (reports written to the folder at a crash, with the scope and the newest breadcrumbs), then
// sends the reports stored by earlier runs (at most CrashReportStore::kMaxKept, the newest) and
// deletes each one accepted. Without a usable DSN it captures, keeps and sends nothing.
// Called on the main thread only; one per process.
class CrashReporter : public CrashReportClient {
public:
    struct Settings {
        std::string folder;  // where reports are written and read; "" for the default
        std::string caFile;  // empty: the system's CAs
        std::string clientName = "corvina-crash/1.0";
        std::function<void(const std::string&)> log;
        // After the stored reports were sent or kept (tests wait for it).
        std::function<void(CrashReportSender::Summary)> sent;
    };

    explicit CrashReporter(Settings settings);
    ~CrashReporter() override;

    void start(const CrashReportOptions& options) override;
    void setTag(const std::string& key, const std::string& value) override;
    void removeTag(const std::string& key) override;
    void setUser(const std::optional<CrashReportUser>& user) override;
    void addBreadcrumb(const Breadcrumb& breadcrumb) override;

    bool capturing() const { return capturing_; }
    // The breadcrumb as the report carries it: at most the ring's slot size (data dropped, then
    // the message shortened, when longer).
    static std::string breadcrumbJson(const Breadcrumb& breadcrumb, double timestamp);

private:
    void publishScope();

    Settings settings_;
    CrashReportOptions options_;
    bool capturing_ = false;
    std::vector<std::pair<std::string, std::string>> tags_;
    std::optional<CrashReportUser> user_;
    std::unique_ptr<CrashReportSender> sender_;
    std::unique_ptr<QTimer> moduleRefresh_;
};

}  // namespace platform
