#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QNetworkAccessManager;
class QNetworkReply;

namespace platform {

// Downloads one file at a time over HTTPS into a file, on the main thread. Certificates and host
// names are always verified (against the configured CA bundle when one is set); redirects are
// followed only to https URLs; a body larger than the cap, a transfer that stalls or runs too
// long, and a body shorter than its announced length all fail. A failed download leaves no file.
//
// `done` runs exactly once per accepted start, on the main thread, on a later turn of the event
// loop (never inside start() or cancel()); `progress` only before it.
class HttpsDownloader {
public:
    struct Options {
        std::string caFile;                                // empty: the system's CAs
        std::chrono::milliseconds stallTimeout{30000};     // no byte moving for this long
        std::chrono::milliseconds totalTimeout{180000};    // the whole download
        uint64_t maxBytes = 1ULL << 30;
        int maxRedirects = 5;
        // Told the interval each time limit was armed with, read back from its timer (the total's,
        // then the stall's). Tests judge the limits the downloader chose through it, whatever a
        // busy machine made of them.
        std::function<void(std::chrono::milliseconds)> limitArmed{};
    };
    struct Result {
        std::string error;  // empty: the file is complete
        int status = 0;     // the final HTTP status; 0 when none came
        uint64_t bytes = 0;
        bool cancelled = false;

        bool ok() const { return error.empty(); }
    };
    // received so far and the announced total (-1 when the server announced none).
    using Progress = std::function<void(uint64_t received, int64_t total)>;
    using Done = std::function<void(Result)>;

    explicit HttpsDownloader(Options options);
    ~HttpsDownloader();  // drops a running download, and a `done` not yet run, silently
    HttpsDownloader(const HttpsDownloader&) = delete;
    HttpsDownloader& operator=(const HttpsDownloader&) = delete;

    // Starts downloading `url` into `filePath` (replaced). A download already running is
    // cancelled first (its `done` reports the cancellation).
    void start(const std::string& url, const std::string& filePath, Progress progress, Done done);
    // Ends the running download; its `done` reports `cancelled`. Nothing when none runs.
    void cancel();
    bool running() const;

    // Whether a URL text is an absolute https URL with a host.
    static bool isHttpsUrl(const std::string& url);

private:
    struct Transfer;
    void request(const std::string& url);
    void finish(Result result);
    void deliver(Done done, Result result);

    Options options_;
    std::unique_ptr<QNetworkAccessManager> manager_;
    std::shared_ptr<Transfer> transfer_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // a posted `done` runs only while we live
};

}  // namespace platform
