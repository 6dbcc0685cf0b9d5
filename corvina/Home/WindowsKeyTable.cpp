/*
 * Translates between Windows virtual-key codes and mac key codes and gives keys a display name.
 * One ordered map, keyed by Windows code, is built on first use and kept for the life of the
 * program. The reverse lookup uses a second index derived from that map, so an entry added to
 * buildRows serves both directions. Codes without an entry yield a made-up name or no value rather
 * than an error.
 */
#include "WindowsKeyTable.h"

#include <unordered_map>

#include "KeyMappingLocalizer.h"
#include "KeyMappingText.h"

namespace {

constexpr std::optional<uint16_t> kNone = std::nullopt;

std::map<int64_t, WindowsKeyRow> buildRows()
{
    return {
        {1, {"鼠标左键", kNone}},   {2, {"鼠标右键", kNone}},  {5, {"鼠标侧键1", kNone}}, {6, {"鼠标侧键2", kNone}},
        {8, {"Backspace", 51}},     {9, {"Tab", 48}},          {13, {"Enter", 36}},      {16, {"Shift", 56}},
        {17, {"Ctrl", 59}},         {18, {"Alt", 58}},         {20, {"Caps", 57}},       {27, {"Esc", 53}},
        {32, {"\u2423", 49}},       {33, {"PageUp", 116}},     {34, {"PageDown", 121}},  {35, {"End", 119}},
        {36, {"Home", 115}},        {37, {"←", 123}},          {38, {"↑", 126}},         {39, {"→", 124}},
        {40, {"↓", 125}},           {46, {"Delete", 117}},     {48, {"0", 29}},          {49, {"1", 18}},
        {50, {"2", 19}},            {51, {"3", 20}},           {52, {"4", 21}},          {53, {"5", 23}},
        {54, {"6", 22}},            {55, {"7", 26}},           {56, {"8", 28}},          {57, {"9", 25}},
        {65, {"A", 0}},             {66, {"B", 11}},           {67, {"C", 8}},           {68, {"D", 2}},
        {69, {"E", 14}},            {70, {"F", 3}},            {71, {"G", 5}},           {72, {"H", 4}},
        {73, {"I", 34}},            {74, {"J", 38}},           {75, {"K", 40}},          {76, {"L", 37}},
        {77, {"M", 46}},            {78, {"N", 45}},           {79, {"O", 31}},          {80, {"P", 35}},
        {81, {"Q", 12}},            {82, {"R", 15}},           {83, {"S", 1}},           {84, {"T", 17}},
        {85, {"U", 32}},            {86, {"V", 9}},            {87, {"W", 13}},          {88, {"X", 7}},
        {89, {"Y", 16}},            {90, {"Z", 6}},            {91, {"Cmd", 55}},        {112, {"F1", 122}},
        {113, {"F2", 120}},         {114, {"F3", 99}},         {115, {"F4", 118}},       {116, {"F5", 96}},
        {117, {"F6", 97}},          {118, {"F7", 98}},         {119, {"F8", 100}},       {120, {"F9", 101}},
        {121, {"F10", 109}},        {122, {"F11", 103}},       {123, {"F12", 111}},      {154, {"滚轮下", kNone}},
        {155, {"滚轮上", kNone}},   {186, {";", 41}},          {187, {"=", 24}},         {188, {",", 43}},
        {189, {"-", 27}},           {190, {".", 47}},          {191, {"/", 44}},         {192, {"`", 50}},
        {219, {"[", 33}},           {220, {"\\", 42}},         {221, {"]", 30}},         {222, {"'", 39}},
    };
}

// Reverse index, filled from rows() on the first call. Rows without a mac code are left out, so no
// mac key leads to a mouse button or the wheel.
const std::unordered_map<uint16_t, int64_t>& byMacCode()
{
    static const auto index = [] {
        std::unordered_map<uint16_t, int64_t> out;
        for (const auto& [windows, row] : WindowsKeyTable::rows()) {
            // Tests that a code is present, not that it is non-zero: A has mac code 0 and must be
            // indexed.
            if (row.macKeyCode) {
                // emplace keeps the first entry for a mac code. Should two rows ever share one,
                // the lower Windows code would win, because the map iterates in ascending order.
                out.emplace(*row.macKeyCode, windows);
            }
        }
        return out;
    }();
    return index;
}

}  // namespace

const std::map<int64_t, WindowsKeyRow>& WindowsKeyTable::rows()
{
    // A local static is initialised once even when several threads arrive together; afterwards the
    // table is only read.
    static const auto table = buildRows();
    return table;
}

WindowsKeyRow WindowsKeyTable::windowsKeyName(int64_t windowsKey)
{
    const auto it = rows().find(windowsKey);
    if (it != rows().end()) {
        return it->second;
    }
    // Code 7 has no row, so it gives the name VK7 and no mac code.
    return {"VK" + std::to_string(windowsKey), std::nullopt};
}

std::string WindowsKeyTable::localizedWindowsKeyName(int64_t windowsKey)
{
    return keymapping::localizer()->localizedString(keymapping::trimmed(windowsKeyName(windowsKey).name));
}

std::optional<int64_t> WindowsKeyTable::windowsKey(uint16_t macKeyCode)
{
    // Mac code 36 finds 13 (Enter); a code outside the index gives no value.
    const auto it = byMacCode().find(macKeyCode);
    return it == byMacCode().end() ? std::nullopt : std::optional<int64_t>(it->second);
}
