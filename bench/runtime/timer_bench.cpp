// Whether a loop thread whose timers take longer than their period still gets round to its input:
// three timers, each re-armed for 10 ms after 5 ms of work (as the links' ticks on a media loop
// that a busy machine holds up), while another thread sends a datagram to a socket of the loop
// and posts a task to it every millisecond. Per second: loop turns, timer firings, datagrams read
// and tasks run (of those sent and posted), and the longest time between two turns.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include "common/uvw2/uvthread.h"

using orrin::uvw2::UVThread;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kTimers = 3;
constexpr auto kWork = 5ms;
constexpr uint64_t kPeriodMs = 10;
constexpr auto kRound = 1s;
constexpr int kRounds = 3;

// Loop thread only, but for the flag that ends the round and the counts read at its end.
struct Round {
    std::atomic<bool> stopping{false};
    std::atomic<int64_t> turns{0};
    std::atomic<int64_t> firings{0};
    std::atomic<int64_t> read{0};
    std::atomic<int64_t> ran{0};
    std::atomic<int64_t> longest_gap_us{0};
    std::atomic<int64_t> last_turn_us{0};
    std::atomic<bool> check_closed{false};
};

int64_t NowUs() { return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count(); }

void Turn(uv_check_t* check)
{
    auto* round = static_cast<Round*>(check->data);
    const int64_t now = NowUs();
    const int64_t gap = now - round->last_turn_us.load(std::memory_order_relaxed);
    round->longest_gap_us.store(std::max(round->longest_gap_us.load(std::memory_order_relaxed), gap),
                                std::memory_order_relaxed);
    round->last_turn_us.store(now, std::memory_order_relaxed);
    round->turns.fetch_add(1, std::memory_order_relaxed);
}

void RunRound(UVThread& loop, int number)
{
    Round round;
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    std::shared_ptr<uvw::udp_handle> udp;
    std::vector<std::shared_ptr<uvw::timer_handle>> timers;
    uv_check_t check{};
    std::atomic<int> timers_closed{0};
    loop.AddTask(UV_FROM_HERE, [&] {
        auto uv_loop = loop.GetUvLoop();
        udp = uv_loop->resource<uvw::udp_handle>();
        udp->bind("127.0.0.1", 0);
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(udp->sock().port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        udp->on<uvw::udp_datagram_event>([&round](uvw::udp_datagram_event&, uvw::udp_handle&) {
            round.read.fetch_add(1, std::memory_order_relaxed);
        });
        udp->recv();
        check.data = &round;
        round.last_turn_us.store(NowUs());
        uv_check_init(uv_loop->raw(), &check);
        uv_check_start(&check, Turn);
        for (int i = 0; i < kTimers; ++i) {
            auto timer = uv_loop->resource<uvw::timer_handle>();
            timer->on<uvw::timer_event>([&](uvw::timer_event&, uvw::timer_handle& t) {
                round.firings.fetch_add(1, std::memory_order_relaxed);
                const auto until = Clock::now() + kWork;
                while (Clock::now() < until) {
                }
                if (round.stopping.load(std::memory_order_relaxed)) {
                    t.close();
                    timers_closed.fetch_add(1);
                    return;
                }
                t.start(uvw::timer_handle::time{kPeriodMs}, uvw::timer_handle::time{0});
            });
            timer->start(uvw::timer_handle::time{kPeriodMs}, uvw::timer_handle::time{0});
            timers.push_back(timer);
        }
    }, true);

    int64_t sent = 0;
    int64_t posted = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < kRound) {
        const char byte = 0;
        sent += ::sendto(sender, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1 ? 1 : 0;
        loop.AddTask(UV_FROM_HERE, [&round] { round.ran.fetch_add(1, std::memory_order_relaxed); }, false);
        ++posted;
        std::this_thread::sleep_for(1ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Read before the loop drains what is left once the timers stop.
    const int64_t turns = round.turns.load();
    const int64_t firings = round.firings.load();
    const int64_t read = round.read.load();
    const int64_t ran = round.ran.load();
    // A loop that no longer turns has its longest gap still open.
    const int64_t longest_gap_us = std::max(round.longest_gap_us.load(), NowUs() - round.last_turn_us.load());
    round.stopping.store(true);
    while (timers_closed.load() < kTimers) {
        std::this_thread::sleep_for(1ms);
    }
    loop.AddTask(UV_FROM_HERE, [&] {
        udp->close();
        uv_close(reinterpret_cast<uv_handle_t*>(&check), [](uv_handle_t* h) {
            static_cast<Round*>(h->data)->check_closed.store(true);
        });
    }, true);
    while (!round.check_closed.load()) {
        std::this_thread::sleep_for(1ms);
    }
    ::close(sender);
    std::printf("round %d: %7.1f turns/s  %6.1f timer firings/s  datagrams read %5lld of %5lld  tasks run %5lld of "
                "%5lld  longest time between turns %8.1f ms\n",
                number, static_cast<double>(turns) / seconds, static_cast<double>(firings) / seconds,
                static_cast<long long>(read), static_cast<long long>(sent), static_cast<long long>(ran),
                static_cast<long long>(posted), static_cast<double>(longest_gap_us) / 1000.0);
}

}  // namespace

int main()
{
    auto loop = std::make_shared<UVThread>("timer-bench");
    loop->Start();
    std::printf("%d timers, each re-armed for %llu ms after %lld ms of work; a datagram and a task every 1 ms\n",
                kTimers, static_cast<unsigned long long>(kPeriodMs), static_cast<long long>(kWork.count()));
    for (int round = 1; round <= kRounds; ++round) {
        RunRound(*loop, round);
    }
    loop->Stop();
    return 0;
}
