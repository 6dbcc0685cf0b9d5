// DNS lookups: the system resolver on names that need no network, and a scripted resolver for
// the orders in which answers, errors, the time limit and Cancel can meet.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/net/dns_session.h"
#include "common/uvw2/platform_thread.h"
#include "log_capture.h"

namespace orrin::net {
namespace {

using namespace std::chrono_literals;

// How the scripted resolver behaves.
struct Script {
    // Nonzero makes Start return this before it keeps the handlers or makes a timer, so the delay,
    // the answer and the cancel flags below then play no part.
    int start_error = 0;              // Start fails with this
    uint64_t delay_ms = 0;            // answer (or error) after this
    std::vector<std::string> ipv4{};  // the answer
    bool ipv6_only = false;           // answer with one IPv6 entry and nothing else
    int error = 0;                    // report this error instead of an answer
    bool never = false;               // no answer at all unless cancelled
    bool cancellable = true;          // Cancel ends it at once; otherwise it answers on schedule
    bool answers_on_cancel = false;   // with never and !cancellable: ends normally when Cancel comes
};

// Deleter for the lists that MakeAnswer builds. Nodes and addresses come from new, so the system's
// freeaddrinfo must not get them. Each address is deleted as sockaddr_storage, the type it was
// allocated as. A null list is fine.
void FreeAnswer(addrinfo* ai)
{
    while (ai != nullptr) {
        // Read before the node that holds the link is deleted.
        addrinfo* next = ai->ai_next;
        delete reinterpret_cast<sockaddr_storage*>(ai->ai_addr);
        delete ai;
        ai = next;
    }
}

// Builds the list in script order, duplicates included. With neither ipv6_only nor an IPv4 address
// the head stays null, which is what the "empty answer" case hands to the session.
DnsResolver::Answer MakeAnswer(const Script& s)
{
    addrinfo* head = nullptr;
    // Points at the link to fill next: first head, then the ai_next of the last node. That keeps
    // the order without a special case for the first node.
    addrinfo** tail = &head;
    auto append = [&tail](int family) {
        auto* ai = new addrinfo{};
        ai->ai_family = family;
        // sockaddr_storage is large enough for both families, so the casts to sockaddr_in and
        // sockaddr_in6 below stay within the allocation.
        ai->ai_addr = reinterpret_cast<sockaddr*>(new sockaddr_storage{});
        *tail = ai;
        tail = &ai->ai_next;
        return ai;
    };
    if (s.ipv6_only) {
        auto* ai = append(AF_INET6);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
        in6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, "::1", &in6->sin6_addr);
    }
    for (const auto& ip : s.ipv4) {
        auto* ai = append(AF_INET);
        auto* in = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
        in->sin_family = AF_INET;
        inet_pton(AF_INET, ip.c_str(), &in->sin_addr);
    }
    return DnsResolver::Answer(head, &FreeAnswer);
}

// Answers from a timer of the DNS thread's loop, as libuv would from its thread pool.
class ScriptedResolver final : public DnsResolver {
public:
    explicit ScriptedResolver(Script script) : script_(std::move(script)) {}

    // Never calls a handler itself: even with a delay of 0 the timer fires from the loop, after
    // Start has returned 0.
    int Start(uvw2::UVContext& context, const std::string& host, const addrinfo& hints, Handlers handlers) override
    {
        // Stored before the early return, because the test also checks host and family for a start
        // that fails.
        host_ = host;
        family_ = hints.ai_family;
        if (script_.start_error != 0) {
            return script_.start_error;
        }
        handlers_ = std::move(handlers);
        timer_ = context.GetResource<uvw::timer_handle>();
        // cancelled_ is read when the timer fires, not here, so a Cancel that comes in between
        // still decides which way Deliver goes.
        timer_->on<uvw::timer_event>([this](uvw::timer_event&, uvw::timer_handle&) { Deliver(cancelled_); });
        // With never the timer exists but is not armed, which leaves Cancel something to start.
        if (!script_.never) {
            timer_->start(uvw::timer_handle::time{script_.delay_ms}, uvw::timer_handle::time{0});
        }
        return 0;
    }

