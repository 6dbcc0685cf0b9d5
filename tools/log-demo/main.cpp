// Writes a few lines through the library logger: the console and the rotating file in the folder
// given on the command line (default: the current folder).
#include <cstdio>
#include <string>

#include <spdlog/spdlog.h>

#include "common/uvw2/logger.h"
#include "source/utils/endpoint_id_generate.h"

int main(int argc, char** argv)
{
    const std::string dir = argc > 1 ? argv[1] : ".";
    auto logger = orrin::uvw2::GetLogger();
    logger->Init(dir, "QOR_SDK_sdk.log", 7, 104857600, "core-sdk");
    LOG_INFO << std::string(70, '*');
    LOG_INFO << "log demo, endpoint id:" << orrin::core::GetEndpointIdGenerate()->GetEndpointId();
    LOG_INFO << std::string(70, '*');
    LOG_DEBUG << "a debug line";
    LOG_TRACE << "a trace line (not written at the default level)";
    LOG_WARN << "a warning line, flushed at once";
    logger->Uninit();
    return 0;
}
