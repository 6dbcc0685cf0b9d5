#pragma once

// Shared by the key-mapping fuzz targets: texts kept as written (no language manager), and the one
// kind of failure a reader may report.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "KeyMappingError.h"
#include "KeyMappingLocalizer.h"

namespace fuzzsupport {

class SourceTexts : public ILocalizer {
public:
    std::string localizedString(std::string_view source) const override { return std::string(source); }
    std::string localizedFormat(std::string_view source, const std::map<std::string, std::string>&) const override
    {
        return std::string(source);
    }
};

inline void Setup()
{
    static const bool done = [] {
        // The traces would drown the fuzzer's own output.
        std::freopen("/dev/null", "w", stdout);
        keymapping::installLocalizer(std::make_shared<SourceTexts>());
        return true;
    }();
    (void)done;
}

// A property that must hold for every input.
inline void Check(bool holds)
{
    if (!holds) {
        std::abort();
    }
}

}  // namespace fuzzsupport
