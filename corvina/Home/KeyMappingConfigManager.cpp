/*
 * Finds, saves, renames and deletes key mapping plans for a game package, and remembers which plan
 * is selected for it. The public calls post their work to one queue and hand results back through
 * the main thread, so the file work and the cached index need no lock. Package plans come from an
 * archive that is found or downloaded, unpacked once and looked up through its index; custom plans
 * are single files in a folder of their own. Inside the work, errors travel as KeyMappingFailure
 * and are turned into results or trace lines at the edge.
 */
#include "KeyMappingConfigManager.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uregex.h>
#include <unicode/ustring.h>

#include "AppConfig.h"
#include "AppPaths.h"
#include "Archive.h"
#include "HttpsDownloader.h"
#include "KeyMappingFileSystem.h"
#include "KeyMappingLocalizer.h"
#include "KeyMappingText.h"
#include "MainExecutor.h"

namespace {

namespace stdfs = std::filesystem;
using keymapping::KMPIndexEntry;

// The trace lines of key mapping go to standard output, one write per line.
void trace(const std::string& line)
{
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// ICU is called twice: first without a buffer to learn the length, then to convert. The first call
// reports a buffer overflow by design, so the status must be reset or the second call would do
// nothing. Invalid UTF-8 becomes U+FFFD rather than an error.
std::u16string utf16(const std::string& text)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    std::u16string out(static_cast<size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                         &status);
    return U_FAILURE(status) ? std::u16string() : out;
}

// The parts of a pattern: split at "|", trimmed, empty ones left out.
std::vector<std::string> patternParts(const std::string& pattern)
{
    std::vector<std::string> parts;
    size_t start = 0;
    // "com.a| com.b ||" gives "com.a" and "com.b". The bound includes the size itself because a
    // final bar leaves start there; that round finds an empty part and ends the loop. An empty
    // pattern has no parts and so matches no package.
    while (start <= pattern.size()) {
        const size_t bar = pattern.find('|', start);
        const size_t end = bar == std::string::npos ? pattern.size() : bar;
        std::string part = keymapping::trimmed(std::string_view(pattern).substr(start, end - start));
        if (!part.empty()) {
            parts.push_back(std::move(part));
        }
        if (bar == std::string::npos) {
            break;
        }
        start = bar + 1;
    }
    return parts;
}

std::string installedPackagePath()
{
    std::error_code ec;
    const auto program = stdfs::read_symlink("/proc/self/exe", ec);
    // Two steps up lead from the program to its install prefix: /opt/x/bin/app gives
    // /opt/x/share/corvina/keymapping.
    return (program.parent_path().parent_path() / "share/corvina/keymapping" /
            KeyMappingConfigManager::kRccFileName)
        .string();
}

}  // namespace

// Returns nothing on success and an error text otherwise. It must not be called on the main
// thread: the posted task could not start while that thread waits here, and the call would end in
// its own timeout.
std::optional<std::string> KeyMappingConfigManager::downloadBlocking(const std::string& url,
                                                                     const std::string& destination,
                                                                     const DownloadLimits& limits)
{
    // The downloader belongs to the main thread; the work queue waits for its answer. The wait has
    // its own bound, so that a main queue that no longer runs cannot hold the work queue forever.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::string> error;
        bool finished = false;
    };
    // Shared ownership, because a late finish can still arrive after the wait below has given up
    // and this function has returned.
    auto shared = std::make_shared<Shared>();
    auto finish = [shared](std::optional<std::string> error) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->error = std::move(error);
        shared->finished = true;
        shared->done.notify_all();
    };
    platform::MainExecutor::Post([url, destination, limits, finish] {
        platform::HttpsDownloader::Options options;
        options.caFile = limits.caFile;
        options.stallTimeout = limits.stallTimeout;
        options.totalTimeout = limits.totalTimeout;
        options.maxBytes = limits.maxBytes;
        auto downloader = std::make_shared<platform::HttpsDownloader>(options);
        // The callback holds the downloader, which keeps it alive after this task has returned.
        downloader->start(url, destination, nullptr, [downloader, finish](platform::HttpsDownloader::Result result) mutable {
            finish(result.ok() ? std::nullopt : std::optional<std::string>(result.error));
            // Released on a later turn: not inside its own callback.
            platform::MainExecutor::Post([downloader = std::move(downloader)] {});
        });
    });
    std::unique_lock<std::mutex> lock(shared->mutex);
    // The extra five seconds let the downloader report its own timeout first. The condition also
    // covers an answer that came before the wait began, for which no further notification would
    // arrive.
    if (!shared->done.wait_for(lock, limits.totalTimeout + std::chrono::seconds(5), [&] { return shared->finished; })) {
        return std::string("the download did not finish in time");
    }
    return shared->error;
}

