#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QNetworkAccessManager;

// HTTPS transfers on the main thread over Qt's network access manager, trusting only the configured
// CA bundle when one is set. Every transfer ends once: with a response, or with the reason it got
// none (refused, TLS failure, time-out). Bodies sent with "Content-Encoding" gzip or deflate are
// inflated here, since a hand-set "Accept-Encoding" turns Qt's own decompression off.
class QorHttpSession {
public:
    struct Request {
        std::string method;
        std::string url;  // fully encoded
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> body;
        // Leaves at most once: Qt sends a request again by itself when a kept-alive or fresh
        // connection closes before any answer; such a request then ends with that error instead.
        bool sendOnce = false;
    };
    struct Result {
        int status = 0;                   // 0: no whole HTTP response (none, or the transfer broke off)
        int cutShortStatus = 0;           // the status of a head whose answer then broke off
        std::optional<std::string> body;  // absent or empty: none
        std::string error;                // why there was no response, or the failure's text
        std::string url;
    };
    struct Options {
        std::string caFile;  // empty: the system's CAs
        std::chrono::milliseconds transferTimeout{30000};  // no byte moving for this long
        std::chrono::milliseconds totalTimeout{30000};     // one transfer from start to end
    };

    // An answer's body as received is refused beyond kMaxBodyBytes (the transfer stops there),
    // and once inflated beyond kMaxInflatedBytes; real answers are a few kilobytes.
    static constexpr size_t kMaxBodyBytes = 8u << 20;
    static constexpr size_t kMaxInflatedBytes = 16u << 20;

    explicit QorHttpSession(Options options);
    ~QorHttpSession();
    QorHttpSession(const QorHttpSession&) = delete;
    QorHttpSession& operator=(const QorHttpSession&) = delete;

    // Main thread only; `done` runs once, on the main thread, on a later turn of the event loop.
    void send(const Request& request, std::function<void(Result)> done);

    // Whether a QNetworkReply error code means the transfer broke off (as opposed to an HTTP status
    // of 400 and above, which Qt reports as an error too).
    static bool transferFailed(int error);

    // Inflates a gzip, zlib or raw deflate body; none when it is broken or grows past
    // kMaxInflatedBytes (then `tooLarge`, when given, is set).
    static std::optional<std::string> inflate(const std::string& data, const std::string& encoding,
                                              bool* tooLarge = nullptr);

private:
    Options options_;
    std::unique_ptr<QNetworkAccessManager> manager_;
};
