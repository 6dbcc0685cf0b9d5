#pragma once

#include <filesystem>
#include <optional>
#include <string>

class QUrl;

// The web package is served to the page through a URL scheme of our own, so the page has an
// origin of its own ("corvina://web") instead of sharing the null origin of every local file.
// The local image server names this origin, and no other, in "Access-Control-Allow-Origin".
namespace WebPackageScheme {

inline constexpr const char* kScheme = "corvina";
inline constexpr const char* kHost = "web";
inline constexpr const char* kOrigin = "corvina://web";

// Whether a URL (an origin, a frame's or a request's address) is of the package's own origin.
bool isOwnOrigin(const QUrl& url);
// Whether `path` lies inside `folder` (both canonical).
bool isInside(const std::filesystem::path& folder, const std::filesystem::path& path);
// The package URL of a file inside the package folder (the folder of the entry file); none for
// a path outside it.
std::optional<std::string> urlForFile(const std::string& packageFolder, const std::string& filePath);
// The entry file's URL with the query and fragment of `suffix`, which starts with "#" or "?";
// none for any other suffix, so a suffix can never lengthen the path.
std::optional<std::string> entryURLWithSuffix(const std::string& entryFilePath, const std::string& suffix);
// The local file a package URL path names below `packageFolder`; none when it leaves the folder
// (also through a link) or names no regular file.
std::optional<std::string> fileForURLPath(const std::string& packageFolder, const std::string& urlPath);

}  // namespace WebPackageScheme
