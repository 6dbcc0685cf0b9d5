#include "TransStream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <opus.h>

#include "QorLog.h"
#include "SerialQueue.h"

namespace {

struct StartCode {
    const uint8_t* code;  // first byte of the start code
    const uint8_t* unit;  // first byte of the unit behind it
};

// The next start code at or after `p`, reading only inside [p, end). Its unit may be empty (a
// start code in the last bytes): such a code still ends the unit before it, but starts none.
// Looks for the 0x01 first (memchr), since compressed data rarely holds one.
std::optional<StartCode> findNaluStart(const uint8_t* p, const uint8_t* end)
{
    if (end - p < 3) {
        return std::nullopt;
    }
    const uint8_t* q = p + 2;
    while (q < end) {
        q = static_cast<const uint8_t*>(std::memchr(q, 1, static_cast<std::size_t>(end - q)));
        if (q == nullptr) {
            break;
        }
        if (q[-1] == 0 && q[-2] == 0) {
            const uint8_t* code = (q - 3 >= p && q[-3] == 0) ? q - 3 : q - 2;
            return StartCode{code, q + 1};
        }
        ++q;
    }
    return std::nullopt;
}

void WriteBigEndian32(uint8_t* out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

}  // namespace

std::shared_ptr<TransStream> TransStream::create(Clock clock)
{
    return std::shared_ptr<TransStream>(new TransStream(std::move(clock)));
}

TransStream::TransStream(Clock clock)
    : _clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      _video_queue(std::make_unique<platform::SerialQueue>("qor.video.trans")),
      _audio_queue(std::make_unique<platform::SerialQueue>("qor.audio.trans"))
{
}

TransStream::~TransStream()
{
    // The queues run what they hold first; queued work holds only a weak reference, so none of it
    // touches this object any more.
    _video_queue.reset();
    _audio_queue.reset();
    if (_decoder != nullptr) {
        opus_decoder_destroy(_decoder);
    }
}

void TransStream::setVideoDelegate(std::weak_ptr<QorDeviceVideoDelegate> delegate)
{
    std::lock_guard lock(_mutex);
    _videoDelegate = std::move(delegate);
    _needResetVideo = true;
}

void TransStream::setAudioDelegate(std::weak_ptr<QorDeviceAudioDelegate> delegate)
{
    {
        std::lock_guard lock(_mutex);
        _audioDelegate = delegate;
    }
    if (std::shared_ptr<QorDeviceAudioDelegate> sink = delegate.lock();
        sink && sink->implements(QorDeviceAudioDelegate::Method::AudioConcealment)) {
        std::weak_ptr<TransStream> weak = weak_from_this();
        sink->audioConcealment([weak] {
            if (std::shared_ptr<TransStream> self = weak.lock()) {
                self->_audio_queue->Post([weak] {
                    if (std::shared_ptr<TransStream> stream = weak.lock()) {
                        stream->concealAudio();
                    }
                });
            }
        });
    }
    notifyAudioFormat();
}

std::shared_ptr<QorDeviceVideoDelegate> TransStream::videoDelegate() const
{
    std::lock_guard lock(_mutex);
    return _videoDelegate.lock();
}

std::shared_ptr<QorDeviceAudioDelegate> TransStream::audioDelegate() const
{
    std::lock_guard lock(_mutex);
    return _audioDelegate.lock();
}

void TransStream::configResetVideo(std::function<void()> block)
{
    std::lock_guard lock(_mutex);
    _resetVideoBlock = std::move(block);
}

void TransStream::configOnDecoderErrorView(std::function<void()> block)
{
    std::lock_guard lock(_mutex);
    _decoderViewError = std::move(block);
}

void TransStream::configRotaionChange(std::function<void(int64_t)> block)
{
    std::lock_guard lock(_mutex);
    _rotaionChange = std::move(block);
}

void TransStream::finish()
{
    if (_finish.exchange(true)) {
        return;
    }
    // Pictures held back for reordering would otherwise never leave the decoder.
    std::weak_ptr<TransStream> weak = weak_from_this();
    _video_queue->Post([weak] {
        std::shared_ptr<TransStream> self = weak.lock();
        std::shared_ptr<QorDeviceVideoDelegate> delegate = self ? self->videoDelegate() : nullptr;
        if (delegate && delegate->implements(QorDeviceVideoDelegate::Method::VideoStreamEnd)) {
            delegate->videoStreamEnd();
        }
    });
}

bool TransStream::isH265() const { return _videoCodecId.load() == 1; }

void TransStream::waitIdle()
{
    _video_queue->PostAndWait([] {});
    _audio_queue->PostAndWait([] {});
}

// ---------------------------------------------------------------- video

void TransStream::onVideo(const QorVideoParam* param, const uint8_t* data, int32_t size)
{
    if (_finish || param == nullptr || data == nullptr || size <= 0) {
        return;
    }
    if (param->idr) {
        QOR_LOG(2, "onVideo", "got idr");
    }
    const bool hevc = isH265();
    const uint8_t* end = data + size;
    std::vector<Range> slices;
    bool key = true;
    std::optional<StartCode> at = findNaluStart(data, end);
    while (at && at->unit < end) {
        const uint8_t* unit = at->unit;
        // Searched from the byte after the header, so the search never starts past the end.
        std::optional<StartCode> next = findNaluStart(unit + 1, end);
        const uint8_t* unit_end = next ? next->code : end;
        // Zero bytes before the next start code are padding, not part of the unit.
        while (unit_end > unit && unit_end[-1] == 0) {
            --unit_end;
        }
        if (unit_end > unit) {
            int type = hevc ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
            processNalu(type, Range{unit, unit_end}, slices, key);
        }
        at = next;
    }
    if (!slices.empty()) {
        transVideo(param, key, slices);
    }
}

void TransStream::processNalu(int type, Range unit, std::vector<Range>& slices, bool& key)
{
    if (isH265()) {
        switch (type) {
        case 32: saveHeader(_vps, unit); return;
        case 33: saveHeader(_sps, unit); return;
        case 34: saveHeader(_pps, unit); return;
        default: break;
        }
        // Random access points (BLA 16-18, IDR 19-20, CRA 21) start a picture a decoder can join
        // at; an encoder's open GOP makes its key frames CRAs. Every other picture (trailing,
        // sub-layer switching, and the leading pictures RADL and RASL that B-frames and an open
        // GOP bring) is a non-key slice.
        if (type >= 16 && type <= 21) {
            slices.push_back(unit);
        } else if (type <= 9) {
            slices.push_back(unit);
            key = false;
        }
        return;
    }
    switch (type) {
    case 7: saveHeader(_sps, unit); return;
    case 8: saveHeader(_pps, unit); return;
    case 5: slices.push_back(unit); return;
    case 1:
        slices.push_back(unit);
        key = false;
        return;
    default: return;
    }
}

void TransStream::saveHeader(std::vector<uint8_t>& set, Range unit)
{
    auto length = static_cast<std::size_t>(unit.end - unit.start);
    if (set.size() != length || std::memcmp(set.data(), unit.start, length) != 0) {
        set.assign(unit.start, unit.end);
        _videoFormatChange = true;
    }
    checkVideoFormatDescription();
}

void TransStream::checkVideoFormatDescription()
{
    if (!_videoFormatChange) {
        return;
    }
    _formatDescription.reset();
    const bool hevc = isH265();
    if (_sps.empty() || _pps.empty() || (hevc && _vps.empty())) {
        return;
    }
    int status = 0;
    auto desc = VideoFormatDesc::Create(hevc ? VideoFormatDesc::Codec::HEVC : VideoFormatDesc::Codec::H264, _vps,
                                        _sps, _pps, &status);
    if (!desc) {
        std::fprintf(stderr, "Failed to create format description: %d\n", status);
        return;
    }
    _formatDescription = desc;
    _sps.clear();
    _pps.clear();
    _vps.clear();
    _videoFormatChange = false;

    QorSizeObc size(_streamInfo.video.video_size.width, _streamInfo.video.video_size.height);
    QorSizeObc display(_streamInfo.video.original_size.width, _streamInfo.video.original_size.height);
    std::weak_ptr<TransStream> weak = weak_from_this();
    _startUpPositions.push_back(_nextSampleSeq);
    _video_queue->Post([weak, desc, size, display] {
        std::shared_ptr<TransStream> self = weak.lock();
        if (!self) {
            return;
        }
        std::shared_ptr<QorDeviceVideoDelegate> delegate = self->videoDelegate();
        if (delegate && !(size == display) && delegate->implements(QorDeviceVideoDelegate::Method::VideoSize)) {
            delegate->videoSize(size, display);
        }
        if (delegate && delegate->implements(QorDeviceVideoDelegate::Method::VideoFormatDesc)) {
            delegate->videoFormatDesc(desc);
        }
        self->startUpDone();
    });
}

void TransStream::transVideo(const QorVideoParam* param, bool idr, const std::vector<Range>& slices)
{
    if (param->rotation != _rotaion) {
        _rotaion = param->rotation;
        std::function<void(int64_t)> block;
        {
            std::lock_guard lock(_mutex);
            block = _rotaionChange;
        }
        if (block) {
            block(_rotaion);
        }
    }
    uint64_t seq = 0;
    if (!admitSample(idr, seq)) {
        return;
    }
    std::size_t total = 0;
    for (const Range& r : slices) {
        total += 4 + static_cast<std::size_t>(r.end - r.start);
    }
    auto sample = std::make_shared<VideoSample>();
    sample->data.resize(total);
    uint8_t* out = sample->data.data();
    for (const Range& r : slices) {
        auto length = static_cast<std::size_t>(r.end - r.start);
        WriteBigEndian32(out, static_cast<uint32_t>(length));
        std::memcpy(out + 4, r.start, length);
        out += 4 + length;
    }
    sample->ptsMs = param->timestamp;
    sample->key = idr;
    sample->description = _formatDescription;

    std::weak_ptr<TransStream> weak = weak_from_this();
    _queuedSamples.fetch_add(1);
    _video_queue->Post([weak, seq, sample = std::shared_ptr<const VideoSample>(std::move(sample))] {
        if (std::shared_ptr<TransStream> self = weak.lock()) {
            self->_queuedSamples.fetch_sub(1);
            self->_takenSeq.store(seq + 1);
            if (seq < self->_skipBelow.load()) {
                self->_overloadDrops.fetch_add(1);
            } else {
                self->dispatchSampleBuffer(sample);
            }
            if (sample->key) {
                self->startUpDone();
            }
        }
    });
}

// Video queue: a description or a key frame has been handed over (a decoder built for it may
// take a few hundred ms to start, and its first pictures are slow).
void TransStream::startUpDone()
{
    _startUpDoneAt.store(_clock().time_since_epoch().count());
    _startUpsDone.fetch_add(1);
}

// Media thread. Decoding that cannot keep up must cost pictures, not latency: once a sample has
// waited kMaxQueueDelay, what waits and every sample up to the next key frame are dropped and one
// key frame is asked for. A key frame gets in ahead of them: one that finds the queue behind
// makes what waits before it stale, since only pictures already late would come of it. Time the
// queue spends on a description and on a key frame is no decoding falling behind (a new
// decoder's start-up would otherwise cost every stream's first pictures and an extra key frame):
// it is not counted.
bool TransStream::admitSample(bool key, uint64_t& seq)
{
    const auto now = _clock();
    const uint64_t oldest = std::min(std::max(_takenSeq.load(), _skipBelow.load()), _nextSampleSeq);
    const auto waiting_since = std::max(_queuedAt[oldest % kQueueCapacity],
                                        std::chrono::steady_clock::time_point(
                                            std::chrono::steady_clock::duration(_startUpDoneAt.load())));
    // Start-up work still ahead of the oldest waiting sample holds it up; later work does not yet.
    for (const uint64_t done = _startUpsDone.load(); _startUpsForgotten < done; ++_startUpsForgotten) {
        _startUpPositions.pop_front();
    }
    const bool starting = !_startUpPositions.empty() && _startUpPositions.front() <= oldest;
    const bool behind = oldest < _nextSampleSeq && !starting && now - waiting_since >= kMaxQueueDelay;
    const bool at_capacity = _queuedSamples.load() >= kQueueCapacity;
    if (key ? !at_capacity : !(_overloaded || behind || at_capacity)) {
        if (key && (_overloaded || behind)) {
            _skipBelow.store(_nextSampleSeq);
        }
        _overloaded = _overloaded && !key;
        if (key) {
            _startUpPositions.push_back(_nextSampleSeq);
        }
        seq = _nextSampleSeq++;
        _queuedAt[seq % kQueueCapacity] = now;
        return true;
    }
    _overloadDrops.fetch_add(1);
    if (!_overloaded) {
        _overloaded = true;
        _overloadEpisodes.fetch_add(1);
        _skipBelow.store(_nextSampleSeq);
        QOR_LOG(3, "transVideo", "video decoding behind: dropping to the next key frame");
        requestKeyFrameForOverload();
    } else if (now - _overloadRequestTime >= kIdrInterval) {
        // The key frame asked for did not come (a lost request, one refused as too early, or a
        // key frame that found the queue at capacity).
        requestKeyFrameForOverload();
    }
    return false;
}

void TransStream::requestKeyFrameForOverload()
{
    _overloadRequestTime = _clock();
    std::weak_ptr<TransStream> weak = weak_from_this();
    // Behind the samples already queued, which are all skipped by now: it runs once the sample
    // being decoded is done. These requests keep their own 2 s apart (above): one made shortly
    // before for a failed decode or a new sink must not leave the picture frozen for 2 s.
    _video_queue->Post([weak] {
        if (std::shared_ptr<TransStream> self = weak.lock()) {
            self->_needResetVideo = true;
            self->_lastGetIdrTime.reset();
            self->reinitVideoStream();
        }
    });
}

void TransStream::dispatchSampleBuffer(const std::shared_ptr<const VideoSample>& sample)
{
    if (_needResetVideo && !sample->key) {
        reinitVideoStream();
        return;
    }
    _needResetVideo = false;
    std::shared_ptr<QorDeviceVideoDelegate> delegate = videoDelegate();
    if (!delegate || !delegate->implements(QorDeviceVideoDelegate::Method::VideoSampleBuffer)) {
        return;
    }
    int32_t result = delegate->videoSampleBuffer(sample);
    if (result == QorDeviceVideoDelegate::kDecoded) {
        return;
    }
    _needResetVideo = true;
    if (result == QorDeviceVideoDelegate::kEarlierFailed) {
        std::function<void()> block;
        {
            std::lock_guard lock(_mutex);
            block = _decoderViewError;
        }
        if (block) {
            block();
        }
    }
}

void TransStream::reinitVideoStream()
{
    auto now = _clock();
    if (_lastGetIdrTime && now - *_lastGetIdrTime < kIdrInterval) {
        return;
    }
    _lastGetIdrTime = now;
    std::function<void()> block;
    {
        std::lock_guard lock(_mutex);
        block = _resetVideoBlock;
    }
    if (block) {
        block();
    }
}

// ---------------------------------------------------------------- stream information and audio

void TransStream::configSteamInfo(const QorStreamInfo* info)
{
    if (_finish || info == nullptr) {
        return;
    }
    const QorStreamVideoInfo& v = info->video;
    if (v.codec_id != _streamInfo.video.codec_id || v.video_size.width != _streamInfo.video.video_size.width ||
        v.video_size.height != _streamInfo.video.video_size.height) {
        _videoFormatChange = true;
        _vps.clear();
        _sps.clear();
        _pps.clear();
    }
    _streamInfo = *info;
    // The texts belong to the caller and die with the call.
    _streamInfo.video.codec = nullptr;
    _streamInfo.video.color_space = QorColorSpace{};
    _streamInfo.audio.codec = nullptr;
    _streamInfo.audio.channel_layout = nullptr;
    _videoCodecId = v.codec_id;
    char line[96];
    std::snprintf(line, sizeof line, "video %s,%d*%d", v.codec_id != 0 ? "h265" : "h264",
                  static_cast<int>(v.video_size.width), static_cast<int>(v.video_size.height));
    QOR_LOG(2, "configSteamInfo", line);

    const uint32_t channels = info->audio.channels;
    const uint32_t sample_rate = info->audio.sample_rate;
    {
        std::lock_guard lock(_mutex);
        _audiodesc = AudioFormat{};
        _audiodesc.sampleRate = sample_rate;
        _audiodesc.channelsPerFrame = channels;
        _audiodesc.bytesPerFrame = 16 / 8 * channels;
        _audiodesc.bytesPerPacket = _audiodesc.bytesPerFrame;
        _readyAudio = true;
    }
    std::weak_ptr<TransStream> weak = weak_from_this();
    _audio_queue->Post([weak, sample_rate, channels] {
        if (std::shared_ptr<TransStream> self = weak.lock()) {
            self->notifyAudioFormat();
            // Values libopus refuses (and counts past int) leave no decoder.
            self->createAudioDecode(sample_rate > 0x7FFFFFFFu ? 0 : static_cast<int>(sample_rate),
                                    channels > 0x7FFFFFFFu ? 0 : static_cast<int>(channels));
        }
    });
}

void TransStream::notifyAudioFormat()
{
    std::shared_ptr<QorDeviceAudioDelegate> delegate;
    AudioFormat format;
    {
        std::lock_guard lock(_mutex);
        if (!_readyAudio) {
            return;
        }
        delegate = _audioDelegate.lock();
        format = _audiodesc;
    }
    if (delegate && delegate->implements(QorDeviceAudioDelegate::Method::AudioFormat)) {
        delegate->audioFormat(format);
    }
}

void TransStream::createAudioDecode(int sample_rate, int channels)
{
    if (_decoder != nullptr) {
        opus_decoder_destroy(_decoder);
        _decoder = nullptr;
    }
    int error = OPUS_OK;
    OpusDecoder* decoder = opus_decoder_create(sample_rate, channels, &error);
    if (error != OPUS_OK || decoder == nullptr) {
        if (decoder != nullptr) {
            opus_decoder_destroy(decoder);
        }
        _decoderChannels = 0;
        _pcmBuff.clear();
        return;
    }
    _decoder = decoder;
    _decoderChannels = channels;
    _lastPacketSamples = 0;
    _pcmBuff.assign(static_cast<std::size_t>(kMaxOpusSamplesPerChannel) * static_cast<std::size_t>(channels), 0);
}

void TransStream::onAudio(const QorAudioParam* param, const uint8_t* data, int32_t size)
{
    if (_finish || param == nullptr || data == nullptr || size <= 0) {
        return;
    }
    std::vector<uint8_t> packet(data, data + size);
    std::weak_ptr<TransStream> weak = weak_from_this();
    _audio_queue->Post([weak, packet = std::move(packet), present = param->timestamp] {
        if (std::shared_ptr<TransStream> self = weak.lock()) {
            self->decodeAudio(packet, present);
        }
    });
}

void TransStream::decodeAudio(const std::vector<uint8_t>& packet, int64_t present_ms)
{
    if (_decoder == nullptr) {
        return;
    }
    int n = opus_decode(_decoder, packet.data(), static_cast<opus_int32>(packet.size()), _pcmBuff.data(),
                        kMaxOpusSamplesPerChannel, 0);
    if (n <= 0) {
        return;
    }
    _lastPacketSamples = n;
    std::shared_ptr<QorDeviceAudioDelegate> delegate = audioDelegate();
    if (!delegate || !delegate->implements(QorDeviceAudioDelegate::Method::AudioSampleBuffer)) {
        return;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(_pcmBuff.data());
    std::size_t length = static_cast<std::size_t>(n) * 2 * static_cast<std::size_t>(_decoderChannels);
    delegate->audioSampleBuffer(std::vector<uint8_t>(bytes, bytes + length), present_ms);
}

// Audio queue. The decoder's loss concealment for one packet's length: what the stream would most
// likely have gone on with. The packet it stands for is decoded as usual when it comes; the player
// keeps the timeline by leaving out as much of it as was concealed.
void TransStream::concealAudio()
{
    if (_decoder == nullptr || _lastPacketSamples <= 0 || _finish) {
        return;
    }
    const int n = opus_decode(_decoder, nullptr, 0, _pcmBuff.data(), _lastPacketSamples, 0);
    if (n <= 0) {
        return;
    }
    std::shared_ptr<QorDeviceAudioDelegate> delegate = audioDelegate();
    if (!delegate || !delegate->implements(QorDeviceAudioDelegate::Method::AudioConcealment)) {
        return;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(_pcmBuff.data());
    const std::size_t length = static_cast<std::size_t>(n) * 2 * static_cast<std::size_t>(_decoderChannels);
    delegate->audioConcealedBuffer(std::vector<uint8_t>(bytes, bytes + length));
}
