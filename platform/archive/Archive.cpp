#include "Archive.h"

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::archive {
namespace {

using Reader = std::unique_ptr<struct archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<struct archive, decltype(&archive_write_free)>;

std::vector<std::string> Components(const std::string& path)
{
    std::vector<std::string> parts;
    std::stringstream in(path);
    std::string part;
    while (std::getline(in, part, '/')) {
        parts.push_back(part);
    }
    return parts;
}

// Entry names may end in "/" (folders in zip and tar); that one trailing slash is not a component.
std::string WithoutTrailingSlash(std::string name)
{
    while (name.size() > 1 && name.back() == '/') {
        name.pop_back();
    }
    return name;
}

// "tar -C dir -c ." names its entries "./a", "./b/c" and the folder itself "./": those leading
// "./" say nothing about where an entry goes and are dropped; the folder itself becomes ".".
// Only whole leading "./" go: ".//a" becomes "/a" and "./../a" becomes "../a", both still refused.
std::string WithoutLeadingDot(std::string name)
{
    size_t at = 0;
    while (name.compare(at, 2, "./") == 0) {
        at += 2;
    }
    name.erase(0, at);
    return name.empty() && at > 0 ? "." : name;
}

std::string Join(const std::vector<std::string>& parts, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += (i ? "/" : "") + parts[i];
    }
    return out;
}

// libarchive may have no text for an error (a null pointer, never to be appended).
std::string ErrorText(struct archive* a)
{
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

Reader OpenReader(const std::string& path, std::string& error)
{
    Reader reader(archive_read_new(), archive_read_free);
    archive_read_support_format_zip(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
    archive_read_support_filter_all(reader.get());
    if (archive_read_open_filename(reader.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
        error = std::string("cannot open archive: ") + ErrorText(reader.get());
        return Reader(nullptr, archive_read_free);
    }
    return reader;
}

// What is known of the links written so far, to refuse a path that passes through one and a
// symbolic link that leaves the folder, also by way of another link.
class LinkGuard {
public:
    // A path whose leading components include a symbolic link already written.
    bool PassesThroughLink(const std::vector<std::string>& parts, size_t count) const
    {
        for (size_t i = 1; i <= count; ++i) {
            if (symlinks_.count(Join(parts, i))) {
                return true;
            }
        }
        return false;
    }

    void Written(const std::string& name, unsigned type)
    {
        symlinks_.erase(name);
        files_.erase(name);
        if (type == AE_IFLNK) {
            symlinks_.insert(name);
        } else if (type == AE_IFREG) {
            files_.insert(name);
        }
    }

    bool IsFile(const std::string& name) const { return files_.count(name) != 0; }
    void AddTarget(const std::string& link, const std::string& target) { targets_.emplace_back(link, target); }

    // Resolves each link's target by its text, following the archive's own links on the way as the
    // kernel would (a versioned library's name -> its soname -> the file): refused when a step
    // leaves the folder, or the chain does not end within the kernel's 40 links.
    std::string CheckTargets() const
    {
        // The links as they stand at the end: a later entry of the same name replaces a link.
        std::map<std::string, std::string> links;
        for (const auto& [link, target] : targets_) {
            if (symlinks_.count(link)) {
                links[link] = target;
            }
        }
        for (const auto& [link, target] : links) {
            std::vector<std::string> at = Components(link);
            at.pop_back();
            int hops = 0;
            if (!Walk(at, target, links, hops)) {
                return hops > kMaxHops ? "link loop: " + link : "link leaves the folder: " + link;
            }
        }
        return {};
    }

private:
    static constexpr int kMaxHops = 40;

    // Walks a link's target from the folder `at` (components below the root); false when it goes
    // above the root or through more than kMaxHops links.
    static bool Walk(std::vector<std::string>& at, const std::string& target,
                     const std::map<std::string, std::string>& links, int& hops)
    {
        if (target.empty() || target.front() == '/') {
            return false;
        }
        for (const auto& part : Components(target)) {
            if (part.empty() || part == ".") {
                continue;
            }
            if (part == "..") {
                if (at.empty()) {
                    return false;
                }
                at.pop_back();
                continue;
            }
            at.push_back(part);
            const auto next = links.find(Join(at, at.size()));
            if (next != links.end()) {
                if (++hops > kMaxHops) {
                    return false;
                }
                at.pop_back();
                if (!Walk(at, next->second, links, hops)) {
                    return false;
                }
            }
        }
        return true;
    }

    std::set<std::string> symlinks_;
    std::set<std::string> files_;
    std::vector<std::pair<std::string, std::string>> targets_;
};

// The checks made on every entry before anything of it is written. The entry's names lose their
// leading "./"; `name` stays empty for the target folder's own entry ("./"), which is not written.
std::string CheckEntry(struct archive_entry* entry, const LinkGuard& links, std::string& name)
{
    const char* raw = archive_entry_pathname(entry);
    name = raw ? WithoutLeadingDot(WithoutTrailingSlash(raw)) : "";
    if (name == "." && archive_entry_filetype(entry) == AE_IFDIR && archive_entry_hardlink(entry) == nullptr) {
        name.clear();
        return {};
    }
    if (!IsSafeRelativePath(name)) {
        return "unsafe entry name: " + std::string(raw ? raw : "");
    }
    const auto parts = Components(name);
    if (links.PassesThroughLink(parts, parts.size() - 1)) {
        return "entry through a link: " + name;
    }
    archive_entry_set_pathname(entry, name.c_str());
    if (const char* hard = archive_entry_hardlink(entry)) {
        const std::string target = WithoutLeadingDot(WithoutTrailingSlash(hard));
        if (!IsSafeRelativePath(target) || !links.IsFile(target)) {
            return "hard link to outside the archive's files: " + name;
        }
        archive_entry_set_hardlink(entry, target.c_str());
        return {};
    }
    const unsigned type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
        return "special file refused: " + name;
    }
    if ((archive_entry_mode(entry) & (S_ISUID | S_ISGID)) != 0) {
        return "setuid or setgid file refused: " + name;
    }
    if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr || target[0] == '\0' || target[0] == '/') {
            return "link leaves the folder: " + name;
        }
    }
    return {};
}

Outcome Unpack(const std::string& archivePath, const Limits& limits, const EntryProgress& progress)
{
    Outcome out;
    Reader reader = OpenReader(archivePath, out.error);
    if (!reader) {
        return out;
    }
    Writer writer(archive_write_disk_new(), archive_write_free);
    // No owner, no permission restore beyond the umask (so no setuid, setgid or sticky bit), and
    // libarchive's own refusal of "..", absolute names and writes through links.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    LinkGuard links;
    struct archive_entry* entry = nullptr;
    for (;;) {
        const int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF) {
            break;
        }
        if (rc < ARCHIVE_WARN) {
            out.error = std::string("cannot read archive: ") + ErrorText(reader.get());
            return out;
        }
        if (++out.entries > limits.maxEntries) {
            out.error = "archive has more than " + std::to_string(limits.maxEntries) + " entries";
            return out;
        }
        std::string name;
        out.error = CheckEntry(entry, links, name);
        if (!out.error.empty()) {
            return out;
        }
        if (name.empty()) {
            continue;
        }
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
            static_cast<uint64_t>(archive_entry_size(entry)) > limits.maxTotalBytes - out.bytes) {
            out.error = "archive unpacks to more than " + std::to_string(limits.maxTotalBytes) + " bytes";
            return out;
        }
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
            out.error = "cannot write " + name + ": " + ErrorText(writer.get());
            return out;
        }
        if (archive_entry_filetype(entry) == AE_IFLNK && archive_entry_hardlink(entry) == nullptr) {
            links.AddTarget(name, archive_entry_symlink(entry));
        }
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            const int r = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (r == ARCHIVE_EOF) {
                break;
            }
            if (r < ARCHIVE_WARN) {
                out.error = std::string("cannot read archive: ") + ErrorText(reader.get());
                return out;
            }
            // Declared sizes can lie (zip); the bytes that really come out count.
            if (size > limits.maxTotalBytes - out.bytes) {
                out.error = "archive unpacks to more than " + std::to_string(limits.maxTotalBytes) + " bytes";
                return out;
            }
            out.bytes += size;
            if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
                out.error = "cannot write " + name + ": " + ErrorText(writer.get());
                return out;
            }
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
            out.error = "cannot write " + name + ": " + ErrorText(writer.get());
            return out;
        }
        links.Written(name, archive_entry_hardlink(entry) ? AE_IFREG : archive_entry_filetype(entry));
        if (progress) {
            progress(out.entries);
        }
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        out.error = std::string("cannot finish unpacking: ") + ErrorText(writer.get());
        return out;
    }
    out.error = links.CheckTargets();
    return out;
}

}  // namespace

