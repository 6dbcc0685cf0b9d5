// The encrypted user store on a private data folder: round trips, the file format against an
// independent Python implementation, refusals, the "user_login" announcement and crash safety.
#include <cstdio>
#include <filesystem>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "Crypto.h"
#include "NotificationNames.h"
#include "PaskUserTool.h"
#include "SecureStorageManager.h"
#include "stdout_capture.h"
#include "test_files.h"
#include "user_store_test_keys.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::StdoutCapture;
using testsupport::TempDir;

constexpr const char* kFile = "user_data.encrypted";
constexpr const char* kToken = "tok-5ecret-value";

QorDomesticUser SampleUser(const std::string& uid = "u-1001")
{
    QorDomesticUser user;
    user.uid = uid;
    user.token = kToken;
    user.uname = "用户";
    user.email = "a@example.test";
    user.status = 1;
    return user;
}

struct RunResult {
    int status = -1;
    std::string output;
};

RunResult RunCommand(const std::string& command)
{
    RunResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[512];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, n);
    }
    result.status = ::pclose(pipe);
    return result;
}

std::string Python(const std::string& args)
{
    const auto result = RunCommand(std::string("/usr/bin/python3 ") + USER_STORE_SCRIPT + " " + args);
    EXPECT_EQ(result.status, 0) << args;
    return result.output;
}

int ModeOf(const fs::path& path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    return static_cast<int>(st.st_mode & 07777);
}

class UserStore : public ::testing::Test {
protected:
    TempDir root_;
    SecureStorageManager manager_{userstoretest::Options(root_.path().string())};
    fs::path file_ = root_.path() / userstoretest::kBundle / kFile;
};

}  // namespace

TEST_F(UserStore, SavesAndLoadsWithAFreshIvEachTimeInPrivateFiles)
{
    StdoutCapture out;
    // A folder left world-readable by someone else is tightened.
    fs::create_directories(file_.parent_path());
    fs::permissions(file_.parent_path(), fs::perms(0755));

    ASSERT_TRUE(manager_.saveUser(SampleUser(), kFile));
    const std::string first = ReadFile(file_);
    ASSERT_TRUE(manager_.saveUser(SampleUser(), kFile));
    const std::string second = ReadFile(file_);
    EXPECT_EQ(manager_.loadUser(kFile), SampleUser());

    // IV, then whole blocks of ciphertext; two saves of one record share neither.
    ASSERT_GT(first.size(), 16u);
    EXPECT_EQ((first.size() - 16) % 16, 0u);
    EXPECT_NE(first.substr(0, 16), second.substr(0, 16));
    EXPECT_NE(first.substr(16), second.substr(16));
    EXPECT_EQ(ModeOf(file_), 0600);
    EXPECT_EQ(ModeOf(file_.parent_path()), 0700);
    // Only the record's file: no temporary left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()), 1);
    out.Stop();
    EXPECT_EQ(out.Text(), "");
}

TEST_F(UserStore, ReadsAndWritesTheSameFormatAsAnIndependentImplementation)
{
    // Written by Python, read by us.
    fs::create_directories(file_.parent_path());
    const std::string json = R"({"uid":"py-7","token":"py-token","uname":"Py","channelId":9})";
    Python("write " + file_.string() + " '" + userstoretest::KeyText() + "' '" + json + "'");
    const auto loaded = manager_.loadUser(kFile);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->uid, "py-7");
    EXPECT_EQ(loaded->token, "py-token");
    EXPECT_EQ(loaded->uname, "Py");
    EXPECT_EQ(loaded->channelId, 9);

    // Written by us, read by Python.
    ASSERT_TRUE(manager_.saveUser(SampleUser(), kFile));
    const std::string text = Python("read " + file_.string() + " '" + userstoretest::KeyText() + "'");
    EXPECT_EQ(nlohmann::json::parse(text), SampleUser().toJson());
}

