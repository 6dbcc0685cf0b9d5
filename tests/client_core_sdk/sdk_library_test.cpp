// Library start and shutdown, the log functions, the address query, the ping probe and the
// observer inputs of the C interface, against the simulators on loopback.
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <regex>

#include "common/net/http_client.h"
#include "common/uvw2/logger.h"
#include "device_sim_process.h"
#include "sdk_fixture.h"
#include "source/utils/network_observer.h"
#include "source/utils/process_observer.h"

namespace sdktest {
namespace {

// The order matters: LibraryThreadCounts returns its counts in this order, and a failing check
// finds the thread's name by the same index. The "query_dns" thread is not listed and is checked
// on its own.
const char* const kLibraryThreads[] = {"avthread", "bsthread", "tcpthread", "timerthread", "taskthread", "lazythread"};

// Tests compare these counts with a baseline taken before the library starts, not with zero, so a
// thread of the same name that already exists does not upset them.
std::vector<size_t> LibraryThreadCounts()
{
    std::vector<size_t> counts;
    for (const char* name : kLibraryThreads) {
        counts.push_back(CountThreads(name));
    }
    return counts;
}

// Does nothing when called: the test needs a function whose address it can recognise when protobuf
// hands back the handler in force.
void HostPbHandler(google::protobuf::LogLevel, const char*, int, const std::string&) {}

class SdkLibrary : public SdkTest {};

// What each function that checks initialisation answers when the library is not running: before
// the first init and again after a cleanup.
TEST_F(SdkLibrary, NotInitialisedAnswersBeforeInitAndAfterCleanup)
{
    // The order counts: the first pass needs a library that was not started, and the second pass
    // starts and cleans it up itself.
    for (const bool after_cleanup : {false, true}) {
        SCOPED_TRACE(after_cleanup ? "after cleanup" : "before init");
        void* sdk = nullptr;
        if (after_cleanup) {
            // The handle is kept past the cleanup on purpose. The calls below get null in the
            // first pass and this stale, non-null handle in the second, and must answer the same
            // for both.
            sdk = StartWithClient();
            QOR_SDK_Cleanup();
        }
        testsupport::LogCapture log;
        const QorSdkParam param{false, "k"};
        const QorLogLocation loc{"host.c", 1, "main"};
        QorDeviceParam device{"d", "127.0.0.1", 9000, "u", "t", 8, QOR_TRANSPORT_KCP};
        // A marker that is neither null nor a real handle, so a call that writes null on failure
        // is noticed as well as one that writes a handle.
        void* out = reinterpret_cast<void*>(0x1);
        const auto cb = [](int32_t, const char*, int32_t, const char*, uint16_t, void*) {};
        // The entries of a braced list are evaluated left to right, so the six calls run here in
        // this order and the loop below merely compares their codes.
        const std::vector<std::pair<const char*, int>> results = {
            {"Add", QOR_SDK_Add(&out, &param)},
            {"SetLogLevel", QOR_SDK_SetLogLevel(2)},
            {"WriteLog", QOR_SDK_WriteLog(&loc, 2, "x %d", 1)},
            {"WriteLog_Direct", QOR_SDK_WriteLog_Direct(&loc, 2, "x")},
            {"Query_Device_Address", QOR_SDK_Query_Device_Address(sdk, "d", "u", "t", cb, nullptr)},
            {"Device_Add", QOR_SDK_Device_Add(sdk, &device, &out, nullptr, nullptr)},
        };
        for (const auto& [name, code] : results) {
            EXPECT_EQ(code, 10000) << name;
        }
        EXPECT_EQ(out, reinterpret_cast<void*>(0x1)) << "nothing written to an out pointer";
        // These three stay out of the table because they do not answer 10000: a ping start gives
        // null, a send gives 2 and a delete gives 0.
        EXPECT_EQ(QOR_SDK_Start_Ping("127.0.0.1", 9000, 64, 100, nullptr, nullptr), nullptr);
        EXPECT_EQ(QOR_SDK_Device_SendText(sdk, "x"), 2);
        EXPECT_EQ(QOR_SDK_Device_Delete(sdk), 0);
        const auto lines = log.Lines("client_core_sdk.cpp");
        // The table's six calls must log one line each. The three calls after it must log none of
        // these, or the count would exceed 6. The cast matches the signed type that std::count
        // returns.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "error sdk not init"), static_cast<long>(results.size()));
    }
}

TEST_F(SdkLibrary, InitOnceWritesTheBannerAndStartsTheThreadsOnce)
{
    const auto before = LibraryThreadCounts();
    {
        // Capturing begins before the first init, because the banner is expected as the very first
        // lines.
        testsupport::LogCapture log;
        EXPECT_EQ(QOR_SDK_Init(nullptr), 0);
        // A second init also answers 0 although its folder does not exist. What tells it apart is
        // the warning expected in lines[6] and the thread counts, which rise by one and not by
        // two.
        EXPECT_EQ(QOR_SDK_Init("/nonexistent/second"), 0);
        const auto during = LibraryThreadCounts();
        for (size_t i = 0; i < during.size(); ++i) {
            EXPECT_EQ(during[i], before[i] + 1) << kLibraryThreads[i];
        }
        // The log is read after the cleanup, since the writer thread may still be working on a
        // line when the call that logged it has returned.
        QOR_SDK_Cleanup();
        const auto lines = log.Lines("client_core_sdk.cpp");
        // An assert, not an expect: the checks below index up to lines[6]. More than seven lines
        // are allowed, as later ones may follow the warning.
        ASSERT_GE(lines.size(), 7u);
        EXPECT_EQ(lines[0], "info " + std::string(70, '*'));
        EXPECT_EQ(lines[1], "info Version:2.2.418-HEAD");
        // The build time and the commit differ from build to build, so just their shape is
        // checked: 14 digits here, 40 lowercase hex digits for the commit.
        EXPECT_TRUE(std::regex_match(lines[2], std::regex("info BuildTime:[0-9]{14}"))) << lines[2];
        EXPECT_TRUE(std::regex_match(lines[3], std::regex("info CommitId:[0-9a-f]{40}"))) << lines[3];
        EXPECT_EQ(lines[4], "info GitBranch:HEAD");
        EXPECT_EQ(lines[5], "info " + std::string(70, '*'));
        EXPECT_EQ(lines[6], "warning sdk already inited");
    }
    EXPECT_EQ(LibraryThreadCounts(), before);
    QOR_SDK_Cleanup();  // a second one does nothing
    EXPECT_EQ(LibraryThreadCounts(), before);
}

TEST_F(SdkLibrary, InitWithoutFolderLogsInTheCurrentFolder)
{
    // The current folder belongs to the whole process, so it is saved here and put back before the
    // result is checked. Otherwise later tests would run in the log folder.
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(log_dir_);
    // A file left from before would satisfy the search below without the library having written
    // anything. Removing a file that does not exist is no error.
    std::filesystem::remove(std::filesystem::path(log_dir_) / "QOR_SDK_sdk.log");
    EXPECT_EQ(QOR_SDK_Init(""), 0);
    QOR_SDK_Cleanup();
    std::filesystem::current_path(old);
    bool found = false;
    for (const auto& e : std::filesystem::directory_iterator(log_dir_)) {
        // rfind with position 0 tries the start of the name and nowhere else, so this is a prefix
        // test: "QOR_SDK_sdk.log" matches, and so would a name with something added after
        // "QOR_SDK_sdk".
        found = found || e.path().filename().string().rfind("QOR_SDK_sdk", 0) == 0;
    }
    EXPECT_TRUE(found);
}

// Every cycle starts and stops the whole library; nothing it made may outlive the cycle.
TEST_F(SdkLibrary, RepeatedCyclesLeaveNoThreadAndRestoreTheHostsHandlers)
{
    const auto before = LibraryThreadCounts();
    // Installed before the first cycle, so that the library finds a host handler in place.
    // SetLogHandler returns the handler it replaces, which is how the last line of the test reads
    // what the cycles left behind.
    google::protobuf::SetLogHandler(&HostPbHandler);
    for (int cycle = 0; cycle < 3; ++cycle) {
        void* sdk = StartWithClient();
        QorDeviceParam param{"dev-x", "127.0.0.1", 9, "u", "tok", 8, QOR_TRANSPORT_KCP};
        void* device = nullptr;
        ASSERT_EQ(QOR_SDK_Device_Add(sdk, &param, &device, nullptr, nullptr), 0);
        // The device is not deleted first: the cleanup has to deal with a client that still holds
        // one.
        QOR_SDK_Cleanup();
        EXPECT_EQ(LibraryThreadCounts(), before) << "cycle " << cycle;
        EXPECT_EQ(CountThreads("query_dns"), 0u);
        // The device handle is stale by now, and sending through it must be answered with 2.
        EXPECT_EQ(QOR_SDK_Device_SendText(device, "x"), 2);
    }
    // The host's protobuf log handler is back once the library is cleaned up.
    EXPECT_EQ(google::protobuf::SetLogHandler(nullptr), &HostPbHandler);
}

TEST_F(SdkLibrary, AddChecksItsArguments)
{
    StartWithClient();
    void* out = nullptr;
    const QorSdkParam no_key{false, nullptr};
    const QorSdkParam ok{true, "k"};
    // A refused call must leave the out pointer as it was, which the next line checks while it is
    // still null.
    EXPECT_EQ(QOR_SDK_Add(&out, &no_key), 2);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(QOR_SDK_Add(&out, nullptr), 2);
    EXPECT_EQ(QOR_SDK_Add(nullptr, &ok), 2);
    EXPECT_EQ(QOR_SDK_Add(&out, &ok), 0);
    EXPECT_NE(out, nullptr);
}

// ------------------------------------------------------------------ log

class SdkLog : public SdkTest {
protected:
    // The capture is created before the init so that it also hears the init's own lines. The
    // derived tests build their expected text from the pattern set last: level, file(line),
    // [function], message.
    void SetUp() override
    {
        SdkTest::SetUp();
        log_ = std::make_unique<testsupport::LogCapture>();
        ASSERT_EQ(QOR_SDK_Init(log_dir_.c_str()), 0);
        // The line shows the caller's function too.
        orrin::uvw2::GetLogger()->SetPattern("%l %s(%#) [%!] %v");
    }
    // Ends the logging part of a test. The cleanup comes first so that pending lines are written,
    // then they are read, and the default pattern is put back last for the tests that expect plain
    // lines. Call it before log_->Matching, and make no more log calls after it.
    std::vector<std::string> Lines()
    {
        QOR_SDK_Cleanup();
        auto lines = log_->Lines();
        orrin::uvw2::GetLogger()->SetPattern(orrin::uvw2::Logger::kDefaultPattern);
        return lines;
    }
    std::unique_ptr<testsupport::LogCapture> log_;
};

TEST_F(SdkLog, FormatsEscapesCutsAndKeepsTheCallersLocation)
{
    // The path is given in full, but the expected line has just the last part, "view.c".
    const QorLogLocation loc{"/src/host/view.c", 42, "draw"};
    // With a '%' in the text printf rules apply: "%d%% done" with 50 gives "50% done".
    EXPECT_EQ(QOR_SDK_WriteLog(&loc, 2, "%d%% done", 50), 0);
    // Without '%' the text goes as it stands: no formatting of any kind is applied.
    EXPECT_EQ(QOR_SDK_WriteLog(&loc, 3, "braces {} stay"), 0);
    // The direct call never formats, so both "%d" and "{}" must come out unchanged.
    EXPECT_EQ(QOR_SDK_WriteLog_Direct(&loc, 4, "direct %d {}"), 0);
    const std::string long_text(2000, 'a');
    EXPECT_EQ(QOR_SDK_WriteLog(&loc, 2, "%s", long_text.c_str()), 0);
    const std::string exact(1023, 'b');
    EXPECT_EQ(QOR_SDK_WriteLog(&loc, 2, "%s", exact.c_str()), 0);
    const auto lines = Lines();
    const std::string at = " view.c(42) [draw] ";
    EXPECT_EQ(log_->Matching({"info" + at + "50% done"}).size(), 1u);
    EXPECT_EQ(log_->Matching({"warning" + at + "braces {} stay"}).size(), 1u);
    EXPECT_EQ(log_->Matching({"error" + at + "direct %d {}"}).size(), 1u);
    // The rest of the line is compared as a whole. A search for 1023 letters would also succeed in
    // a line that had not been cut.
    size_t cut = 0;
    size_t whole = 0;
    for (const auto& line : lines) {
        const auto a = line.find(at);
        if (a == std::string::npos) {
            continue;
        }
        // The message starts right after the location. For "info view.c(42) [draw] ..." the
        // location is found at 4 and is 19 characters long, so the text begins at 23.
        const std::string text = line.substr(a + at.size());
        cut += text == std::string(1023, 'a') ? 1 : 0;
        whole += text == exact ? 1 : 0;
    }
    EXPECT_EQ(cut, 1u) << "2000 characters are cut to 1023";
    EXPECT_EQ(whole, 1u) << "1023 characters pass whole";
}

// The writer thread formats the line after the call has returned; the caller's texts are gone
// by then (here: overwritten, and freed for the address sanitizer to see).
TEST_F(SdkLog, CallersLocationTextsMayGoAwayRightAfterTheCall)
{
    // Line 0 would hide the location (an empty one): start at 1.
    for (int i = 1; i <= 50; ++i) {
        // The string objects themselves live on the heap. A short text such as the 15 characters
        // of "caller_function" may be stored inside the object, and the reset then frees that as
        // well.
        auto file = std::make_unique<std::string>("/tmp/src/caller_file.c");
        auto func = std::make_unique<std::string>("caller_function");
        const QorLogLocation loc{file->c_str(), i, func->c_str()};
        ASSERT_EQ(QOR_SDK_WriteLog(&loc, 2, "line %d", i), 0);
        ASSERT_EQ(QOR_SDK_WriteLog_Direct(&loc, 2, "direct"), 0);
        // Overwriting before freeing makes a late read visible without a sanitizer too: the line
        // would show X or Y in place of the names.
        std::memset(file->data(), 'X', file->size());
        std::memset(func->data(), 'Y', func->size());
        file.reset();
        func.reset();
    }
    Lines();
    // The line number changes from 1 to 50, so the search uses the pieces on both sides of it and
    // expects one line per round.
    EXPECT_EQ(log_->Matching({" caller_file.c(", ") [caller_function] line "}).size(), 50u);
    EXPECT_EQ(log_->Matching({" caller_file.c(", ") [caller_function] direct"}).size(), 50u);
    EXPECT_TRUE(log_->Matching({"XXXX"}).empty());
}

TEST_F(SdkLog, MissingArgumentsAndLevels)
{
    const QorLogLocation loc{"f.c", 1, "fn"};
    const QorLogLocation no_file{nullptr, 1, "fn"};
    const QorLogLocation no_func{"f.c", 1, nullptr};
    EXPECT_EQ(QOR_SDK_WriteLog(nullptr, 2, "x"), 2);
    EXPECT_EQ(QOR_SDK_WriteLog(&no_file, 2, "x"), 2);
    EXPECT_EQ(QOR_SDK_WriteLog(&no_func, 2, "x"), 2);
    EXPECT_EQ(QOR_SDK_WriteLog(&loc, 2, nullptr), 2);
    EXPECT_EQ(QOR_SDK_WriteLog_Direct(nullptr, 2, "x"), 2);
    EXPECT_EQ(QOR_SDK_WriteLog_Direct(&no_file, 2, "x"), 2);
    EXPECT_EQ(QOR_SDK_WriteLog_Direct(&no_func, 2, "x"), 2);
    EXPECT_EQ(QOR_SDK_WriteLog_Direct(&loc, 2, nullptr), 2);
    for (int level = 0; level <= 6; ++level) {
        EXPECT_EQ(QOR_SDK_SetLogLevel(level), 0) << level;
        EXPECT_EQ(orrin::uvw2::GetLogger()->Level(), level);
    }
    // The loop above ended at 6, so a refused value must leave the level at 6.
    for (const int level : {-1, 7, 100}) {
        EXPECT_EQ(QOR_SDK_SetLogLevel(level), 2) << level;
        EXPECT_EQ(orrin::uvw2::GetLogger()->Level(), 6) << "unchanged";
    }
    // At level 3 (warning) an info line is dropped and a warning written.
    ASSERT_EQ(QOR_SDK_SetLogLevel(3), 0);
    // A line dropped by the level still answers 0; the caller cannot tell from the code that
    // nothing was written.
    EXPECT_EQ(QOR_SDK_WriteLog_Direct(&loc, 2, "quiet info"), 0);
    EXPECT_EQ(QOR_SDK_WriteLog_Direct(&loc, 3, "loud warning"), 0);
    Lines();
    EXPECT_TRUE(log_->Matching({"quiet info"}).empty());
    EXPECT_EQ(log_->Matching({"loud warning"}).size(), 1u);
}

// ------------------------------------------------------------------ address query

struct AddressAnswer {
    int32_t code;
    // The texts are kept as copies, because the test reads them after the callback has returned.
    std::string msg;
    int32_t msg_len;
    std::string ip;
    uint16_t port;
    std::string thread;
    void* user;
};

// Runs on the library's thread, so ThreadName() names the thread that delivers the answer. A null
// text is stored as "(null)" to keep it apart from an empty one.
void OnAddress(int32_t code, const char* msg, int32_t msg_len, const char* ip, uint16_t port, void* user)
{
    static_cast<svctest::Results<AddressAnswer>*>(user)->Add(
        AddressAnswer{code, msg ? msg : "(null)", msg_len, ip ? ip : "(null)", port, ThreadName(), user});
}

TEST_F(SdkLibrary, AddressQueryAnswersOnceOnTheTaskThread)
{
    void* sdk = StartWithClient(true);
    // The callback writes into this object through the user pointer, so it must live until the
    // answer has come.
    svctest::Results<AddressAnswer> answers;
    ASSERT_EQ(QOR_SDK_Query_Device_Address(sdk, "dev-7", "user-42", "tok", &OnAddress, &answers), 0);
    ASSERT_TRUE(answers.WaitFor(1));
    // Leaves time for a second, unwanted answer to arrive before the size is checked.
    std::this_thread::sleep_for(200ms);
    const auto got = answers.values();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 0);
    EXPECT_EQ(got[0].ip, "203.0.113.7");
    EXPECT_EQ(got[0].port, 7000);
    EXPECT_EQ(got[0].msg_len, static_cast<int32_t>(got[0].msg.size()));
    EXPECT_EQ(got[0].thread, "taskthread");
    EXPECT_EQ(got[0].user, &answers);
    const auto requests = env_->sim().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["listener"], 1) << "the client's overseas flag picks the host";

