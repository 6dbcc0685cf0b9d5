#include "source/statistic/http_statistic_report.h"

#include <nlohmann/json.hpp>

#include "common/net/http_client.h"
#include "common/uvw2/clock.h"
#include "common/uvw2/logger.h"
#include "source/utils/service_config.h"

namespace orrin::core {

StatisticEvent::StatisticEvent(const std::string& event, const std::string& data)
    // The wall clock: the backend files events by calendar time, and the link clock (iclock64)
    // is steady, counting from boot.
    : event_name(event), data_json(data), report_time(static_cast<int64_t>(uvw2::Time::Now(true) / 1000))
{
}

std::string HttpStatisticReport::Body(const StatisticEvent& event)
{
    // nlohmann's default object keeps its members sorted by key and dump() without an indent
    // writes no whitespace: the same bytes for the same event, whoever builds it.
    nlohmann::json body = {
        {"event", event.event_name},
        {"data", event.data_json},
        {"report_time", std::to_string(event.report_time)},
    };
    return body.dump();
}

void HttpStatisticReport::Report(const StatisticEvent& event)
{
    const ServiceConfig config = GetServiceConfig();
    const std::string& host = config.event_report.For(is_oversea_);
    if (host.empty()) {
        LOG_DEBUG << "event " << event.event_name << " not sent: "
                  << (is_oversea_ ? setting::kEventReportOversea : setting::kEventReportDomestic)
                  << " is not configured";
        return;
    }
    net::HttpRequest::Req req;
    req.method = "POST";
    req.headers.emplace("Content-Type", "application/json");
    req.body = std::make_shared<std::string>(Body(event));
    req.timeout = kTimeoutMs;
    // The callbacks only keep the report alive until the request has ended.
    auto self = shared_from_this();
    req.response_callback = [self](int, const std::string&, const net::HttpRequest::Headers&) {};
    req.error_callback = [self](int, const std::string&) {};
    net::GetHttpClient()->Submit(ServiceUrl(host, kPath), req);
}

}  // namespace orrin::core
