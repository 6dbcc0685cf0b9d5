#pragma once

#include <cstdint>
#include <vector>

#include "AudioFormat.h"

// The sink of a stream's sound (the audio player). Every message is optional: a delegate that
// leaves one out answers false from implements() for it and is skipped.
class QorDeviceAudioDelegate {
public:
    enum class Method { AudioFormat, AudioSampleBuffer };

    virtual ~QorDeviceAudioDelegate() = default;
    virtual bool implements(Method) const { return true; }

    // On the audio queue, or on the thread that sets the delegate.
    virtual void audioFormat(AudioFormat) {}
    // Interleaved signed 16-bit PCM and the packet's time in milliseconds; on the audio queue.
    virtual void audioSampleBuffer(std::vector<uint8_t> /*pcm*/, int64_t /*presentTimeMs*/) {}
};
