#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeyMappingError.h"
#include "KeyMappingFiles.h"
#include "KeyMappingModels.h"
#include "SerialQueue.h"
#include "WindowsKeyTable.h"

// Owns the key-mapping files: makes sure the plan package is there and unpacked (the install's
// copy, a local copy, or downloaded once), reads its index once, lists the plans that fit a game
// (the remembered choice first), remembers choices, and saves, renames and deletes the user's
// plans. All file work runs one operation at a time on the work queue; completions run on the
// main queue.
//
// Everything it reads from the package and the selected-plan files is outside input: file names
// are refused unless they stay under the key-mapping root, patterns run with a time limit, and an
// unreadable selection counts as none.
class KeyMappingConfigManager {
public:
    static constexpr const char* kCustomPackageName = "com.orrin.custom";
    static constexpr const char* kRccFileName = "package_configs_1005.rcc";
    static constexpr const char* kRccDownloadPath = "/vrelfile/package_configs_1005.rcc";
    static constexpr const char* kKeyMappingFolderName = "keymapping";
    static constexpr const char* kExtractionFolderName = "package_configs_1005";
    static constexpr const char* kSelectedFolderName = "selected";
    static constexpr const char* kCustomFolderName = "custom";
    static constexpr const char* kIndexFileName = "dir_kmps.dir";
    static constexpr const char* kWorkQueueName = "com.orrin.keyMappingConfig";
    // Longer pattern parts are compared exactly but never run as expressions.
    static constexpr size_t kMaxPatternLength = 512;

    // Fetches `url` into `destination` (blocking the work queue): none on success, else the
    // error's description. It must give up on its own when no data comes for a minute.
    using Downloader = std::function<std::optional<std::string>(const std::string& url, const std::string& destination)>;
    // Unpacks `archive` into the existing folder `folder`: none on success, else why not.
    using Extractor = std::function<std::optional<std::string>(const std::string& archive, const std::string& folder)>;

    struct DownloadLimits {
        std::string caFile;                                  // empty: the system's CAs
        std::chrono::milliseconds stallTimeout{60000};       // no data for this long ends it
        std::chrono::milliseconds totalTimeout{600000};
        uint64_t maxBytes = 256ULL << 20;
    };
    // The verified HTTPS download run on the main thread while the calling (work) thread waits.
    static std::optional<std::string> downloadBlocking(const std::string& url, const std::string& destination,
                                                       const DownloadLimits& limits);

    // The verified HTTPS downloader and libarchive's safe unpacking (zip or tar), as the seams.
    static Downloader httpsDownloader(const DownloadLimits& limits);
    static Extractor archiveExtractor();

    struct Environment {
        std::string root;            // the key-mapping root
        std::string bundledPackage;  // the install's package; used when a file is there
        std::string downloadUrl;     // empty: no resource host is configured
        Downloader download;
        Extractor extract;
        // Moves a written temporary file into place (rename(2)); a seam for failure tests.
        std::function<int(const char* from, const char* to)> renameFile;
    };
    // The user's data folder + "Orrin/keymapping", the install's share/corvina/keymapping package,
    // the configured resource host, the verified downloader and the safe unpacker.
    static Environment defaultEnvironment();

    static KeyMappingConfigManager& shared();
    explicit KeyMappingConfigManager(Environment environment);
    ~KeyMappingConfigManager();  // lets queued work finish
    KeyMappingConfigManager(const KeyMappingConfigManager&) = delete;
    KeyMappingConfigManager& operator=(const KeyMappingConfigManager&) = delete;

    using Plans = std::vector<ImportedKeyMappingPlan>;
    void loadPlans(const std::string& packageName, std::function<void(KeyMappingResult<Plans>)> completion);
    // A failure is only printed.
    void saveSelectedPlan(const ImportedKeyMappingPlan& plan, const std::string& packageName);
    void saveCustomPlan(const std::string& packageName, const std::optional<std::string>& planName, std::string bytes,
                        std::function<void(KeyMappingResult<ImportedKeyMappingPlan>)> completion);
    void renameCustomPlan(const ImportedKeyMappingPlan& plan, const std::string& newName, const std::string& packageName,
                          std::function<void(KeyMappingResult<ImportedKeyMappingPlan>)> completion);
    void deleteCustomPlan(const ImportedKeyMappingPlan& plan, const std::string& packageName,
                          std::function<void(KeyMappingResult<bool>)> completion);

    platform::SerialQueue& workQueue() { return *queue_; }
    const Environment& environment() const { return environment_; }

    // The index rows that fit the package, best first: higher priority, then the longer pattern
    // (in user-perceived characters), then the file name.
    static std::vector<keymapping::KMPIndexEntry> matchingIndexEntries(const std::string& packageName,
                                                                       const std::vector<keymapping::KMPIndexEntry>& rows);
    // Whether `part` matches the whole name as an ICU expression; a pattern that is invalid, too
    // long or runs past its time limit does not match.
    static bool patternMatches(const std::string& part, const std::string& packageName);

    static WindowsKeyRow windowsKeyName(int64_t windowsKey) { return WindowsKeyTable::windowsKeyName(windowsKey); }
    static std::string localizedWindowsKeyName(int64_t windowsKey)
    {
        return WindowsKeyTable::localizedWindowsKeyName(windowsKey);
    }
    static std::optional<int64_t> windowsKey(uint16_t macKeyCode) { return WindowsKeyTable::windowsKey(macKeyCode); }

    // The manager's own error of a code (1 to 7); code 1 carries the underlying description.
    static KeyMappingError error(int code, const std::string& underlying = {});

private:
    Plans collectPlans(const std::string& packageName);
    std::string extractedPackage();
    std::string packageFile(bool& fromRoot);
    const std::vector<keymapping::KMPIndexEntry>& loadIndex();
    std::optional<ImportedKeyMappingPlan> loadPackagePlan(const std::string& packageName,
                                                          const keymapping::KMPIndexEntry& row);
    Plans loadCustomPlans(const std::string& packageName);
    std::optional<std::string> readSelection(const std::string& packageName);
    void writeSelection(const std::string& packageName, const std::string& fileName);
    std::optional<ImportedKeyMappingPlan> findPlanFile(const std::string& fileName, const std::string& packageName);
    ImportedKeyMappingPlan saveCustomPlanNow(const std::string& packageName, const std::optional<std::string>& planName,
                                             const std::string& bytes);
    ImportedKeyMappingPlan renameCustomPlanNow(const ImportedKeyMappingPlan& plan, const std::string& newName,
                                               const std::string& packageName);
    void deleteCustomPlanNow(const ImportedKeyMappingPlan& plan, const std::string& packageName);

    template <typename T>
    void run(std::function<T()> work, std::function<void(KeyMappingResult<T>)> completion);

    Environment environment_;
    std::optional<std::vector<keymapping::KMPIndexEntry>> cachedIndex_;  // work queue only
    // Last: joined first on destruction, while everything its tasks use still exists.
    std::unique_ptr<platform::SerialQueue> queue_;
};
