#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "QorDeviceAudioDelegate.h"
#include "RingBuffer.h"

class QAudioSink;
class QIODevice;
class QObject;
class QorLoopThread;

// Plays a device's decoded PCM. audioSampleBuffer cuts it into 10 ms frames stored in a ring of 60;
// on the thread "qor.audio.player" a pump hands the sound server a frame every 10 ms, or silence
// when the ring is empty and the server about to run dry, so playback never stalls and latency
// stays bounded by the ring.
//
// Keeping the sound in step with the picture: the sink takes the ring's frames directly (no
// QIODevice buffer in between), a backlog that built up while the sound server was not reading is
// trimmed away a frame at a time while playing, and while the server reads nothing at all the ring
// keeps only the newest frames instead of filling up and then dropping 50 at once. A packet later
// than what the ring holds is covered by the source's loss concealment rather than by silence.
class QorDeviceAudioPlayer : public QorDeviceAudioDelegate {
public:
    // The sink's buffer: 100 ms. Servers keep a quarter of it as their own latency and grant the
    // rest in requests (PulseAudio 16 two and four frames in turn every 30 ms, PipeWire's pulse
    // server a 1024-sample quantum at a time): after a request the server still holds some 50 ms,
    // time enough for a playback thread the application's own work holds back. At 50 and 80 ms
    // the demo ran the servers dry now and then.
    static constexpr int kBufferFrames = 10;
    // Qt's own pull mode reads 20 ms on a 20 ms timer, only while 20 ms is free, skipping a tick now
    // and then and reading twice at the next. The player's pump looks every kPumpMs instead and
    // hands the server a frame every 10 ms of the player's clock (pumpFrames): a quantum of several
    // frames is paced out rather than taken from the ring at once, so the ring holds the network's
    // lateness and not the server's quanta. The server is filled first. Frames a late tick owes go
    // at once, and so do frames due while the server had no room once it has: PulseAudio reports
    // what it played in pieces of 20 and 40 ms, early or late against our frames. More owed than
    // kPumpOwedFrames is a server slower than our clock, which sets the pace then. After a window of
    // kPumpWindowMs in which the server always had room it was not handed (a sink faster than the
    // clock), one frame more. A frame the ring does not hold yet is owed too, while the server holds
    // kDeepFrames without it (kShallowFrames while it counts as deep).
    static constexpr int kPumpMs = 2;
    static constexpr int64_t kPumpWindowMs = 1000;
    static constexpr int32_t kPumpOwedFrames = kBufferFrames / 2;
    static constexpr int32_t kMaxDiscard = 50;
    // Playing, the ring is trimmed while the lowest fill before a read that it could come to over
    // the last two windows of kTrimWindow reads (the first one alone once the ring has held the
    // target) stays above kTargetFill frames: one frame is dropped every kTrimEvery reads, so a
    // backlog goes at a fifth of real time and a fill that only peaks above the target is left
    // alone. The window is a second long because the sound server's reads come in a pattern that
    // repeats more slowly than they do: a server whose period is not a whole number of frames
    // has room for one frame more now and then, every 160 ms for 10.67 ms periods.
    // After an underrun while PCM is flowing the sink gets silence until the ring holds the target.
    static constexpr int32_t kTargetFill = 3;
    // The target follows the network ahead of any underrun: jitterTarget of how late the latest
    // packets came (the lateness that more than kLateOutliers packets of the last kJitterWindows
    // windows of kJitterWindowMs reached, against the steadiest timeline their lengths allow). A
    // late spell leaves the target only when its window leaves the history, so the target rises at
    // once and decays slowly; a single stall of the machine (a late packet and the few held behind
    // it) does not raise it, a network that resends now and then does.
    static constexpr int kJitterWindows = 30;
    static constexpr int64_t kJitterWindowMs = 1000;
    static constexpr uint32_t kLateOutliers = 4;
    static constexpr int64_t kLateBinMs = 5;
    static constexpr int kLateBins = 41;  // the last one holds 200 ms and more
    // Frames kept beyond the lateness: the frame being read when the late packet comes, and one
    // for a read that falls just before it.
    static constexpr int32_t kJitterMargin = 2;
    // A server that still holds kDeepFrames after a frame is due needs no frame this moment: the
    // pump does not read an empty ring then (no concealment, no silence) and owes the frame until
    // its packet comes. A server that held that much all the last kPumpWindowMs (both desktop
    // servers keep about 30 to 50 ms after their requests) is itself the margin for a read just before a
    // packet: the ring's target drops by kJitterMargin, to no less than a frame. A server that
    // holds less keeps the margin in the ring, where a read that finds it empty must be served:
    // from the moment a deep server holds less than kShallowFrames until it has held kDeepFrames
    // for a whole window again, when the frames played twice to build the margin are trimmed. The
    // frame between the two is for the servers whose quanta are not whole frames: PipeWire's
    // 21.33 ms quantum, taken just before a packet's frames, leaves a server kept full with 2.9
    // frames now and then, and a moment like that taken for a shallow server would play frames
    // twice and trim them again a second later. A deep server owes a frame the ring lacks down to
    // kShallowFrames too: read from the empty ring there, on a server whose quanta come back to
    // that moment (a clock a little faster than ours), the frame would be concealment again and
    // again, each leaving the packet's own frames out. A server is taken for deep from its start. The frame more that a faster server gets once a
    // window is, where the ring has none to spare, the frame just played again.
    static constexpr int32_t kDeepFrames = 3;
    static constexpr int32_t kShallowFrames = kDeepFrames - 1;
    // A raised target needs frames the ring does not hold yet: while the fill before a read is below
    // the target, one read in kStretchEvery plays the frame just played again instead of taking
    // one, so the cushion builds up at a tenth of real time ahead of the next late packet, with no
    // gap. Not while a packet is overdue: that drain is what the cushion is for, and the packets
    // held behind the late one bring it back. A deep server's frames beyond kShallowFrames count
    // towards the target: the pump owes a frame the ring lacks while they play (PipeWire's pulse
    // server, with a 70 ms buffer and 21.33 ms quanta, holds three or four frames when the pump
    // reads, and a ring that built the target on top of that played frames twice for nothing).
    static constexpr int32_t kStretchEvery = 10;
    // A packet later than the cushion: when a read finds the ring empty while the device is sending
    // (a packet came within kQuietMs), the player asks the source's decoder for concealment (one
    // packet's length) and waits up to kConcealWaitMs for it (or for the packet), so that the sink
    // plays on with the stream's likely continuation instead of silence. As many frames of the late
    // packets as were concealed are left out when they come, so the timeline and the latency stay
    // as they were. One request is out at a time, and at most kMaxConcealFrames frames are owed:
    // past that (a device that stopped sending) the ring runs dry as before.
    static constexpr int kConcealWaitMs = 8;
    static constexpr int32_t kMaxConcealFrames = 10;
    // A pause between packets longer than this is the device going quiet, not lateness.
    static constexpr int64_t kQuietMs = 500;
    static constexpr int32_t kMaxTargetFill = 16;
    static constexpr int32_t kTrimWindow = 100;
    static constexpr int32_t kTrimEvery = 5;
    // A trim is judged by the ring and the server together (the fill plus how far the sink's reads
    // run ahead of the clock), not by the fill alone: the server's pattern of reads changes every
    // few seconds (PulseAudio's grants drift against the packets, 20 ms more or less held at the
    // fullest from one window to the next), and a ring trimmed to the target in a shallow spell
    // met the next deep one a frame or two short, played frames twice and trimmed them again.
    // Trimming stops where the deepest read of the last kServerWindows windows, coming just before
    // a packet, would still find the target. Shallow spells lasted 1 to 3 windows on PulseAudio,
    // deep ones up to 20 s. A spell is one 20 ms grant deeper than another, give or take the
    // pump's timer: a window shallower than that by more than kSpellSwingNs is a server that ran
    // dry, its reads behind the clock for good and the frames it went without in the ring, to be
    // trimmed; the deeper windows before it are forgotten.
    static constexpr int32_t kServerWindows = 10;
    static constexpr int64_t kSpellSwingNs = 25 * 1000000;
    // A frame dropped or played twice is joined to what comes after it by a crossfade of kJoinMs
    // from the sound that would have followed: a cut in a tone is heard as a click.
    static constexpr int kJoinMs = 2;
    // When the sink has taken nothing for kStallMs the ring keeps the newest kStallFill frames:
    // what arrives while the server is not reading cannot be played in time anyway. Enough to take
    // a server that ran dry back to kDeepFrames and a frame, from where the pump owes frames rather
    // than reading an empty ring; more would stay as latency (PulseAudio's null sink takes nothing
    // for its first second, and a ring that kept a buffer's worth then played 80 ms behind for a
    // second more, until trimmed).
    static constexpr int kStallMs = 100;
    static constexpr int32_t kStallFill = kDeepFrames + 1;

