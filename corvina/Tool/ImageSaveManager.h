#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Where a saved picture went, or why it was not saved.
struct ImageSaveResult {
    std::optional<std::string> filePath;
    // The error's description when the save failed.
    std::optional<std::string> errorDescription;
    bool ok() const { return filePath.has_value(); }
};

// Saves WebP pictures into the user's Downloads folder under a free name ("<name>.webp", else
// "<name> (1).webp", ...). The web bridge installs the implementation
// (InstalledService<ImageSaveManager>); the default reports that nothing can be saved. Main thread;
// the completion runs on it.
class ImageSaveManager {
public:
    virtual ~ImageSaveManager() = default;

    virtual void saveWebPImage(std::vector<uint8_t> /*data*/, std::string /*fileName*/,
                               std::function<void(const ImageSaveResult&)> completion)
    {
        if (completion) {
            completion(ImageSaveResult{std::nullopt, std::string("no image store")});
        }
    }
};