    // Starts the same timer again with no delay, which replaces a pending schedule, so there is
    // still one delivery and it comes from the loop, not from inside Cancel. A script with neither
    // flag only counts the call and keeps its schedule.
    void Cancel() override
    {
        cancels_.fetch_add(1);
        if (timer_ && (script_.cancellable || script_.answers_on_cancel)) {
            // False when only answers_on_cancel is set: the timer then fires at once but delivers
            // the scripted answer or error as if nobody had cancelled.
            cancelled_ = script_.cancellable;
            timer_->start(uvw::timer_handle::time{0}, uvw::timer_handle::time{0});
        }
    }

    // Drops the handlers without calling them. Harmless after a delivery or a failed start, since
    // CloseTimer accepts a missing timer.
    void Reset() override
    {
        handlers_ = {};
        CloseTimer();
    }

    int Cancels() const { return cancels_.load(); }
    // Plain fields written by Start, without a lock; the tests read them after JoinReapers has
    // returned.
    const std::string& Host() const { return host_; }
    int Family() const { return family_; }

private:
    // Ends the lookup: the timer is closed and the handlers are taken out before one of them runs,
    // so nothing is left to deliver a second time.
    void Deliver(bool cancelled)
    {
        CloseTimer();
        auto handlers = std::move(handlers_);  // the session may Reset us from inside
        handlers_ = {};
        // A cancel wins over a scripted error: the handler then gets UV_EAI_CANCELED.
        if (cancelled || script_.error != 0) {
            if (handlers.on_error) {
                handlers.on_error(cancelled ? UV_EAI_CANCELED : script_.error);
            }
        } else if (handlers.on_answer) {
            handlers.on_answer(MakeAnswer(script_));
        }
    }

    void CloseTimer()
    {
        if (timer_) {
            // The listener holds a bare this, and libuv finishes a close on a later turn of the
            // loop, so the listener goes first.
            timer_->reset();
            timer_->close();
            timer_.reset();
        }
    }

    Script script_;
    Handlers handlers_;
    std::shared_ptr<uvw::timer_handle> timer_;
    bool cancelled_ = false;
    std::atomic<int> cancels_{0};
    std::string host_;
    int family_ = 0;
};

// Collects what a session reports; safe to read once JoinReapers has returned.
struct Outcome {
    // Guards the three vectors, which grow together: the same index in each describes the same
    // report.
    std::mutex mutex;
    std::vector<DnsSession::Result> results;
    std::vector<std::vector<std::string>> addresses;
    std::vector<std::string> threads;

    // The callback holds a bare this, so the Outcome must outlive the lookup. That is why the
    // tests call JoinReapers before it goes out of scope.
    DnsSession::Callback Callback()
    {
        return [this](DnsSession::Result r, const std::vector<std::string>& a) {
            std::lock_guard<std::mutex> lock(mutex);
            results.push_back(r);
            addresses.push_back(a);
            threads.push_back(uvw2::PlatformThread::GetName());
        };
    }
    // Takes the lock because a test may call it while the DNS thread is still running.
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return results.size();
    }
};

// Counts by name over the whole process, so a thread left behind by an earlier lookup shows up
// too.
size_t QueryDnsThreads()
{
    const auto names = testsupport::ProcessThreadNames();
    return static_cast<size_t>(std::count(names.begin(), names.end(), "query_dns"));
}

// A joined thread can still be listed under /proc for a moment: the kernel wakes the joiner when
// the thread clears its id on exit, before it takes the task out of the process. A thread that
// truly stays is still there after the bound.
size_t QueryDnsThreadsAfterExit()
{
    // Returns as soon as no such thread is listed; after two seconds it returns what is left, and
    // the caller's comparison with 0 fails with that number.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    size_t count = QueryDnsThreads();
    while (count != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = QueryDnsThreads();
    }
    return count;
}

// TearDown also runs after a test that stopped at a failed ASSERT, so a lookup left running there
// is still waited for and its thread checked.
class DnsSessionTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Every lookup ends and takes its thread with it.
        EXPECT_TRUE(DnsSession::JoinReapers(10s));
        EXPECT_EQ(QueryDnsThreadsAfterExit(), 0u);
    }
};

