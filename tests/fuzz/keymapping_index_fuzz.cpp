// Fuzz target over the package index: decoding, then matching the rows to package names, which
// runs each pattern part as an expression under its time limit. Only the reader's own failure may
// come out.
#include <cstdint>
#include <string_view>

#include "KeyMappingConfigManager.h"
#include "keymapping_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    fuzzsupport::Setup();
    const std::string_view text(reinterpret_cast<const char*>(bytes), size);
    try {
        const auto rows = keymapping::decodeIndex(text);
        for (const auto& row : rows) {
            fuzzsupport::Check(!row.packageNamePattern.empty() && !row.fileName.empty());
        }
        for (const char* package : {"com.game", "", "com.orrin.custom"}) {
            const auto matched = KeyMappingConfigManager::matchingIndexEntries(package, rows);
            fuzzsupport::Check(matched.size() <= rows.size());
        }
    } catch (const KeyMappingFailure&) {
    }
    return 0;
}
