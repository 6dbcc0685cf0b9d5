// The configuration manager on a real folder: packages built here as zip archives (good, corrupt,
// hostile, without index) unpacked by the safe unpacker, the download from a loopback TLS server,
// plan ordering, the selection, and saving, renaming and deleting the user's plans.
#include <atomic>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "KeyMappingConfigManager.h"
#include "KeyMappingViewModel.h"
#include "archive_maker.h"
#include "keymapping_test_support.h"
#include "main_pump.h"
#include "stdout_capture.h"
#include "test_files.h"
#include "tls_suite.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using orrin::net::test::RecordedRequest;
using orrin::net::test::Reply;
using Plans = KeyMappingConfigManager::Plans;

// A plan with a single tap in the middle. The key serves as a marker: tests give each file its own
// and read it back to see which file was loaded.
std::string PlanText(int64_t key)
{
    return json{{"keyboardMappings",
                 json::array({{{"class", "ClassKeyboardPoint"}, {"data", {{"key", key}, {"point", {{"x", 5000}, {"y", 5000}}}}}}})}}
        .dump();
}

// Describes a regular file for MakeArchive; folders and links are written out where they are
// needed, with their own type.
json FileEntry(const std::string& name, const std::string& data)
{
    return {{"name", name}, {"type", "file"}, {"data", data}};
}

// The package of most tests: five rows of which three fit com.game, one bad regex, one for others.
json GoodPackage()
{
    // Patterns are regular expressions, so the plain dot in "com.game" stands for any character
    // while "\\." stands for a dot. "com.(game" has an unclosed group and does not compile. The
    // rows without a priority fit neither com.game nor each other's packages.
    const json index = {{"kmps", json::array({
        {{"packageNamePattern", "com.game"}, {"priority", 1}, {"fileName", "plans/exact.kmp"}},
        {{"packageNamePattern", "com\\.game|com\\.other"}, {"priority", 1}, {"fileName", "plans/escaped.kmp"}},
        {{"packageNamePattern", "com.*"}, {"priority", 5}, {"fileName", "plans/wide.kmp"}},
        {{"packageNamePattern", "com.(game"}, {"fileName", "plans/broken.kmp"}},
        {{"packageNamePattern", "org.other"}, {"fileName", "plans/other.kmp"}},
    })}};
    // The index lies at the top of the archive as dir_kmps.dir and its file names are relative to
    // the same place. Keys 65 to 69 tell the five plans apart.
    return json::array({FileEntry("dir_kmps.dir", index.dump()), {{"name", "plans/"}, {"type", "dir"}},
                        FileEntry("plans/exact.kmp", PlanText(65)), FileEntry("plans/escaped.kmp", PlanText(66)),
                        FileEntry("plans/wide.kmp", PlanText(67)), FileEntry("plans/broken.kmp", PlanText(68)),
                        FileEntry("plans/other.kmp", PlanText(69))});
}

// Keeps the order of the plans, since most tests are about that order.
std::vector<std::string> Names(const Plans& plans)
{
    std::vector<std::string> names;
    for (const auto& plan : plans) {
        names.push_back(plan.fileName);
    }
    return names;
}

// Every file under a folder with its bytes, to show that an operation changed nothing.
std::map<std::string, std::string> Snapshot(const fs::path& folder)
{
    std::map<std::string, std::string> files;
    std::error_code ec;
    // The error code keeps a missing folder from throwing: the loop does not run and the map stays
    // empty, so an absent folder and an empty one look the same.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Folders are recorded as "/", so a folder created or removed by an operation also shows
        // up in a comparison.
        files[fs::relative(it->path(), folder).string()] = it->is_regular_file() ? testsupport::ReadFile(it->path()) : "/";
    }
    return files;
}

// Each test works in its own temporary folder with a real manager, whose download, unpacking and
// rename steps are wrapped to be counted or made to fail. Manager() has to run before Load, Save,
// Rename, Delete or Drain, which all use manager_. Answers arrive on the main thread, so the
// fixture pumps its queue while it waits.
class ConfigManager : public testsupport::TlsSuite {
protected:
    void SetUp() override
    {
        // Only the folder for the bundled package is created. The root is left to the manager, and
        // bundle_ names a file that does not exist until a test writes it.
        root_ = dir_.path() / "data/Orrin/keymapping";
        bundle_ = dir_.path() / "share/corvina/keymapping" / KeyMappingConfigManager::kRccFileName;
        fs::create_directories(bundle_.parent_path());
    }
    void TearDown() override
    {
        // The manager goes first; pumping then runs what it had still posted to the main queue
        // while the fixture's members are alive.
        manager_.reset();
        PumpMainQueue();
    }