TEST_F(DnsSessionTest, EveryOutcomeIsReportedOnceOnTheDnsThread)
{
    struct Case {
        const char* name;
        Script script;
        uint32_t timeout_ms;
        DnsSession::Result result;
        std::vector<std::string> addresses;
    };
    const std::vector<std::string> two = {"10.0.0.1", "10.0.0.1", "192.168.7.9"};
    // The times are far enough apart to fix which event comes first: 5000 ms against an immediate
    // answer, a limit of 0 against an answer at 50 ms, a limit of 10 against one at 80 ms.
    const Case cases[] = {
        {"answer, duplicates kept in order", Script{.ipv4 = two}, 5000, DnsSession::kSuccess, two},
        {"answer without IPv4", Script{.ipv6_only = true}, 5000, DnsSession::kEmpty, {}},
        {"empty answer", Script{}, 5000, DnsSession::kEmpty, {}},
        {"resolver error", Script{.error = UV_EAI_NONAME}, 5000, DnsSession::kError, {}},
        {"cannot start", Script{.start_error = UV_EINVAL}, 5000, DnsSession::kError, {}},
        {"no answer in time", Script{.never = true}, 20, DnsSession::kTimeout, {}},
        {"zero time limit", Script{.delay_ms = 50, .ipv4 = {"10.1.1.1"}}, 0, DnsSession::kTimeout, {}},
        // The lookup cannot be cancelled any more: its late answer is dropped, and only then
        // does the thread go.
        {"late answer after time-out", Script{.delay_ms = 80, .ipv4 = {"10.1.1.1"}, .cancellable = false}, 10,
         DnsSession::kTimeout, {}},
        {"late error after time-out", Script{.delay_ms = 80, .error = UV_EAI_AGAIN, .cancellable = false}, 10,
         DnsSession::kTimeout, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out;
        auto resolver = std::make_shared<ScriptedResolver>(c.script);
        auto session = std::make_shared<DnsSession>("device.example", resolver);
        session->Resolve(c.timeout_ms, out.Callback());
        if (c.script.start_error != 0) {
            // The report must be there already although it has to come from the DNS thread, so
            // Resolve may not return before that thread has tried to start the lookup.
            EXPECT_EQ(out.Count(), 1u) << "reported before Resolve returns";
        }
        ASSERT_TRUE(DnsSession::JoinReapers(10s));
        // Asserted, so that index 0 exists below. Those reads take no lock and rely on the join
        // above.
        ASSERT_EQ(out.Count(), 1u);
        EXPECT_EQ(out.results[0], c.result);
        EXPECT_EQ(out.addresses[0], c.addresses);
        EXPECT_EQ(out.threads[0], "query_dns");
        EXPECT_EQ(resolver->Host(), "device.example");
        EXPECT_EQ(resolver->Family(), AF_INET);
        EXPECT_EQ(QueryDnsThreadsAfterExit(), 0u);
    }
}

TEST_F(DnsSessionTest, CancelSuppressesTheOutcome)
{
    struct Case {
        const char* name;
        Script script;
    };
    // In the last two cases Cancel makes the resolver deliver a real answer or UV_EAI_FAIL, not
    // UV_EAI_CANCELED, so it is the session that has to swallow it.
    const Case cases[] = {
        {"pending lookup", Script{.never = true}},
        {"lookup already running answers anyway",
         Script{.ipv4 = {"10.0.0.1"}, .never = true, .cancellable = false, .answers_on_cancel = true}},
        {"lookup already running fails anyway",
         Script{.error = UV_EAI_FAIL, .never = true, .cancellable = false, .answers_on_cancel = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out;
        auto resolver = std::make_shared<ScriptedResolver>(c.script);
        auto session = std::make_shared<DnsSession>("device.example", resolver);
        session->Resolve(5000, out.Callback());
        // Cancels from a foreign thread and joins it, so the second Cancel surely comes after the
        // first.
        std::thread([session] { session->Cancel(); }).join();
        session->Cancel();  // twice: no effect
        ASSERT_TRUE(DnsSession::JoinReapers(10s));
        EXPECT_EQ(out.Count(), 0u);
        // A lower bound: the resolver must have been told, but how often is left open.
        EXPECT_GE(resolver->Cancels(), 1);
    }
}

TEST_F(DnsSessionTest, CancelAfterTheOutcomeChangesNothing)
{
    Outcome out;
    auto session = std::make_shared<DnsSession>("device.example",
                                                std::make_shared<ScriptedResolver>(Script{.ipv4 = {"10.0.0.3"}}));
    session->Resolve(5000, out.Callback());
    ASSERT_TRUE(DnsSession::JoinReapers(10s));
    // The DNS thread has ended by now, so these calls meet a session with nothing left to cancel.
    session->Cancel();
    session->Cancel();
    ASSERT_EQ(out.Count(), 1u);
    EXPECT_EQ(out.results[0], DnsSession::kSuccess);
}

TEST_F(DnsSessionTest, DroppingTheCallersReferenceKeepsTheLookupGoing)
{
    Outcome out;
    std::weak_ptr<DnsSession> weak;
    {
        auto session = std::make_shared<DnsSession>(
            "device.example", std::make_shared<ScriptedResolver>(Script{.delay_ms = 20, .ipv4 = {"10.0.0.4"}}));
        // Watches the session without keeping it alive; the only strong reference held here ends
        // with this block, while the answer is due after 20 ms.
        weak = session;
        session->Resolve(5000, out.Callback());
    }
    ASSERT_TRUE(DnsSession::JoinReapers(10s));
    ASSERT_EQ(out.Count(), 1u);
    EXPECT_EQ(out.results[0], DnsSession::kSuccess);
    EXPECT_TRUE(weak.expired()) << "released after its clean-up";
}

TEST_F(DnsSessionTest, CancelRacingWithTheAnswerReportsAtMostOnce)
{
    // Held by pointer because each callback keeps the address of its Outcome, which must not move
    // when the vector grows.
    std::vector<std::unique_ptr<Outcome>> outs;
    std::vector<std::shared_ptr<DnsSession>> sessions;
    for (int i = 0; i < 30; ++i) {
        outs.push_back(std::make_unique<Outcome>());
        sessions.push_back(std::make_shared<DnsSession>(
            "device.example", std::make_shared<ScriptedResolver>(Script{.delay_ms = static_cast<uint64_t>(i % 3),
                                                                        .ipv4 = {"10.0.0.5"}})));
        sessions.back()->Resolve(5000, outs.back()->Callback());
    }
    std::vector<std::thread> cancellers;
    for (int t = 0; t < 3; ++t) {
        cancellers.emplace_back([&sessions, t] {
            // Thread t takes the sessions with i % 3 == t, which are those with a delay of t ms:
            // session 4 answers after 1 ms and is cancelled by thread 1. Each session is cancelled
            // once.
            for (size_t i = t; i < sessions.size(); i += 3) {
                sessions[i]->Cancel();
            }
        });
    }
    for (auto& t : cancellers) {
        t.join();
    }
    ASSERT_TRUE(DnsSession::JoinReapers(10s));
    for (auto& out : outs) {
        // Either side may win the race, so no report and one report are both right; two are not.
        EXPECT_LE(out->Count(), 1u);
    }
}

TEST_F(DnsSessionTest, SystemResolverOnNamesThatNeedNoNetwork)
{
    struct Case {
        const char* host;
        std::vector<DnsSession::Result> allowed;
        std::string must_contain;
    };
    const Case cases[] = {
        {"127.0.0.1", {DnsSession::kSuccess}, "127.0.0.1"},
        {"localhost", {DnsSession::kSuccess}, "127.0.0.1"},
        // An IPv6 literal has no IPv4 address: never an IPv6 string.
        {"::1", {DnsSession::kError, DnsSession::kEmpty}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        Outcome out;
        // No resolver is passed, so the session uses its default one.
        auto session = std::make_shared<DnsSession>(c.host);
        session->Resolve(5000, out.Callback());
        ASSERT_TRUE(DnsSession::JoinReapers(10s));
        ASSERT_EQ(out.Count(), 1u);
        EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), out.results[0]), c.allowed.end()) << out.results[0];
        const auto& found = out.addresses[0];
        if (!c.must_contain.empty()) {
            EXPECT_NE(std::find(found.begin(), found.end(), c.must_contain), found.end());
            // The literal must give exactly one entry, while localhost may bring further addresses
            // from the system's configuration.
            if (std::string(c.host) == "127.0.0.1") {
                EXPECT_EQ(found, std::vector<std::string>{"127.0.0.1"});
            }
        } else {
            EXPECT_TRUE(found.empty());
        }
    }
}

}  // namespace
}  // namespace orrin::net
