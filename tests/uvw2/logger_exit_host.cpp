// A host that starts the library log, fills it from several threads and returns from main
// without closing it: everything still queued must reach the file during the process's own exit.
// Arguments: log folder, lines per thread, threads.
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/uvw2/logger.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        return 2;
    }
    const int lines = std::atoi(argv[2]);
    const int threads = std::atoi(argv[3]);
    auto logger = orrin::uvw2::GetLogger();
    logger->EnableConsole(false);
    logger->Init(argv[1], "QOR_SDK_sdk.log", 7, 104857600, "core-sdk");
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t, lines] {
            for (int i = 0; i < lines; ++i) {
                LOG_INFO << "exit-host t" << t << " n" << i << " end";
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    return 0;
}
