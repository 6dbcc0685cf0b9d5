#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QString>

#include "CloudPhoneCommunicatorTypes.h"

// What a device window's typing turns into: committed text (also from an input method's
// composition) sent as text, editing keys sent as the device's named keys, Ctrl+V pasting the
// host clipboard, Ctrl+X emptying the local buffer, Ctrl+C and Ctrl+A swallowed. It keeps a small
// model of what was typed (`inputBuffer`, `markedText`) only to answer the input method's range
// questions. Ranges count characters as the user sees them (grapheme clusters).
//
// No line it prints or logs carries the typed, composed or pasted text: only its length.
class DeviceTextInput {
public:
    using DeviceTouchName = CloudPhoneCommunicatorTypes::DeviceTouchName;

    struct Sink {
        // The input guard: not closing, the active device, not idle-disconnected.
        std::function<bool()> isInputTarget;
        std::function<void(const std::string& text)> sendText;
        std::function<void(DeviceTouchName key)> sendKey;
        std::function<void(const std::string& text)> copyTextToDevicePasteboard;
        // The host clipboard's plain text, none when it holds no text.
        std::function<std::optional<std::string>()> hostClipboardText;
    };

    enum class Command { deleteBackward, deleteForward, insertNewline, cancelOperation, moveUp, moveDown, moveLeft, moveRight };
    enum class Shortcut { copy, paste, cut, selectAll };

    struct Range {
        long long location = 0;
        long long length = 0;
        bool operator==(const Range&) const = default;
    };
    static constexpr long long kNotFound = 0x7fffffffffffffffLL;

    explicit DeviceTextInput(Sink sink);

    // Guarded: nothing at all when the window is not the input target.
    void insertText(const QString& text);
    void setMarkedText(const QString& text);
    void unmarkText();
    // The input context goes away (focus left the window, it closes): the composition ends
    // without sending anything. Not guarded.
    void discardMarkedText() { markedText_.clear(); }
    void perform(Command command);
    void handleShortcut(Shortcut shortcut);
    void pasteClipboardToDevice();
    void cutInputBuffer();

    // Questions of the input method (not guarded).
    Range selectedRange() const;
    Range markedRange() const;
    bool hasMarkedText() const { return !markedText_.isEmpty(); }

    const QString& inputBuffer() const { return inputBuffer_; }
    const QString& markedText() const { return markedText_; }

    static long long characterCount(const QString& text);
    // "<n 字符>": what a line says in place of a text.
    static std::string describeLength(const QString& text);

private:
    bool guard() const { return sink_.isInputTarget && sink_.isInputTarget(); }
    void send(DeviceTouchName key);

    Sink sink_;
    QString inputBuffer_;
    QString markedText_;
};
