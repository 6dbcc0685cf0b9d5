#pragma once

#include <functional>
#include <string>

#include "VideoFormatDesc.h"

struct AVBufferRef;

// VAAPI on a DRM render node, used only when the node opens and a self-test on it succeeds; the
// answer is found once per process and codec. Everything else decodes in software.
class QorHardwareDecoder {
public:
    // The self-test run on an opened device; true when the device can decode the codec.
    using SelfTest = std::function<bool(AVBufferRef* device, VideoFormatDesc::Codec codec)>;

    // A new reference to the VAAPI device for the codec, or null for software decoding.
    static AVBufferRef* deviceFor(VideoFormatDesc::Codec codec);
    static bool available(VideoFormatDesc::Codec codec);

    // Seams: the render node to open ("" keeps the default search of /dev/dri) and the self-test.
    // Both forget the answers found so far.
    static void setRenderNodeForTesting(std::string path);
    static void setSelfTestForTesting(SelfTest test);
};
