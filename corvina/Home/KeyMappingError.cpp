/*
 * Builds error values tagged with the domain they come from: file errors carry errno and
 * strerror's text with the bare file name, JSON errors a fixed code 1 and the caller's detail.
 */
#include "KeyMappingError.h"

#include <cstring>
#include <filesystem>

KeyMappingError KeyMappingError::file(int error, const std::string& path)
{
    return {kFileDomain, error, std::string(std::strerror(error)) + ": " + std::filesystem::path(path).filename().string()};
}

KeyMappingError KeyMappingError::jsonReader(const std::string& detail)
{
    return {kJsonReaderDomain, 1, "The data couldn't be read because it isn't in the correct format: " + detail};
}

KeyMappingError KeyMappingError::jsonWriter(const std::string& detail)
{
    return {kJsonWriterDomain, 1, "The plan could not be written: " + detail};
}
