/*
 * Records what a stream reports and lets a test steer the time it runs on. Param puts a recorder's
 * address in `user` and its C callbacks in `notifies`; the callbacks turn that address back into
 * the recorder and store a frame or a line under its mutex. They then wake waiting tests or run a
 * test's hook with the mutex released, and tests read copies through the getters. OpenStreamDevice
 * gives business and media links separate clock offsets, so KillMedia can age one of them.
 * Recorders taken from the fixture are still there when TearDown stops the streams.
 */
#pragma once

// Real play of one device against the device simulator: every stream callback written down, the
// frames with their head fields and a digest of their bytes, and the media link's own clock
// (apart from the business link's) so that a test can kill one link alone.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "pattern.h"
#include "source/core/stream_player.h"

namespace orrin::core::devtest {

// Filled by brace initialisation in video_callback, so the field order has to match the values
// there. `len` comes from the frame's header, `size` is the byte count handed to the callback.
struct VideoSeen {
    std::chrono::steady_clock::time_point at;  // when the callback ran
    int64_t ts = 0;
    int32_t during = 0;
    int32_t rotation = 0;
    bool idr = false;
    int64_t len = 0;
    int32_t size = 0;
    uint64_t digest = 0;
};

struct AudioSeen {
    int64_t ts = 0;
    int32_t during = 0;
    int64_t len = 0;
    int32_t size = 0;
    uint64_t digest = 0;
};

// What the stream callbacks received. Lines: "ready", "exception <code> '<msg>'", "info ...",
// "stat <rtt> <loss> <peer loss>", "noop". A callback that starts once `closed` is set (the test
// sets it when StopRealPlay has returned) is counted in `late`.
class StreamRecorder {
public:
    Calls lines;
    // Atomic because callbacks read it before they take the mutex, while the test may be setting
    // it. A callback that had already passed Self by then is not counted.
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};

    StreamRecorder() { lines.expected_device = this; }

    // The lambdas capture nothing and so convert to plain C function pointers; the recorder
    // reaches them through the user argument. The struct therefore works only together with `user`
    // set to this same recorder.
    QorStreamNotifies Notifies()
    {
        QorStreamNotifies n{};
        n.ready = [](void* p, void* u) {
            auto* r = Self(p, u);
            r->Add("ready");
            r->Run(r->on_ready_);
        };
        n.stream_info_callback = [](const QorStreamInfo* i, void* p, void* u) {
            const auto& v = i->video;
            const auto& a = i->audio;
            Self(p, u)->Add("info codec_id=" + std::to_string(v.codec_id) + " fps=" + std::to_string(v.fps) +
                            " size=" + std::to_string(v.video_size.width) + "x" + std::to_string(v.video_size.height) +
                            " original=" + std::to_string(v.original_size.width) + "x" +
                            std::to_string(v.original_size.height) + " codec=" + Text(v.codec) +
                            " channels=" + std::to_string(a.channels) + " rate=" + std::to_string(a.sample_rate) +
                            " samples=" + std::to_string(a.samples) + " bits=" + std::to_string(a.bit_per_sample) +
                            " audio_codec_id=" + std::to_string(a.codec_id) + " audio_codec=" + Text(a.codec) +
                            " layout=" + Text(a.channel_layout));
        };
        n.video_callback = [](const QorVideoParam* h, void* p, const uint8_t* data, int32_t size, void* u) {
            auto* r = Self(p, u);
            VideoSeen v{std::chrono::steady_clock::now(), h->timestamp, h->during, h->rotation, h->idr, h->len, size,
                        devsim::DigestFrame(0, 1046, data, static_cast<uint32_t>(size))};
            {
                // The block ends the lock before the notify and the hook: a hook that calls
                // VideoCount or Video would otherwise lock the non-recursive mutex twice and hang.
                std::lock_guard lock(r->mutex_);
                r->video_.push_back(v);
            }
            r->changed_.notify_all();
            r->Run(r->on_video_);
        };
        n.audio_callback = [](const QorAudioParam* h, void* p, const uint8_t* data, int32_t size, void* u) {
            auto* r = Self(p, u);
            AudioSeen a{h->timestamp, h->during, h->len, size,
                        devsim::DigestFrame(0, 1047, data, static_cast<uint32_t>(size))};
            {
                std::lock_guard lock(r->mutex_);
                r->audio_.push_back(a);
            }
            r->changed_.notify_all();
        };
        n.exception_callback = [](void* p, uint64_t code, const char* msg, void* u) {
            auto* r = Self(p, u);
            r->Add("exception " + std::to_string(code) + " '" + Text(msg) + "'");
            std::function<void(uint64_t)> hook;
            {
                std::lock_guard lock(r->mutex_);
                hook = r->on_exception_;
            }
            if (hook) {
                hook(code);
            }
        };
        n.network_stuck_notify = [](void* p, void* u) { Self(p, u)->Add("stuck"); };
        n.net_statistic_notify = [](void* p, const QorNetworkStat* s, void* u) {
            Self(p, u)->Add("stat " + std::to_string(s->rtt) + " " + std::to_string(s->loss_rate) + " " +
                            std::to_string(s->peer_loss_rate));
        };
        n.no_operation_notify = [](void* p, void* u) { Self(p, u)->Add("noop"); };
        return n;
    }