    // Calling this again stands for a restart of the program: a new manager meets the files the
    // last one left. The counters go on, so a test can tell whether the second one unpacked or
    // fetched again. Without a URL there is no place to download from.
    KeyMappingConfigManager& Manager(const std::string& downloadUrl = {})
    {
        KeyMappingConfigManager::Environment environment;
        environment.root = root_.string();
        environment.bundledPackage = bundle_.string();
        environment.downloadUrl = downloadUrl;
        KeyMappingConfigManager::DownloadLimits limits;
        limits.caFile = CaFile();
        limits.stallTimeout = std::chrono::milliseconds(800);
        // A minute, so that only the stall limit can end a stalled download within a test's wait.
        limits.totalTimeout = std::chrono::seconds(60);
        // The real downloader is built once, when the lambda is created, and kept in it. Counting
        // happens before the call, so failed attempts count as well.
        environment.download = [this, real = KeyMappingConfigManager::httpsDownloader(limits)](const std::string& url,
                                                                                              const std::string& to) {
            ++downloads_;
            return real(url, to);
        };
        environment.extract = [this, real = KeyMappingConfigManager::archiveExtractor()](const std::string& archive,
                                                                                        const std::string& folder) {
            ++extractions_;
            return real(archive, folder);
        };
        // Fails as rename does, with -1 and errno set, so the manager's own error handling runs.
        // The flag is looked at on each call, which lets a test save normally first and then turn
        // failures on.
        environment.renameFile = [this](const char* from, const char* to) {
            if (failRenames_) {
                errno = EIO;
                return -1;
            }
            return ::rename(from, to);
        };
        // The old manager must be gone before the new one is built; assigning directly would
        // construct the second while the first could still be at work on the same folder.
        manager_.reset();
        manager_ = std::make_unique<KeyMappingConfigManager>(std::move(environment));
        return *manager_;
    }

    // Turns a call that answers through a callback into one that returns its result. start
    // receives the callback, and the main queue is pumped until it has run or 20 seconds are over.
    // Without an answer the test is marked as failed, and the caller gets an ordinary failure with
    // code -1 in place of an empty optional.
    template <typename T, typename Start>
    KeyMappingResult<T> Await(Start start)
    {
        std::optional<KeyMappingResult<T>> result;
        start([&](KeyMappingResult<T> r) {
            // Callers may touch their interface from the callback, so the answer has to come on
            // the main thread although the file work runs on a queue.
            EXPECT_TRUE(platform::MainExecutor::IsMainThread());
            result = std::move(r);
        });
        EXPECT_TRUE(PumpUntil([&] { return result.has_value(); }, std::chrono::seconds(20)));
        return result.value_or(KeyMappingResult<T>::failure({"test", -1, "no answer"}));
    }
    KeyMappingResult<Plans> Load(const std::string& package)
    {
        return Await<Plans>([&](auto done) { manager_->loadPlans(package, done); });
    }
    KeyMappingResult<ImportedKeyMappingPlan> Save(const std::string& package, std::optional<std::string> name, std::string bytes)
    {
        return Await<ImportedKeyMappingPlan>([&](auto done) { manager_->saveCustomPlan(package, name, bytes, done); });
    }
    KeyMappingResult<ImportedKeyMappingPlan> Rename(const ImportedKeyMappingPlan& plan, const std::string& name,
                                                    const std::string& package)
    {
        return Await<ImportedKeyMappingPlan>([&](auto done) { manager_->renameCustomPlan(plan, name, package, done); });
    }
    KeyMappingResult<bool> Delete(const ImportedKeyMappingPlan& plan, const std::string& package)
    {
        return Await<bool>([&](auto done) { manager_->deleteCustomPlan(plan, package, done); });
    }
    // saveSelectedPlan has no callback. Waiting for an empty task posted behind it is how a test
    // knows that the write is over, so this must stand between saving a selection and looking at
    // the file.
    void Drain()
    {
        manager_->workQueue().PostAndWait([] {});
    }
    // ASSERT leaves only this helper, not the calling test, so after a failed archive the test
    // runs on and reports further errors.
    void Bundle(const json& entries) { ASSERT_TRUE(testsupport::MakeArchive(bundle_.string(), "zip", entries)); }
    // Puts the file in place behind the manager's back, which allows names and contents that
    // saving a plan would not produce and leaves the selection as it is.
    void WriteCustom(const std::string& name, const std::string& bytes)
    {
        fs::create_directories(root_ / "custom");
        testsupport::WriteFile(root_ / "custom" / name, bytes);
    }
    // Uses the strict decoder, so a selection file that is absent or damaged makes the test fail
    // with an exception instead of yielding an empty name.
    std::string Selection(const std::string& package)
    {
        return keymapping::decodeSelectedPlan(testsupport::ReadFile(root_ / "selected" / (package + ".smp")));
    }

    testsupport::ScopedLocalizer localizer_;
    testsupport::TempDir dir_;
    fs::path root_;
    fs::path bundle_;
    // The wrappers count where the manager does its file work, while the test reads on its own
    // thread, hence atomics.
    std::atomic<int> downloads_{0};
    std::atomic<int> extractions_{0};
    std::atomic<bool> failRenames_{false};
    // Declared last and so destroyed first: the lambdas inside it refer to the members above.
    std::unique_ptr<KeyMappingConfigManager> manager_;
};

