#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Zip and tar archives (any compression libarchive reads) unpacked into a folder, for content that
// comes from the network. An archive is refused as a whole when one entry is unsafe: an absolute
// name, a ".." component, a symbolic or hard link whose target leaves the folder, a path through a
// link, a FIFO, device or socket, a setuid or setgid file, or more entries or bytes than allowed.
// Owners are never restored; permissions only as the process's umask lets them.
namespace platform::archive {

struct Limits {
    uint64_t maxEntries = 100000;
    uint64_t maxTotalBytes = 2ULL << 30;  // bytes written for all entries together
};

struct Outcome {
    std::string error;    // empty: success
    uint64_t entries = 0;  // entries read (written, when unpacking)
    uint64_t bytes = 0;    // data bytes written

    bool ok() const { return error.empty(); }
};

// Called after each entry is written, with the number written so far.
using EntryProgress = std::function<void(uint64_t entriesDone)>;

// Reads the headers only: the number of entries, or the reason the archive cannot be read or is
// beyond the limits. Nothing is written.
Outcome CountEntries(const std::string& archivePath, const Limits& limits = {});

// Unpacks into `folder`, which must exist. A refusal can leave the entries written before it in
// the folder (the caller owns the folder and removes it), never anything outside it. Blocks the
// caller; `progress` runs on a thread of its own.
Outcome Extract(const std::string& archivePath, const std::string& folder, const Limits& limits = {},
                const EntryProgress& progress = {});

// Whether `name` is a relative path of plain components (no "", "." or "..", no leading "/").
bool IsSafeRelativePath(const std::string& name);

}  // namespace platform::archive
