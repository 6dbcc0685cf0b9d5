#pragma once

#include <QImage>

#include <array>

struct AVFrame;
struct SwsContext;

// Turns a decoded picture into an RGB32 image of the picture's own size (the painter scales it to
// the view), on the main thread and only for the picture a paint shows. The images come from a
// small pool and are written again once nobody else holds them, so a steady stream allocates no
// picture memory per frame.
class QorVideoImageConverter {
public:
    static constexpr int kPoolSize = 3;

    QorVideoImageConverter() = default;
    ~QorVideoImageConverter();
    QorVideoImageConverter(const QorVideoImageConverter&) = delete;
    QorVideoImageConverter& operator=(const QorVideoImageConverter&) = delete;

    // A null image when the picture cannot be converted.
    QImage convert(const AVFrame* picture);
    // Pictures converted and images allocated so far (tests, benchmarks).
    uint64_t conversions() const { return conversions_; }
    uint64_t allocations() const { return allocations_; }

private:
    QImage* freeImage(int width, int height);

    SwsContext* sws_ = nullptr;
    std::array<QImage, kPoolSize> pool_;
    uint64_t conversions_ = 0;
    uint64_t allocations_ = 0;
};
