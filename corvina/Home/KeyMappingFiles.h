#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "KeyMappingModels.h"

// The files of key mapping: the package index "dir_kmps.dir", plan files ".kmp" (the package's and
// the user's) and selected-plan files ".smp", with their readers and writers, and how plan file
// names are formed. Plans store positions in units of 1/10000 of the picture.
//
// Readers take outside input: each has a size cap and the shared nesting cap, checks every value's JSON
// kind, and fails with KeyMappingFailure (JSON reader domain) instead of guessing.
namespace keymapping {

constexpr double kLogicSize = 10000.0;
constexpr size_t kMaxIndexBytes = 16u << 20;
constexpr size_t kMaxPlanBytes = 4u << 20;
constexpr size_t kMaxSelectionBytes = 64u << 10;

struct KMPIndexEntry {
    struct Resolution {
        double width = 0;
        double height = 0;
        bool operator==(const Resolution&) const = default;
    };
    std::string packageNamePattern;  // parts separated by "|"; empty when neither key is there
    std::optional<int64_t> resolutionType;
    std::optional<Resolution> resolutionPattern;
    std::optional<int64_t> priority;
    std::string fileName;
    bool operator==(const KMPIndexEntry&) const = default;
};

struct LogicPoint {
    double x = 0;
    double y = 0;
};

struct WindowsKeyboardMappingData {
    std::optional<int64_t> key;
    std::optional<int64_t> secondKey;
    std::optional<LogicPoint> point;
    std::optional<LogicPoint> origin;
    std::optional<std::vector<LogicPoint>> curve;  // "timing" is read and not kept
    std::optional<int64_t> leftKey, upKey, rightKey, downKey;
    std::optional<std::string> description;
    std::optional<std::string> moreDescription;
    std::optional<double> radius;
    std::optional<int64_t> mode;
    std::optional<double> sensitivity;
    std::optional<double> sensitivityY;
    std::optional<double> sensitivityExX;
    std::optional<double> sensitivityExY;
};

struct WindowsKeyboardMapping {
    std::string className;
    WindowsKeyboardMappingData data;
};

// The index's rows with a pattern and a file name, in file order.
std::vector<KMPIndexEntry> decodeIndex(std::string_view bytes);
std::vector<WindowsKeyboardMapping> decodePlanEntries(std::string_view bytes);
// The selected plan's file name ("keyboardId"); empty: no selection.
std::string decodeSelectedPlan(std::string_view bytes);
// The selected-plan file naming `keyboardId`: every key of the format, sorted, compact.
std::string encodeSelectedPlan(const std::string& keyboardId);

ImportedKeyMappingPlan parsePlan(std::string_view bytes, const std::string& fileName, const std::string& packagePattern,
                                 KeyMappingPlanSource source);
std::vector<ImportedKeyMapping> importedMappings(const WindowsKeyboardMapping& entry);
ImportedMouseConfiguration importedMouseConfiguration(const std::vector<WindowsKeyboardMapping>& entries);

// The plan file of the editor's mappings, indented, keys sorted. Fails (JSON writer domain) on a
// coordinate, radius or sensitivity that is not a finite number or has no integer form.
std::string exportWindowsKeyMappingData(const std::vector<KeyMappingItem>& mappings,
                                        const ImportedMouseConfiguration& mouse);

std::string customPlanFileName(const std::string& packageName, const std::optional<std::string>& planName);
std::string selectedPlanFileName(const std::string& packageName);

}  // namespace keymapping