TEST_F(ConfigManager, BundledPackageIsUnpackedOnceAndOrdersPlans)
{
    Bundle(GoodPackage());
    Manager();
    // Trace for com.game: "com.*" leads with priority 5. The other two share priority 1, and the
    // pattern with the alternative is longer than the plain "com.game", so plans/escaped.kmp comes
    // before plans/exact.kmp.
    const auto first = Load("com.game");
    ASSERT_TRUE(first.ok()) << first.error->localizedDescription;
    // Priority first, then the longer pattern text, then the file name; the broken expression
    // matches nothing but its exact text.
    EXPECT_EQ(Names(*first.value), (std::vector<std::string>{"plans/wide.kmp", "plans/escaped.kmp", "plans/exact.kmp"}));
    // A package plan carries the pattern of its index row, not the package asked for. Key 67
    // confirms that the contents came from plans/wide.kmp.
    EXPECT_EQ(first.value->at(0).packagePattern, "com.*");
    EXPECT_EQ(first.value->at(0).source, KeyMappingPlanSource::packageConfigs);
    EXPECT_EQ(first.value->at(0).mappings.at(0).windowsKey, 67);
    // A dot matches any character; an invalid expression matches only its own text.
    EXPECT_EQ(Names(*Load("comXgame").value), (std::vector<std::string>{"plans/wide.kmp", "plans/exact.kmp"}));
    // The text equals the pattern of the broken row, which is enough without compiling it; "com.*"
    // fits as well and has the higher priority.
    EXPECT_EQ(Names(*Load("com.(game").value), (std::vector<std::string>{"plans/wide.kmp", "plans/broken.kmp"}));
    // A package that no row fits is a success with an empty list, not an error.
    EXPECT_TRUE(Load("net.none").value->empty());
    EXPECT_EQ(extractions_, 1);
    EXPECT_EQ(downloads_, 0);
    EXPECT_TRUE(fs::exists(bundle_));
    EXPECT_TRUE(fs::exists(root_ / "package_configs_1005/plans/wide.kmp"));

    // A new process: the index is read again, the package is not unpacked again.
    Manager();
    // The counter still stands at 1 below: the folder on disk is what tells the new manager that
    // the package has been unpacked.
    EXPECT_EQ(Load("com.game").value->size(), 3u);
    EXPECT_EQ(extractions_, 1);
}

TEST_F(ConfigManager, PlanPathsAndBadPlansOfThePackageAreSkipped)
{
    // The first three rows point out of the package folder: by an absolute path, by a leading
    // "..", and by ".." behind a folder that does exist. The next two stay inside but are
    // malformed or missing. Each must cost only its own row.
    const json index = {{"kmps", json::array({
        {{"packageNamePattern", "com.game"}, {"fileName", "/etc/passwd"}},
        {{"packageNamePattern", "com.game"}, {"fileName", "../custom/com.game.kmp"}},
        {{"packageNamePattern", "com.game"}, {"fileName", "plans/../../custom/com.game.kmp"}},
        {{"packageNamePattern", "com.game"}, {"fileName", "plans/bad.kmp"}},
        {{"packageNamePattern", "com.game"}, {"fileName", "plans/missing.kmp"}},
        {{"packageNamePattern", "com.game"}, {"fileName", "plans/good.kmp"}},
    })}};
    Bundle(json::array({FileEntry("dir_kmps.dir", index.dump()), FileEntry("plans/bad.kmp", R"({"keyboardMappings":[)"),
                        FileEntry("plans/good.kmp", PlanText(65))}));
    // Lies in the custom folder at which two of the rows aim. It may appear through the user's own
    // plans, but not a second time through the package.
    WriteCustom("com.game_secret.kmp", PlanText(70));
    Manager();
    testsupport::StdoutCapture out;
    const auto result = Load("com.game");
    // The capture ends before the first check, so that messages of the test framework still reach
    // the console.
    out.Stop();
    ASSERT_TRUE(result.ok());
    // The user's own plan once (as custom), the package's good plan, nothing reached through "..".
    EXPECT_EQ(Names(*result.value), (std::vector<std::string>{"com.game_secret.kmp", "plans/good.kmp"}));
    const auto lines = out.Lines();
    for (const char* plan : {"/etc/passwd", "../custom/com.game.kmp", "plans/../../custom/com.game.kmp", "plans/bad.kmp",
                             "plans/missing.kmp"}) {
        // The error's wording is left open: the line is matched up to "error=" by looking for the
        // prefix at position 0, and it must occur exactly once for each plan.
        const std::string prefix = std::string("[keymapping] skip invalid plan package=com.game plan=") + plan + " error=";
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }), 1)
            << plan << "\n" << out.Text();
    }
}

