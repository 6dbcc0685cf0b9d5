#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

// A failure of key-mapping file work: the manager's own (domain "KeyMappingConfigManager", codes
// 1 to 7), or the file system's, the JSON reader's or writer's, the archive's or the download's,
// handed on unchanged.
struct KeyMappingError {
    static constexpr const char* kManagerDomain = "KeyMappingConfigManager";
    static constexpr const char* kFileDomain = "POSIX";
    static constexpr const char* kJsonReaderDomain = "JSONReader";
    static constexpr const char* kJsonWriterDomain = "JSONWriter";

    std::string domain;
    int64_t code = 0;
    std::string localizedDescription;

    bool operator==(const KeyMappingError&) const = default;

    // errno and the file's name (never its contents).
    static KeyMappingError file(int error, const std::string& path);
    static KeyMappingError jsonReader(const std::string& detail);
    static KeyMappingError jsonWriter(const std::string& detail);
};

// Thrown inside the file work and turned into a result at the operation's edge.
struct KeyMappingFailure : std::exception {
    explicit KeyMappingFailure(KeyMappingError e) : error(std::move(e)) {}
    const char* what() const noexcept override { return error.localizedDescription.c_str(); }
    KeyMappingError error;
};

// The value of an operation that worked, or its error.
template <typename T>
struct KeyMappingResult {
    std::optional<T> value;
    std::optional<KeyMappingError> error;

    static KeyMappingResult success(T v) { return {std::move(v), std::nullopt}; }
    static KeyMappingResult failure(KeyMappingError e) { return {std::nullopt, std::move(e)}; }
    bool ok() const { return !error.has_value(); }
};
