// Fuzz target over selected-plan files: a file that reads must write back to one that reads the
// same; anything else fails with the reader's own error.
#include <cstdint>
#include <string_view>

#include "KeyMappingFiles.h"
#include "keymapping_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    fuzzsupport::Setup();
    const std::string_view text(reinterpret_cast<const char*>(bytes), size);
    try {
        const std::string keyboardId = keymapping::decodeSelectedPlan(text);
        fuzzsupport::Check(keymapping::decodeSelectedPlan(keymapping::encodeSelectedPlan(keyboardId)) == keyboardId);
    } catch (const KeyMappingFailure&) {
    }
    return 0;
}