    // Null when the ring's storage cannot be allocated ("RingBuffer_Init failed").
    static std::shared_ptr<QorDeviceAudioPlayer> create();
    ~QorDeviceAudioPlayer() override;
    QorDeviceAudioPlayer(const QorDeviceAudioPlayer&) = delete;
    QorDeviceAudioPlayer& operator=(const QorDeviceAudioPlayer&) = delete;

    // Stores the format and builds the sink for it on the playback thread. A format equal to the
    // running sink's keeps the sink and what the ring holds; another one replaces both.
    void audioFormat(AudioFormat desc) override;
    void audioSampleBuffer(std::vector<uint8_t> pcm, int64_t presentTimeMs) override;
    void audioConcealment(std::function<void()> conceal) override;
    // Taken only when asked for (a source that is no longer this player's may still answer).
    void audioConcealedBuffer(std::vector<uint8_t> pcm) override;
    // Stops playback and releases the sink; safe on any thread, the playback thread included.
    void destroyAudioQueue();
    // Plays into the caller instead of the sound server: releases the sink and returns the device
    // it pulled from, for the current format, the reading state fresh, so that a test can read at a
    // sink's pace on a clock of its own (setClock). Null before a format. A new format builds a
    // sink again, and the returned device then serves nothing; it reads the player, so it goes first.
    std::unique_ptr<QIODevice> takeSinkDevice();

