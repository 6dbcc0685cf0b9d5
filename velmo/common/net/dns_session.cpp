/*
 * Resolves one host name to IPv4 addresses on a DNS thread of its own and reports at most one
 * result. Resolve posts the lookup and a timer to that thread; answer, error and timeout compete
 * there, and notified_ lets only the first reach the callback. Clean-up waits for the lookup
 * itself to end, even after a timeout or Cancel, and cleanup_ lets it run once. It gives the DNS
 * thread to a separate reaper thread to be stopped, and a process-wide registry lets JoinReapers
 * wait for those.
 */
#include "common/net/dns_session.h"

#include <arpa/inet.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "common/uvw2/logger.h"

namespace orrin::net {

namespace {

// Every reaper thread is kept here until it has been joined, so that the library's clean-up can
// wait for them instead of leaving threads running past it. `active` counts sessions from
// Resolve until their reaper has stopped their DNS thread.
class ReaperRegistry {
public:
    static ReaperRegistry& Instance()
    {
        // Never destroyed: a reaper may still be finishing while the process exits.
        static auto* registry = new ReaperRegistry;
        return *registry;
    }

    // Paired with the decrement at the end of the reaper's thread, not with Add, so JoinAll also
    // waits for sessions whose lookup is still running.
    void SessionStarted()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++active_;
    }

    // Also joins the reapers that have finished since, so the list does not grow with every
    // session.
    void Add(std::function<void()> body)
    {
        auto done = std::make_shared<bool>(false);
        std::vector<std::thread> finished;
        {
            // Held until the entry is in the list: the new thread needs the same mutex to report
            // itself done, so it cannot do so before it can be found.
            std::lock_guard<std::mutex> lock(mutex_);
            finished = TakeFinishedLocked();
            reapers_.push_back({std::thread([this, body = std::move(body), done] {
                                    body();
                                    // The body has run without the lock. Flag and count change
                                    // together under it, so whoever sees active_ at 0 also finds
                                    // every reaper marked done.
                                    std::lock_guard<std::mutex> inner(mutex_);
                                    *done = true;
                                    --active_;
                                    changed_.notify_all();
                                }),
                                done});
        }
        JoinEach(finished);  // they have returned from their body: quick
    }

    // False when sessions are still active after the wait. With three active and two ending in
    // time, those two are joined and the third stays listed for a later call.
    bool JoinAll(std::chrono::milliseconds wait)
    {
        std::vector<std::thread> finished;
        bool all;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            all = changed_.wait_for(lock, wait, [this] { return active_ == 0; });
            finished = TakeFinishedLocked();
        }
        JoinEach(finished);
        return all;
    }

private:
    struct Reaper {
        std::thread thread;
        std::shared_ptr<bool> done;  // under mutex_
    };