KeyMappingConfigManager::Downloader KeyMappingConfigManager::httpsDownloader(const DownloadLimits& limits)
{
    return [limits](const std::string& url, const std::string& destination) {
        return downloadBlocking(url, destination, limits);
    };
}

KeyMappingConfigManager::Extractor KeyMappingConfigManager::archiveExtractor()
{
    return [](const std::string& archive, const std::string& folder) -> std::optional<std::string> {
        // A plan package is a few thousand small JSON files.
        platform::archive::Limits limits;
        limits.maxEntries = 20000;
        // 256 shifted left by 20 is 268435456 bytes, or 256 MiB, for all entries together.
        limits.maxTotalBytes = 256ULL << 20;
        const auto outcome = platform::archive::Extract(archive, folder, limits);
        return outcome.ok() ? std::nullopt : std::optional<std::string>(outcome.error);
    };
}

KeyMappingConfigManager::Environment KeyMappingConfigManager::defaultEnvironment()
{
    Environment environment;
    environment.root = AppPaths::applicationSupportDir() + "/Orrin/" + kKeyMappingFolderName;
    environment.bundledPackage = installedPackagePath();
    const AppConfig config = AppConfig::load();
    // Without a host the address stays empty, and packageFile then reports that no server is set
    // instead of starting a transfer.
    if (!config.resourceHost.empty()) {
        environment.downloadUrl = AppConfig::httpsUrl(config.resourceHost, kRccDownloadPath);
    }
    DownloadLimits limits;
    limits.caFile = config.caFile;
    environment.download = httpsDownloader(limits);
    environment.extract = archiveExtractor();
    return environment;
}

KeyMappingConfigManager& KeyMappingConfigManager::shared()
{
    // Never deleted, so its destructor does not run at exit and code that runs during static
    // destruction can still use it.
    static KeyMappingConfigManager* instance = new KeyMappingConfigManager(defaultEnvironment());
    return *instance;
}

KeyMappingConfigManager::KeyMappingConfigManager(Environment environment)
    : environment_(std::move(environment)), queue_(std::make_unique<platform::SerialQueue>(kWorkQueueName))
{
}

KeyMappingConfigManager::~KeyMappingConfigManager()
{
    // Queued work uses this object, so the queue is stopped before the members are destroyed.
    queue_->Shutdown();
}

KeyMappingError KeyMappingConfigManager::error(int code, const std::string& underlying)
{
    // The blank first text makes the code its own index. Code 1 fills in the file name and the
    // underlying error; for the others the underlying text is not used. A code outside 1 to 7
    // keeps its number but gets text 2, so 9 reads as a failed unpacking.
    static constexpr const char* texts[] = {"",
                                            "下载 {文件名} 失败：{错误信息}",
                                            "按键配置包解压失败",
                                            "内置方案不支持重命名",
                                            "方案名称不能为空",
                                            "未找到自定义方案文件",
                                            "已存在同名方案",
                                            "内置方案不支持删除"};
    const auto localizer = keymapping::localizer();
    const std::string description =
        code == 1 ? localizer->localizedFormat(texts[1], {{"{文件名}", kRccFileName}, {"{错误信息}", underlying}})
                  : localizer->localizedString(texts[code >= 2 && code <= 7 ? code : 2]);
    return {KeyMappingError::kManagerDomain, code, description};
}

