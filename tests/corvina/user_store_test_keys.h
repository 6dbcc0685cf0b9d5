#pragma once

#include <string>

#include "SecureStorageManager.h"

// Key texts for tests only; the application's own come from its configuration.
namespace userstoretest {

inline constexpr const char* kPrefix = "test-prefix-21-chars!";
inline constexpr const char* kSuffix = "test-suffix-19-chr!";
inline constexpr const char* kBundle = "org.example.corvina.test";

inline SecureStorageManager::Options Options(const std::string& dataRoot)
{
    SecureStorageManager::Options options;
    options.dataRoot = dataRoot;
    options.bundleIdentifier = kBundle;
    options.keyPrefix = kPrefix;
    options.keySuffix = kSuffix;
    return options;
}

inline std::string KeyText() { return std::string(kPrefix) + kBundle + kSuffix; }

}  // namespace userstoretest
