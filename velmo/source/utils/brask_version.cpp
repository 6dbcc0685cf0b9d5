/*
 * Parses dotted version texts into four numbers and keeps a pair of versions, one read from a
 * branch text and one from numeric codes. An update replaces the pair under a mutex, and threshold
 * checks and printing read it under the same mutex. A threshold names which of the two it is
 * compared with.
 */
#include "source/utils/brask_version.h"

#include <limits>

#include "common/uvw2/logger.h"
#include "common/sdk/protocol/pb_lite/qor_common.pb.h"

namespace orrin::core {

namespace {

// One item of a version text: decimal digits accumulated left to right; a non-digit makes the
// part 0 and a value past 32 bits saturates, whichever comes first ends the item.
uint32_t ParsePart(std::string_view item)
{
    constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
    uint64_t value = 0;
    for (const char c : item) {
        if (c < '0' || c > '9') {
            return 0;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Testing after every digit keeps the value within 32 bits before the next multiplication,
        // so the 64-bit sum cannot wrap. "4294967296" yields 4294967295.
        if (value > kMax) {
            return static_cast<uint32_t>(kMax);
        }
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

// A null pointer is read as empty text, since a string_view must not be built from null.
Version::Version(const char* text) : Version(text == nullptr ? std::string_view() : std::string_view(text)) {}

Version::Version(std::string_view text)
{
    // Items fill the parts in order: "1.2" assigns only major and minor, and a fifth item is
    // ignored.
    uint32_t* const parts[] = {&major_, &minor_, &patch_, &build_};
    size_t pos = 0;
    for (uint32_t* part : parts) {
        if (pos > text.size()) {
            break;
        }
        const size_t dot = text.find('.', pos);
        *part = ParsePart(text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
        if (dot == std::string_view::npos) {
            break;
        }
        // After a trailing dot this equals the text's size, which substr accepts; the empty item
        // then parses as 0.
        pos = dot + 1;
    }
}

Version::Version(const qor_protobuf::Version& message)
    : Version(message.major_code(), message.minor_code(), message.patch_code(), message.build_code())
{
}

std::string Version::ToString() const
{
    return std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(patch_) + "." +
           std::to_string(build_);
}

void BraskVersion::Update(const qor_protobuf::Version& message)
{
    Update(message.branch(), Version(message));
}

void BraskVersion::Update(std::string_view branch, const Version& numeric)
{
    // Parsing needs no shared state, so it stays outside the lock; both entries change under one
    // lock, so readers never see a half-updated pair.
    const Version parsed(branch);
    std::lock_guard<std::mutex> lock(mutex_);
    versions_[kBranch] = parsed;
    versions_[kNumeric] = numeric;
}

bool BraskVersion::IsGreaterOrEqual(const Threshold& threshold) const
{
    // The kind becomes an index below, so it is checked first.
    CHECK(threshold.first == kBranch || threshold.first == kNumeric) << "version kind " << threshold.first;
    std::lock_guard<std::mutex> lock(mutex_);
    return versions_[threshold.first] >= threshold.second;
}

std::string BraskVersion::ToString() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return versions_[kBranch].ToString() + "(" + versions_[kNumeric].ToString() + ")";
}

}  // namespace orrin::core
