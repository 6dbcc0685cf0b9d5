/*
 * Checks where the protobuf runtime's messages go: to the library log while our handler is
 * installed, and back to the host's handler once it is uninstalled. The fixture plays the host by
 * registering a capturing handler before the test body runs, so that is the handler Install finds
 * in place. The tests then provoke a message by serialising a bad string and look at both
 * destinations, the log directory and the captured list.
 */
#include "common/sdk/protocol/pb_log_handler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "common/sdk/protocol/pb_lite/qor_common.pb.h"
#include "common/uvw2/logger.h"
#include "protoc_runner.h"

namespace fs = std::filesystem;

namespace {

// The log handler is a plain function pointer and cannot carry a fixture with it, so it finds the
// current test's list here. Null between tests, when messages are dropped.
std::vector<std::string>* g_captured = nullptr;

void CaptureHandler(google::protobuf::LogLevel, const char*, int, const std::string& message)
{
    if (g_captured != nullptr) {
        g_captured->push_back(message);
    }
}

class PbLogHandlerTest : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/pb-log-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        g_captured = &captured_;
        // SetLogHandler returns the handler it replaces, kept so that TearDown can put it back.
        original_ = google::protobuf::SetLogHandler(&CaptureHandler);
    }
    void TearDown() override
    {
        // Ours comes off first, so that the original handler set below is the last one registered.
        // The logger is closed before its directory is removed.
        qor_protobuf::UninstallPbLogHandler();
        orrin::uvw2::GetLogger()->Uninit();
        google::protobuf::SetLogHandler(original_);
        g_captured = nullptr;
        fs::remove_all(dir_);
    }

    // Everything the library log holds; Uninit drains the writer first.
    std::string LogText()
    {
        orrin::uvw2::GetLogger()->Uninit();
        std::string all;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            std::ifstream in(entry.path());
            std::stringstream buf;
            buf << in.rdbuf();
            all += buf.str();
        }
        return all;
    }

    // Serialising a string that is not UTF-8 is reported by the runtime, naming the field; the
    // bytes still go out unchanged.
    static void SerialiseBadName()
    {
        qor_protobuf::CommonMessage message;
        message.set_name("\xff");
        EXPECT_EQ(prototest::Hex(message.SerializeAsString()), "22 01 ff");
    }

    fs::path dir_;
    std::vector<std::string> captured_;
    google::protobuf::LogHandler* original_ = nullptr;
};

TEST_F(PbLogHandlerTest, RuntimeMessagesReachTheLibraryLog)
{
    orrin::uvw2::GetLogger()->Init(dir_.string(), "QOR_SDK_sdk.log", 7, 104857600, "core-sdk");
    qor_protobuf::InstallPbLogHandler();
    qor_protobuf::InstallPbLogHandler();  // a second start must not lose the host's handler

    SerialiseBadName();

    const std::string log = LogText();
    EXPECT_NE(log.find("qor_protobuf.CommonMessage.name"), std::string::npos) << log;
    EXPECT_NE(log.find("error"), std::string::npos) << log;
    // A message goes to one destination, not both.
    EXPECT_TRUE(captured_.empty());
}

TEST_F(PbLogHandlerTest, UninstallGivesTheHostItsHandlerBack)
{
    orrin::uvw2::GetLogger()->Init(dir_.string(), "QOR_SDK_sdk.log", 7, 104857600, "core-sdk");
    qor_protobuf::InstallPbLogHandler();
    qor_protobuf::UninstallPbLogHandler();

    SerialiseBadName();

    // Must hold before captured_[0] is read.
    ASSERT_EQ(captured_.size(), 1u);
    EXPECT_NE(captured_[0].find("qor_protobuf.CommonMessage.name"), std::string::npos);
    EXPECT_EQ(LogText().find("qor_protobuf.CommonMessage.name"), std::string::npos);
}

}  // namespace
