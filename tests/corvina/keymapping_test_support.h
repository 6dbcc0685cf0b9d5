#pragma once

// Localisers for the key-mapping suites: the identity (texts as written in the code) and a marking
// one that shows which texts went through the lookup.

#include <cstdio>
#include <filesystem>
#include <memory>

#include "KeyMappingConfigManager.h"
#include "KeyMappingLocalizer.h"
#include "web_fakes.h"

namespace testsupport {

class MarkingLocalizer : public IdentityLocalizer {
public:
    std::string localizedString(std::string_view source) const override { return "«" + std::string(source) + "»"; }
};

// Installs a localiser for one test and puts the default back afterwards.
class ScopedLocalizer {
public:
    explicit ScopedLocalizer(std::shared_ptr<const ILocalizer> localizer = std::make_shared<IdentityLocalizer>())
    {
        keymapping::installLocalizer(std::move(localizer));
    }
    ~ScopedLocalizer() { keymapping::installLocalizer(nullptr); }
};

// A configuration manager whose plans live in `dir` (no bundled package).
inline std::unique_ptr<KeyMappingConfigManager> MakeKeyMappingManager(const std::filesystem::path& dir)
{
    KeyMappingConfigManager::Environment environment;
    environment.root = (dir / "keymapping").string();
    environment.bundledPackage = (dir / "absent.rcc").string();
    environment.extract = KeyMappingConfigManager::archiveExtractor();
    environment.renameFile = [](const char* from, const char* to) { return ::rename(from, to); };
    return std::make_unique<KeyMappingConfigManager>(std::move(environment));
}

}  // namespace testsupport
