// Unpacking archives written by an independent writer: good content lands as it should, and every
// hostile archive is refused with nothing written outside the target folder.
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Archive.h"
#include "archive_maker.h"
#include "test_files.h"

namespace fs = std::filesystem;
using nlohmann::json;
using platform::archive::Limits;

namespace {

// Every path below `root`, so that a test sees anything written outside the target folder.
std::vector<std::string> Tree(const fs::path& root)
{
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        out.push_back(e.path().lexically_relative(root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(target());
        testsupport::WriteFile(tmp.path() / "keep", "keep");
    }
    fs::path target() const { return tmp.path() / "box" / "target"; }
    std::string Make(const std::string& format, const json& entries)
    {
        const std::string path = (tmp.path() / ("a." + format)).string();
        fs::remove(path);
        EXPECT_TRUE(testsupport::MakeArchive(path, format, entries));
        return path;
    }
    testsupport::TempDir tmp;
};

TEST_F(ArchiveTest, GoodArchiveUnpacksWithProgressAndInsideLinks)
{
    for (const std::string format : {"zip", "tar.xz"}) {
        fs::remove_all(target());
        fs::create_directories(target());
        const json entries = json::array({
            {{"name", "app/"}, {"type", "dir"}},
            {{"name", "app/bin/corvina"}, {"data", "#!/bin/sh\n"}, {"mode", 0755}},
            {{"name", "app/share/corvina/app-info.json"}, {"data", "{}"}},
            {{"name", "app/lib/run"}, {"type", "symlink"}, {"target", "../bin/corvina"}},
        });
        const std::string path = Make(format, entries);
        std::vector<uint64_t> seen;
        const auto out = platform::archive::Extract(path, target().string(), {}, [&](uint64_t n) { seen.push_back(n); });
        ASSERT_TRUE(out.ok()) << format << ": " << out.error;
        EXPECT_EQ(out.entries, 4u);
        EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3, 4})) << format;
        EXPECT_EQ(testsupport::ReadFile(target() / "app/bin/corvina"), "#!/bin/sh\n");
        EXPECT_NE(fs::status(target() / "app/bin/corvina").permissions() & fs::perms::owner_exec, fs::perms::none);
        EXPECT_EQ(fs::read_symlink(target() / "app/lib/run"), "../bin/corvina");
        EXPECT_EQ(platform::archive::CountEntries(path).entries, 4u);
    }
}

// An installed application's libraries are chains of links inside the folder (name -> soname ->
// file): they unpack as they are, also when a link comes before the link it points to.
TEST_F(ArchiveTest, LinkChainsInsideTheFolderUnpack)
{
    const std::string path = Make("tar", json::array({
                                             {{"name", "app/lib/libv.so"}, {"type", "symlink"}, {"target", "libv.so.1"}},
                                             {{"name", "app/lib/libv.so.1"}, {"type", "symlink"}, {"target", "libv.so.1.0.0"}},
                                             {{"name", "app/lib/libv.so.1.0.0"}, {"data", "ELF"}},
                                             {{"name", "app/bin/lib"}, {"type", "symlink"}, {"target", "../lib/./libv.so"}},
                                         }));
    const auto out = platform::archive::Extract(path, target().string());
    ASSERT_TRUE(out.ok()) << out.error;
    EXPECT_EQ(testsupport::ReadFile(target() / "app/lib/libv.so"), "ELF");
    EXPECT_EQ(testsupport::ReadFile(target() / "app/bin/lib"), "ELF");
    EXPECT_EQ(fs::read_symlink(target() / "app/lib/libv.so"), "libv.so.1");
}