// Bridges throwing work on the queue to a result on the main thread. A KeyMappingFailure passes
// its error on unchanged, and another standard exception becomes a file error with EIO and its own
// text. With an empty completion the work still runs, but its outcome, failures included, is
// dropped.
template <typename T>
void KeyMappingConfigManager::run(std::function<T()> work, std::function<void(KeyMappingResult<T>)> completion)
{
    queue_->Post([work = std::move(work), completion = std::move(completion)] {
        KeyMappingResult<T> result;
        try {
            result = KeyMappingResult<T>::success(work());
        } catch (const KeyMappingFailure& failure) {
            result = KeyMappingResult<T>::failure(failure.error);
        } catch (const std::exception& e) {
            result = KeyMappingResult<T>::failure({KeyMappingError::kFileDomain, EIO, e.what()});
        }
        if (completion) {
            platform::MainExecutor::Post([completion, result = std::move(result)] { completion(result); });
        }
    });
}

void KeyMappingConfigManager::loadPlans(const std::string& packageName,
                                        std::function<void(KeyMappingResult<Plans>)> completion)
{
    run<Plans>([this, packageName] { return collectPlans(packageName); }, std::move(completion));
}

void KeyMappingConfigManager::saveSelectedPlan(const ImportedKeyMappingPlan& plan, const std::string& packageName)
{
    // Goes through the same queue as the loads, so the selection file is not written while one of
    // them reads it. There is no completion: a failure shows only as a trace line.
    queue_->Post([this, fileName = plan.fileName, packageName] {
        try {
            writeSelection(packageName, fileName);
        } catch (const KeyMappingFailure& failure) {
            trace("[keymapping] save selected plan failed package=" + packageName + " plan=" + fileName +
                  " error=" + failure.error.localizedDescription);
        }
    });
}

void KeyMappingConfigManager::saveCustomPlan(const std::string& packageName, const std::optional<std::string>& planName,
                                             std::string bytes,
                                             std::function<void(KeyMappingResult<ImportedKeyMappingPlan>)> completion)
{
    run<ImportedKeyMappingPlan>(
        [this, packageName, planName, bytes = std::move(bytes)] { return saveCustomPlanNow(packageName, planName, bytes); },
        std::move(completion));
}

void KeyMappingConfigManager::renameCustomPlan(const ImportedKeyMappingPlan& plan, const std::string& newName,
                                               const std::string& packageName,
                                               std::function<void(KeyMappingResult<ImportedKeyMappingPlan>)> completion)
{
    run<ImportedKeyMappingPlan>([this, plan, newName, packageName] { return renameCustomPlanNow(plan, newName, packageName); },
                                std::move(completion));
}

void KeyMappingConfigManager::deleteCustomPlan(const ImportedKeyMappingPlan& plan, const std::string& packageName,
                                               std::function<void(KeyMappingResult<bool>)> completion)
{
    // The true has no meaning of its own; run needs a value to return, and a failed deletion
    // arrives as a failure instead.
    run<bool>(
        [this, plan, packageName] {
            deleteCustomPlanNow(plan, packageName);
            return true;
        },
        std::move(completion));
}