    QAudioSink* audioQueue() const;
    RingBuffer& ringBuffer() { return _ringBuffer; }
    bool isStop() const { return _isStop.load(); }
    void setIsStop(bool stop) { _isStop = stop; }
    bool gotDesc() const { return _gotDesc.load(); }
    void setGotDesc(bool got) { _gotDesc = got; }
    int32_t pcmFrameSize() const { return _pcmFrameSize.load(); }

    // One refill of `length` (= one frame) bytes: the oldest stored frame, or zeros. Returns true
    // for a stored frame. Called by the sink's device; no allocation, no wait beyond the ring lock.
    bool refillFrame(uint8_t* destination, int32_t length);
    // What the sink's device plays next: refillFrame, with the ring trimmed towards its target
    // fill. On the thread that reads for the sink (the playback thread), or a test's one thread.
    bool playFrame(uint8_t* destination, int32_t length);
    // How many frames the pump hands the server at `nowNs` (the player's clock), the server having
    // `freeBytes` of room in a buffer of `bufferBytes` (kPumpMs apart, on the pump's thread). Frames
    // due that the ring does not hold are owed while the server holds kDeepFrames without them
    // (kShallowFrames while it counts as deep).
    int32_t pumpFrames(int64_t nowNs, int64_t freeBytes, int64_t bufferBytes);

