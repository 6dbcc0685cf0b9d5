// Ends the process with exit() while the library's loop threads run, as the application does when
// it cannot start: exit_with_loops_helper main|loop
//   main: the main thread calls exit(7) right after posting a task to every loop;
//   loop: a task on the business loop calls exit(9) while the main thread waits.
// Each task posted before the exit prints "ran <thread>" when it runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/uvw2/uvthread_pool.h"
#include "source/client_core_sdk/thread_names.h"

using namespace orrin;

int main(int argc, char** argv)
{
    if (argc != 2 || (std::strcmp(argv[1], "main") != 0 && std::strcmp(argv[1], "loop") != 0)) {
        std::fprintf(stderr, "usage: exit_with_loops_helper main|loop\n");
        return 2;
    }
    auto pool = uvw2::GetUVThreadPool();
    pool->Create(sdk::kThreadNames);
    // A loop thread of its own, outside the pool, whose last reference is a static.
    static auto own = std::make_shared<uvw2::UVThread>("ownthread");
    own->Start();
    if (std::strcmp(argv[1], "loop") == 0) {
        pool->Get(sdk::kBsThread)->AddTask(UV_FROM_HERE, [] { std::exit(9); }, false);
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    for (const auto& [index, name] : sdk::kThreadNames) {
        pool->Get(index)->AddTask(UV_FROM_HERE, [name = name] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::printf("ran %s\n", name.c_str());
            std::fflush(stdout);
        }, false);
    }
    own->AddTask(UV_FROM_HERE, [] {
        std::printf("ran ownthread\n");
        std::fflush(stdout);
    }, false);
    std::exit(7);
}