bool KeyMappingConfigManager::patternMatches(const std::string& part, const std::string& packageName)
{
    // The length is counted in bytes, and a longer part counts as no match.
    if (part.size() > kMaxPatternLength) {
        return false;
    }
    // uregex_find would accept a hit anywhere in the name, so the part is anchored at both ends.
    // "com.a.*" matches com.a.b but not x.com.a. Parts are already split at the bar, so the
    // anchors apply to the whole part.
    const std::u16string pattern = utf16("^" + part + "$");
    const std::u16string subject = utf16(packageName);
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    std::unique_ptr<URegularExpression, decltype(&uregex_close)> regex(
        uregex_open(pattern.data(), static_cast<int32_t>(pattern.size()), 0, &parseError, &status), &uregex_close);
    // A part that is not a valid expression matches nothing, and the other parts of its row are
    // still tried.
    if (U_FAILURE(status)) {
        return false;
    }
    // Patterns come from a download: a catastrophic one must not hold the work queue. The limit
    // counts match steps (milliseconds, roughly); running past it counts as no match.
    uregex_setTimeLimit(regex.get(), 50, &status);
    uregex_setStackLimit(regex.get(), 1 << 20, &status);
    uregex_setText(regex.get(), subject.data(), static_cast<int32_t>(subject.size()), &status);
    // ICU calls do nothing once the status holds an error, so a failure in one of the setters
    // above also ends up in the checks below.
    const bool found = uregex_find(regex.get(), 0, &status);
    if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW) {
        trace("[keymapping] pattern ran past its limit pattern=" + part);
        return false;
    }
    return U_SUCCESS(status) && found;
}

std::vector<KMPIndexEntry> KeyMappingConfigManager::matchingIndexEntries(const std::string& packageName,
                                                                         const std::vector<KMPIndexEntry>& rows)
{
    struct Candidate {
        const KMPIndexEntry* row;
        size_t length;
    };
    std::vector<Candidate> matches;
    for (const auto& row : rows) {
        const auto parts = patternParts(row.packageNamePattern);
        // Plain comparison comes first, so a part that equals the name matches even if it would
        // not compile as an expression, and no regex is run for that row.
        const bool exact = std::find(parts.begin(), parts.end(), packageName) != parts.end();
        const bool matched = exact || std::any_of(parts.begin(), parts.end(), [&](const std::string& part) {
                                 return patternMatches(part, packageName);
                             });
        if (matched) {
            matches.push_back({&row, keymapping::graphemeCount(row.packageNamePattern)});
        }
    }
    // Higher priority first, with an absent one taken as 0; then the longer pattern, measured over
    // the whole text with all its alternatives; then the file name. Rows with priorities 5, none
    // and 0 put 5 first, and the other two are decided by length. Rows equal in all three keep
    // their index order.
    std::stable_sort(matches.begin(), matches.end(), [](const Candidate& a, const Candidate& b) {
        const int64_t pa = a.row->priority.value_or(0);
        const int64_t pb = b.row->priority.value_or(0);
        if (pa != pb) {
            return pa > pb;
        }
        if (a.length != b.length) {
            return a.length > b.length;
        }
        return a.row->fileName < b.row->fileName;
    });
    std::vector<KMPIndexEntry> sorted;
    sorted.reserve(matches.size());
    for (const auto& match : matches) {
        sorted.push_back(*match.row);
    }
    return sorted;
}

// Looks for the package in the install, then in the root folder, and downloads it last. fromRoot
// tells the caller whether the file is the manager's own copy, which it may delete if it turns out
// broken.
std::string KeyMappingConfigManager::packageFile(bool& fromRoot)
{
    fromRoot = false;
    if (!environment_.bundledPackage.empty() && keymapping::fs::isRegularFile(environment_.bundledPackage)) {
        return environment_.bundledPackage;
    }
    keymapping::fs::ensureFolder(environment_.root);
    fromRoot = true;
    const std::string local = environment_.root + "/" + kRccFileName;
    if (keymapping::fs::isRegularFile(local)) {
        return local;
    }
    if (environment_.downloadUrl.empty()) {
        throw KeyMappingFailure(error(1, keymapping::localizer()->localizedString("未配置资源服务器")));
    }
    // Downloaded beside its place and moved there only when complete, so that a broken transfer
    // never passes for the package and the next attempt downloads again.
    const std::string partial = environment_.root + "/." + kRccFileName + ".download";
    std::error_code ec;
    // A leftover from an interrupted transfer is removed before the new one starts.
    stdfs::remove(partial, ec);
    std::optional<std::string> failure = environment_.download
                                             ? environment_.download(environment_.downloadUrl, partial)
                                             : keymapping::localizer()->localizedString("此安装不能下载");
    if (!failure) {
        try {
            // Synced before the rename because the contents have to reach the disk before the
            // final name does, and synced again afterwards for the new name.
            keymapping::fs::syncFileAndFolder(partial);
            const auto& rename = environment_.renameFile;
            // A renameFile supplied by the environment has to behave like the system call: 0 on
            // success, otherwise nonzero with errno set.
            if ((rename ? rename(partial.c_str(), local.c_str()) : ::rename(partial.c_str(), local.c_str())) != 0) {
                throw KeyMappingFailure(KeyMappingError::file(errno, local));
            }
            keymapping::fs::syncFileAndFolder(local);
        } catch (const KeyMappingFailure& writeFailure) {
            failure = writeFailure.error.localizedDescription;
        }
    }
    // Transfer errors and errors while moving the file meet here, so both drop the partial file
    // and are reported as a failed download with the cause in the text.
    if (failure) {
        stdfs::remove(partial, ec);
        throw KeyMappingFailure(error(1, *failure));
    }
    return local;
}

