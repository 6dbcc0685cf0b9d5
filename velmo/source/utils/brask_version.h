#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace qor_protobuf {
class Version;
}

namespace orrin::core {

// A four-part version major.minor.patch.build, ordered part by part in that order.
class Version {
public:
    constexpr Version() = default;
    constexpr Version(uint32_t major, uint32_t minor, uint32_t patch, uint32_t build)
        : major_(major), minor_(minor), patch_(patch), build_(build)
    {
    }
    // Up to four '.'-separated decimal parts; a part holding a non-digit reads as 0, one above
    // 4294967295 as 4294967295, missing parts as 0. A null text reads as empty.
    explicit Version(const char* text);
    explicit Version(const std::string& text) : Version(std::string_view(text)) {}
    explicit Version(std::string_view text);
    // The four numeric codes of a server's version message; its text is not read.
    explicit Version(const qor_protobuf::Version& message);
    constexpr Version(const Version&) = default;
    constexpr Version& operator=(const Version&) = default;
    // Virtual so that a Version may be held and deleted through a base reference.
    constexpr virtual ~Version() {}

    constexpr uint32_t Major() const { return major_; }
    constexpr uint32_t Minor() const { return minor_; }
    constexpr uint32_t Patch() const { return patch_; }
    constexpr uint32_t Build() const { return build_; }

    // Members are declared in significance order, so the defaulted comparison is the
    // part-by-part order, the first difference deciding.
    friend constexpr auto operator<=>(const Version&, const Version&) = default;
    friend constexpr bool operator==(const Version&, const Version&) = default;

    // "3.0.870.30109": decimal parts without leading zeros.
    std::string ToString() const;

private:
    uint32_t major_ = 0;
    uint32_t minor_ = 0;
    uint32_t patch_ = 0;
    uint32_t build_ = 0;
};

// The device server's versions as reported at login, shared by the device session's components
// across threads; each read and each update is atomic as a whole.
class BraskVersion {
public:
    enum Type : int32_t {
        kBranch = 0,   // parsed from the server's version text
        kNumeric = 1,  // the server's four version numbers
    };
    using Threshold = std::pair<Type, Version>;

    // First server version that echoes KCP heartbeats.
    static const Threshold kSupportKcpHeartBeat;
    // First server version that renames transferred files itself and answers task queries.
    static const Threshold kTransfileEx;

    // Replaces both versions at once: the branch one parsed from the message's text, the numeric
    // one from its four codes.
    void Update(const qor_protobuf::Version& message);
    void Update(std::string_view branch, const Version& numeric);

    // Whether the stored version of the threshold's kind is at least the threshold's version.
    bool IsGreaterOrEqual(const Threshold& threshold) const;

    // "branch(numeric)", e.g. "3.0.870.30109(1.0.0.18)".
    std::string ToString() const;

private:
    mutable std::mutex mutex_;
    std::array<Version, 2> versions_{};
};

// Constant-initialised, so they hold their values before any code of the library runs.
inline constexpr BraskVersion::Threshold BraskVersion::kSupportKcpHeartBeat{kBranch, Version(3, 0, 870, 30109)};
inline constexpr BraskVersion::Threshold BraskVersion::kTransfileEx{kNumeric, Version(1, 0, 0, 18)};

}  // namespace orrin::core