    // The caller holds mutex_. Threads are moved out before their entry is erased, because
    // destroying a joinable std::thread ends the program.
    std::vector<std::thread> TakeFinishedLocked()
    {
        std::vector<std::thread> out;
        for (auto it = reapers_.begin(); it != reapers_.end();) {
            if (*it->done) {
                out.push_back(std::move(it->thread));
                it = reapers_.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }

    static void JoinEach(std::vector<std::thread>& threads)
    {
        for (auto& t : threads) {
            t.join();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int active_ = 0;
    std::list<Reaper> reapers_;
};

// Stops a DNS thread from another thread, since the clean-up that asks for it runs on the DNS
// thread itself.
class DnsThreadReaper : public std::enable_shared_from_this<DnsThreadReaper> {
public:
    explicit DnsThreadReaper(std::shared_ptr<uvw2::UVThread> thread) : thread_(std::move(thread)) {}

    static void Reap(std::shared_ptr<uvw2::UVThread> thread)
    {
        if (!thread) {
            return;
        }
        std::make_shared<DnsThreadReaper>(std::move(thread))->Start();
    }

private:
    void Start()
    {
        // The captured pointer keeps the reaper, and through it the DNS thread object, alive until
        // Run has returned.
        ReaperRegistry::Instance().Add([self = shared_from_this()] { self->Run(); });
    }

    void Run()
    {
        thread_->Stop();
        thread_.reset();
    }

    std::shared_ptr<uvw2::UVThread> thread_;
};

}  // namespace

DnsSession::DnsSession(const std::string& host, std::shared_ptr<DnsResolver> resolver)
    : dns_thread_(std::make_shared<uvw2::UVThread>("query_dns")),
      host_(host),
      resolver_(resolver ? std::move(resolver) : DnsResolver::System())
{
}

DnsSession::~DnsSession() = default;

bool DnsSession::JoinReapers(std::chrono::milliseconds wait) { return ReaperRegistry::Instance().JoinAll(wait); }

// The session must be owned by a shared_ptr, or shared_from_this throws.
void DnsSession::Resolve(uint32_t timeout_ms, Callback callback)
{
    CHECK(!resolving_) << "host:" << host_ << ", one Resolve per DnsSession";
    resolving_ = true;
    // Counted before the DNS thread starts, so JoinAll cannot miss a thread that is already
    // running.
    ReaperRegistry::Instance().SessionStarted();
    dns_thread_->Start();
    callback_ = std::move(callback);
    // The session owns itself while the lookup runs, so the caller may drop its pointer;
    // StartFinalCleanup ends this.
    self_ = shared_from_this();

    std::weak_ptr<DnsSession> weak = shared_from_this();
    dns_thread_->AddTask(UV_FROM_HERE, [this, weak, timeout_ms] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        timer_ = dns_thread_->GetResource<uvw::timer_handle>();
        if (timer_) {
            timer_->on<uvw::timer_event>([weak](uvw::timer_event&, uvw::timer_handle&) {
                if (auto s = weak.lock()) {
                    s->OnTimeout();
                }
            });
            // A repeat of 0 makes the timer fire once.
            timer_->start(uvw::timer_handle::time{timeout_ms}, uvw::timer_handle::time{0});
        }
        addrinfo hints{};
        hints.ai_flags = 0;
        hints.ai_family = AF_INET;
        // Naming one socket type keeps getaddrinfo from listing the same address once for each
        // type.
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_protocol = 0;
        DnsResolver::Handlers handlers{
            [weak](DnsResolver::Answer answer) {
                if (auto s = weak.lock()) {
                    s->OnAnswer(std::move(answer));
                }
            },
            [weak](int) {
                if (auto s = weak.lock()) {
                    s->OnError();
                }
            }};
        // Without a timer nothing would bound the wait, so the lookup is not started and this
        // counts as a failed start.
        const int err = timer_ ? resolver_->Start(*dns_thread_, host_, hints, std::move(handlers)) : UV_ENOMEM;
        // A failed Start calls no handler, so the result and the clean-up that OnError would bring
        // must happen here.
        if (err != 0) {
            CloseTimer();
            resolver_->Reset();
            addresses_.clear();
            NotifyResult(kError, {});
            StartFinalCleanup();
        }
    }, true);
}

void DnsSession::Cancel()
{
    // Set at once on the caller's thread, so a result that has not yet claimed the flag stays
    // silent; a callback already under way is not stopped. The rest is posted to the DNS thread,
    // where the timer and the lookup are handled.
    notified_.store(true);
    if (cleanup_.load()) {
        return;
    }
    std::weak_ptr<DnsSession> weak = weak_from_this();
    dns_thread_->AddTask(UV_FROM_HERE, [weak] {
        if (auto self = weak.lock()) {
            self->CloseTimer();
            self->callback_ = nullptr;
            // The lookup's end then arrives in OnError or OnAnswer, which stays silent and does
            // the clean-up.
            self->CancelQuery();
        }
    }, false);
}

// Also reached after a timeout or Cancel, when the lookup could not be stopped; only the clean-up
// then has an effect.
void DnsSession::OnAnswer(DnsResolver::Answer answer)
{
    CloseTimer();
    addresses_.clear();
    for (const addrinfo* ai = answer.get(); ai != nullptr; ai = ai->ai_next) {
        // Only IPv4 was asked for; anything else the resolver returns is not usable here.
        if (ai->ai_addr == nullptr || ai->ai_family != AF_INET) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {0};
        const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) != nullptr && text[0] != '\0') {
            addresses_.emplace_back(text);
        }
    }
    if (!addresses_.empty()) {
        NotifyResult(kSuccess, addresses_);
    } else {
        // The lookup succeeded but held no usable IPv4 address, which is reported apart from an
        // error.
        NotifyResult(kEmpty, {});
    }
    StartFinalCleanup();
}

void DnsSession::OnError()
{
    CloseTimer();
    addresses_.clear();
    NotifyResult(kError, {});
    StartFinalCleanup();
}

void DnsSession::OnTimeout()
{
    if (notified_.load()) {
        CloseTimer();
        LOG_INFO << "clean-debug dns timer skipped after result finalized, host:" << host_;
        return;
    }
    CloseTimer();
    // The cancelled lookup reports back later on this same thread, so kTimeout below is still the
    // first result.
    CancelQuery();
    addresses_.clear();
    NotifyResult(kTimeout, {});
    // Clean-up follows when the cancelled (or still running) lookup ends.
}

void DnsSession::NotifyResult(Result result, const std::vector<std::string>& addresses)
{
    if (notified_.exchange(true)) {
        return;
    }
    // Moved out first, so the member is already empty during the call and the captures are
    // released when it returns.
    auto callback = std::move(callback_);
    callback_ = nullptr;
    if (callback) {
        callback(result, addresses);
    }
}

void DnsSession::StartFinalCleanup()
{
    if (cleanup_.exchange(true)) {
        return;
    }
    resolver_->Reset();
    DnsThreadReaper::Reap(dns_thread_);
    // The handlers hold a pointer of their own while they run, so giving up self_ does not destroy
    // the session under them.
    self_.reset();
}

void DnsSession::CloseTimer()
{
    if (timer_) {
        // Drops the listener before the handle is closed. With timer_ empty afterwards, the
        // several paths that end here can call this repeatedly.
        timer_->reset();
        timer_->stop();
        timer_->close();
        timer_.reset();
    }
}

void DnsSession::CancelQuery() { resolver_->Cancel(); }

}  // namespace orrin::net