bool IsSafeRelativePath(const std::string& name)
{
    if (name.empty() || name.front() == '/') {
        return false;
    }
    for (const auto& part : Components(name)) {
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
    }
    return true;
}

Outcome CountEntries(const std::string& archivePath, const Limits& limits)
{
    Outcome out;
    Reader reader = OpenReader(archivePath, out.error);
    if (!reader) {
        return out;
    }
    struct archive_entry* entry = nullptr;
    for (;;) {
        const int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF) {
            return out;
        }
        if (rc < ARCHIVE_WARN || archive_read_data_skip(reader.get()) < ARCHIVE_WARN) {
            out.error = std::string("cannot read archive: ") + ErrorText(reader.get());
            return out;
        }
        if (++out.entries > limits.maxEntries) {
            out.error = "archive has more than " + std::to_string(limits.maxEntries) + " entries";
            return out;
        }
    }
}

Outcome Extract(const std::string& archivePath, const std::string& folder, const Limits& limits,
                const EntryProgress& progress)
{
    // libarchive writes relative to the working folder and its secure options rely on that. The
    // working folder belongs to the whole process, so the unpacking runs on a thread that has
    // unshared it and can move into the target without disturbing any other thread.
    Outcome out;
    std::error_code ec;
    const std::string source = std::filesystem::absolute(archivePath, ec).string();
    std::thread worker([&] {
        if (unshare(CLONE_FS) != 0) {
            out.error = "cannot give the unpacking thread a folder of its own";
            return;
        }
        if (chdir(folder.c_str()) != 0) {
            out.error = "cannot enter the target folder: " + folder;
            return;
        }
        out = Unpack(source, limits, progress);
    });
    worker.join();
    return out;
}

}  // namespace platform::archive
