#pragma once

#include <string>

#include "ImageSaveManager.h"

// Saves WebP screenshots into a folder (the user's Downloads folder unless told otherwise) and
// never overwrites: each candidate name is created exclusively, so a file that appears between
// two saves, or a link planted under the name, is never written through.
class DownloadsImageSaveManager : public ImageSaveManager {
public:
    // Empty: the Downloads folder, else "Downloads" in the home folder. The folder is created
    // (with its parents) when missing. Empty data is refused and writes nothing.
    explicit DownloadsImageSaveManager(std::string folder = {});

    void saveWebPImage(std::vector<uint8_t> data, std::string fileName,
                       std::function<void(const ImageSaveResult&)> completion) override;

    // The name the file is saved under before a " (n)" is needed: "/" and NUL become "_", "." and
    // ".." become "_", and ".webp" is appended unless the name already ends so (any letter case).
    static std::string fileNameFor(const std::string& fileName);

private:
    std::string folder() const;
    std::string folder_;
};
