// Fuzz target over plan files: reading a plan, applying it as the view model does, writing it back
// and reading that again. A plan that was read and written must read back with as many mappings,
// and nothing but the readers' and writer's own failures may come out.
#include <cstdint>
#include <string_view>

#include "KeyMappingFiles.h"
#include "KeyMappingViewModel.h"
#include "keymapping_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    fuzzsupport::Setup();
    const std::string_view text(reinterpret_cast<const char*>(bytes), size);
    ImportedKeyMappingPlan plan;
    try {
        plan = keymapping::parsePlan(text, "fuzz.kmp", "com.game", KeyMappingPlanSource::packageConfigs);
    } catch (const KeyMappingFailure&) {
        return 0;
    }
    for (const auto& mapping : plan.mappings) {
        fuzzsupport::Check(mapping.normalizedPoint.x >= 0 && mapping.normalizedPoint.x <= 1);
        fuzzsupport::Check(mapping.normalizedPoint.y >= 0 && mapping.normalizedPoint.y <= 1);
    }
    KeyMappingViewModel model;
    model.applyPlan(plan, std::string("com.game"), 1, false);
    std::string written;
    try {
        written = keymapping::exportWindowsKeyMappingData(model.keyMappings, model.mouseConfiguration);
    } catch (const KeyMappingFailure&) {
        return 0;  // a radius or sensitivity too large for the format
    }
    ImportedKeyMappingPlan again;
    try {
        again = keymapping::parsePlan(written, "fuzz.kmp", "com.game", KeyMappingPlanSource::custom);
    } catch (const KeyMappingFailure&) {
        // Only a plan that grew past the reader's size cap may fail to read back.
        fuzzsupport::Check(written.size() > keymapping::kMaxPlanBytes);
        return 0;
    }
    fuzzsupport::Check(again.mappings.size() == model.keyMappings.size());
    fuzzsupport::Check(again.mouseConfiguration.triggerPoint.has_value() == plan.mouseConfiguration.triggerPoint.has_value());
    fuzzsupport::Check(again.mouseConfiguration.drag.has_value() == plan.mouseConfiguration.drag.has_value());
    return 0;
}