TEST_F(ConfigManager, CustomPackageNameWorksWithoutPackage)
{
    // The package name must be followed by the extension or by "_", so "customer" is out. The
    // extension counts in any case, which lets ".KMP" in; ".txt" and the name with a leading dot
    // are passed over.
    for (const char* name : {"com.orrin.custom.kmp", "com.orrin.custom_b.kmp", "com.orrin.custom_a.KMP",
                             "com.orrin.customer.kmp", "com.orrin.custom_c.txt", ".com.orrin.custom_hidden.kmp"}) {
        WriteCustom(name, PlanText(65));
    }
    // A folder with a fitting name must not be taken for a plan.
    fs::create_directories(root_ / "custom/com.orrin.custom_dir.kmp");
    // There is no bundled package, so a manager that asked for one would have to try this URL, and
    // the download counter would show it.
    Manager("https://127.0.0.1:9/unused");
    const auto result = Load(KeyMappingConfigManager::kCustomPackageName);
    ASSERT_TRUE(result.ok()) << result.error->localizedDescription;
    // Sorted by file name in byte order: "." (0x2E) comes before "_" (0x5F), so the bare name
    // leads.
    EXPECT_EQ(Names(*result.value),
              (std::vector<std::string>{"com.orrin.custom.kmp", "com.orrin.custom_a.KMP", "com.orrin.custom_b.kmp"}));
    for (const auto& plan : *result.value) {
        EXPECT_EQ(plan.source, KeyMappingPlanSource::custom);
        EXPECT_EQ(plan.packagePattern, "com.orrin.custom");
    }
    EXPECT_EQ(downloads_, 0);
    EXPECT_EQ(extractions_, 0);
    EXPECT_FALSE(fs::exists(root_ / "package_configs_1005"));
    // A plan of another package whose name begins with this one and "_" is listed too.
    WriteCustom("com.a_b_plan.kmp", PlanText(65));
    Bundle(GoodPackage());
    EXPECT_EQ(Names(*Load("com.a").value), (std::vector<std::string>{"com.a_b_plan.kmp", "plans/wide.kmp"}));
}

TEST_F(ConfigManager, MalformedPlanFilesAreSkippedAndLeftAsTheyAre)
{
    // Both over-deep nesting and a cut-off end are in this text; 5000 levels are enough to be
    // refused.
    std::string deep = R"({"keyboardMappings":)" + std::string(5000, '[');
    // An object with nothing but spaces in it, exactly 10485760 bytes long. It is valid JSON and a
    // missing entry list is allowed, so its size alone makes it bad.
    std::string big(10u << 20, ' ');
    big.replace(0, 1, "{");
    big.back() = '}';
    const std::map<std::string, std::string> bad = {
        {"com.game_truncated.kmp", R"({"keyboardMappings":[{"class":"ClassKeyboardPoint","data":{"key":8)"},
        {"com.game_kinds.kmp", R"({"keyboardMappings":[{"class":"ClassKeyboardPoint","data":{"key":"W"}}]})"},
        {"com.game_deep.kmp", deep},
        {"com.game_big.kmp", big},
        {"com.game_binary.kmp", std::string("\x00\xFF\xFE", 3)},
    };
    for (const auto& [name, bytes] : bad) {
        WriteCustom(name, bytes);
    }
    WriteCustom("com.game_ok.kmp", PlanText(65));
    // An already unpacked package with an empty index keeps the package out of this test: nothing
    // has to be unpacked or fetched, and only the custom plans remain.
    fs::create_directories(root_ / "package_configs_1005");
    testsupport::WriteFile(root_ / "package_configs_1005/dir_kmps.dir", R"({"kmps":[]})");
    Manager();
    testsupport::StdoutCapture out;
    const auto result = Load("com.game");
    out.Stop();
    ASSERT_TRUE(result.ok()) << result.error->localizedDescription;
    EXPECT_EQ(Names(*result.value), (std::vector<std::string>{"com.game_ok.kmp"}));
    for (const auto& [name, bytes] : bad) {
        EXPECT_NE(out.Text().find("[keymapping] skip invalid custom plan package=com.game plan=" + name + " error="),
                  std::string::npos)
            << name;
        // A skipped file still belongs to the user, so it is neither deleted nor rewritten.
        EXPECT_EQ(testsupport::ReadFile(root_ / "custom" / name), bytes) << name;
    }
}

TEST_F(ConfigManager, SelectionComesFirstAndADamagedOneCountsAsNone)
{
    Bundle(GoodPackage());
    Manager();
    WriteCustom("com.game_mine.kmp", PlanText(70));
    // The list is the custom plan, then wide, escaped and exact, which makes index 2
    // plans/escaped.kmp. Custom plans lead as long as nothing is selected.
    auto plans = *Load("com.game").value;
    EXPECT_EQ(Names(plans).front(), "com.game_mine.kmp");
    manager_->saveSelectedPlan(plans.at(2), "com.game");  // plans/escaped.kmp
    Drain();
    EXPECT_EQ(Selection("com.game"), "plans/escaped.kmp");
    // The selected plan moves to the front and the others keep their order behind it.
    EXPECT_EQ(Names(*Load("com.game").value),
              (std::vector<std::string>{"plans/escaped.kmp", "com.game_mine.kmp", "plans/wide.kmp", "plans/exact.kmp"}));
    // A package plan that no longer fits is found by its file name.
    auto other = plans.at(2);
    // Only the file name goes into the selection file, so changing it here is enough to select a
    // plan whose pattern, org.other, does not fit com.game.
    other.fileName = "plans/other.kmp";
    manager_->saveSelectedPlan(other, "com.game");
    Drain();
    const auto withOther = *Load("com.game").value;
    EXPECT_EQ(withOther.front().fileName, "plans/other.kmp");
    EXPECT_EQ(withOther.front().packagePattern, "com.game");
    // The selected plan is added to the four that fit and does not replace one: 4 + 1 = 5.
    EXPECT_EQ(withOther.size(), 5u);
    // Gone everywhere, or a path out of the folders: the list as assembled.
    for (const char* selection : {"plans/gone.kmp", "../../../../etc/passwd", "/etc/passwd"}) {
        // Written directly, because these names are to be met when reading, whatever saving would
        // do with them.
        testsupport::WriteFile(root_ / "selected/com.game.smp", keymapping::encodeSelectedPlan(selection));
        EXPECT_EQ(Names(*Load("com.game").value).front(), "com.game_mine.kmp") << selection;
    }
    // Damaged: no selection, logged, and the file stays byte for byte.
    for (const std::string& damaged : {std::string("{\"reduceInertia\":tr"), std::string("{}"), std::string(100000, '{')}) {
        // Cut off in the middle, an object without its members, and nesting far too deep. A bad
        // selection costs the user the preferred order, not the list of plans.
        testsupport::WriteFile(root_ / "selected/com.game.smp", damaged);
        testsupport::StdoutCapture out;
        const auto result = Load("com.game");
        out.Stop();
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(Names(*result.value).front(), "com.game_mine.kmp");
        EXPECT_NE(out.Text().find("[keymapping] ignore unreadable selected plan package=com.game error="), std::string::npos);
        EXPECT_EQ(testsupport::ReadFile(root_ / "selected/com.game.smp"), damaged);
    }
}

