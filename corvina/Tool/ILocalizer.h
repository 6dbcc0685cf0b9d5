#pragma once

#include <map>
#include <string>
#include <string_view>

// Looking up interface texts by their Chinese source text; LanguageManagerLocalizer serves it from
// the language manager, tests use an identity fake that keeps the source texts. Callable from the
// main thread and work queues.
class ILocalizer {
public:
    virtual ~ILocalizer() = default;
    virtual std::string localizedString(std::string_view source) const = 0;
    // Placeholders such as "{文件名}" that are keys of `values` are replaced; others stay.
    virtual std::string localizedFormat(std::string_view source, const std::map<std::string, std::string>& values) const = 0;
};