    // Counters for the benchmark and the tests: refills served with silence, frames discarded on
    // overflow or while the sink was not reading, frames trimmed while playing, frames played.
    uint64_t silenceRefills() const { return _silenceRefills.load(); }
    uint64_t discardedFrames() const { return _discarded.load(); }
    uint64_t trimmedFrames() const { return _trimmed.load(); }
    uint64_t playedFrames() const { return _played.load(); }
    uint64_t stretchedFrames() const { return _stretched.load(); }
    // Frames of concealment stored, and frames of late packets left out because concealment had
    // stood in for them; every frame that has entered the ring.
    uint64_t concealedFrames() const { return _concealed.load(); }
    uint64_t replacedFrames() const { return _replaced.load(); }
    uint64_t storedFrames() const { return _stored.load(); }
    // The lowest fill before a read that playFrame aims at now (jitterTarget of lateness()).
    int32_t targetFill() const { return _targetFill.load(); }
    // Frames the ring must hold before a read so that packets up to `lateNs` behind the steadiest
    // of them find sound: one frame per 10 ms of lateness begun plus kJitterMargin, within
    // kTargetFill..kMaxTargetFill.
    static int32_t jitterTarget(int64_t lateNs);
    // The lateness the target follows now, and the most any packet of the history came late.
    int64_t lateness() const { return _lateNs.load(); }
    int64_t latenessPeak() const { return _latePeakNs.load(); }
    // The steady clock in nanoseconds that the player times arrivals and reads with (tests set one
    // of their own, before any PCM).
    static int64_t steadyNowNs();
    void setClock(int64_t (*now)()) { _now = now; }
    // How long the sink must have taken nothing for the ring to keep only kStallFill frames
    // (kStallMs; the tests of the full-ring rule lengthen it).
    void setStallTime(std::chrono::nanoseconds time) { _stallNs = time.count(); }

    // Runs `task` on the playback thread (waits when `wait` and not already there).
    void runOnPlaybackThread(std::function<void()> task, bool wait = false);
    bool isPlaybackThread() const;
    // Waits until every format given so far has had its sink built (or refused).
    void waitIdle();

private:
    QorDeviceAudioPlayer();
    void createAudioQueue();
    void destroyAudioQueueOnPlaybackQueue();
    void writeFrameLocked(const uint8_t* frame, bool concealed = false);
    // Cuts `pcm` into frames after what the remainder holds (writer side, under _writeLock).
    void storeLocked(const std::vector<uint8_t>& pcm, bool concealed);
    void resetPlayState();
    // A trim or a frame played twice moved what the ring and the server hold by `ns`.
    void movedHeld(int64_t ns);
    // Drops what the windows before saw of the server (it ran dry, or playing (re)started).
    void forgetServer();
    // Crossfades the first kJoinMs of `frame` in from `cut`, the sound that would have played.
    void joinCut(uint8_t* frame, const uint8_t* cut, int32_t length) const;
    // Asks the source for concealment unless enough is owed and waits for the ring to hold a frame
    // (reader side); true when it does.
    bool concealNow();
    // Wakes a read waiting in concealNow (writer side, after storing).
    void stored();
    // One packet of `durationNs` of sound has arrived (writer side, under _writeLock).
    void noteArrival(int64_t now, int64_t durationNs);

    // A window of the lateness history: its index (time / kJitterWindowMs), the lowest delay of its
    // packets against the timeline and how many of them came how late (kLateBinMs bins).
    struct LateWindow {
        int64_t index = -1;
        int64_t low = 0;
        std::array<uint16_t, kLateBins> counts{};
    };

