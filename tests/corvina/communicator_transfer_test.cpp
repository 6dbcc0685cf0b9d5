// File transfers through the communicator's bridge: the library's parameter and status objects,
// its code-2 refusal, and the not-found answer for a device that was never added, always on the
// main queue.
#include <gtest/gtest.h>

#include "CloudPhoneCommunicatorBridge.h"
#include "QorCloudPhoneDeviceHandle.h"
#include "communicator_fixture.h"

namespace {

// The tests send transfer requests through the bridge to the fake device "7" and collect the
// answers as text. An answer is queued, so the list stays empty until the main queue is pumped,
// and the tests check both moments. Device "99" is never added and shows the not-found answer. The
// last test leaves the fixture out and calls a device handle directly, where the refusal comes
// inside the call; the delay is therefore seen only on the way through the bridge.
class TransferTest : public testsupport::CommunicatorFixture {
public:
    TransferTest()
    {
        configure();
        addDirect("7");
        bridge = std::make_unique<CloudPhoneCommunicatorBridge>(communicator);
    }
    // As a member of the derived class it is destroyed before anything the base fixture holds.
    std::unique_ptr<CloudPhoneCommunicatorBridge> bridge;
};

TEST_F(TransferTest, ParametersReachTheDeviceAndErrorsComeBackLater)
{
    std::vector<std::string> answers;
    // No error is written as "ok", an error as its code and description. The lambda holds
    // references to locals, so the queue has to be pumped before the test body ends.
    auto record = [&](std::optional<DeviceError> e) {
        answers.push_back(e ? std::to_string(e->code) + " " + e->description : std::string("ok"));
    };
    // Calls recorded during set-up are skipped by this offset.
    const auto before = library->calls.size();
    bridge->transferFileEx("7", {1, "http://files.example/a.apk", std::string("a.apk"), "t1", 1500}, record);
    bridge->transferFileEx("7", {0, "http://files.example/b", std::nullopt, "t2", std::nullopt}, record);
    bridge->transferFileEx("7", {0, "", std::nullopt, "t3", std::nullopt}, record);  // refused by the library
    // Set only now, so the first two transfers succeed and t4 meets the failure.
    handle("7")->failures["transferFileEx"] = QorError{QorError::kDomain, 31, std::string("disk full")};
    bridge->transferFileEx("7", {1, "http://files.example/c", std::nullopt, "t4", std::nullopt}, record);
    bridge->transferFileEx("99", {1, "http://files.example/d", std::nullopt, "t5", std::nullopt}, record);
    EXPECT_TRUE(answers.empty());  // never inside the call
    ASSERT_TRUE(PumpMainQueue());
    const std::vector<std::string> calls(library->calls.begin() + static_cast<std::ptrdiff_t>(before), library->calls.end());
    // Five requests leave four recorded calls, because the one for "99" has no device to go to.
    ASSERT_EQ(calls.size(), 4u);
    // The parameters start at the first brace of the recorded text. Comparing parsed JSON makes
    // the order of the keys irrelevant.
    EXPECT_EQ(nlohmann::json::parse(calls[0].substr(calls[0].find('{'))),
              nlohmann::json::parse(R"({"type":1,"url":"http://files.example/a.apk","filename":"a.apk","taskID":"t1","timeoutMS":1500})"));
    // An absent file name leaves its key out, while an absent timeout is sent as 0.
    EXPECT_EQ(nlohmann::json::parse(calls[1].substr(calls[1].find('{'))),
              nlohmann::json::parse(R"({"type":0,"url":"http://files.example/b","taskID":"t2","timeoutMS":0})"));
    // Order: the refusal (answered inside the library call) is still reported in call order.
    EXPECT_EQ(answers, (std::vector<std::string>{"ok", "ok", "2 请求参数错误", "31 disk full", "-1 设备不存在。"}));
}

TEST_F(TransferTest, QueryPassesTheStatusThrough)
{
    QorTransFileStatusObc status;
    status.state = 2;
    status.downloadTime = 40;
    status.downloadPercent = 12.5;
    status.installTime = 0;
    handle("7")->transferStatuses["t1"] = status;
    std::vector<std::string> answers;
    // std::to_string prints six decimals, so 12.5 percent appears as 12.500000.
    auto record = [&](std::optional<TransferFileStatus> s, std::optional<DeviceError> e) {
        answers.push_back((s ? std::to_string(s->state) + "/" + std::to_string(s->downloadTime) + "/" +
                                   std::to_string(s->downloadPercent) + "/" + std::to_string(s->installTime)
                             : std::string("none")) +
                          " " + (e ? std::to_string(e->code) + " " + e->description : std::string("ok")));
    };
    bridge->queryTransFileTask("7", "t1", record);
    // An unknown task gives neither a status nor an error, which keeps it apart from an unknown
    // device.
    bridge->queryTransFileTask("7", "unknown", record);
    bridge->queryTransFileTask("99", "t1", record);
    EXPECT_TRUE(answers.empty());
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(answers, (std::vector<std::string>{"2/40/12.500000/0 ok", "none ok", "none -1 设备不存在。"}));
}

TEST(QorDeviceTransfer, AbsentOrEmptyUrlIsRefusedAtOnce)
{
    QorCloudPhoneDeviceHandle handle(nullptr);
    std::vector<int64_t> codes;
    // Success would be recorded as 0, so a missing refusal shows up as a wrong code.
    handle.transferFileEx(std::nullopt, [&](std::optional<QorError> e) { codes.push_back(e ? e->code : 0); });
    QorTransFileParamObc empty;
    empty.url = "";
    handle.transferFileEx(empty, [&](std::optional<QorError> e) { codes.push_back(e ? e->code : 0); });
    EXPECT_EQ(codes, (std::vector<int64_t>{2, 2}));
}

}  // namespace