    // A refused answer reaches the callback with the server's code and text.
    env_->sim().Script("/sdk/v1/auth/access", nlohmann::json::array({{{"code", 4012}, {"msg", "device offline"}}}));
    // A fresh collector, so that index 0 is the refused answer and not the first query's.
    svctest::Results<AddressAnswer> refused;
    ASSERT_EQ(QOR_SDK_Query_Device_Address(sdk, "dev-7", "user-42", "tok", &OnAddress, &refused), 0);
    ASSERT_TRUE(refused.WaitFor(1));
    EXPECT_EQ(refused.values()[0].code, 4012);
    EXPECT_EQ(refused.values()[0].msg, "device offline");
}

TEST_F(SdkLibrary, AddressQueryChecksItsArguments)
{
    void* sdk = StartWithClient();
    // A valid address that was never handed out as a client; it must be refused just like null.
    int unregistered = 0;
    EXPECT_EQ(QOR_SDK_Query_Device_Address(nullptr, "d", "u", "t", &OnAddress, nullptr), 2);
    EXPECT_EQ(QOR_SDK_Query_Device_Address(&unregistered, "d", "u", "t", &OnAddress, nullptr), 2);
    EXPECT_EQ(QOR_SDK_Query_Device_Address(sdk, nullptr, "u", "t", &OnAddress, nullptr), 2);
    EXPECT_EQ(QOR_SDK_Query_Device_Address(sdk, "d", nullptr, "t", &OnAddress, nullptr), 2);
    EXPECT_EQ(QOR_SDK_Query_Device_Address(sdk, "d", "u", nullptr, &OnAddress, nullptr), 2);
    EXPECT_EQ(QOR_SDK_Query_Device_Address(sdk, "d", "u", "t", nullptr, nullptr), 2);
    // The codes alone do not prove that nothing was sent. The pause gives a stray request time to
    // reach the simulator.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(env_->sim().Requests().empty());
}

