#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace orrin::core {

// One event for the event-report endpoint. The data travels as JSON text, not nested.
struct StatisticEvent {
    StatisticEvent(const std::string& event, const std::string& data);

    std::string event_name;
    std::string data_json;
    int64_t report_time = 0;  // wall-clock seconds at construction
};

// Sends one event as JSON over HTTPS to the event-report host of the endpoint set. The answer
// is not examined; a failure is dropped (no retry, no queue). An unconfigured host sends nothing.
class HttpStatisticReport : public std::enable_shared_from_this<HttpStatisticReport> {
public:
    static constexpr const char* kPath = "/client/sdk_log_trace";
    static constexpr uint32_t kTimeoutMs = 2000;

    explicit HttpStatisticReport(bool is_oversea) : is_oversea_(is_oversea) {}

    void Report(const StatisticEvent& event);
    // The request body: compact, members in key order, "report_time" as decimal text.
    static std::string Body(const StatisticEvent& event);

private:
    const bool is_oversea_;
};

}  // namespace orrin::core
