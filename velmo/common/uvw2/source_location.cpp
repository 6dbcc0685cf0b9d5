#include "common/uvw2/source_location.h"

namespace orrin::uvw2 {

namespace {
std::string OrUnknown(std::string text) { return text.empty() ? std::string("unknown") : text; }
}  // namespace

SourceLocation::SourceLocation(const std::string& file, uint32_t line, const std::string& function)
    : file_(OrUnknown(file.substr(file.find_last_of('/') == std::string::npos ? 0 : file.find_last_of('/') + 1))),
      function_(OrUnknown(function)),
      line_(line)
{
}

const std::shared_ptr<const SourceLocation>& SourceLocation::Pinned(const std::string& file, uint32_t line,
                                                                   const std::string& function)
{
    auto made = std::make_shared<SourceLocation>(file, line, function);
    made->pinned_ = true;
    // Never destroyed: a loop thread may still post from a call site while the process's static
    // objects go away at exit.
    return *new std::shared_ptr<const SourceLocation>(std::move(made));
}

std::string SourceLocation::ToString() const { return file_ + ":" + std::to_string(line_) + "@" + function_; }

}  // namespace orrin::uvw2
