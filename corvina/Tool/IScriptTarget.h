#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Native2WebError.h"

// The page a script is evaluated in. The completion runs on the main thread with the script's
// result (none when it returns nothing) or the engine's error.
class IScriptTarget {
public:
    using Completion = std::function<void(std::optional<nlohmann::json> result, std::optional<Native2WebError> error)>;
    virtual ~IScriptTarget() = default;
    virtual void evaluate(const std::string& script, Completion completion) = 0;
};