TEST_F(ConfigManager, SaveRenameAndDeleteCarryTheSelection)
{
    Manager();
    // The given name already has the extension, which is not doubled, and gets the package as
    // prefix. Saving also selects the new plan, as the selection file shows below.
    const auto saved = Save("com.game", std::string("My plan.kmp"), PlanText(65));
    ASSERT_TRUE(saved.ok()) << saved.error->localizedDescription;
    EXPECT_EQ(saved.value->fileName, "com.game_My plan.kmp");
    EXPECT_EQ(saved.value->source, KeyMappingPlanSource::custom);
    EXPECT_EQ(saved.value->mappings.at(0).windowsKey, 65);
    EXPECT_EQ(Selection("com.game"), "com.game_My plan.kmp");
    // The same name again replaces the file and answers the newer plan.
    const auto again = Save("com.game", std::string("com.game_My plan.kmp"), PlanText(66));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value->mappings.at(0).windowsKey, 66);
    EXPECT_EQ(fs::directory_entry(root_ / "custom").exists(), true);
    // One file in the folder: the second save replaced the first plan and left no temporary file
    // beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "custom"), fs::directory_iterator()), 1);

    // The blanks around the name are cut before the file name is made. The plan was selected, so
    // the selection has to move to the new name or it would point at a file that is gone.
    const auto renamed = Rename(*again.value, "  Other  ", "com.game");
    ASSERT_TRUE(renamed.ok()) << renamed.error->localizedDescription;
    EXPECT_EQ(renamed.value->fileName, "com.game_Other.kmp");
    EXPECT_FALSE(fs::exists(root_ / "custom/com.game_My plan.kmp"));
    EXPECT_EQ(Selection("com.game"), "com.game_Other.kmp");
    // To a name that gives its own file name: nothing moves.
    const auto same = Rename(*renamed.value, "Other.kmp", "com.game");
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same.value->fileName, "com.game_Other.kmp");

    // Renaming a plan that is not selected leaves the selection alone.
    const auto second = Save("com.game", std::string("Second"), PlanText(67));
    // Saving "Second" has just selected it. The selection is put back to "Other" so that the
    // rename below concerns a plan that is not selected.
    manager_->saveSelectedPlan(*same.value, "com.game");
    Drain();
    ASSERT_TRUE(Rename(*second.value, "Third", "com.game").ok());
    EXPECT_EQ(Selection("com.game"), "com.game_Other.kmp");

    ASSERT_TRUE(Delete(*same.value, "com.game").ok());
    EXPECT_FALSE(fs::exists(root_ / "custom/com.game_Other.kmp"));
    // Deleting the selected plan stores an empty name; the selection file itself stays and can
    // still be decoded.
    EXPECT_EQ(Selection("com.game"), "");
    // Already gone: still a success.
    EXPECT_TRUE(Delete(*same.value, "com.game").ok());
}

TEST_F(ConfigManager, ApplyingAPlanRemembersItOnlyWhenAsked)
{
    Manager();
    KeyMappingViewModel model(manager_.get());
    const ImportedKeyMappingPlan plan{"com.game_a.kmp", "com.game", {}, {}, KeyMappingPlanSource::custom};
    // The two calls each lack one condition: the first is told not to remember the plan, the
    // second has no package to remember it for.
    model.applyPlan(plan, std::string("com.game"), 1, false);
    model.applyPlan(plan, std::nullopt, 1, true);
    // The selection is written on the work queue, so checking for the file earlier could pass
    // merely because the write had not happened yet.
    Drain();
    EXPECT_FALSE(fs::exists(root_ / "selected/com.game.smp"));
    model.applyPlan(plan, std::string("com.game"), 1, true);
    Drain();
    EXPECT_EQ(Selection("com.game"), "com.game_a.kmp");
}

