/*
 * Turns typing, editing commands and clipboard shortcuts into calls on the sink's callbacks, while
 * keeping a local copy of the typed text. The methods that send first ask guard(), then bring
 * inputBuffer_ up to date, then send. Nothing is read back from the device, so the buffer is a
 * local estimate of its field, and the range methods answer from it as if the caret stood at its
 * end. Every callback is tested before it is called, so a Sink may be filled in part.
 */
#include "DeviceTextInput.h"

#include <QTextBoundaryFinder>

#include "ConsolePrint.h"
#include "FileLogger.h"

DeviceTextInput::DeviceTextInput(Sink sink) : sink_(std::move(sink)) {}

// The finder starts at position 0, so each successful step ends one cluster. A letter followed by
// a combining accent is two QString units but counts as 1.
long long DeviceTextInput::characterCount(const QString& text)
{
    if (text.isEmpty()) return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    long long count = 0;
    while (finder.toNextBoundary() != -1) ++count;
    return count;
}

std::string DeviceTextInput::describeLength(const QString& text)
{
    return "<" + std::to_string(characterCount(text)) + " 字符>";
}

void DeviceTextInput::send(DeviceTouchName key)
{
    if (sink_.sendKey) sink_.sendKey(key);
}

void DeviceTextInput::insertText(const QString& text)
{
    if (!guard()) return;
    inputBuffer_ += text;
    // A commit ends the composition. Left in place, the marked text would still be reported by
    // markedRange after it had been sent.
    markedText_.clear();
    ConsolePrint("✅ insertText: " + describeLength(text) + " | 总内容: " + describeLength(inputBuffer_));
    if (sink_.sendText) sink_.sendText(text.toStdString());
}

void DeviceTextInput::setMarkedText(const QString& text)
{
    if (!guard()) return;
    markedText_ = text;
    // Nothing goes to the device until the input method commits.
    ConsolePrint("📝 setMarkedText: " + describeLength(markedText_));
}

void DeviceTextInput::unmarkText()
{
    if (!guard()) return;
    ConsolePrint("❌ unmarkText");
    markedText_.clear();
}

void DeviceTextInput::perform(Command command)
{
    if (!guard()) return;
    using K = DeviceTouchName;
    switch (command) {
    case Command::deleteBackward: {
        LogWindow("🔙 [删除键] Backspace/Delete", LogLevel::info);
        if (!inputBuffer_.isEmpty()) {
            QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, inputBuffer_);
            // Steps back from the end to the start of the last cluster, so one press removes a
            // whole visible character: for "ab" the boundary is 1 and "a" stays. Cutting a single
            // QString unit could split an emoji.
            finder.toEnd();
            const qsizetype last = finder.toPreviousBoundary();
            inputBuffer_.truncate(last < 0 ? 0 : last);
            LogVideo("   当前内容: " + describeLength(inputBuffer_), LogLevel::info);
        }
        // Sent even when the local buffer is empty, because the device's field may hold text that
        // was not typed here.
        send(K::keyboardBackSpace);
        break;
    }
    // The buffer stays as it is: its caret is taken to be at the end, with nothing after it to
    // delete.
    case Command::deleteForward: send(K::keyboardDelete); break;
    case Command::insertNewline:
        LogVideo("⏎ 回车键 - 内容: " + describeLength(inputBuffer_), LogLevel::info);
        // Enter starts a new line of input, so ranges count from 0 again.
        inputBuffer_.clear();
        send(K::keyboardEnter);
        break;
    // Drops the typed and the composed text locally; no key goes to the device.
    case Command::cancelOperation:
        LogVideo("⎋ ESC键", LogLevel::info);
        inputBuffer_.clear();
        markedText_.clear();
        break;
    case Command::moveUp:
        LogVideo("⬆️ 上箭头", LogLevel::info);
        send(K::keyboardUp);
        break;
    case Command::moveDown:
        LogVideo("⬇️ 下箭头", LogLevel::info);
        send(K::keyboardDown);
        break;
    case Command::moveLeft: send(K::keyboardLeft); break;
    case Command::moveRight: send(K::keyboardRight); break;
    }
}

void DeviceTextInput::handleShortcut(Shortcut shortcut)
{
    switch (shortcut) {
    case Shortcut::copy: ConsolePrint("📋 复制操作 - Command+C"); break;
    case Shortcut::paste:
        ConsolePrint("📋 粘贴操作 - Command+V");
        pasteClipboardToDevice();
        break;
    case Shortcut::cut:
        ConsolePrint("✂️ 剪切操作 - Command+X");
        cutInputBuffer();
        break;
    case Shortcut::selectAll: ConsolePrint("🔘 全选操作 - Command+A"); break;
    }
}

void DeviceTextInput::pasteClipboardToDevice()
{
    if (!guard()) return;
    // A missing callback is treated like a clipboard without text.
    const auto text = sink_.hostClipboardText ? sink_.hostClipboardText() : std::nullopt;
    if (!text || text->empty()) {
        ConsolePrint("   ⚠️ 剪贴板为空");
        return;
    }
    const QString pasted = QString::fromStdString(*text);
    ConsolePrint("   📋 从剪贴板读取: " + describeLength(pasted));
    inputBuffer_ += pasted;
    // On the device's clipboard first, then typed into its focused field.
    if (sink_.copyTextToDevicePasteboard) sink_.copyTextToDevicePasteboard(*text);
    if (sink_.sendText) sink_.sendText(*text);
    ConsolePrint("   ✅ 已粘贴并发送到设备");
}

// Works on the local buffer alone, so it needs no guard and sends nothing; a running composition
// is kept.
void DeviceTextInput::cutInputBuffer()
{
    if (inputBuffer_.isEmpty()) return;
    inputBuffer_.clear();
    ConsolePrint("   ✅ 已剪切并清空缓冲区");
}

// An empty selection at the end of the buffer: with "abc" typed it is {3, 0}.
DeviceTextInput::Range DeviceTextInput::selectedRange() const
{
    const Range range{characterCount(inputBuffer_), 0};
    ConsolePrint("📍 selectedRange: {" + std::to_string(range.location) + ", " + std::to_string(range.length) + "}");
    return range;
}

// The composition is placed right after the committed text: "abc" typed and "ni" composing give
// {3, 2}. Without a composition the location is kNotFound.
DeviceTextInput::Range DeviceTextInput::markedRange() const
{
    const Range range = markedText_.isEmpty() ? Range{kNotFound, 0}
                                              : Range{characterCount(inputBuffer_), characterCount(markedText_)};
    ConsolePrint("📍 markedRange: {" + std::to_string(range.location) + ", " + std::to_string(range.length) + "}");
    return range;
}