// Returns the folder with the unpacked package, unpacking it if needed. The index file is the sign
// of a finished unpacking: while it is there, the archive is not looked at again, even if it has
// changed.
std::string KeyMappingConfigManager::extractedPackage()
{
    keymapping::fs::ensureFolder(environment_.root);
    const std::string folder = environment_.root + "/" + kExtractionFolderName;
    if (keymapping::fs::isRegularFile(folder + "/" + kIndexFileName)) {
        return folder;
    }
    bool fromRoot = false;
    const std::string package = packageFile(fromRoot);
    // Unpacked into a folder of its own and moved into place whole: the index is never there
    // without the plans it names.
    const std::string staging = environment_.root + "/." + kExtractionFolderName + ".unpacking";
    std::error_code ec;
    // An earlier run may have stopped halfway, and its files must not mix with the new ones.
    stdfs::remove_all(staging, ec);
    keymapping::fs::ensureFolder(staging);
    const std::optional<std::string> failure =
        environment_.extract ? environment_.extract(package, staging)
                             : std::optional<std::string>(keymapping::localizer()->localizedString("此安装不能解压"));
    // An unpacking that reports success but leaves no index is treated as a failure too, since
    // nothing could be looked up in it.
    if (failure || !keymapping::fs::isRegularFile(staging + "/" + kIndexFileName)) {
        stdfs::remove_all(staging, ec);
        trace("[keymapping] package did not unpack package=" + stdfs::path(package).filename().string() +
              " error=" + failure.value_or(std::string("no ") + kIndexFileName));
        // A broken copy of our own is dropped so that the next attempt downloads a fresh one; the
        // install's copy is never touched.
        if (fromRoot) {
            stdfs::remove(package, ec);
        }
        throw KeyMappingFailure(error(2));
    }
    // A rename cannot replace a folder that has contents, so an old folder without an index has to
    // go first.
    stdfs::remove_all(folder, ec);
    if (::rename(staging.c_str(), folder.c_str()) != 0) {
        // Saved at once, because removing the staging folder can change errno.
        const int failed = errno;
        stdfs::remove_all(staging, ec);
        throw KeyMappingFailure(KeyMappingError::file(failed, folder));
    }
    keymapping::fs::syncFileAndFolder(folder);
    return folder;
}

const std::vector<KMPIndexEntry>& KeyMappingConfigManager::loadIndex()
{
    // Decoded once and kept. If unpacking, reading or decoding throws, the cache stays empty and
    // the next load tries again.
    if (!cachedIndex_) {
        const std::string folder = extractedPackage();
        cachedIndex_ = keymapping::decodeIndex(
            keymapping::fs::readFile(folder + "/" + kIndexFileName, keymapping::kMaxIndexBytes));
    }
    return *cachedIndex_;
}

