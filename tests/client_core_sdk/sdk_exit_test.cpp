// A host that calls exit() while a device streams ends with its own status, never by a signal:
// from the main thread and from a thread of its own the library cleans itself up as
// QOR_SDK_Cleanup does; from the stream's own callback it stops the other loops and leaves the
// calling one to the process's end.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "child_program.h"
#include "device_sim_process.h"
#include "sdk_fixture.h"

namespace sdktest {
namespace {

using testsupport::HowItEnded;
using testsupport::RunChild;

// Every log file of a folder, one text.
std::string ReadLogs(const std::filesystem::path& folder)
{
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path());
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
}

class SdkExit : public SdkTest {};

TEST_F(SdkExit, ExitWhileADeviceStreamsEndsWithItsStatus)
{
    struct Case {
        const char* mode;
        const char* logged;  // the library's last word in its log
    };
    const Case cases[] = {
        {"main", "sdk cleanup"},
        {"thread", "sdk cleanup"},
        {"callback", "process ends from a library thread: loop threads stopped, the caller's left to it"},
    };
    devsim::DeviceSimProcess sim;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto folder = std::filesystem::path(log_dir_) / c.mode;
        std::filesystem::create_directories(folder);
        const auto run = RunChild({SDK_EXIT_HOST_PATH, std::to_string(sim.Port()), folder.string(), c.mode}, 60s);
        if (!WIFEXITED(run.status)) {
            ADD_FAILURE() << HowItEnded(run) << "\n" << run.errors;
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(run.status), 7) << run.errors;
        EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "streaming"), run.lines.end());
        EXPECT_EQ(run.errors.find("clean-up at exit not over"), std::string::npos) << run.errors;
        EXPECT_NE(ReadLogs(folder).find(c.logged), std::string::npos);
    }
}

}  // namespace
}  // namespace sdktest
