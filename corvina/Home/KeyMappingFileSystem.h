#pragma once

#include <cstddef>
#include <functional>
#include <string>

// File work of key mapping; every failure throws KeyMappingFailure with the system's error.
namespace keymapping::fs {

using RenameFile = std::function<int(const char* from, const char* to)>;

// Creates the folder with its missing parents.
void ensureFolder(const std::string& folder);
// A relative path of plain components: no leading "/", no "", "." or ".." component.
bool isPlainRelativePath(const std::string& path);
// folder + "/" + relative, refused unless `relative` is a plain relative path and the result, with
// links resolved, still lies inside the folder.
std::string inside(const std::string& folder, const std::string& relative);
bool isRegularFile(const std::string& path);
// Reads at most limit + 1 bytes, so that a reader can refuse an oversized file without holding it.
std::string readFile(const std::string& path, size_t limit);
// Writes a temporary file beside `path`, flushes it to disk, moves it over `path` and flushes the
// folder: a reader sees the old file or the new one, never a part. A failure leaves the old file.
void writeAtomically(const std::string& path, const std::string& bytes, const RenameFile& rename = {});
// Makes a file (or folder) another writer made durable under its name, and flushes its parent.
void syncFileAndFolder(const std::string& path);

}  // namespace keymapping::fs
