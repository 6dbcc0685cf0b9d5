/*
 * Turns the callbacks of a device window into lines of text that a test can compare. The two
 * handlers append to one shared list, so the order between an event and a stream callback is kept,
 * and the prefix tells apart the callbacks that both have, such as didEncounterError. Lines are
 * added within the callback itself, with no queue or lock between.
 */
#pragma once

// A device window as the communicator sees it: its event handler and its stream handler, every
// call one line in a shared list ("event." or "stream." first).

#include <memory>
#include <string>
#include <vector>

#include "CloudPhoneEventProtocol.h"
#include "CloudPhoneStreamProtocol.h"

namespace testsupport {

// Holds the list by shared pointer, so the lines can still be read after the handler is gone. Each
// line is the callback's name, the device id and then the arguments, separated by spaces.
class RecordingEventHandler : public CloudPhoneEventProtocol {
public:
    explicit RecordingEventHandler(std::shared_ptr<std::vector<std::string>> calls) : calls_(std::move(calls)) {}

    void didLoseControl(const std::string& id, Types::TerminatedReason reason) override
    {
        // Enum values are written as their numbers, so an expected line changes if the enum is
        // reordered.
        add("didLoseControl " + id + " " + std::to_string(static_cast<int>(reason)));
    }
    // A bool becomes 1 or 0: success for device "a" gives "event.didAdd a 1".
    void didAdd(const std::string& id, bool success) override { add("didAdd " + id + " " + std::to_string(success)); }
    void didEncounterError(const std::string& id, int64_t code) override
    {
        add("didEncounterError " + id + " " + std::to_string(code));
    }
    void didUpdateConnection(const std::string& id, int64_t status, const std::optional<std::string>& message) override
    {
        // An absent message is written as "none", which looks the same as a message with that very
        // text.
        add("didUpdateConnection " + id + " " + std::to_string(status) + " " + message.value_or("none"));
    }
    void didUpdateScreenSize(const std::string& id, double width, double height) override
    {
        // The casts cut off fractions and do not round: 1080.9 is written as 1080.
        add("didUpdateScreenSize " + id + " " + std::to_string(static_cast<int>(width)) + " " +
            std::to_string(static_cast<int>(height)));
    }
    void didUpdateOrientation(const std::string& id, int64_t rotation) override
    {
        add("didUpdateOrientation " + id + " " + std::to_string(rotation));
    }
    void didUpdateKeyboardState(const std::string& id, const Types::DeviceKeyboardState& state) override
    {
        // Only `show` is written; a difference in another part of the state would not be seen in
        // the list.
        add("didUpdateKeyboardState " + id + " " + std::to_string(state.show));
    }
    void didCopyText(const std::string& id, const std::string& text) override { add("didCopyText " + id + " " + text); }
    void didReceivePush(const std::string& id, const std::optional<std::string>& message) override
    {
        add("didReceivePush " + id + " " + message.value_or("none"));
    }

private:
    void add(const std::string& line) { calls_->push_back("event." + line); }
    std::shared_ptr<std::vector<std::string>> calls_;
};

// The stream side of the same scheme: same line format, own prefix.
class RecordingStreamHandler : public CloudPhoneStreamProtocol {
public:
    explicit RecordingStreamHandler(std::shared_ptr<std::vector<std::string>> calls) : calls_(std::move(calls)) {}

    void didStreamReady(const std::string& id, int64_t rotation) override
    {
        add("didStreamReady " + id + " " + std::to_string(rotation));
    }
    void didReceiveFirstVideoFrame(const std::string& id, int64_t rotation) override
    {
        add("didReceiveFirstVideoFrame " + id + " " + std::to_string(rotation));
    }
    void didTimeout(const std::string& id, Types::DeviceTimeoutReason reason) override
    {
        add("didTimeout " + id + " " + std::to_string(static_cast<int>(reason)));
    }
    void didUpdateNetworkStatus(const std::string& id, const nlohmann::json& status) override
    {
        // dump() without arguments gives compact JSON on one line, with the keys of an object in
        // sorted order whatever order they were added in.
        add("didUpdateNetworkStatus " + id + " " + status.dump());
    }
    void didEncounterError(const std::string& id, int64_t code) override
    {
        add("didEncounterError " + id + " " + std::to_string(code));
    }
    void didUpdateConnection(const std::string& id, int64_t status, const std::optional<std::string>& message) override
    {
        add("didUpdateConnection " + id + " " + std::to_string(status) + " " + message.value_or("none"));
    }
    void didStallDueToPoorNetwork(const std::string& id) override { add("didStallDueToPoorNetwork " + id); }

private:
    void add(const std::string& line) { calls_->push_back("stream." + line); }
    std::shared_ptr<std::vector<std::string>> calls_;
};

// Both handlers of one window over one list.
struct RecordingDeviceWindow {
    // Must stay the first member: members are initialised in the order of declaration, and both
    // handlers below copy this pointer. A copy of the window shares the list and the handlers with
    // the original.
    std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<RecordingEventHandler> events = std::make_shared<RecordingEventHandler>(calls);
    std::shared_ptr<RecordingStreamHandler> stream = std::make_shared<RecordingStreamHandler>(calls);
};

}  // namespace testsupport
