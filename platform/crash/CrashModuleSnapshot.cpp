/*
 * Walks the loader's list with dl_iterate_phdr() and stores each module's address range beside its
 * finished JSON text. refresh() compares the loader's counters with seenGeneration and, if they
 * moved, has addModule() fill the buffer that `current` does not name before switching to it. The
 * readers load `current` once and then touch only static arrays, without locks or allocation. An
 * index from find() is meaningful only for the snapshot it came from. Calls to refresh() must not
 * overlap, since they share seenGeneration and the spare buffer.
 */
#include "CrashModuleSnapshot.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace platform {

namespace {

struct Snapshot {
    CrashModuleSnapshot::Module modules[CrashModuleSnapshot::kMaxModules];
    std::size_t count = 0;
};

Snapshot snapshots[2];
// Stays -1 until the first refresh(); the readers then report no modules.
std::atomic<int> current{-1};
unsigned long long seenGeneration = ~0ULL;

std::string hexBytes(const unsigned char* data, std::size_t size)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0xf];
    }
    return out;
}

// The GNU build id from the module's note segments, mapped in memory; "" when there is none.
std::string buildId(const dl_phdr_info* info)
{
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
        if (phdr.p_type != PT_NOTE) {
            continue;
        }
        const auto* at = reinterpret_cast<const unsigned char*>(info->dlpi_addr + phdr.p_vaddr);
        const auto* end = at + phdr.p_memsz;
        const std::size_t align = phdr.p_align == 8 ? 8 : 4;
        // Rounds up to the alignment, a power of two: with 4, a length of 5 gives (5 + 3) & ~3 =
        // 8.
        const auto up = [align](std::size_t n) { return (n + align - 1) & ~(align - 1); };
        while (at + sizeof(ElfW(Nhdr)) <= end) {
            ElfW(Nhdr) note;
            std::memcpy(&note, at, sizeof(note));
            const unsigned char* name = at + sizeof(note);
            const unsigned char* desc = name + up(note.n_namesz);
            // A note that claims to reach past its segment ends the search there, before its
            // contents are read; the next segment is still tried.
            if (desc + note.n_descsz > end) {
                break;
            }
            // The name length of 4 counts the terminating zero, which memcmp() compares too. A
            // 20-byte id comes back as 40 hex digits.
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
                return hexBytes(desc, note.n_descsz);
            }
            at = desc + up(note.n_descsz);
        }
    }
    return {};
}

std::string programPath()
{
    char path[4096];
    // readlink() writes no terminator, so the string is built from the returned length; on failure
    // the path is empty.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

std::string hexAddress(std::uintptr_t value)
{
    char text[2 + 2 * sizeof(value) + 1];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

int addModule(dl_phdr_info* info, std::size_t, void* data)
{
    auto& snapshot = *static_cast<Snapshot*>(data);
    // A nonzero return stops dl_iterate_phdr(), so modules beyond the limit are left out.
    if (snapshot.count == CrashModuleSnapshot::kMaxModules) {
        return 1;
    }
    // Finds the span of the loadable segments. Segments at 0x0 (size 0x1000) and 0x3000 (size
    // 0x800) give low 0x0 and high 0x3800. With no such segment low stays above high, and the
    // module is skipped.
    std::uintptr_t low = UINTPTR_MAX;
    std::uintptr_t high = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
        if (phdr.p_type == PT_LOAD) {
            low = std::min<std::uintptr_t>(low, phdr.p_vaddr);
            high = std::max<std::uintptr_t>(high, phdr.p_vaddr + phdr.p_memsz);
        }
    }
    if (low >= high) {
        return 0;
    }
    // The program itself has no name in the loader's list.
    const std::string file = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : (snapshot.count == 0 ? programPath() : "");
    // Addresses the program's own headers give, and where the loader put them (ASLR): a
    // symboliser takes an address minus image_addr plus image_vmaddr.
    const nlohmann::json image = {{"code_file", file},
                                  {"image_addr", hexAddress(info->dlpi_addr + low)},
                                  {"image_size", high - low},
                                  {"image_vmaddr", hexAddress(low)},
                                  {"code_id", buildId(info)}};
    const std::string text = image.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The text must fit the fixed array. A skipped module has no entry, so find() returns nullptr
    // for addresses in it.
    if (text.size() > CrashModuleSnapshot::kMaxImageJson) {
        return 0;  // a path beyond any real one
    }
    auto& module = snapshot.modules[snapshot.count++];
    module.start = info->dlpi_addr + low;
    module.end = info->dlpi_addr + high;
    std::memcpy(module.imageJson, text.data(), text.size());
    module.imageJsonLength = text.size();
    return 0;
}

int readGeneration(dl_phdr_info* info, std::size_t size, void* data)
{
    // The loader passes the size of the structure it filled, so the counters are read only if they
    // are there. Both only grow, so their sum changes even when one load and one unload leave the
    // number of modules the same.
    if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs)) {
        *static_cast<unsigned long long*>(data) = info->dlpi_adds + info->dlpi_subs;
    }
    return 1;  // the first entry carries the counters
}

}  // namespace

void CrashModuleSnapshot::refresh()
{
    unsigned long long generation = 0;
    dl_iterate_phdr(readGeneration, &generation);
    if (generation == seenGeneration && current.load() >= 0) {
        return;
    }
    seenGeneration = generation;
    // The first refresh goes to buffer 0, later ones alternate. The previous snapshot stays intact
    // until the next rebuild, so a pointer from find() survives one switch but not two.
    const int next = current.load() == 0 ? 1 : 0;
    snapshots[next].count = 0;
    dl_iterate_phdr(addModule, &snapshots[next]);
    current.store(next);
}

const CrashModuleSnapshot::Module* CrashModuleSnapshot::find(std::uintptr_t address, std::size_t* index)
{
    const int which = current.load();
    if (which < 0) {
        return nullptr;
    }
    const Snapshot& snapshot = snapshots[which];
    for (std::size_t i = 0; i < snapshot.count; ++i) {
        // The end is exclusive, and gaps between a module's segments count as part of it.
        if (address >= snapshot.modules[i].start && address < snapshot.modules[i].end) {
            *index = i;
            return &snapshot.modules[i];
        }
    }
    return nullptr;
}

const CrashModuleSnapshot::Module* CrashModuleSnapshot::at(std::size_t index)
{
    const int which = current.load();
    // Gives nullptr before the first refresh or for an index past the current count, so callers
    // have to check the result.
    return which >= 0 && index < snapshots[which].count ? &snapshots[which].modules[index] : nullptr;
}

std::size_t CrashModuleSnapshot::count()
{
    const int which = current.load();
    return which >= 0 ? snapshots[which].count : 0;
}

}  // namespace platform
