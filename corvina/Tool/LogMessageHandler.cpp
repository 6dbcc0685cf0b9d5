/*
 * Forwards each web log line to whichever handler is installed at that moment.
 */
#include "LogMessageHandler.h"

#include "InstalledService.h"

void LogMessageHandler::appendWebLog(const std::string& text)
{
    InstalledService<LogMessageHandler>::get()->append(text);
}