// Each archive here is refused as a whole; whatever it wrote stays inside the target folder.
TEST_F(ArchiveTest, HostileArchivesAreRefusedAndNothingLandsOutside)
{
    struct Case {
        const char* what;
        const char* format;
        json entries;
    };
    const std::vector<Case> cases = {
        {"dot-dot name (zip)", "zip", json::array({{{"name", "../x"}, {"data", "x"}}})},
        {"dot-dot name (tar)", "tar", json::array({{{"name", "a/../../x"}, {"data", "x"}}})},
        {"absolute name (zip)", "zip", json::array({{{"name", "/abs-x"}, {"data", "x"}}})},
        {"absolute name (tar)", "tar", json::array({{{"name", "/abs-x"}, {"data", "x"}}})},
        {"link to / then a file through it", "tar",
         json::array({{{"name", "l"}, {"type", "symlink"}, {"target", "/"}}, {{"name", "l/tmp/x"}, {"data", "x"}}})},
        {"link to the parent then a file through it (zip)", "zip",
         json::array({{{"name", "l"}, {"type", "symlink"}, {"target", ".."}}, {{"name", "l/x"}, {"data", "x"}}})},
        {"link leaving by dot-dot", "tar", json::array({{{"name", "a/l"}, {"type", "symlink"}, {"target", "../../keep"}}})},
        {"link leaving by way of another link", "tar",
         json::array({{{"name", "d"}, {"type", "symlink"}, {"target", "."}},
                      {{"name", "e"}, {"type", "symlink"}, {"target", "d/d/.."}}})},
        {"link loop", "tar",
         json::array({{{"name", "a"}, {"type", "symlink"}, {"target", "b"}},
                      {{"name", "b"}, {"type", "symlink"}, {"target", "a"}}})},
        {"hard link to an absolute file", "tar", json::array({{{"name", "h"}, {"type", "hardlink"}, {"target", "/etc/passwd"}}})},
        {"hard link outside", "tar", json::array({{{"name", "h"}, {"type", "hardlink"}, {"target", "../keep"}}})},
        {"fifo", "tar", json::array({{{"name", "f"}, {"type", "fifo"}}})},
        {"character device", "tar", json::array({{{"name", "null"}, {"type", "chr"}}})},
        {"block device", "tar", json::array({{{"name", "disk"}, {"type", "blk"}}})},
        {"setuid file", "tar", json::array({{{"name", "s"}, {"data", "x"}, {"mode", 04755}}})},
        {"setgid file (zip)", "zip", json::array({{{"name", "s"}, {"data", "x"}, {"mode", 02755}}})},
        {"dot-dot after a leading ./", "tar", json::array({{{"name", "./../x"}, {"data", "x"}}})},
        {"absolute after a leading ./", "tar", json::array({{{"name", ".//abs-x"}, {"data", "x"}}})},
        {"a file named ./", "tar", json::array({{{"name", "./"}, {"data", "x"}}})},
        {"hard link through ./ to outside", "tar", json::array({{{"name", "./h"}, {"type", "hardlink"}, {"target", "./../keep"}}})},
        {"not an archive", "tar", json::array()},
    };
    for (const auto& c : cases) {
        fs::remove_all(tmp.path() / "box");
        fs::create_directories(target());
        std::string path = Make(c.format, c.entries);
        if (c.entries.empty()) {
            testsupport::WriteFile(path, "plain text, not an archive");
        }
        const auto out = platform::archive::Extract(path, target().string());
        EXPECT_FALSE(out.ok()) << c.what;
        EXPECT_EQ(testsupport::ReadFile(tmp.path() / "keep"), "keep") << c.what;
        for (const auto& p : Tree(tmp.path())) {
            EXPECT_TRUE(p == "keep" || p == "box" || p.rfind("a.", 0) == 0 || p.rfind("box/target", 0) == 0)
                << c.what << " wrote " << p;
        }
        for (const auto& p : Tree(target())) {
            struct stat st {};
            ASSERT_EQ(lstat((target() / p).c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) << c.what << ": " << p;
            EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << c.what << ": " << p;
        }
    }
}

// "tar -C dir -c ." names every entry "./..." and the folder itself "./": such an archive unpacks
// whole, links and hard links included, and the folder's own entry writes nothing of its own.
TEST_F(ArchiveTest, TarOfTheCurrentFolderUnpacks)
{
    const fs::path source = tmp.path() / "source";
    fs::create_directories(source / "bin");
    testsupport::WriteFile(source / "bin" / "corvina", "#!/bin/sh\n");
    testsupport::WriteFile(source / "app-info.json", "{}");
    fs::create_symlink("../app-info.json", source / "bin" / "info");
    fs::create_hard_link(source / "app-info.json", source / "bin" / "info-copy");
    const fs::path path = tmp.path() / "dot.tar";
    const std::string command = "tar -C '" + source.string() + "' -cf '" + path.string() + "' .";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const auto out = platform::archive::Extract(path.string(), target().string());
    ASSERT_TRUE(out.ok()) << out.error;
    EXPECT_EQ(out.entries, 6u);
    EXPECT_EQ(Tree(target()), (std::vector<std::string>{"app-info.json", "bin", "bin/corvina", "bin/info", "bin/info-copy"}));
    EXPECT_EQ(testsupport::ReadFile(target() / "bin/corvina"), "#!/bin/sh\n");
    EXPECT_EQ(fs::read_symlink(target() / "bin/info"), "../app-info.json");
    EXPECT_EQ(testsupport::ReadFile(target() / "bin/info-copy"), "{}");
    EXPECT_EQ(fs::hard_link_count(target() / "app-info.json"), 2u);
}

// Both limits hold exactly: at the limit the archive unpacks, one past it is refused.
TEST_F(ArchiveTest, EntryAndSizeLimitsAreExact)
{
    json many = json::array();
    for (int i = 0; i < 50; ++i) {
        many.push_back({{"name", "f" + std::to_string(i)}, {"data", "0123456789"}});
    }
    for (const std::string format : {"zip", "tar"}) {
        const std::string path = Make(format, many);
        EXPECT_TRUE(platform::archive::CountEntries(path, Limits{50, 1000}).ok());
        EXPECT_FALSE(platform::archive::CountEntries(path, Limits{49, 1000}).ok());
        fs::remove_all(target());
        fs::create_directories(target());
        EXPECT_TRUE(platform::archive::Extract(path, target().string(), Limits{50, 500}).ok()) << format;
        fs::remove_all(target());
        fs::create_directories(target());
        EXPECT_FALSE(platform::archive::Extract(path, target().string(), Limits{49, 500}).ok()) << format;
        fs::remove_all(target());
        fs::create_directories(target());
        const auto over = platform::archive::Extract(path, target().string(), Limits{50, 499});
        EXPECT_FALSE(over.ok()) << format;
        EXPECT_LE(over.bytes, 499u);
    }
}

// A small archive that inflates past the byte limit stops at the limit, not after writing it all.
TEST_F(ArchiveTest, SizeBombStopsAtTheLimit)
{
    for (const std::string format : {"zip", "tar.xz"}) {
        const std::string path = Make(format, json::array({{{"name", "bomb"}, {"size", 8 << 20}}}));
        EXPECT_LT(fs::file_size(path), 64u << 10);
        fs::remove_all(target());
        fs::create_directories(target());
        const auto out = platform::archive::Extract(path, target().string(), Limits{10, 1 << 20});
        EXPECT_FALSE(out.ok()) << format;
        EXPECT_TRUE(!fs::exists(target() / "bomb") || fs::file_size(target() / "bomb") <= (1u << 20)) << format;
    }
}

TEST(ArchiveNames, SafeRelativePaths)
{
    for (const char* good : {"a", "a/b", "a.b/c..d", ".hidden/x"}) {
        EXPECT_TRUE(platform::archive::IsSafeRelativePath(good)) << good;
    }
    for (const char* bad : {"", ".", "..", "/a", "a/../b", "a//b", "a/./b", "a/.."}) {
        EXPECT_FALSE(platform::archive::IsSafeRelativePath(bad)) << bad;
    }
}

}  // namespace