// Expects the package to be unpacked, which loadIndex sees to before there is a row to pass in. A
// plan that cannot be read or parsed gives nothing, so one bad file costs only itself and not the
// whole list.
std::optional<ImportedKeyMappingPlan> KeyMappingConfigManager::loadPackagePlan(const std::string& packageName,
                                                                              const KMPIndexEntry& row)
{
    try {
        const std::string folder = environment_.root + "/" + kExtractionFolderName;
        const std::string path = keymapping::fs::inside(folder, row.fileName);
        return keymapping::parsePlan(keymapping::fs::readFile(path, keymapping::kMaxPlanBytes), row.fileName,
                                     row.packageNamePattern, KeyMappingPlanSource::packageConfigs);
    } catch (const KeyMappingFailure& failure) {
        trace("[keymapping] skip invalid plan package=" + packageName + " plan=" + row.fileName +
              " error=" + failure.error.localizedDescription);
        return std::nullopt;
    }
}

// Reads the custom plans whose file names belong to this package. Unreadable plans are skipped
// with a trace line, while a folder that cannot be listed fails the whole load.
KeyMappingConfigManager::Plans KeyMappingConfigManager::loadCustomPlans(const std::string& packageName)
{
    const std::string folder = environment_.root + "/" + kCustomFolderName;
    keymapping::fs::ensureFolder(folder);
    std::vector<std::string> names;
    std::error_code ec;
    // An error while stepping ends the loop and is kept in ec, to be reported after it. A list cut
    // short is therefore not mistaken for a complete one.
    for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.front() == '.') {
            continue;
        }
        std::string extension = it->path().extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The underscore marks off the plan name: for com.a, com.a.kmp and com.a_fast.kmp are
        // taken, but com.a.b.kmp belongs to another package.
        if (extension == ".kmp" && (name == packageName + ".kmp" || name.starts_with(packageName + "_"))) {
            names.push_back(name);
        }
    }
    if (ec) {
        throw KeyMappingFailure(KeyMappingError::file(ec.value(), folder));
    }
    // A directory lists its entries in no set order; sorting keeps the plans in the same order
    // from one load to the next.
    std::sort(names.begin(), names.end());
    Plans plans;
    for (const auto& name : names) {
        try {
            const std::string path = keymapping::fs::inside(folder, name);
            plans.push_back(keymapping::parsePlan(keymapping::fs::readFile(path, keymapping::kMaxPlanBytes), name,
                                                  packageName, KeyMappingPlanSource::custom));
        } catch (const KeyMappingFailure& failure) {
            trace("[keymapping] skip invalid custom plan package=" + packageName + " plan=" + name +
                  " error=" + failure.error.localizedDescription);
        }
    }
    return plans;
}

std::optional<std::string> KeyMappingConfigManager::readSelection(const std::string& packageName)
{
    const std::string folder = environment_.root + "/" + kSelectedFolderName;
    keymapping::fs::ensureFolder(folder);
    const std::string path = folder + "/" + keymapping::selectedPlanFileName(packageName);
    struct stat st {};
    // Having no file is the normal state before a first choice and leaves no trace line. Other
    // errors go on to the read below, where they are traced.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        return std::nullopt;
    }
    // A damaged selection must not lock the user out of every plan of the game: it counts as
    // none and stays on disk as it is until the next choice replaces it.
    try {
        std::string keyboardId =
            keymapping::decodeSelectedPlan(keymapping::fs::readFile(path, keymapping::kMaxSelectionBytes));
        // An empty id counts as no selection.
        return keyboardId.empty() ? std::nullopt : std::optional<std::string>(std::move(keyboardId));
    } catch (const KeyMappingFailure& failure) {
        trace("[keymapping] ignore unreadable selected plan package=" + packageName +
              " error=" + failure.error.localizedDescription);
        return std::nullopt;
    }
}

// Each caller handles a failure in its own way: saveSelectedPlan traces it, while saving, renaming
// and deleting pass it on to their completion.
void KeyMappingConfigManager::writeSelection(const std::string& packageName, const std::string& fileName)
{
    const std::string folder = environment_.root + "/" + kSelectedFolderName;
    keymapping::fs::ensureFolder(folder);
    keymapping::fs::writeAtomically(keymapping::fs::inside(folder, keymapping::selectedPlanFileName(packageName)),
                                    keymapping::encodeSelectedPlan(fileName), environment_.renameFile);
}