TEST_F(UserStore, UnusableFilesGiveNoneWithTheirLine)
{
    fs::create_directories(file_.parent_path());
    struct Case {
        const char* name;
        std::string contents;  // empty name of a missing file below
        const char* line;      // expected printed line, "" for none
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"IV only", std::string(16, 'x'), ""},
        {"a torn block", std::string(17, 'x'), "解密数据失败"},
        {"not whole blocks", std::string(16 + 20, 'x'), "解密数据失败"},
        {"far too large", std::string((1 << 20) + 32, 'x'), "读取加密数据失败: user_data.encrypted: File too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::WriteFile(file_, c.contents);
        StdoutCapture out;
        EXPECT_FALSE(manager_.loadUser(kFile));
        out.Stop();
        EXPECT_EQ(out.Text(), c.line[0] == '\0' ? "" : std::string(c.line) + "\n");
    }

    fs::remove(file_);
    StdoutCapture out;
    EXPECT_FALSE(manager_.loadUser(kFile));
    out.Stop();
    EXPECT_EQ(out.Lines(), std::vector<std::string>{"读取加密数据失败: user_data.encrypted: No such file or directory"});
}

TEST_F(UserStore, AnotherKeyOrIdentifierDoesNotReadTheRecord)
{
    ASSERT_TRUE(manager_.saveUser(SampleUser(), kFile));
    auto options = userstoretest::Options(root_.path().string());
    options.keySuffix = "another-suffix-19ch";
    SecureStorageManager other(options);
    StdoutCapture out;
    EXPECT_FALSE(other.loadUser(kFile));
    out.Stop();
    // Almost always bad padding; a wrong key that happens to end in valid padding fails as JSON.
    const auto lines = out.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0] == "解密数据失败" || lines[0].starts_with("读取加密数据失败: ")) << lines[0];

    // Another identifier: another folder and key, so nothing is found.
    options = userstoretest::Options(root_.path().string());
    options.bundleIdentifier = "org.example.other";
    StdoutCapture out2;
    EXPECT_FALSE(SecureStorageManager(options).loadUser(kFile));
    out2.Stop();
    EXPECT_TRUE(out2.Text().starts_with("读取加密数据失败: ")) << out2.Text();
}

TEST_F(UserStore, RefusedSavesLeaveThePreviousRecord)
{
    ASSERT_TRUE(manager_.saveUser(SampleUser("before"), kFile));
    const std::string before = ReadFile(file_);

    auto options = userstoretest::Options(root_.path().string());
    options.random = [](unsigned char*, size_t) { return false; };
    SecureStorageManager noRandom(options);
    QorDomesticUser noToken;
    noToken.uid = "x";
    QorDomesticUser noUid;
    noUid.token = "y";
    QorDomesticUser notUtf8 = SampleUser();
    notUtf8.uname = "\xff\xfe";

    StdoutCapture out;
    EXPECT_FALSE(noRandom.saveUser(SampleUser("after"), kFile));  // never a zero IV
    EXPECT_FALSE(manager_.saveUser(noToken, kFile));               // would be unreadable
    EXPECT_FALSE(manager_.saveUser(noUid, kFile));
    EXPECT_FALSE(manager_.saveUser(notUtf8, kFile));             // the encoder refuses, no throw
    out.Stop();
    EXPECT_EQ(out.Lines(), (std::vector<std::string>{"保存加密数据失败: 随机数生成失败",
                                                      "保存加密数据失败: 用户记录缺少 uid 或 token",
                                                      "保存加密数据失败: 用户记录缺少 uid 或 token",
                                                      "保存加密数据失败: 用户记录不是有效的 UTF-8"}));
    EXPECT_EQ(ReadFile(file_), before);
    EXPECT_EQ(manager_.loadUser(kFile)->uid, "before");
}