// ------------------------------------------------------------------ ping

struct PingResult {
    void* ping;
    std::string ip;
    int32_t seq;
    // Two events share one seq: the send, with rtt 0, and the answer. A quick answer may have rtt
    // 0 too, so the order tells them apart, not the value.
    int32_t rtt;
    std::string thread;
};

void OnPing(void* ping, const char* ip, int32_t seq, int32_t rtt, void* user)
{
    static_cast<svctest::Results<PingResult>*>(user)->Add(PingResult{ping, ip ? ip : "", seq, rtt, ThreadName()});
}

class SdkPing : public SdkTest {
protected:
    void SetUp() override
    {
        SdkTest::SetUp();
        sim_ = std::make_unique<devsim::DeviceSimProcess>();
        ASSERT_EQ(QOR_SDK_Init(log_dir_.c_str()), 0);
    }
    // Pings go to the port after the simulator's main one: with Port() at 9000 this gives 9001.
    // Valid once SetUp has created sim_.
    int PingPort() const { return sim_->Port() + 1; }
    std::unique_ptr<devsim::DeviceSimProcess> sim_;
};

TEST_F(SdkPing, ReportsSentAndAnsweredOnTheTaskThread)
{
    svctest::Results<PingResult> results;
    const auto start = std::chrono::steady_clock::now();
    void* ping = QOR_SDK_Start_Ping("127.0.0.1", PingPort(), 64, 200, &OnPing, &results);
    ASSERT_NE(ping, nullptr);
    // Picks the events of one seq and keeps their order of arrival, so element 0 is the send and
    // element 1 the answer.
    const auto of = [](const std::vector<PingResult>& all, int32_t seq) {
        std::vector<PingResult> out;
        std::copy_if(all.begin(), all.end(), std::back_inserter(out), [&](const PingResult& r) { return r.seq == seq; });
        return out;
    };
    ASSERT_TRUE(results.WaitUntil([&](const std::vector<PingResult>& all) {
        return of(all, 0).size() >= 2 && of(all, 1).size() >= 2;
    }));
    QOR_SDK_Stop_Ping(ping);
    // The clock was started before the ping and is read after the stop, so this span is an upper
    // bound for each round trip inside it.
    const auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const auto got = results.values();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].seq, 0) << "the first send";
    // For seq 0 and 1: sent (rtt 0), then answered (rtt >= 0 with the same seq). On a loaded
    // machine an answer may come after the next send; a round trip never outlasts the wait.
    for (const int32_t seq : {0, 1}) {
        SCOPED_TRACE(seq);
        const auto events = of(got, seq);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].rtt, 0);
        for (const auto& e : events) {
            EXPECT_EQ(e.ping, ping);
            EXPECT_EQ(e.ip, "127.0.0.1");
            EXPECT_EQ(e.thread, "taskthread");
            EXPECT_GE(e.rtt, 0);
            EXPECT_LE(e.rtt, waited_ms.count());
        }
    }
    const size_t after_stop = results.values().size();
    // 500 ms is more than two intervals of 200 ms, so a ping that was still running would have
    // added events.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(results.values().size(), after_stop) << "nothing after Stop";
    QOR_SDK_Stop_Ping(ping);  // already stopped: nothing happens
    QOR_SDK_Stop_Ping(nullptr);
}