TEST_F(ConfigManager, RefusedOperationsLeaveTheDiskUntouched)
{
    Manager();
    const auto mine = *Save("com.game", std::string("Mine"), PlanText(65)).value;
    const auto theirs = *Save("com.game", std::string("Theirs"), PlanText(66)).value;
    auto packagePlan = mine;
    // Names the same existing file as "Mine", so the source alone can be the reason for refusing
    // it.
    packagePlan.source = KeyMappingPlanSource::packageConfigs;
    auto forged = mine;
    // Seen from the custom folder this path leads to the selection file, which exists since the
    // saves above. The refusal therefore rests on the path and not on a missing file.
    forged.fileName = "../selected/com.game.smp";
    auto missing = mine;
    missing.fileName = "com.game_Gone.kmp";
    // Taken after the setup and compared after each case, which also shows that a refusal leaves
    // the selection and no temporary files behind.
    const auto before = Snapshot(root_);

    struct Case {
        const char* what;
        std::function<KeyMappingResult<bool>()> run;
        int code;
        const char* text;
    };
    // Wraps a rename so that it fits the table with the deletions: the returned function runs it
    // later and reduces its result to success or the same error. Plan and name are captured by
    // value, because the arguments are gone by then.
    auto rename = [this](const ImportedKeyMappingPlan& plan, std::string name) {
        return [this, plan, name] {
            const auto r = Rename(plan, name, "com.game");
            return r.ok() ? KeyMappingResult<bool>::success(true) : KeyMappingResult<bool>::failure(*r.error);
        };
    };
    const Case cases[] = {
        {"rename a package plan", rename(packagePlan, "New"), 3, "内置方案不支持重命名"},
        {"rename to blanks", rename(mine, " \n\t "), 4, "方案名称不能为空"},
        {"rename a missing file", rename(missing, "New"), 5, "未找到自定义方案文件"},
        {"rename a path", rename(forged, "New"), 5, "未找到自定义方案文件"},
        {"rename onto another plan", rename(mine, "Theirs"), 6, "已存在同名方案"},
        {"delete a package plan", [&] { return Delete(packagePlan, "com.game"); }, 7, "内置方案不支持删除"},
        {"delete a path", [&] { return Delete(forged, "com.game"); }, 5, "未找到自定义方案文件"},
    };
    for (const auto& c : cases) {
        const auto result = c.run();
        ASSERT_FALSE(result.ok()) << c.what;
        EXPECT_EQ(*result.error, (KeyMappingError{"KeyMappingConfigManager", c.code, c.text})) << c.what;
        EXPECT_EQ(Snapshot(root_), before) << c.what;
    }
    EXPECT_EQ(theirs.fileName, "com.game_Theirs.kmp");
}

TEST_F(ConfigManager, AFailedMoveIntoPlaceKeepsThePreviousFile)
{
    Manager();
    ASSERT_TRUE(Save("com.game", std::string("Plan"), PlanText(65)).ok());
    const auto before = Snapshot(root_);
    // From here on each move into place fails, while writing the temporary file still works: the
    // point at which the old file could be lost.
    failRenames_ = true;
    const auto failed = Save("com.game", std::string("Plan"), PlanText(66));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error->domain, KeyMappingError::kFileDomain);
    // The code is the errno of the failed rename, passed on unchanged in the file domain.
    EXPECT_EQ(failed.error->code, EIO);
    // The old plan, the old selection, and no temporary file left behind.
    EXPECT_EQ(Snapshot(root_), before);
    testsupport::StdoutCapture out;
    manager_->saveSelectedPlan(ImportedKeyMappingPlan{"other.kmp", "p", {}, {}, KeyMappingPlanSource::custom}, "com.game");
    Drain();
    out.Stop();
    // With no callback to carry the error, the log line is the only sign of a failed selection.
    // Its text is the system's message followed by the name of the file that was to be replaced.
    EXPECT_EQ(out.Lines(), (std::vector<std::string>{
                               "[keymapping] save selected plan failed package=com.game plan=other.kmp error=" +
                               std::string(std::strerror(EIO)) + ": com.game.smp"}));
    EXPECT_EQ(Snapshot(root_), before);
}

TEST_F(ConfigManager, BadPackagesFailWithErrorTwoAndTheBundledOneStays)
{
    struct Case {
        const char* what;
        std::optional<json> entries;  // none: bytes that are no archive
    };
    const Case cases[] = {
        {"corrupt", std::nullopt},
        {"without index", json::array({FileEntry("plans/a.kmp", PlanText(65))})},
        {"hostile link", json::array({FileEntry("dir_kmps.dir", R"({"kmps":[]})"),
                                      {{"name", "plans/a.kmp"}, {"type", "symlink"}, {"target", "/etc/passwd"}}})},
        {"hostile name", json::array({FileEntry("dir_kmps.dir", R"({"kmps":[]})"), FileEntry("../escaped.kmp", "x")})},
    };
    for (const auto& c : cases) {
        if (c.entries) {
            Bundle(*c.entries);
        } else {
            // Starts with the signature of a zip archive, so a look at the first bytes is not
            // enough to find it bad; unpacking has to fail.
            testsupport::WriteFile(bundle_, "PK\x03\x04 not really a zip");
        }
        const std::string bytes = testsupport::ReadFile(bundle_);
        // The URL is there to be left unused: a bundled package that fails must not lead to a
        // download, which the counter checks below.
        Manager("https://127.0.0.1:9/never");
        const auto result = Load("com.game");
        ASSERT_FALSE(result.ok()) << c.what;
        EXPECT_EQ(*result.error, (KeyMappingError{"KeyMappingConfigManager", 2, "按键配置包解压失败"})) << c.what;
        EXPECT_EQ(testsupport::ReadFile(bundle_), bytes) << c.what;
        EXPECT_EQ(Snapshot(root_ / "package_configs_1005"), (std::map<std::string, std::string>{})) << c.what;
        // "../escaped.kmp" is looked for in both folders above the package folder, as the place it
        // would reach depends on where the unpacking is done.
        EXPECT_FALSE(fs::exists(root_.parent_path() / "escaped.kmp")) << c.what;
        EXPECT_FALSE(fs::exists(root_ / "escaped.kmp")) << c.what;
        EXPECT_EQ(downloads_, 0) << c.what;
    }
    // Nothing half-unpacked stays behind to pass for a package; only the folder of the user's
    // plans, which were looked for all the same.
    EXPECT_EQ(Snapshot(root_), (std::map<std::string, std::string>{{"custom", "/"}}));
}