TEST_F(UserStore, UnconfiguredKeyTextsRefuseToSaveAndLoad)
{
    ASSERT_TRUE(manager_.saveUser(SampleUser(), kFile));
    struct Case {
        const char* name;
        void (*change)(SecureStorageManager::Options&);
        const char* line;
    };
    const Case cases[] = {
        {"no prefix", [](auto& o) { o.keyPrefix.clear(); }, "用户数据密钥未配置: corvina.user_store_key_prefix"},
        {"no suffix", [](auto& o) { o.keySuffix.clear(); }, "用户数据密钥未配置: corvina.user_store_key_suffix"},
        {"neither", [](auto& o) { o.keyPrefix.clear(); o.keySuffix.clear(); },
         "用户数据密钥未配置: corvina.user_store_key_prefix, corvina.user_store_key_suffix"},
        {"no identifier", [](auto& o) { o.bundleIdentifier.reset(); }, "用户数据密钥未配置: corvina.app_identifier"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = userstoretest::Options(root_.path().string());
        c.change(options);
        SecureStorageManager unconfigured(options);
        fs::create_directories(unconfigured.storageDirectory());
        testsupport::WriteFile(fs::path(unconfigured.storageDirectory()) / kFile, ReadFile(file_));
        StdoutCapture out;
        EXPECT_FALSE(unconfigured.saveUser(SampleUser(), kFile));
        out.Stop();
        EXPECT_EQ(out.Lines(), std::vector<std::string>{c.line});
        StdoutCapture out2;
        EXPECT_FALSE(unconfigured.loadUser(kFile));
        out2.Stop();
        EXPECT_EQ(out2.Lines(), std::vector<std::string>{c.line});
    }
    // The fallback identifier stands in for a missing one in the key, not in the folder name.
    auto options = userstoretest::Options(root_.path().string());
    options.bundleIdentifier.reset();
    options.fallbackIdentifier = "org.example.fallback";
    SecureStorageManager fallback(options);
    EXPECT_EQ(fallback.keychainService(), "org.example.fallback");
    EXPECT_EQ(fs::path(fallback.storageDirectory()).filename(), "AppData");
    ASSERT_TRUE(fallback.saveUser(SampleUser(), kFile));
    EXPECT_EQ(fallback.loadUser(kFile), SampleUser());
}

TEST_F(UserStore, UserLoginIsPostedOncePerSuccessfulSave)
{
    NotificationCenter center;
    int logins = 0;
    auto observation = center.observe(NotificationNames::kUserLogin, [&](const Notification&) { ++logins; });
    PaskUserTool tool(manager_, center);
    EXPECT_EQ(tool.userDataFile, kFile);

    StdoutCapture out;
    EXPECT_TRUE(tool.saveUser(SampleUser()));
    EXPECT_TRUE(tool.saveUser(SampleUser()));  // the same user again: announced again
    EXPECT_EQ(logins, 2);
    QorDomesticUser noToken;
    noToken.uid = "x";
    EXPECT_FALSE(tool.saveUser(noToken));
    auto options = userstoretest::Options(root_.path().string());
    options.random = [](unsigned char*, size_t) { return false; };
    SecureStorageManager noRandom(options);
    EXPECT_FALSE(PaskUserTool(noRandom, center).saveUser(SampleUser()));
    EXPECT_EQ(logins, 2);
    EXPECT_EQ(tool.loadUser(), SampleUser());
    out.Stop();
    const auto lines = out.Lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "用户数据保存成功");
    EXPECT_EQ(lines[1], "用户数据保存成功");
    EXPECT_EQ(lines[3], "用户数据保存失败");
    EXPECT_EQ(lines[5], "用户数据保存失败");
    // Nothing printed shows the record or the key material.
    const std::string text = out.Text();
    for (const std::string& secret : {std::string(kToken), std::string("u-1001"), userstoretest::KeyText(),
                                     platform::crypto::HexEncode(platform::crypto::Sha256(userstoretest::KeyText()))}) {
        EXPECT_EQ(text.find(secret), std::string::npos);
    }
}

TEST_F(UserStore, AProcessKilledDuringASaveLeavesThePreviousRecord)
{
    ASSERT_TRUE(manager_.saveUser(SampleUser("previous"), kFile));
    for (const char* point : {"half-written", "written-not-renamed"}) {
        SCOPED_TRACE(point);
        std::string rootArg = root_.path().string();
        std::string helper = CRASH_HELPER;
        std::string uid = "torn";
        char* argv[] = {helper.data(), rootArg.data(), uid.data(), const_cast<char*>(point), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, environ), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
        // The killed save left its temporary file; it must not stand in for the record.
        EXPECT_GE(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()), 2);
        const auto loaded = manager_.loadUser(kFile);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->uid, "previous");
    }
    // A later save, by a helper that completes, replaces the record.
    const auto done = RunCommand(std::string(CRASH_HELPER) + " " + root_.path().string() + " complete");
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(manager_.loadUser(kFile)->uid, "complete");
}