    RingBuffer _ringBuffer;
    std::atomic<bool> _isStop{false};
    std::atomic<bool> _gotDesc{false};
    std::atomic<int32_t> _pcmFrameSize{0};
    std::atomic<uint64_t> _silenceRefills{0};
    std::atomic<uint64_t> _discarded{0};
    std::atomic<uint64_t> _trimmed{0};
    std::atomic<uint64_t> _played{0};
    std::atomic<uint64_t> _stretched{0};
    std::atomic<uint64_t> _concealed{0};
    std::atomic<uint64_t> _replaced{0};
    std::atomic<uint64_t> _stored{0};
    std::atomic<int64_t> _lastReadNs{0};   // steady clock of the sink's last read, 0 none yet
    std::atomic<int64_t> _lastWriteNs{0};  // steady clock of the last PCM of a packet written
    std::atomic<int64_t> _packetNs{0};     // the sound in the last packet
    std::atomic<int32_t> _targetFill{kTargetFill};
    std::atomic<int64_t> _stallNs{int64_t{kStallMs} * 1000000};
    std::atomic<int64_t (*)()> _now{&QorDeviceAudioPlayer::steadyNowNs};
    std::atomic<int64_t> _lateNs{0};
    std::atomic<int64_t> _latePeakNs{0};
    // The writer's lateness history (under _writeLock): packets are due one after another at their
    // length, from the first of a spell on.
    std::array<LateWindow, kJitterWindows> _arrivals{};
    int64_t _dueNs = 0;          // when the next packet is due, 0 none yet
    int64_t _lastArrivalNs = 0;
    // The reader's trimming state (playFrame's thread only).
    int32_t _windowReads = 0;
    int32_t _trimLeft = 0;
    int32_t _sinceTrim = 0;
    bool _refilling = false;
    bool _primed = false;  // the ring has held the target since playing (re)started
    int32_t _sinceStretch = 0;
    bool _lastPlayed = false;  // _lastFrame holds the frame the last read played
    std::array<uint8_t, RingBuffer::kDefaultFrameSize> _lastFrame{};
    std::array<uint8_t, RingBuffer::kDefaultFrameSize> _cutFrame{};  // what a cut left out
    // The pump's pace (its thread only, which is playFrame's): when the next frame is due, 0 before
    // the first hand-over; the least room the server had in this window.
    int64_t _pumpNextNs = 0;
    int64_t _pumpWindowEndNs = 0;
    int32_t _pumpLeastRoom = 0;
    int64_t _pumpShallowNs = 0;  // when the server last counted as shallow (kShallowFrames)
    bool _serverDeep = false;    // not for the last kPumpWindowMs (playFrame's target)
    int32_t _pumpDepth = 0;      // the frames the server held at the pump's last tick, before its hand-over
    int32_t _marginBuilt = 0;    // frames played twice while it was not, up to kJitterMargin
    int32_t _marginLeft = 0;     // and those still to trim since it is again
    bool _stretchOwed = false;   // a faster server is owed a frame the ring has no spare for
    int64_t _readsFromNs = 0;    // the clock at the first read since playing (re)started, 0 none
    int64_t _framesRead = 0;     // frames handed to the sink since then
    int64_t _windowAhead = 0;    // the most the reads ran ahead of the clock in this window, ns
    static constexpr int64_t kNoHeld = std::numeric_limits<int64_t>::min();
    int64_t _windowHeld = 0;     // the most the ring and the server held in this window, ns
    int64_t _lastWindowHeld = kNoHeld;  // and in the window before, if it was steady
    std::array<int64_t, kServerWindows> _aheadHistory{};  // _windowAhead of the last steady windows
    int32_t _aheadNext = 0;
    int32_t _aheadCount = 0;
    bool _windowSteady = false;  // the ring had held the target when this window began
    std::atomic<int32_t> _channels{0};  // of the format the ring holds (16-bit samples)
    std::atomic<uint64_t> _generation{0};  // the sink whose device may take frames

    mutable std::mutex _lock;  // _audioDesc, _audioqueue
    AudioFormat _audioDesc;
    AudioFormat _sinkDesc;  // the format _audioqueue plays
    QAudioSink* _audioqueue = nullptr;
    QObject* _feed = nullptr;  // the sink's device, owned by the playback thread
    QObject* _pump = nullptr;  // the timer that moves frames from _feed to the sink, likewise

    std::mutex _writeLock;  // writer side of the ring: frame size, remainder, writeIndex
    std::vector<uint8_t> _remainder;  // partial frame kept for the next packet
    size_t _remainderLen = 0;
    std::atomic<int32_t> _owedFrames{0};  // concealed frames the next packets' frames make up for

    std::mutex _concealLock;
    std::function<void()> _conceal;  // the source's concealment, under _concealLock
    std::atomic<bool> _concealAsked{false};  // an answer is wanted
    std::mutex _concealWaitLock;
    std::condition_variable _concealDone;

    std::mutex _buildLock;
    std::condition_variable _buildDone;
    int _pendingBuilds = 0;

    std::unique_ptr<QorLoopThread> _audio_play_queue;  // "qor.audio.player"
};