TEST_F(SdkPing, RefusesArgumentsOutsideTheirRange)
{
    struct Case {
        const char* host;
        int port;
        int pkg;
        int interval;
        bool started;
    };
    // Each row spoils or stretches one value. The accepted limits are tested beside the first
    // refused one: port 65535 against 65536, package size 1 against 0 and 65536 against 65537.
    const Case cases[] = {
        {"127.0.0.1", 0, 64, 100, false},      {"127.0.0.1", -1, 64, 100, false},
        {"127.0.0.1", 65536, 64, 100, false},  {"127.0.0.1", 65535, 64, 100, true},
        {"127.0.0.1", 9, 0, 100, false},       {"127.0.0.1", 9, 65537, 100, false},
        {"127.0.0.1", 9, 65536, 100, true},    {"127.0.0.1", 9, 1, 100, true},
        {"127.0.0.1", 9, 64, 0, false},        {"127.0.0.1", 9, 64, -5, false},
        {nullptr, 9, 64, 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.port) + " " + std::to_string(c.pkg) + " " + std::to_string(c.interval));
        void* ping = QOR_SDK_Start_Ping(c.host, c.port, c.pkg, c.interval, &OnPing, nullptr);
        EXPECT_EQ(ping != nullptr, c.started);
        // Refused rows pass null here, which the stop ignores, so no branch is needed.
        QOR_SDK_Stop_Ping(ping);
    }
}

