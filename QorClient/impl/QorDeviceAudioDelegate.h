#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "AudioFormat.h"

// The sink of a stream's sound (the audio player). Every message is optional: a delegate that
// leaves one out answers false from implements() for it and is skipped.
class QorDeviceAudioDelegate {
public:
    enum class Method { AudioFormat, AudioSampleBuffer, AudioConcealment };

    virtual ~QorDeviceAudioDelegate() = default;
    virtual bool implements(Method) const { return true; }

    // On the audio queue, or on the thread that sets the delegate.
    virtual void audioFormat(AudioFormat) {}
    // Interleaved signed 16-bit PCM and the packet's time in milliseconds; on the audio queue.
    virtual void audioSampleBuffer(std::vector<uint8_t> /*pcm*/, int64_t /*presentTimeMs*/) {}

    // Sound standing in for a packet that is late: the source's decoder continues the stream
    // (its loss concealment) when asked. `conceal` may be called on any thread and returns at
    // once; the answer comes as audioConcealedBuffer on the audio queue, the length of the last
    // packet. A later setter replaces an earlier one; an empty function withdraws it.
    virtual void audioConcealment(std::function<void()> /*conceal*/) {}
    virtual void audioConcealedBuffer(std::vector<uint8_t> /*pcm*/) {}
};
