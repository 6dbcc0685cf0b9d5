// Fuzz target over the unpacking of archives from the network: any bytes, read as zip or tar (any
// compression), are unpacked into a fresh folder inside a fenced one. Nothing may crash, and
// nothing may appear in the fence beside the target folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "Archive.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const fs::path fence = [] {
        std::string pattern = (fs::temp_directory_path() / "archive-fuzz-XXXXXX").string();
        return fs::path(mkdtemp(pattern.data()));
    }();
    const fs::path input = fence / "input";
    const fs::path target = fence / "target";
    std::error_code ec;
    fs::remove_all(target, ec);
    fs::create_directory(target, ec);
    std::ofstream(input, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
    platform::archive::Extract(input.string(), target.string(), platform::archive::Limits{200, 1 << 20});
    for (const auto& entry : fs::directory_iterator(fence)) {
        if (entry.path() != input && entry.path() != target) {
            std::abort();  // written outside the target folder
        }
    }
    fs::remove_all(target, ec);
    return 0;
}