struct StopInCallback {
    // Atomic because the callback writes on the library's thread while the test polls from its
    // own.
    std::atomic<int> calls{0};
    std::atomic<bool> stopped{false};
};

TEST_F(SdkPing, StopsInItsOwnCallbackAndCleanupThereIsRefused)
{
    StopInCallback state;
    void* ping = QOR_SDK_Start_Ping(
        "127.0.0.1", PingPort(), 32, 100,
        [](void* p, const char*, int32_t, int32_t, void* user) {
            auto* s = static_cast<StopInCallback*>(user);
            s->calls.fetch_add(1);
            // Refused on the library's own thread: it would join itself.
            QOR_SDK_Cleanup();
            // Uses the handle passed to the callback. The outer variable may not be assigned yet,
            // as the first event can arrive before QOR_SDK_Start_Ping has returned.
            QOR_SDK_Stop_Ping(p);
            // Set last, so that when the test sees it both calls above have returned.
            s->stopped = true;
        },
        &state);
    ASSERT_NE(ping, nullptr);
    ASSERT_TRUE(Eventually([&] { return state.stopped.load(); }));
    // Four intervals of 100 ms. Without the stop, the answer and further sends would raise the
    // count above 1.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(state.calls.load(), 1);
    // The library still runs.
    void* sdk = nullptr;
    // After a real cleanup this call would answer 10000, so a 0 shows that the one in the callback
    // had no effect.
    const QorSdkParam param{false, "k"};
    EXPECT_EQ(QOR_SDK_Add(&sdk, &param), 0);
}

