// Demo of the device link as it stands: starts the device simulator on loopback with injected
// loss, connects a KCP session on the library's "bsthread", sends frames of many sizes that the
// simulator echoes, checks every byte that comes back and prints the link's figures.
//
//   link-demo <log folder> [loss percent, default 10] [frames, default 200]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/net/kcp_session.h"
#include "common/net/tlv.h"
#include "common/uvw2/logger.h"
#include "common/uvw2/uvthread.h"
#include "common/uvw2/uvthread_pool.h"
#include "device_sim_process.h"
#include "source/client_core_sdk/thread_names.h"

using namespace std::chrono_literals;

namespace {

// Tags the demo's own frames: the read callback drops whatever arrives with another type, so only
// echoes of these are counted.
constexpr uint16_t kDemoFrameType = 0x0101;

// Both the sender and the read callback build the pattern here, so an echo can be checked from its
// index alone. Index 2 at position 3 gives 262 + 21 = 283, stored as 27.
std::string PatternPayload(uint32_t index, size_t size)
{
    std::string payload(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        payload[i] = static_cast<char>((index * 131 + i * 7) & 0xFF);
    }
    return payload;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string log_dir = argc > 1 ? argv[1] : ".";
    const int loss = argc > 2 ? std::atoi(argv[2]) : 10;
    // At least one frame is sent: "0" or a word, which atoi reads as 0, becomes 1.
    const uint32_t frames = argc > 3 ? static_cast<uint32_t>(std::max(1, std::atoi(argv[3]))) : 200;

    auto logger = orrin::uvw2::GetLogger();
    logger->EnableConsole(false);
    logger->Init(log_dir, "QOR_SDK_sdk.log", 7, 104857600, "core-sdk");
    LOG_INFO << std::string(70, '*');
    LOG_INFO << "link demo: " << frames << " frames, " << loss << "% loss each way";
    LOG_INFO << std::string(70, '*');

    auto pool = orrin::uvw2::GetUVThreadPool();
    pool->Create(orrin::sdk::kThreadNames);

    devsim::DeviceSimProcess sim({"--echo", "on", "--loss", std::to_string(loss), "--seed", "7"});
    std::printf("device simulator on 127.0.0.1:%u, %d%% loss each way\n", sim.Port(), loss);

    // Guards the counters and the report below, which the session's callbacks write while main
    // waits and prints.
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t echoed = 0;
    uint32_t corrupt = 0;
    uint64_t bytes = 0;
    orrin::net::NetworkReport report{};

    auto session = std::make_shared<orrin::net::KcpSession>(
        0x2026, pool->Get(orrin::sdk::kBsThread), "127.0.0.1", sim.Port());
    session->SetOnRead([&](const orrin::net::tlv& header, const uint8_t* payload) {
        // The minimum of 4 keeps the index copy inside the payload and stops length - 4 from
        // wrapping around to a huge unsigned count.
        if (header.type != kDemoFrameType || header.length < 4) {
            return;
        }
        uint32_t index;
        std::memcpy(&index, payload, sizeof index);
        const std::string expected = PatternPayload(index, header.length);
        std::lock_guard lock(mutex);
        // The first four bytes carry the index; the rest must match the pattern exactly.
        if (std::memcmp(payload + 4, expected.data() + 4, header.length - 4) != 0) {
            // A corrupt frame still counts as echoed, so the wait below can end early and the exit
            // code tells of the damage.
            ++corrupt;
        }
        ++echoed;
        bytes += header.length;
        changed.notify_all();
    });
    session->SetOnNotify([&](orrin::net::NotifyID id, const uint8_t* data, uint32_t length) {
        // The size must match before the bytes are copied over the struct; each report replaces
        // the last.
        if (id == orrin::net::NotifyID::kNetworkReport && length == sizeof(orrin::net::NetworkReport)) {
            std::lock_guard lock(mutex);
            std::memcpy(&report, data, sizeof report);
        }
    });
    session->Connect();

    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < frames; ++i) {
        // Sizes run from 4 to 20003 bytes: frame 0 is just its index, frame 1 has 981 bytes, and
        // frame 21 wraps round to 521.
        const size_t size = 4 + (i * 977) % 20000;
        std::string payload = PatternPayload(i, size);
        std::memcpy(payload.data(), &i, sizeof i);
        auto frame = std::make_shared<std::string>();
        orrin::net::make_tlv_packet(kDemoFrameType, payload.data(), static_cast<int>(payload.size()), *frame);
        session->Send(frame, 1);
    }
    bool complete;
    {
        std::unique_lock lock(mutex);
        // The predicate is tested before sleeping, so echoes that all came earlier are not missed;
        // after 30 s without them the result is false.
        complete = changed.wait_for(lock, 30s, [&] { return echoed == frames; });
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    {
        std::lock_guard lock(mutex);
        std::printf("echoed %u/%u frames (%.1f KB) in %.2f s, %u corrupt\n", echoed, frames, bytes / 1024.0, seconds,
                    corrupt);
        std::printf("link: srtt %u ms, rttval %u ms, loss measured here %.1f%%, by the device %.1f%%, status %d\n",
                    report.srtt, report.rttval, report.peer_loss_rate * 100, report.loss_rate * 100,
                    static_cast<int>(session->GetStatus()));
    }
    // The callbacks hold references to main's locals, so they are removed before the teardown. The
    // session goes before the pool whose thread it was given, and the logger closes last.
    session->SetOnRead(nullptr);
    session->SetOnNotify(nullptr);
    session->Disconnect();
    session.reset();
    pool->Destroy();
    logger->Uninit();
    return complete && corrupt == 0 ? 0 : 1;
}
