// The user's input to a device: touches, moves, keys, text, clipboard, input method, gamepads.
#include "common/sdk/protocol/pb_lite/qor_input.pb.h"
#include "common/uvw2/clock.h"
#include "source/core/deserialize.h"
#include "source/core/device.h"
#include "source/core/serialize.h"
#include "source/transport/transport_manager.h"

namespace orrin::core {

namespace {

// The one time source for the stamps set in this file, on text, clipboard and gamepad messages;
// the cast fits it to their signed timestamp fields.
int64_t SteadyNowMs() { return static_cast<int64_t>(uvw2::Time::Now(false)); }

}  // namespace

// The path every input event takes. Time-out 0 and a null response callback mean that no answer is
// awaited, so 0 tells the caller only that the event was handed over. The request is built before
// locking, which keeps the lock to the check and the handover.
int32_t Device::SendInput(uint64_t sub_type, std::shared_ptr<const std::string> payload)
{
    const auto request = MakeRequest(sub_type, 0, std::move(payload));
    std::lock_guard lock(transport_mutex_);
    // The check and the use below share one lock, so the manager cannot be dropped between them by
    // code that holds it. After Close this gives 10009.
    if (!transport_manager_) {
        return QOR_SDK_ERR_UNSUPPORTED;
    }
    transport_manager_->SendRequest(request, nullptr);
    return 0;
}

int32_t Device::SendTouchEvent(const QorTouchEvent* event)
{
    if (event == nullptr) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    const int32_t result = SendInput(qor_protobuf::INPUT_TYPE_TOUCH, Serialize(event));
    // Only once the transport lock is released: the stream lock is never taken inside it.
    if (result == 0) {
        // An event refused with 10009 does not count as user activity.
        UpdateOpTime();
    }
    return result;
}

int32_t Device::SendMoveEvent(const QorMoveEvent* events, uint32_t count)
{
    // Null is accepted with a count of 0: the empty batch is still sent and, once handed over,
    // restarts the no-operation clock. Null with a count of 1 gives 2.
    if (events == nullptr && count > 0) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    const int32_t result = SendInput(qor_protobuf::INPUT_TYPE_TOUCH_MOVE, Serialize(events, count));
    if (result == 0) {
        UpdateOpTime();
    }
    return result;
}

int32_t Device::SendFunctionKey(const QorFunctionKey* key)
{
    if (key == nullptr) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    const int32_t result = SendInput(qor_protobuf::INPUT_TYPE_FUNCTION_KEY, Serialize(key));
    if (result == 0) {
        UpdateOpTime();
    }
    return result;
}

int32_t Device::SendText(const char* text)
{
    // Only null is refused; an empty text is sent like any other.
    if (text == nullptr) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    qor_protobuf::TextInput message;
    message.set_content(text);
    message.set_timestamp(SteadyNowMs());
    return SendInput(qor_protobuf::INPUT_TYPE_TEXT, SerializeMessage(message));
}

int32_t Device::ClipData(const char* text)
{
    if (text == nullptr) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    // The namespace is needed here, since plain ClipData inside the class names this method.
    qor_protobuf::ClipData message;
    message.set_content(text);
    message.set_timestamp(SteadyNowMs());
    return SendInput(qor_protobuf::INPUT_TYPE_CLIP_DATA, SerializeMessage(message));
}

int32_t Device::SwitchIME(QorIMEType type, const char* name)
{
    // Indexed by the public type, so the order matters: 0 gives ADB, 1 Soft, 2 Customize. A new
    // type needs an entry here and a wider range check below, which keeps the index inside the
    // table.
    static constexpr qor_protobuf::IMEType kWire[] = {qor_protobuf::ADB, qor_protobuf::Soft, qor_protobuf::Customize};
    if (type < 0 || type > 2) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    qor_protobuf::IME message;
    message.set_type(kWire[type]);
    // Without a name the switch is still sent, with the type alone.
    if (name != nullptr) {
        message.set_name(name);
    }
    return SendInput(qor_protobuf::INPUT_TYPE_SWITCH_IME, SerializeMessage(message));
}

int32_t Device::QueryIme(QorIMEStatusCb callback, void* user)
{
    return Send(MakeRequest(qor_protobuf::INPUT_TYPE_QUERY_IME, kQueryImeTimeoutMs),
                [weak = weak_from_this(), callback, user](const SdkErrorPtr& error, const char* payload,
                                                          size_t length) {
                    // The lock only tests that the device exists; the temporary reference ends
                    // with the condition, so nothing after it may use the device.
                    if (!weak.lock() || callback == nullptr) {
                        return;
                    }
                    // Handed to the caller even on failure, then zeroed unless parsing wrote to
                    // it, so the code has to be read first. The game answers pass null instead.
                    QorIMEStatus status{};
                    qor_protobuf::QueryImeResponse message;
                    SdkErrorPtr outcome = error;
                    if (error->ok()) {
                        // A transport error stays as it came. An answer that parses takes the
                        // server's own result, which may itself be a refusal; one that does not
                        // becomes a parse error.
                        outcome = Deserialize(&message, &status, payload, length)
                                      ? std::make_shared<SdkError>(message.common())
                                      : std::make_shared<SdkError>(QOR_SDK_ERR_PARSE_PROTOCOL);
                    }
                    // Keeps the characters alive during the callback. Text and status are locals,
                    // so the caller must copy what it wants to keep.
                    const std::string text = outcome->message();
                    callback(static_cast<uint64_t>(outcome->code()), text.c_str(), static_cast<int32_t>(text.size()),
                             &status, user);
                });
}

int32_t Device::SendGamepadButton(const QorGamepadButton* button)
{
    if (button == nullptr) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    qor_protobuf::GamepadButton message;
    // Cast without a table, unlike the input-method type, so the public and wire enums must use
    // the same numbers.
    message.set_button(static_cast<qor_protobuf::GamepadButtonCode>(button->button));
    message.set_pressed(button->pressed);
    message.set_timestamp(SteadyNowMs());
    message.set_player_id(button->player_id);
    return SendInput(qor_protobuf::INPUT_TYPE_GAMEPAD_BUTTON, SerializeMessage(message));
}

int32_t Device::SendJoystickAxis(const QorJoystickAxis* axis)
{
    if (axis == nullptr) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    qor_protobuf::JoystickAxis message;
    // The axis code relies on matching enum numbers as well, and the value goes out unscaled.
    message.set_axis(static_cast<qor_protobuf::JoystickAxisCode>(axis->axis));
    message.set_value(axis->value);
    message.set_timestamp(SteadyNowMs());
    message.set_player_id(axis->player_id);
    return SendInput(qor_protobuf::INPUT_TYPE_JOYSTICK_AXIS, SerializeMessage(message));
}

// Nothing is recorded about connected players, so button and axis events are sent whether or not
// this came first.
int32_t Device::GamepadConnect(int32_t player_id)
{
    qor_protobuf::GamepadConnect message;
    message.set_player_id(player_id);
    message.set_timestamp(SteadyNowMs());
    return SendInput(qor_protobuf::INPUT_TYPE_GAMEPAD_CONNECT, SerializeMessage(message));
}

int32_t Device::GamepadDisconnect(int32_t player_id)
{
    qor_protobuf::GamepadDisconnect message;
    message.set_player_id(player_id);
    message.set_timestamp(SteadyNowMs());
    return SendInput(qor_protobuf::INPUT_TYPE_GAMEPAD_DISCONNECT, SerializeMessage(message));
}

}  // namespace orrin::core