// ------------------------------------------------------------------ observers

TEST_F(SdkLibrary, ObserverInputsReachTheObserversWithOrWithoutInit)
{
    std::mutex mutex;
    std::vector<std::string> heard;
    // One key serves both observers and is what the two removals below use to find the callbacks.
    const uint64_t key = 0x5eed;
    orrin::core::GetNetworkObserver()->AddNetworkChangeCallback(key, [&](bool v) {
        std::lock_guard lock(mutex);
        heard.push_back(std::string("net ") + (v ? "1" : "0"));
    });
    orrin::core::GetProcessObserver()->AddOnProcessPriorityCallback(key, [&](bool v) {
        std::lock_guard lock(mutex);
        heard.push_back(std::string("bg ") + (v ? "1" : "0"));
    });
    // These two run before the library is started, the next two after; all four are expected in
    // the list.
    QOR_SDK_NetworkChanged(false);
    QOR_SDK_ProcessBackground(true);
    StartWithClient();
    QOR_SDK_NetworkChanged(true);
    QOR_SDK_ProcessBackground(false);
    // The callbacks hold references to the local mutex and list, so they must be removed before
    // the test returns.
    orrin::core::GetNetworkObserver()->RemoveNetworkChangeCallback(key);
    orrin::core::GetProcessObserver()->RemoveOnProcessPriorityCallback(key);
    std::lock_guard lock(mutex);
    // There is no wait before this comparison: it relies on each input having reached its callback
    // when the call returns. Exactly four entries also means that registering a callback reports
    // nothing by itself.
    EXPECT_EQ(heard, (std::vector<std::string>{"net 0", "bg 1", "net 1", "bg 0"}));
    EXPECT_TRUE(orrin::core::GetNetworkObserver()->GetIsNetworkAvailable());
    EXPECT_FALSE(orrin::core::GetProcessObserver()->GetIsBackground());
}

}  // namespace
}  // namespace sdktest
