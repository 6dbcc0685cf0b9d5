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

private:
    std::string file_;
    std::string function_;
    uint32_t line_;
};

}  // namespace orrin::uvw2

// The location of the code that uses it, built once per call site (posting stays allocation
// free, and the reference spares a count update): uv_context_->AddTask(UV_FROM_HERE, [weak] { ... }, false);
// Never destroyed: a loop thread may still post from a call site while the process's static
// objects go away at exit.
#define UV_FROM_HERE                                                                                 \
    ([](const char* function) -> const std::shared_ptr<const ::orrin::uvw2::SourceLocation>& {      \
        static const auto* location = new std::shared_ptr<const ::orrin::uvw2::SourceLocation>(     \
            std::make_shared<const ::orrin::uvw2::SourceLocation>(VELMO_FILE_NAME, __LINE__, function)); \
        return *location;                                                                            \
    }(static_cast<const char*>(__func__)))
