#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CrashReportDsn.h"

class QNetworkAccessManager;

namespace platform {

// Sends stored crash reports to the DSN's ingest address over verified HTTPS, one at a time on the
// main thread: each report accepted (2xx) is deleted; a refused or failed one stays for the next
// run; one that cannot be read as a report is deleted, with a line saying why.
class CrashReportSender {
public:
    struct Options {
        std::string caFile;  // empty: the system's CAs
        std::chrono::milliseconds timeout{30000};
        std::string clientName = "corvina-crash/1.0";
    };
    struct Summary {
        int sent = 0;
        int kept = 0;
        int discarded = 0;
    };
    using Log = std::function<void(const std::string&)>;

    CrashReportSender(CrashReportDsn dsn, std::string dsnText, Options options, Log log);
    ~CrashReportSender();  // drops a send under way (its report stays)
    CrashReportSender(const CrashReportSender&) = delete;
    CrashReportSender& operator=(const CrashReportSender&) = delete;

    // Sends the files in order; `done` runs once on the main thread after the last (at once when
    // there are none), unless this object is gone first.
    void send(std::vector<std::string> paths, std::function<void(Summary)> done);

private:
    void next();

    CrashReportDsn dsn_;
    std::string dsnText_;
    Options options_;
    Log log_;
    std::unique_ptr<QNetworkAccessManager> manager_;
    std::vector<std::string> queue_;
    std::size_t position_ = 0;
    Summary summary_;
    std::function<void(Summary)> done_;
};

}  // namespace platform
