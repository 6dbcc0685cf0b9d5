#pragma once

#include <string>

// The daily web log ("videoLogs/web-yyyy-MM-dd.log" in the user's documents): appendWebLog returns
// at once and the line (an ISO 8601 time, a blank, the text) is appended on the web log's own
// queue. Reports no failure. The web bridge installs the implementation; until then lines are
// dropped.
class LogMessageHandler {
public:
    virtual ~LogMessageHandler() = default;

    static void appendWebLog(const std::string& text);

    virtual void append(const std::string& /*text*/) {}
};
