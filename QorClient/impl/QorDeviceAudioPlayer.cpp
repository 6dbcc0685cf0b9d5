#include "QorDeviceAudioPlayer.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QIODevice>
#include <QMediaDevices>
#include <QThread>
#include <QTimer>

#include <thread>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "QorLog.h"
#include "QorLoopThread.h"

namespace {

// The sink's source, read by the pump (or by a test at a sink's pace). It hands out the ring's
// frames one whole frame at a time, keeping the unread part of the current frame for the next read
// when the reader asks for less.
class PcmFeed : public QIODevice {
public:
    PcmFeed(QorDeviceAudioPlayer* player, int32_t frameSize, uint64_t generation, const std::atomic<uint64_t>& current)
        : _player(player), _frameSize(frameSize), _generation(generation), _current(current)
    {
        _made.store(true, std::memory_order_release);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        return _made.load(std::memory_order_acquire) ? _frameSize * QorDeviceAudioPlayer::kBufferFrames : 0;
    }

protected:
    qint64 readData(char* data, qint64 maxlen) override
    {
        // The sound server's thread reads the feed the player's thread made; the hand-over runs
        // through the sound library, whose ordering the thread checker cannot see: this makes it
        // visible.
        if (!_made.load(std::memory_order_acquire)) return 0;
        qint64 out = 0;
        while (out < maxlen) {
            if (_pos == _len) {
                // A sink that is no longer the player's, or a stopped player, gets nothing more.
                if (_player->isStop() || _current.load() != _generation) {
                    break;
                }
                _player->playFrame(_frame.data(), _frameSize);
                _pos = 0;
                _len = _frameSize;
            }
            const qint64 n = std::min<qint64>(_len - _pos, maxlen - out);
            std::memcpy(data + out, _frame.data() + _pos, static_cast<size_t>(n));
            _pos += static_cast<int32_t>(n);
            out += n;
        }
        return out;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    std::atomic<bool> _made{false};
    QorDeviceAudioPlayer* _player;
    int32_t _frameSize;
    uint64_t _generation;
    const std::atomic<uint64_t>& _current;
    std::array<uint8_t, RingBuffer::kDefaultFrameSize> _frame{};
    int32_t _pos = 0;
    int32_t _len = 0;
};

constexpr int64_t kMs = 1000000;
constexpr int64_t kFrameNs = 10 * kMs;

void Log(int level, const char* func, const char* format, auto... args)
{
    char line[256];
    std::snprintf(line, sizeof line, format, args...);
    QOR_LOG(level, func, line);
}

}  // namespace

std::shared_ptr<QorDeviceAudioPlayer> QorDeviceAudioPlayer::create()
{
    std::shared_ptr<QorDeviceAudioPlayer> player(new QorDeviceAudioPlayer());
    if (!player->_ringBuffer.buffer) {
        QOR_LOG(4, "init", "RingBuffer_Init failed");
        return nullptr;
    }
    return player;
}

QorDeviceAudioPlayer::QorDeviceAudioPlayer()
{
    if (!RingBuffer_Init(_ringBuffer, RingBuffer::kDefaultFrameSize)) {
        return;
    }
    _remainder.resize(RingBuffer::kDefaultFrameSize);
    _audio_play_queue = std::make_unique<QorLoopThread>("qor.audio.player", QThread::HighPriority);
}

QorDeviceAudioPlayer::~QorDeviceAudioPlayer()
{
    if (_audio_play_queue == nullptr) {
        return;
    }
    destroyAudioQueue();
    if (isPlaybackThread()) {
        // The last owner let go on the playback thread itself, which cannot join itself.
        std::thread([loop = _audio_play_queue.release()] { delete loop; }).detach();
    } else {
        _audio_play_queue.reset();
    }
    RingBuffer_Dealloc(_ringBuffer);
}

bool QorDeviceAudioPlayer::isPlaybackThread() const
{
    return _audio_play_queue && _audio_play_queue->isCurrent();
}

void QorDeviceAudioPlayer::runOnPlaybackThread(std::function<void()> task, bool wait)
{
    if (wait) {
        _audio_play_queue->run(task);
    } else {
        _audio_play_queue->post(std::move(task));
    }
}

void QorDeviceAudioPlayer::audioFormat(AudioFormat desc)
{
    {
        std::lock_guard guard(_lock);
        _audioDesc = desc;
    }
    _gotDesc = true;
    Log(2, "audioFormat",
        "audioFormat: rate=%f, fmt=%-4.4s, flags=%u, bytes/pkt=%u, frames/pkt=%u, bytes/frame=%u, chans/frame=%u, "
        "bits/chan=%u",
        desc.sampleRate, "lpcm", desc.formatFlags, desc.bytesPerPacket, desc.framesPerPacket, desc.bytesPerFrame,
        desc.channelsPerFrame, desc.bitsPerChannel);
    // A new format replaces the running sink: the old one would play the new PCM at the old rate.
    // The same format again (every reconnect and size switch repeats the stream information)
    // keeps the sink and the frames queued for it.
    {
        std::lock_guard guard(_buildLock);
        ++_pendingBuilds;
    }
    runOnPlaybackThread([this] {
        bool same = false;
        {
            std::lock_guard guard(_lock);
            same = _audioqueue != nullptr && _sinkDesc == _audioDesc;
        }
        if (!same) {
            destroyAudioQueueOnPlaybackQueue();
            createAudioQueue();
        }
        std::lock_guard guard(_buildLock);
        --_pendingBuilds;
        _buildDone.notify_all();
    });
}

void QorDeviceAudioPlayer::createAudioQueue()
{
    AudioFormat desc;
    {
        std::lock_guard guard(_lock);
        if (!_gotDesc.load() || _audioqueue != nullptr) {
            return;
        }
        desc = _audioDesc;
    }
    const double frame = desc.sampleRate / 100 * desc.bitsPerChannel / 8 * desc.channelsPerFrame;
    const int32_t frameSize = frame > 0 && frame <= RingBuffer::kDefaultFrameSize ? static_cast<int32_t>(frame) : 0;
    {
        // Frames of the old format must not be played at the new rate, nor a partial one completed.
        std::lock_guard guard(_writeLock);
        _pcmFrameSize = frameSize;
        _channels = frameSize > 0 ? static_cast<int32_t>(desc.channelsPerFrame) : 0;
        _remainderLen = 0;
        RingBuffer_Clear(_ringBuffer);
        _arrivals = {};
        _dueNs = 0;
        _lateNs = 0;
        _owedFrames = 0;
        _concealAsked = false;
    }
    resetPlayState();
    if (frameSize == 0 || desc.bitsPerChannel != 16) {
        Log(4, "createAudioQueue", "Failed to new audioqueue output : %d", static_cast<int>(frame));
        return;
    }
    QAudioFormat format;
    format.setSampleRate(static_cast<int>(desc.sampleRate));
    format.setChannelCount(static_cast<int>(desc.channelsPerFrame));
    format.setSampleFormat(QAudioFormat::Int16);
    const uint64_t generation = ++_generation;
    auto* sink = new QAudioSink(QMediaDevices::defaultAudioOutput(), format);
    sink->setBufferSize(static_cast<qsizetype>(frameSize) * kBufferFrames);
    sink->setVolume(1.0);
    auto* feed = new PcmFeed(this, frameSize, generation, _generation);
    // Unbuffered: a buffered QIODevice reads 16 KiB ahead of the sink, 85 ms of sound that would
    // sit between the ring and the sound server unseen by the trimming.
    feed->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    bool superseded = false;
    {
        std::lock_guard guard(_lock);
        // Building the sink can spin Qt's event loop; a destroyAudioQueue that ran meanwhile wins.
        superseded = !_gotDesc.load() || _audioqueue != nullptr;
        if (!superseded) {
            _audioqueue = sink;
            _sinkDesc = desc;
            _feed = feed;
            // Under the lock, so that a destroyAudioQueue on another thread either comes after
            // this (and stops the sink) or before it (and the sink is dropped above).
            _isStop = false;
        }
    }
    if (superseded) {
        // Not under _lock: a sink's destructor spins Qt's event loop too, which can run a queued
        // destroyAudioQueueOnPlaybackQueue that takes the lock on this very thread.
        delete sink;
        delete feed;
        return;
    }
    QIODevice* out = sink->start();
    if (out == nullptr || sink->error() != QAudio::NoError) {
        Log(4, "createAudioQueue", "AudioQueueStart Error %d", static_cast<int>(sink->error()));
        return;
    }
    // The pump hands the server the feed's frames as pumpFrames paces them: it runs on this thread's
    // loop, beside the sink, and goes before it (destroyAudioQueueOnPlaybackQueue).
    auto* pump = new QTimer();
    pump->setTimerType(Qt::PreciseTimer);
    pump->setInterval(kPumpMs);
    QObject::connect(pump, &QTimer::timeout, pump, [this, sink, out, feed, frameSize, generation] {
        if (_generation.load() != generation || _isStop.load()) {
            return;
        }
        const int32_t frames = pumpFrames(_now.load()(), sink->bytesFree(), sink->bufferSize());
        std::array<char, RingBuffer::kDefaultFrameSize> frame{};
        for (int32_t i = 0; i < frames; ++i) {
            const qint64 n = feed->read(frame.data(), frameSize);
            if (n <= 0) {
                break;
            }
            // The room the server reported is the room it has: a frame goes whole or not at all.
            if (out->write(frame.data(), n) != n) {
                Log(4, "pump", "%s", "audio sink took part of a frame");
                break;
            }
        }
    });
    {
        std::lock_guard guard(_lock);
        if (_audioqueue != sink) {
            delete pump;
            return;
        }
        _pump = pump;
    }
    pump->start();
}

void QorDeviceAudioPlayer::destroyAudioQueueOnPlaybackQueue()
{
    QAudioSink* sink = nullptr;
    QObject* feed = nullptr;
    QObject* pump = nullptr;
    {
        std::lock_guard guard(_lock);
        sink = std::exchange(_audioqueue, nullptr);
        feed = std::exchange(_feed, nullptr);
        pump = std::exchange(_pump, nullptr);
    }
    // The pump first: stopping the sink spins Qt's event loop, where it would fire.
    delete pump;
    // In this order, on the thread that owns the sink. The device serves nothing from now on;
    // suspend() corks the server's stream and waits for the server's answer, so that of the
    // stream's requests only its removal is left outstanding; stop() removes the stream under the
    // sound library's lock and returns stopped; then the sink goes and, last, the device it read.
    ++_generation;
    if (sink != nullptr) {
        sink->suspend();
        sink->stop();
        if (sink->state() != QAudio::StoppedState) {
            Log(4, "destroyAudioQueue", "audio sink did not stop: %d", static_cast<int>(sink->state()));
        }
        delete sink;
    }
    delete feed;
}

void QorDeviceAudioPlayer::destroyAudioQueue()
{
    {
        std::lock_guard guard(_lock);
        _isStop = true;
        _gotDesc = false;
    }
    runOnPlaybackThread([this] { destroyAudioQueueOnPlaybackQueue(); }, true);
    std::lock_guard guard(_writeLock);
    _remainderLen = 0;
    _owedFrames = 0;
    _concealAsked = false;
    RingBuffer_Clear(_ringBuffer);
}

std::unique_ptr<QIODevice> QorDeviceAudioPlayer::takeSinkDevice()
{
    // On the playback thread, where the sink reads: a read it had begun ends before the caller's.
    runOnPlaybackThread([this] { destroyAudioQueueOnPlaybackQueue(); }, true);
    const int32_t frameSize = _pcmFrameSize.load();
    if (frameSize <= 0) {
        return nullptr;
    }
    resetPlayState();
    auto feed = std::make_unique<PcmFeed>(this, frameSize, _generation.load(), _generation);
    feed->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    return feed;
}

void QorDeviceAudioPlayer::waitIdle()
{
    std::unique_lock guard(_buildLock);
    _buildDone.wait(guard, [this] { return _pendingBuilds == 0; });
}

QAudioSink* QorDeviceAudioPlayer::audioQueue() const
{
    std::lock_guard guard(_lock);
    return _audioqueue;
}

void QorDeviceAudioPlayer::audioSampleBuffer(std::vector<uint8_t> pcm, int64_t /*presentTimeMs*/)
{
    if (pcm.empty()) {
        return;
    }
    std::lock_guard guard(_writeLock);
    const int32_t frameSize = _pcmFrameSize.load();
    if (frameSize <= 0) {
        return;
    }
    const int64_t now = _now.load()();
    if (_dueNs != 0 && now - _lastArrivalNs > kQuietMs * kMs) {
        // After a pause the device starts afresh: nothing concealed is owed by its new sound.
        _owedFrames = 0;
    }
    noteArrival(now, static_cast<int64_t>(pcm.size()) * kFrameNs / frameSize);
    _concealAsked = false;
    storeLocked(pcm, false);
    // After the frames: a read that finds the packet come finds its frames in the ring too.
    _lastWriteNs = now;
    stored();
}

void QorDeviceAudioPlayer::audioConcealment(std::function<void()> conceal)
{
    std::lock_guard guard(_concealLock);
    _conceal = std::move(conceal);
}

void QorDeviceAudioPlayer::audioConcealedBuffer(std::vector<uint8_t> pcm)
{
    std::lock_guard guard(_writeLock);
    if (pcm.empty() || _pcmFrameSize.load() <= 0 || !_concealAsked.exchange(false)) {
        return;
    }
    storeLocked(pcm, true);
    stored();
}

void QorDeviceAudioPlayer::storeLocked(const std::vector<uint8_t>& pcm, bool concealed)
{
    const size_t fs = static_cast<size_t>(_pcmFrameSize.load());
    const uint8_t* p = pcm.data();
    size_t left = pcm.size();
    // A packet need not end on a frame boundary: its tail starts the next packet's first frame.
    if (_remainderLen > 0) {
        const size_t n = std::min(fs - _remainderLen, left);
        std::memcpy(_remainder.data() + _remainderLen, p, n);
        _remainderLen += n;
        p += n;
        left -= n;
        if (_remainderLen < fs) {
            return;
        }
        writeFrameLocked(_remainder.data(), concealed);
        _remainderLen = 0;
    }
    for (; left >= fs; p += fs, left -= fs) {
        writeFrameLocked(p, concealed);
    }
    std::memcpy(_remainder.data(), p, left);
    _remainderLen = left;
}

void QorDeviceAudioPlayer::writeFrameLocked(const uint8_t* frame, bool concealed)
{
    const int32_t frameSize = _pcmFrameSize.load();
    const int64_t now = _now.load()();
    if (concealed) {
        ++_owedFrames;
        ++_concealed;
    } else {
        if (_owedFrames > 0) {
            // Concealment already stood for this frame's time.
            --_owedFrames;
            ++_replaced;
            return;
        }
    }
    // The sound server may take nothing for a second after the sink starts (and now and then
    // later): keep the newest frames only, so the backlog neither becomes lasting latency nor
    // fills the ring and goes 50 frames at a time.
    if (_ringBuffer.count.load() >= kStallFill && now - _lastReadNs.load() > _stallNs.load()) {
        _discarded += static_cast<uint64_t>(RingBuffer_Discard(_ringBuffer, _ringBuffer.count.load() - kStallFill + 1));
    }
    if (RingBuffer_Write(_ringBuffer, frame, frameSize) == 1) {
        ++_stored;
        return;
    }
    // Full: drop the oldest frames so the delay stays under the ring's 600 ms.
    _discarded += static_cast<uint64_t>(RingBuffer_Discard(_ringBuffer, kMaxDiscard));
    _stored += static_cast<uint64_t>(RingBuffer_Write(_ringBuffer, frame, frameSize));
}

int64_t QorDeviceAudioPlayer::steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int32_t QorDeviceAudioPlayer::jitterTarget(int64_t lateNs)
{
    const int64_t late = std::max<int64_t>(0, lateNs);
    const int64_t frames = (late + kFrameNs - 1) / kFrameNs + kJitterMargin;
    return static_cast<int32_t>(std::clamp<int64_t>(frames, kTargetFill, kMaxTargetFill));
}

void QorDeviceAudioPlayer::noteArrival(int64_t now, int64_t durationNs)
{
    const int64_t index = now / (kJitterWindowMs * kMs);
    const auto live = [index](const LateWindow& w) { return w.index >= 0 && w.index > index - kJitterWindows; };
    const auto steadiest = [&](int64_t low) {
        for (const LateWindow& w : _arrivals) {
            if (live(w)) {
                low = std::min(low, w.low);
            }
        }
        return low;
    };
    if (_dueNs == 0 || now - _lastArrivalNs > kQuietMs * kMs) {
        // The first packet of a spell is as punctual as the steadiest one remembered.
        constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
        const int64_t low = steadiest(kNone);
        _dueNs = now - (low == kNone ? 0 : low);
    }
    _lastArrivalNs = now;
    _packetNs = durationNs;
    const int64_t delay = now - _dueNs;
    _dueNs += durationNs;
    LateWindow& current = _arrivals[static_cast<size_t>(index % kJitterWindows)];
    if (current.index != index) {
        current = LateWindow{index, delay, {}};
    }
    current.low = std::min(current.low, delay);
    const int64_t late = delay - steadiest(delay);
    uint16_t& count = current.counts[static_cast<size_t>(std::min<int64_t>(late / (kLateBinMs * kMs), kLateBins - 1))];
    count = static_cast<uint16_t>(std::min<int>(count + 1, std::numeric_limits<uint16_t>::max()));

    std::array<uint32_t, kLateBins> counts{};
    for (const LateWindow& w : _arrivals) {
        if (live(w)) {
            for (size_t bin = 0; bin < counts.size(); ++bin) {
                counts[bin] += w.counts[bin];
            }
        }
    }
    // The upper edge of the latest bin that holds more than the outliers: its packets count as late
    // as the bin reaches.
    uint32_t above = 0;
    size_t quantileBin = 0, peakBin = 0;
    for (size_t bin = counts.size(); bin-- > 0;) {
        if (counts[bin] == 0) {
            continue;
        }
        peakBin = std::max(peakBin, bin);
        above += counts[bin];
        if (above > kLateOutliers) {
            quantileBin = bin;
            break;
        }
    }
    _lateNs = static_cast<int64_t>(quantileBin + 1) * kLateBinMs * kMs;
    _latePeakNs = static_cast<int64_t>(peakBin + 1) * kLateBinMs * kMs;
}

int32_t QorDeviceAudioPlayer::pumpFrames(int64_t nowNs, int64_t freeBytes, int64_t bufferBytes)
{
    const int32_t frameSize = _pcmFrameSize.load();
    if (frameSize <= 0) {
        return 0;
    }
    const auto room = static_cast<int32_t>(std::clamp<int64_t>(freeBytes / frameSize, 0, bufferBytes / frameSize));
    const auto depth = static_cast<int32_t>(std::max<int64_t>(0, (bufferBytes - freeBytes) / frameSize));
    if (_pumpNextNs == 0) {
        // The start: the server is filled (PulseAudio plays nothing before its buffer is nearly
        // full), and the pace counts from here.
        _pumpNextNs = nowNs + kFrameNs;
        _pumpWindowEndNs = nowNs + kPumpWindowMs * kMs;
        _pumpLeastRoom = 0;
        // Taken for deep until it shows otherwise: the margin would otherwise be trimmed away
        // again once a window had shown it.
        _pumpShallowNs = nowNs - kPumpWindowMs * kMs;
        return room;
    }
    const auto dueNow = [&] {
        const int64_t due = nowNs >= _pumpNextNs ? (nowNs - _pumpNextNs) / kFrameNs + 1 : 0;
        return static_cast<int32_t>(std::min<int64_t>(due, room));
    };
    int32_t frames = dueNow();
    _pumpDepth = depth;
    _pumpLeastRoom = std::min(_pumpLeastRoom, room - frames);
    // What the server must hold for a frame the ring lacks to be owed rather than read: a deep
    // server down to kShallowFrames, a shallow one kDeepFrames.
    const int32_t cover = _serverDeep ? kShallowFrames : kDeepFrames;
    if (depth < cover) {
        _pumpShallowNs = nowNs;
    }
    // Shallow at once, deep again after a whole window; the margin the ring built meanwhile goes.
    const bool deep = nowNs - _pumpShallowNs >= kPumpWindowMs * kMs;
    if (deep != _serverDeep) {
        _marginLeft = deep ? _marginBuilt : 0;
        _marginBuilt = 0;
    }
    _serverDeep = deep;
    if (nowNs >= _pumpWindowEndNs) {
        // The server had room for a frame it was not handed all the window long: its clock runs
        // faster than ours, and its level sinks by what it is not handed. One frame more is due.
        if (_pumpLeastRoom > 0) {
            _pumpNextNs -= kFrameNs;
            frames = dueNow();
            // Where the ring keeps no frame to spare for it, it is the frame just played again.
            _stretchOwed = _serverDeep && _primed;
        }
        _pumpWindowEndNs = nowNs + kPumpWindowMs * kMs;
        _pumpLeastRoom = room - frames;
    }
    if (_primed && frames > 0) {
        // A frame the ring does not hold yet waits for its packet while the server holds `cover`
        // without it: read now it would be concealment or silence, and the packet it waits for is
        // seldom more than a few milliseconds behind.
        // A frame owed to a faster server is played twice, joined to the next one in the ring.
        const int32_t held = _ringBuffer.count.load();
        frames = std::min(frames, std::max(held + (_stretchOwed && held > 0 ? 1 : 0), cover - depth));
    }
    // A frame due but not handed (no room, or not in the ring yet) is owed until it goes: the
    // server's requests come in pieces of up to 40 ms, early or late against our frames, and a pace
    // that gave way to each late one would fall behind the packets for good. More owed than
    // kPumpOwedFrames is a server slower than our clock, or a packet later than the server's depth:
    // that sets the pace then.
    _pumpNextNs += int64_t{frames} * kFrameNs;
    _pumpNextNs = std::max(_pumpNextNs, nowNs - kPumpOwedFrames * kFrameNs + 1);
    return frames;
}

void QorDeviceAudioPlayer::resetPlayState()
{
    _pumpNextNs = 0;
    _serverDeep = false;
    _pumpDepth = 0;
    _stretchOwed = false;
    _marginBuilt = 0;
    _marginLeft = 0;
    _windowReads = 0;
    _readsFromNs = 0;
    _framesRead = 0;
    forgetServer();
    _windowSteady = false;
    _trimLeft = 0;
    _sinceTrim = 0;
    _refilling = false;
    _primed = false;
    _sinceStretch = 0;
    _lastPlayed = false;
    _targetFill = kTargetFill;
    _lastReadNs = 0;
}

void QorDeviceAudioPlayer::forgetServer()
{
    _lastWindowHeld = kNoHeld;
    _aheadNext = 0;
    _aheadCount = 0;
}

void QorDeviceAudioPlayer::movedHeld(int64_t ns)
{
    // From now on the sum is that much higher or lower: the windows' fullest, seen before, count
    // as if seen after.
    _windowHeld += ns;
    if (_lastWindowHeld != kNoHeld) {
        _lastWindowHeld += ns;
    }
}

bool QorDeviceAudioPlayer::playFrame(uint8_t* destination, int32_t length)
{
    const int64_t now = _now.load()();
    _lastReadNs = now;
    int32_t target = jitterTarget(_lateNs.load());
    if (_serverDeep) {
        // The server covers a read that comes just before a packet (pumpFrames).
        target = std::max(int32_t{1}, target - kJitterMargin);
    }
    _targetFill = target;
    int32_t fill = _ringBuffer.count.load();
    // How far the sink's reads run ahead of the clock: what the server holds, give or take a
    // constant (and the slow drift of its clock against ours).
    if (_readsFromNs == 0) {
        _readsFromNs = now;
    }
    const int64_t ahead = _framesRead++ * kFrameNs - (now - _readsFromNs);
    // The ring and the server together: a read early, late, skipped or doubled moves frames from
    // one to the other and leaves the sum as it was. It moves with the packets' timeline alone
    // (and with every frame trimmed, played twice or filled with silence).
    const int64_t held = int64_t{fill} * kFrameNs + ahead;
    // Concealment stands in for a packet later than the cushion, so only once there has been one,
    // and more than a packet's worth: the sink's first reads take its whole buffer at once, and
    // concealment for those would leave out the punctual packets behind them, which would find the
    // ring empty again in turn.
    _primed = _primed || fill > target;
    if (_windowReads == 0) {
        _windowSteady = _primed;
        _windowAhead = ahead;
        _windowHeld = held;
    }
    _windowAhead = std::max(_windowAhead, ahead);
    _windowHeld = std::max(_windowHeld, held);
    if (++_windowReads == kTrimWindow) {
        int64_t deepest = _windowAhead;
        for (int32_t i = 0; i < _aheadCount; ++i) {
            deepest = std::max(deepest, _aheadHistory[static_cast<size_t>(i)]);
        }
        if (deepest > _windowAhead + kSpellSwingNs) {
            // More than a spell's swing: the server ran dry (or the sink stalled) and its reads run
            // that much behind the clock from now on, the frames that stood in it before being in
            // the ring. What they ran ahead before says nothing of them any more.
            forgetServer();
            deepest = _windowAhead;
        }
        if (_windowSteady) {
            _aheadHistory[static_cast<size_t>(_aheadNext)] = _windowAhead;
            _aheadNext = (_aheadNext + 1) % kServerWindows;
            _aheadCount = std::min(_aheadCount + 1, kServerWindows);
        }
        // The fill a read would find if the deepest read of the last kServerWindows windows came
        // just before a packet: the sum at its fullest (just after the packets) less a packet,
        // less the server at its fullest. With the window before, a packet early at the edge of
        // one window does not make the ring look fuller than it is.
        const int64_t top = _lastWindowHeld == kNoHeld ? _windowHeld : std::min(_windowHeld, _lastWindowHeld);
        const int64_t worst = top - _packetNs.load() - deepest;
        // Not by a window that began before the ring first held the target: its reads took the
        // sink's first buffer from a ring not yet filled. Nor with it: with its sum the backlog
        // that servers leave after their first second (seven frames on PulseAudio) would stay a
        // second longer, to be trimmed where the sound is well under way.
        _trimLeft = !_windowSteady || worst <= 0 ? 0 : std::max<int32_t>(0, static_cast<int32_t>(worst / kFrameNs) - target);
        _lastWindowHeld = _windowSteady ? _windowHeld : kNoHeld;
        _windowReads = 0;
    }
    if ((_trimLeft > 0 || _marginLeft > 0) && ++_sinceTrim >= kTrimEvery && fill > target) {
        _sinceTrim = 0;
        --(_marginLeft > 0 ? _marginLeft : _trimLeft);
        // The ring keeps the frame a discard takes, and the next joined read fades in from it.
        const int32_t cut = RingBuffer_Discard(_ringBuffer, 1);
        _trimmed += static_cast<uint64_t>(cut);
        movedHeld(-int64_t{cut} * kFrameNs);
    }
    if (_refilling && fill < target) {
        RingBuffer_ReadSilence(_ringBuffer, destination, length);
        ++_silenceRefills;
        return false;
    }
    _refilling = false;
    // The packets' clock before the count: a packet is stored before its time is.
    const int64_t lastWrite = _lastWriteNs.load();
    const bool flowing = now - lastWrite < int64_t{kStallMs} * 1000000;
    const bool overdue = now - lastWrite >= _packetNs.load();
    if (fill == 0 && _primed && now - lastWrite < kQuietMs * kMs && concealNow()) {
        fill = _ringBuffer.count.load();
    }
    // Counted over every read, not only the low ones: a sink that reads twice at a time now and
    // then shows the dip at one read in 16 or 32, and the cushion must not take seconds to build.
    _sinceStretch = std::min(_sinceStretch + 1, kStretchEvery);
    // Counted again after the packets' clock was read: a packet that came meanwhile counts as come
    // only with its frames.
    const int32_t fillNow = std::max(fill, _ringBuffer.count.load());
    const bool owed = _stretchOwed && fillNow > 0;
    // A deep server's frames beyond kShallowFrames, as the pump saw it before this read (its least:
    // the pump reads when the server has made room), are time the pump waits for a late packet
    // without reading the ring: they count towards the target as the ring's own would.
    const int32_t serverSpare = _serverDeep ? std::max(0, _pumpDepth - kShallowFrames) : 0;
    if (_lastPlayed && (owed || (fillNow + serverSpare < target && !overdue && _sinceStretch >= kStretchEvery))) {
        if (owed) {
            _stretchOwed = false;
        }
        _sinceStretch = 0;
        ++_stretched;
        if (!_serverDeep && !owed) {
            _marginBuilt = std::min(_marginBuilt + 1, kJitterMargin);
        }
        movedHeld(kFrameNs);
        std::memcpy(destination, _lastFrame.data(), static_cast<size_t>(length));
        // The frame played again follows on from its own end only through a join: from what that
        // end ran on into, the frame a discard kept when there is one (it stays kept, for the next
        // joined read), else the ring's next frame. An empty ring with nothing kept has nothing.
        if (RingBuffer_PeekFollowing(_ringBuffer, _cutFrame.data(), length) == length) {
            joinCut(destination, _cutFrame.data(), length);
        }
        return true;
    }
    // A frame trimmed here, or discarded by the writer while the sink was not reading, is the sound
    // the last frame ran on into: the frame read now is joined from it.
    bool discardedCut = false;
    const bool fits = length <= static_cast<int32_t>(_cutFrame.size());
    const bool played = fits && RingBuffer_ReadJoined(_ringBuffer, destination, length, _cutFrame.data(), discardedCut) == length;
    if (!played) {
        RingBuffer_ReadSilence(_ringBuffer, destination, length);
        ++_silenceRefills;
    } else if (discardedCut) {
        joinCut(destination, _cutFrame.data(), length);
    }
    _lastPlayed = played && length <= static_cast<int32_t>(_lastFrame.size());
    if (_lastPlayed) {
        std::memcpy(_lastFrame.data(), destination, static_cast<size_t>(length));
    }
    if (played) {
        ++_played;
    } else if (!flowing) {
        _primed = false;
    } else {
        // Ran dry while PCM is flowing: a packet later than the target covers. It raises the
        // target when it comes, and the ring fills up to that before playing on: one longer gap
        // that builds the cushion the next late packet needs, instead of a gap at each.
        _refilling = true;
    }
    return played;
}

void QorDeviceAudioPlayer::joinCut(uint8_t* frame, const uint8_t* cut, int32_t length) const
{
    const int32_t channels = std::max(1, _channels.load());
    const int32_t frames = length / 2 / channels;  // sample frames in the 10 ms
    const int32_t join = frames * kJoinMs / 10;
    for (int32_t i = 0; i < join; ++i) {
        // A raised cosine: a straight line's corners at both ends bend the tone more than it
        // bends itself.
        const double t = static_cast<double>(i + 1) / (join + 1);
        const double w = 0.5 - 0.5 * std::cos(M_PI * t);
        for (int32_t c = 0; c < channels; ++c) {
            const size_t at = (static_cast<size_t>(i) * static_cast<size_t>(channels) + static_cast<size_t>(c)) * 2;
            int16_t from = 0, to = 0;
            std::memcpy(&from, cut + at, 2);
            std::memcpy(&to, frame + at, 2);
            const auto sample = static_cast<int16_t>(std::lround(from + w * (to - from)));
            std::memcpy(frame + at, &sample, 2);
        }
    }
}

bool QorDeviceAudioPlayer::concealNow()
{
    // One request at a time: an answer that did not come in time is not waited for again.
    if (_concealAsked.load() || _owedFrames.load() >= kMaxConcealFrames) {
        return false;
    }
    std::function<void()> conceal;
    {
        std::lock_guard guard(_concealLock);
        conceal = _conceal;
    }
    if (!conceal) {
        return false;
    }
    // Not under the wait's lock: the source may go away in this call, and its queue's last work
    // stores into the ring.
    _concealAsked = true;
    conceal();
    std::unique_lock guard(_concealWaitLock);
    return _concealDone.wait_for(guard, std::chrono::milliseconds(kConcealWaitMs),
                                 [this] { return _ringBuffer.count.load() > 0; });
}

void QorDeviceAudioPlayer::stored()
{
    {
        std::lock_guard guard(_concealWaitLock);
    }
    _concealDone.notify_all();
}

bool QorDeviceAudioPlayer::refillFrame(uint8_t* destination, int32_t length)
{
    if (RingBuffer_Read(_ringBuffer, destination, length) == length) {
        return true;
    }
    RingBuffer_ReadSilence(_ringBuffer, destination, length);
    ++_silenceRefills;
    return false;
}