    void OnVideo(std::function<void()> hook) { Set(on_video_, std::move(hook)); }
    void OnReady(std::function<void()> hook) { Set(on_ready_, std::move(hook)); }
    void OnException(std::function<void(uint64_t)> hook)
    {
        std::lock_guard lock(mutex_);
        on_exception_ = std::move(hook);
    }

    // `count` is the total since the recorder was made: with 12 frames seen, WaitVideo(10) returns
    // true at once. False means the limit passed first.
    bool WaitVideo(size_t count, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return video_.size() >= count; });
    }
    bool WaitAudio(size_t count, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return audio_.size() >= count; });
    }
    // Waits until the video frames seen so far satisfy pred.
    bool WaitVideoUntil(const std::function<bool(const std::vector<VideoSeen>&)>& pred,
                        std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock lock(mutex_);
        // pred runs with mutex_ held, so it must work on the vector it is given and not call the
        // recorder's own methods. Audio frames wake this wait as well, because both kinds share
        // changed_.
        return changed_.wait_for(lock, limit, [&] { return pred(video_); });
    }
    // Waits for `more` video frames after those seen so far.
    bool MoreVideo(size_t more, std::chrono::milliseconds limit = 10s) { return WaitVideo(VideoCount() + more, limit); }
    size_t VideoCount()
    {
        std::lock_guard lock(mutex_);
        return video_.size();
    }
    size_t AudioCount()
    {
        std::lock_guard lock(mutex_);
        return audio_.size();
    }
    std::vector<VideoSeen> Video()
    {
        std::lock_guard lock(mutex_);
        return video_;
    }
    std::vector<AudioSeen> Audio()
    {
        std::lock_guard lock(mutex_);
        return audio_;
    }
    std::set<void*> Players()
    {
        std::lock_guard lock(mutex_);
        return players_;
    }
    // When each line beginning with prefix was written, in order.
    std::vector<std::chrono::steady_clock::time_point> Times(const std::string& prefix)
    {
        std::lock_guard lock(mutex_);
        std::vector<std::chrono::steady_clock::time_point> out;
        for (const auto& [line, at] : stamped_) {
            if (line.rfind(prefix, 0) == 0) {
                out.push_back(at);
            }
        }
        return out;
    }
    // The lines that begin with "exception".
    std::vector<std::string> Exceptions()
    {
        std::vector<std::string> out;
        for (auto& line : lines.All()) {
            if (line.rfind("exception", 0) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }

private:
    // Each callback comes through here once, before anything else, so `late` counts callbacks and
    // not lines. The lock ends on return, which lets the caller take it again.
    static StreamRecorder* Self(void* player, void* user)
    {
        auto* r = static_cast<StreamRecorder*>(user);
        if (r->closed) {
            ++r->late;
        }
        std::lock_guard lock(r->mutex_);
        r->players_.insert(player);
        return r;
    }
    void Add(std::string line)
    {
        {
            // Stamped before the line goes to `lines`, so a test that has seen it there also finds
            // its time in Times. The text is copied here because the original is moved away below.
            std::lock_guard lock(mutex_);
            stamped_.emplace_back(line, std::chrono::steady_clock::now());
        }
        lines.Add(this, std::move(line));
    }
    void Set(std::function<void()>& slot, std::function<void()> hook)
    {
        std::lock_guard lock(mutex_);
        slot = std::move(hook);
    }
    // Copies the hook under the lock and calls it without: the hook may use the recorder or even
    // replace itself through OnVideo or OnReady, and the running function stays alive as the copy.
    void Run(std::function<void()>& slot)
    {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook = slot;
        }
        if (hook) {
            hook();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<VideoSeen> video_;
    std::vector<AudioSeen> audio_;
    std::set<void*> players_;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> stamped_;
    std::function<void()> on_video_;
    std::function<void()> on_ready_;
    std::function<void(uint64_t)> on_exception_;
};

// A clock the test moves: the stream player reads it for every report, idle and quiet-window check.
class TestClock {
public:
    static constexpr uint64_t kStart = 5'000'000;
    TestClock()
    {
        // The time is static and still holds what an earlier test left, so it is reset before the
        // player is pointed at it.
        now_ = kStart;
        StreamPlayer::SetClockForTest(&Read);
    }
    ~TestClock() { StreamPlayer::SetClockForTest(nullptr); }
    void Set(uint64_t ms) { now_ = ms; }

private:
    static uint64_t Read() { return now_.load(); }
    // Read is static and has no object, so its time is static too. Two clocks alive at once would
    // share one time, and destroying either would unhook both.
    static inline std::atomic<uint64_t> now_{0};
};

class StreamTest : public DeviceTest {
protected:
    static constexpr int32_t kAuto = 0;

    // Streams stop before the base class tears down. Callbacks that arrive during the stop still
    // find their recorder, because recorders_ is freed with the fixture object, after TearDown.
    void TearDown() override
    {
        for (auto& device : devices_) {
            device->StopRealPlay(false);
        }
        DeviceTest::TearDown();
    }

    // A device whose media link runs on a clock of its own.
    std::shared_ptr<Device> OpenStreamDevice(int32_t transport = kKcp)
    {
        auto device = Make(transport);
        TransportFactory factory = DefaultTransportFactory();
        auto offset = offset_;
        auto av_offset = av_offset_;
        // The offsets are captured as shared pointers, so a transport that outlives the fixture
        // still has a clock to read. The rest of the default factory stays as it is.
        factory.kcp = [offset, av_offset](bool oversea, const std::string& id,
                                          bool is_av) -> std::shared_ptr<PBTransport> {
            auto transport = std::make_shared<KCPTransport>(oversea, id, is_av);
            auto own = is_av ? av_offset : offset;
            // load() runs at each reading, so a changed offset also reaches links that already
            // exist.
            transport->SetSessionClock([own] { return uvw2::Time::Now(false) + own->load(); });
            return transport;
        };
        device->SetTransportFactory(factory);
        device->Init();
        // EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value;
        // the device is returned even if it never got ready.
        EXPECT_TRUE(calls_.WaitFor("ready"));
        return device;
    }

    QorRealPlayParam Param(StreamRecorder& recorder, uint64_t stream_timeout_ms = 0, uint64_t no_op_timeout_ms = 0)
    {
        QorRealPlayParam p{};
        p.video_codec = 0;
        p.capture_size = {720, 1280};
        p.client_size = {360, 640};
        p.fps = 30;
        p.video_support = "h264";
        p.bitrate_kbps = 2000;
        p.user = &recorder;
        p.notifies = recorder.Notifies();
        p.stream_timeout_ms = stream_timeout_ms;
        p.no_op_timeout_ms = no_op_timeout_ms;
        return p;
    }

    // A recorder that outlives the fixture's devices (a failed assertion leaves a stream running
    // until TearDown).
    StreamRecorder& Recorder()
    {
        // Held by pointer, so references given out earlier stay valid when the vector grows.
        recorders_.push_back(std::make_unique<StreamRecorder>());
        return *recorders_.back();
    }

    // The media-connect requests the simulator has seen so far (and not taken before).
    std::vector<devsim::SimLine> Connects() { return Requests("20004"); }
    std::vector<devsim::SimLine> Requests(const std::string& sub_type)
    {
        std::vector<devsim::SimLine> out;
        // Takes the waiting requests of all sub-types and drops those that do not match, so
        // Connects() also uses up requests of other kinds.
        for (auto& e : sim_->TakeEvents("request")) {
            if (e.Text("sub_type") == sub_type) {
                out.push_back(e);
            }
        }
        return out;
    }

    // Kills the media link alone: the simulator forgets it and its clock runs past the dead time.
    void KillMedia()
    {
        sim_->Command("drop media");
        // offset_ is left alone, so the business link sees no jump. Jumps add up: a second call
        // puts the media clock 16200 ahead.
        av_offset_->fetch_add(8100);
    }

    std::vector<std::unique_ptr<StreamRecorder>> recorders_;
    std::shared_ptr<std::atomic<uint64_t>> av_offset_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace orrin::core::devtest
