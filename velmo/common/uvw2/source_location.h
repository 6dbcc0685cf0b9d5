#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/uvw2/logger.h"

namespace orrin::uvw2 {

// Who posted a task: printed as file:line@function when the task is slow or throws.
class SourceLocation {
public:
    // file may be a path: only its base name is kept. Empty texts become "unknown".
    SourceLocation(const std::string& file, uint32_t line, const std::string& function);

    const std::string& file() const { return file_; }
    const std::string& function() const { return function_; }
    uint32_t line() const { return line_; }
    std::string ToString() const;

    // A location that lives until the process ends (the one UV_FROM_HERE builds for its call
    // site): whoever keeps it may keep a plain pointer instead of a count.
    static const std::shared_ptr<const SourceLocation>& Pinned(const std::string& file, uint32_t line,
                                                                const std::string& function);
    bool pinned() const { return pinned_; }

private:
    std::string file_;
    std::string function_;
    uint32_t line_;
    bool pinned_ = false;
};

}  // namespace orrin::uvw2

// The location of the code that uses it, built once per call site and pinned (posting stays
// allocation free, the reference spares a count update and the task queue keeps only a pointer):
// uv_context_->AddTask(UV_FROM_HERE, [weak] { ... }, false);
#define UV_FROM_HERE                                                                                 \
    ([](const char* function) -> const std::shared_ptr<const ::orrin::uvw2::SourceLocation>& {      \
        static const auto& location = ::orrin::uvw2::SourceLocation::Pinned(VELMO_FILE_NAME, __LINE__, function); \
        return location;                                                                             \
    }(static_cast<const char*>(__func__)))
