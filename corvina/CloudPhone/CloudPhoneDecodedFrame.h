#pragma once

#include <QImage>

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

// A decoded picture on its way to a render view.
struct CloudPhoneDecodedFrame {
    QImage image;
    int64_t ptsMs = 0;
    // False while the decoder has not finished writing the picture.
    bool dataReady = true;
    // The decoder's per-sample attachments: an array of objects; a first object without
    // "NotSync" marks a key frame.
    std::optional<nlohmann::json> attachments;

    bool isValid() const { return !image.isNull(); }
};