// Looks up a selected plan by file name alone, for a selection that the normal lists do not
// contain. The custom folder is tried first, so a custom plan wins over a package plan of the same
// name.
std::optional<ImportedKeyMappingPlan> KeyMappingConfigManager::findPlanFile(const std::string& fileName,
                                                                           const std::string& packageName)
{
    const std::string custom = environment_.root + "/" + kCustomFolderName;
    const std::string extracted = environment_.root + "/" + kExtractionFolderName;
    keymapping::fs::ensureFolder(custom);
    // The name comes from a file on disk, so it is checked before being joined to a folder.
    if (!keymapping::fs::isPlainRelativePath(fileName)) {
        trace("[keymapping] skip unsafe selected plan package=" + packageName + " plan=" + fileName);
        return std::nullopt;
    }
    for (const auto& [folder, source] : {std::pair{custom, KeyMappingPlanSource::custom},
                                         std::pair{extracted, KeyMappingPlanSource::packageConfigs}}) {
        // Custom plans lie directly in their folder; a name with a slash can only be a package
        // plan.
        if (source == KeyMappingPlanSource::custom && fileName.find('/') != std::string::npos) {
            continue;
        }
        if (keymapping::fs::isRegularFile(folder + "/" + fileName)) {
            const std::string path = keymapping::fs::inside(folder, fileName);
            return keymapping::parsePlan(keymapping::fs::readFile(path, keymapping::kMaxPlanBytes), fileName,
                                         packageName, source);
        }
    }
    return std::nullopt;
}

// Builds the list in the order it is offered: the selected plan, then custom plans by file name,
// then package plans by rank. The package named kCustomPackageName has custom plans only, so
// neither index nor download is touched for it.
KeyMappingConfigManager::Plans KeyMappingConfigManager::collectPlans(const std::string& packageName)
{
    Plans packagePlans;
    std::optional<KeyMappingError> packageFailure;
    if (packageName != kCustomPackageName) {
        try {
            for (const auto& row : matchingIndexEntries(packageName, loadIndex())) {
                if (auto plan = loadPackagePlan(packageName, row)) {
                    packagePlans.push_back(std::move(*plan));
                }
            }
        } catch (const KeyMappingFailure& failure) {
            // Without the package (no download, no resource host) the user's own plans for the
            // game are still offered; only when there are none does the package's error stand.
            trace("[keymapping] package plans unavailable package=" + packageName +
                  " error=" + failure.error.localizedDescription);
            packageFailure = failure.error;
        }
    }
    Plans plans = loadCustomPlans(packageName);
    if (packageFailure && plans.empty()) {
        throw KeyMappingFailure(*packageFailure);
    }
    const auto selection = readSelection(packageName);
    plans.insert(plans.end(), std::make_move_iterator(packagePlans.begin()), std::make_move_iterator(packagePlans.end()));
    if (selection) {
        // Custom plans come first in the list, so if a package plan has the same file name, the
        // custom one is picked.
        auto selected = std::find_if(plans.begin(), plans.end(),
                                     [&](const ImportedKeyMappingPlan& plan) { return plan.fileName == *selection; });
        if (selected == plans.end()) {
            // The selected plan can exist without being listed, for instance when its index row
            // does not match this package. If it is not found either, the list keeps its order and
            // the selection file is left alone.
            if (auto found = findPlanFile(*selection, packageName)) {
                plans.insert(plans.begin(), std::move(*found));
            }
        } else {
            // Moves the selected plan to the front and keeps the others in order: with c selected,
            // a b c d becomes c a b d.
            std::rotate(plans.begin(), selected, selected + 1);
        }
    }
    return plans;
}

