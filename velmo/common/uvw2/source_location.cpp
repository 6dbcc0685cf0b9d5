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

std::string SourceLocation::ToString() const { return file_ + ":" + std::to_string(line_) + "@" + function_; }

}  // namespace orrin::uvw2
