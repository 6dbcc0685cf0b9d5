#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class QorDevice;

// Event reports to the backend's "/client/sdk_log_trace". Each report is a small envelope posted
// by HTTPS from the thread "com.qor.datareport", one after the other in the order of the calls;
// the answer is never read and nothing is retried. The endpoint and the CA bundle are read from
// the "qorclient" object of the configuration file ("event_report": host[:port], "ca_file");
// without an endpoint nothing is sent.

// Queues one report and returns at once; any thread.
void DataReport(const std::string& event, const nlohmann::json& payload);
nlohmann::json MediaConnectInfoReport(const QorDevice* device, int32_t errorCode, int32_t transportType);
nlohmann::json H265DecoderReport(const QorDevice* device, int32_t errorCode, const std::optional<std::string>& desc);
// The envelope: "data" holds the payload as JSON text ("" when it is not an object).
nlohmann::json createReportDictionaryWithJsonString(const std::string& event, const nlohmann::json& payload);
// Compact JSON of an object; nullopt for anything else.
std::optional<std::string> NSDictionaryToJsonData(const nlohmann::json& object);
std::string NSDictionaryToString(const nlohmann::json& object);
bool isWiFiConnected();

// Returns once every report queued before the call has been answered or has timed out (tests
// and shutdown).
void DataReportFlush();
