#pragma once

// Localisers for the key-mapping suites: the identity (texts as written in the code) and a marking
// one that shows which texts went through the lookup.

#include <memory>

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

}  // namespace testsupport
