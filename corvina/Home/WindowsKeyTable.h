#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

// The one table that joins the Windows virtual-key codes of plan files to mac key codes, and the
// names keys are shown by. Built once, read from any thread.
struct WindowsKeyRow {
    std::string name;
    std::optional<uint16_t> macKeyCode;  // none for the mouse buttons and the wheel
};

class WindowsKeyTable {
public:
    static const std::map<int64_t, WindowsKeyRow>& rows();
    // The row of the code; for a code the table lacks "VK" + the code and no mac code.
    static WindowsKeyRow windowsKeyName(int64_t windowsKey);
    // The row's name trimmed of white space and passed through the localiser.
    static std::string localizedWindowsKeyName(int64_t windowsKey);
    static std::optional<int64_t> windowsKey(uint16_t macKeyCode);
};
