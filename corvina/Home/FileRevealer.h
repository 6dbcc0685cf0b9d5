#pragma once

#include <string>

// Shows a saved file to the user in the desktop's file manager.
class FileRevealer {
public:
    virtual ~FileRevealer() = default;
    virtual void reveal(const std::string& path) = 0;
};

// The file manager's D-Bus interface (org.freedesktop.FileManager1.ShowItems selects the file);
// without one on the session bus, the folder that holds the file is opened.
class DesktopFileRevealer : public FileRevealer {
public:
    void reveal(const std::string& path) override;
};