TEST_F(ConfigManager, DownloadsOnceFromTheResourceHost)
{
    const std::string good = (dir_.path() / "good.zip").string();
    const std::string corrupt = (dir_.path() / "corrupt.zip").string();
    ASSERT_TRUE(testsupport::MakeArchive(good, "zip", GoodPackage()));
    testsupport::WriteFile(corrupt, "not an archive at all");
    // Read on the server's side for each request and changed by the test between loads, so one
    // server can play three different answers.
    std::atomic<int> mode{0};  // 0 failure status, 1 corrupt, 2 good
    auto server = Serve([&](const RecordedRequest&) {
        switch (mode.load()) {
        case 0:
            return Reply::Respond(503, "busy");
        case 1:
            return Reply::Respond(200, testsupport::ReadFile(corrupt));
        default:
            return Reply::Respond(200, testsupport::ReadFile(good));
        }
    });
    Manager(server->Url(KeyMappingConfigManager::kRccDownloadPath, "localhost"));
    const fs::path local = root_ / KeyMappingConfigManager::kRccFileName;

    auto failed = Load("com.game");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error->domain, "KeyMappingConfigManager");
    EXPECT_EQ(failed.error->code, 1);
    // Only the fixed beginning is compared, since the text after the colon depends on how the
    // transfer failed.
    EXPECT_EQ(failed.error->localizedDescription.rfind("下载 package_configs_1005.rcc 失败：", 0), 0u)
        << failed.error->localizedDescription;
    EXPECT_FALSE(fs::exists(local));

    // A download that does not unpack is dropped, so the next attempt fetches again.
    mode = 1;
    failed = Load("com.game");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error->code, 2);
    // Had the bad file stayed, the next load would take it as the local copy and fail again
    // without ever asking the server.
    EXPECT_FALSE(fs::exists(local));

    mode = 2;
    const auto loaded = Load("com.game");
    ASSERT_TRUE(loaded.ok()) << loaded.error->localizedDescription;
    EXPECT_EQ(loaded.value->size(), 3u);
    // After unpacking, the archive is kept byte for byte, so that a lost package folder can be
    // restored without the network.
    EXPECT_EQ(testsupport::ReadFile(local), testsupport::ReadFile(good));
    // One fetch for each of the three loads: a failed one is not repeated within the same load.
    EXPECT_EQ(downloads_, 3);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, "/vrelfile/package_configs_1005.rcc");
    }
    // The local copy serves later unpackings; the install's copy, once there, wins without a fetch.
    fs::remove_all(root_ / "package_configs_1005");
    Manager(server->Url(KeyMappingConfigManager::kRccDownloadPath, "localhost"));
    EXPECT_TRUE(Load("com.game").ok());
    // Still 3 with a new manager and the package folder removed, so the kept archive was unpacked.
    EXPECT_EQ(downloads_, 3);
    EXPECT_EQ(server->requests().size(), 3u);
}

TEST_F(ConfigManager, AStalledDownloadGivesUpAndFreesTheQueue)
{
    // The fixture sets a stall limit of its own, so the default has to be checked separately.
    EXPECT_EQ(KeyMappingConfigManager::DownloadLimits{}.stallTimeout, std::chrono::seconds(60));
    auto server = Serve([](const RecordedRequest&) {
        // Announces 100000 bytes and sends two of them. The connection is fine but nothing more
        // comes, so only a limit on silence can end the wait.
        return Reply{Reply::Head(200, {{"Content-Length", "100000"}}) + "PK", true, {}};
    });
    Manager(server->Url(KeyMappingConfigManager::kRccDownloadPath, "localhost"));
    const auto started = std::chrono::steady_clock::now();
    const auto result = Load("com.game");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->code, 1);
    // The test's stall limit is 800 ms: not at once, and long before the total limit (a minute) or
    // the downloader's own stall limit (30 s) would have ended it.
    EXPECT_GE(took, std::chrono::milliseconds(800));
    // Together with the lower bound this leaves the 800 ms limit as the only one that can have
    // ended the download.
    EXPECT_LT(took, std::chrono::seconds(20));
    // The two bytes received must not stay under the package's name, where a later load would find
    // them.
    EXPECT_FALSE(fs::exists(root_ / KeyMappingConfigManager::kRccFileName));
    // The queue works again: a custom-only load answers.
    EXPECT_TRUE(Load(KeyMappingConfigManager::kCustomPackageName).ok());
    server->Stop();
}