// Saving also selects the plan. The selection is written after the plan file, so it does not name
// a plan whose write failed. Unlike a rename, a save does not check whether the name is already in
// use.
ImportedKeyMappingPlan KeyMappingConfigManager::saveCustomPlanNow(const std::string& packageName,
                                                                  const std::optional<std::string>& planName,
                                                                  const std::string& bytes)
{
    const std::string folder = environment_.root + "/" + kCustomFolderName;
    keymapping::fs::ensureFolder(folder);
    const std::string fileName = keymapping::customPlanFileName(packageName, planName);
    const std::string path = keymapping::fs::inside(folder, fileName);
    keymapping::fs::writeAtomically(path, bytes, environment_.renameFile);
    writeSelection(packageName, fileName);
    // Read back from disk, so the caller gets the plan as a later load will see it.
    return keymapping::parsePlan(keymapping::fs::readFile(path, keymapping::kMaxPlanBytes), fileName, packageName,
                                 KeyMappingPlanSource::custom);
}

ImportedKeyMappingPlan KeyMappingConfigManager::renameCustomPlanNow(const ImportedKeyMappingPlan& plan,
                                                                    const std::string& newName,
                                                                    const std::string& packageName)
{
    if (plan.source != KeyMappingPlanSource::custom) {
        throw KeyMappingFailure(error(3));
    }
    const std::string trimmedName = keymapping::trimmed(newName);
    if (trimmedName.empty()) {
        throw KeyMappingFailure(error(4));
    }
    const std::string folder = environment_.root + "/" + kCustomFolderName;
    keymapping::fs::ensureFolder(folder);
    // A custom plan is one file of the custom folder: any other name cannot be one of ours.
    if (!keymapping::fs::isPlainRelativePath(plan.fileName) || plan.fileName.find('/') != std::string::npos ||
        !keymapping::fs::isRegularFile(folder + "/" + plan.fileName)) {
        throw KeyMappingFailure(error(5));
    }
    const std::string oldPath = keymapping::fs::inside(folder, plan.fileName);
    const std::string fileName = keymapping::customPlanFileName(packageName, trimmedName);
    const std::string newPath = keymapping::fs::inside(folder, fileName);
    // A new name can lead to the same file name. Then there is nothing to move, and the check
    // below would find the plan's own file and report it as a duplicate.
    if (fileName != plan.fileName) {
        struct stat st {};
        // The system rename would replace an existing file without a word, so the name is checked
        // first. lstat also finds a link whose target is gone.
        if (::lstat(newPath.c_str(), &st) == 0) {
            throw KeyMappingFailure(error(6));
        }
        if (::rename(oldPath.c_str(), newPath.c_str()) != 0) {
            throw KeyMappingFailure(KeyMappingError::file(errno, newPath));
        }
    }
    // The selection refers to the plan by file name, so it has to follow the rename or it would
    // point to a file that no longer exists.
    if (const auto selection = readSelection(packageName); selection && *selection == plan.fileName) {
        writeSelection(packageName, fileName);
    }
    return keymapping::parsePlan(keymapping::fs::readFile(newPath, keymapping::kMaxPlanBytes), fileName, packageName,
                                 KeyMappingPlanSource::custom);
}

void KeyMappingConfigManager::deleteCustomPlanNow(const ImportedKeyMappingPlan& plan, const std::string& packageName)
{
    if (plan.source != KeyMappingPlanSource::custom) {
        throw KeyMappingFailure(error(7));
    }
    const std::string folder = environment_.root + "/" + kCustomFolderName;
    keymapping::fs::ensureFolder(folder);
    if (!keymapping::fs::isPlainRelativePath(plan.fileName) || plan.fileName.find('/') != std::string::npos) {
        throw KeyMappingFailure(error(5));
    }
    const std::string path = keymapping::fs::inside(folder, plan.fileName);
    // A file that is already gone counts as deleted, so deleting twice succeeds and the selection
    // below is still put right.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw KeyMappingFailure(KeyMappingError::file(errno, path));
    }
    // Only a selection that names the deleted plan is rewritten; the choice of another plan stays.
    if (const auto selection = readSelection(packageName); selection && *selection == plan.fileName) {
        writeSelection(packageName, "");
    }
}
