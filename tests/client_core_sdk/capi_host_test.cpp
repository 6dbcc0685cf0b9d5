// The host program written in C, linked to libvelmo.so alone, against the simulators on loopback;
// what it reports is checked against the device simulator's own records. With CAPI_HOST_ECHO set
// the program's output is shown as it ran (the demo does that).
#include <cstdio>
#include <cstdlib>
#include <map>

#include "child_program.h"
#include "device_sim_process.h"
#include "sdk_fixture.h"

namespace sdktest {
namespace {

// Runs the program with its standard output on a pipe, for at most limit.
testsupport::ChildRun RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit)
{
    auto run = testsupport::RunChild(argv, limit);
    if (std::getenv("CAPI_HOST_ECHO")) {
        for (const auto& line : run.lines) {
            std::printf("capi-host| %s\n", line.c_str());
        }
        std::fputs(run.errors.c_str(), stderr);
    }
    return run;
}

std::vector<std::string> WithPrefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const auto& l : lines) {
        if (l.rfind(prefix, 0) == 0) {
            out.push_back(l);
        }
    }
    return out;
}

class CapiHost : public SdkTest {};

TEST_F(CapiHost, RunsTheWholeSessionOverKcpAndWebSocket)
{
    devsim::DeviceSimProcess sim;
    sim.Command("media-trace on");
    sim.Command("frames 10");  // exactly the frames the host keeps, per stream
    // QueryScreenRes{screen{1080, 1920}}, written out by hand: field 2 (6 bytes) of varints 1 and 2.
    sim.Command("answer 40015 ok 120608b80810800f");
    const auto run = RunProgram({CAPI_HOST_PATH, std::to_string(sim.Port()), log_dir_}, 60s);
    ASSERT_TRUE(WIFEXITED(run.status)) << testsupport::HowItEnded(run) << "\n" << run.errors;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), "cleanup");

    const auto sent = sim.TakeEvents("video");
    ASSERT_EQ(sent.size(), 20u);
    const auto requests = sim.TakeEvents("request");
    size_t stream = 0;
    for (const std::string name : {"kcp", "websocket"}) {
        SCOPED_TRACE(name);
        const auto frames = WithPrefix(run.lines, name + " frame ");
        ASSERT_EQ(frames.size(), 10u);
        for (size_t i = 0; i < frames.size(); ++i) {
            const auto& s = sent[stream * 10 + i];
            EXPECT_EQ(frames[i], name + " frame ts=" + s.Text("ts") + " len=" + s.Text("len") + " size=" + s.Text("len"))
                << i;
        }
        ++stream;
        EXPECT_EQ(WithPrefix(run.lines, name + " query screen code=0 size=1080x1920").size(), 1u);
        EXPECT_EQ(WithPrefix(run.lines, name + " deleted").size(), 1u);
    }
    // The input as the simulator decoded it, in the order sent, for each of the two sessions.
    std::vector<std::string> input;
    for (const auto& r : requests) {
        const auto sub = r.Text("sub_type");
        if (sub == "10001") {
            input.push_back("touch " + r.Text("operation"));
        } else if (sub == "10002") {
            input.push_back("move " + r.Text("moves"));
        } else if (sub == "10003") {
            input.push_back("key " + r.Text("operation") + " " + r.Text("code"));
        } else if (sub == "10004") {
            input.push_back("text " + r.Text("content"));
        }
    }
    const std::vector<std::string> one = {
        "touch 1", "move 0:0.500000:0.500000:1001:0,1:0.750000:0.250000:1002:0", "key 1 4",
        "text 68656c6c6f2066726f6d2043"};  // "hello from C"
    std::vector<std::string> both = one;
    both.insert(both.end(), one.begin(), one.end());
    EXPECT_EQ(input, both);
    EXPECT_EQ(WithPrefix(run.lines, "address code=0 ip=203.0.113.7 port=7000").size(), 1u);
    // Each KCP conversation (the business and the media link) ended with one quit request and
    // one close segment, although the host cleans up right after the device's deletion.
    std::map<std::string, std::string> link_of;
    for (const auto& peer : sim.TakeEvents("peer")) {
        link_of[peer.Text("conv")] = peer.Text("link");
    }
    std::map<std::string, int> quits;
    for (const auto& m : sim.TakeEvents("msg")) {
        quits[m.Text("conv")] += m.Text("type") == "0" && m.Text("sub_type") == "2" ? 1 : 0;
    }
    std::map<std::string, int> closes;
    for (const auto& c : sim.TakeEvents("close")) {
        ++closes[c.Text("conv")];
    }
    EXPECT_EQ(link_of.size(), 2u);
    for (const auto& [conv, link] : link_of) {
        EXPECT_EQ(quits[conv], 1) << link;
        EXPECT_EQ(closes[conv], 1) << link;
    }
}

}  // namespace
}  // namespace sdktest