TEST(KeyMappingPatterns, RunAwayAndOverlongPatternsDoNotMatch)
{
    EXPECT_TRUE(KeyMappingConfigManager::patternMatches("com\\.game\\.[a-z]+", "com.game.abc"));
    EXPECT_FALSE(KeyMappingConfigManager::patternMatches("com\\.game", "com.game.abc"));  // anchored both ends
    // An expression that does not compile gives false even for its own text. Equality is checked
    // in matchingIndexEntries, which is why such a row can still be found there.
    EXPECT_FALSE(KeyMappingConfigManager::patternMatches("com.(game", "com.(game"));
    const auto started = std::chrono::steady_clock::now();
    // The nested repetition can split 40 letters in about 2^39 ways, and without a "b" each of
    // them fails. The matcher has to give up and report no match rather than try them all.
    EXPECT_FALSE(KeyMappingConfigManager::patternMatches("(a+)+b", std::string(40, 'a')));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    // As an expression this would match itself; being one character over the limit is the only
    // reason for the refusal.
    const std::string longPart(KeyMappingConfigManager::kMaxPatternLength + 1, 'a');
    EXPECT_FALSE(KeyMappingConfigManager::patternMatches(longPart, longPart));
    // An overlong part still matches by equality.
    const std::vector<keymapping::KMPIndexEntry> rows = {{longPart, {}, {}, {}, "long.kmp"}, {"(a+)+b", {}, {}, {}, "slow.kmp"}};
    EXPECT_EQ(KeyMappingConfigManager::matchingIndexEntries(longPart, rows).size(), 1u);
    // Only the slow pattern could come into question here and it is given up, so the row is left
    // out and the search still returns.
    EXPECT_TRUE(KeyMappingConfigManager::matchingIndexEntries(std::string(40, 'a'), rows).empty());
}

}  // namespace

namespace {

TEST(KeyMappingEnvironment, FoldersAndResourceHostComeFromTheUsersFoldersAndConfiguration)
{
    testsupport::TempDir dir;
    const auto file = dir.path() / "config.json";
    testsupport::WriteFile(file, R"({"corvina": {"resource_host": "127.0.0.1:8443"}})");
    ::setenv("CORVINA_CONFIG", file.c_str(), 1);
    // The configuration is read on each call, so rewriting the file and calling again below is
    // enough to see a changed host.
    auto environment = KeyMappingConfigManager::defaultEnvironment();
    EXPECT_EQ(environment.downloadUrl, "https://127.0.0.1:8443/vrelfile/package_configs_1005.rcc");
    // Needs XDG_DATA_HOME to be set for the test run, as a string cannot be built from the null
    // pointer getenv would return otherwise.
    EXPECT_EQ(environment.root, std::string(std::getenv("XDG_DATA_HOME")) + "/Orrin/keymapping");
    EXPECT_TRUE(environment.bundledPackage.ends_with("/share/corvina/keymapping/package_configs_1005.rcc"));

    // Without a resource host nothing is fetched: the package is simply not to be had.
    testsupport::WriteFile(file, R"({"corvina": {}})");
    environment = KeyMappingConfigManager::defaultEnvironment();
    ::unsetenv("CORVINA_CONFIG");
    EXPECT_EQ(environment.downloadUrl, "");
    testsupport::ScopedLocalizer localizer;
    // The root moves into the temporary folder and the bundled path is emptied, which leaves a
    // manager with no source for the package and keeps the user's real folder out of the test.
    environment.root = (dir.path() / "root").string();
    environment.bundledPackage.clear();
    KeyMappingConfigManager manager(environment);
    std::optional<KeyMappingResult<Plans>> result;
    manager.loadPlans("com.game", [&](KeyMappingResult<Plans> r) { result = std::move(r); });
    ASSERT_TRUE(PumpUntil([&] { return result.has_value(); }));
    ASSERT_FALSE(result->ok());
    // A missing host is reported in the form of a failed download, with the reason after the
    // colon.
    EXPECT_EQ(result->error->localizedDescription, "下载 package_configs_1005.rcc 失败：未配置资源服务器");

    // The user's own plans for the game do not depend on the package: they are offered all the
    // same, and the custom fallback never asks for the package.
    std::filesystem::create_directories(dir.path() / "root/custom");
    testsupport::WriteFile(dir.path() / "root/custom/com.game_Mine.kmp",
                           R"({"keyboardMappings":[{"class":"ClassKeyboardPoint","data":{"key":66,"point":{"x":1,"y":2}}}]})");
    // Without this the next wait would end at once on the first load's answer.
    result.reset();
    manager.loadPlans("com.game", [&](KeyMappingResult<Plans> r) { result = std::move(r); });
    ASSERT_TRUE(PumpUntil([&] { return result.has_value(); }));
    // The same manager that just failed now succeeds: a package that cannot be had is an error
    // only if there is no plan of the user's own to offer.
    ASSERT_TRUE(result->ok()) << result->error->localizedDescription;
    ASSERT_EQ(result->value->size(), 1u);
    EXPECT_EQ(result->value->front().fileName, "com.game_Mine.kmp");
    EXPECT_EQ(result->value->front().source, KeyMappingPlanSource::custom);
}

}  // namespace
