// A tiny installed program for the update tests: the real helper mode, and a marker with its
// version (from its installation's manifest) for an ordinary launch.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "AppInfo.h"
#include "UpdateHelper.h"

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv, argv + argc);
    if (UpdateHelper::runIfRequested(arguments)) {
        return 0;
    }
    const char* folder = std::getenv("FAKE_MARKER_DIR");
    if (folder == nullptr) {
        return 2;
    }
    std::ofstream(std::string(folder) + "/marker-" + AppInfo::load().version.value_or("none")) << getpid();
    return 0;
}
