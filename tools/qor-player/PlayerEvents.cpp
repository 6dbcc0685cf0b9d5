/*
 * Turns what the device and its stream report into a kept state and text lines. Most messages do
 * both, but the network figures only update the state, while the stream timeout and the stuck
 * network only give a line. A kick-out is the one message that also calls the fatal function. No
 * handler sets the ready or playing flag back, so each means "has happened once".
 */
#include "PlayerEvents.h"

PlayerEvents::PlayerEvents(std::function<void(const std::string&)> line, std::function<void(const std::string&)> fatal)
    : _line(std::move(line)), _fatal(std::move(fatal))
{
}

std::string PlayerEvents::describe(const QorError& error)
{
    return "domain=" + error.domain + " code=" + std::to_string(error.code) +
           (error.msg ? " msg=" + *error.msg : std::string());
}

// The fatal call comes last, so the state and the line are already in place when its receiver
// acts.
void PlayerEvents::onKickout(const std::shared_ptr<QorDevice>&, int64_t reason)
{
    _state.error = "kicked out (" + std::to_string(reason) + ")";
    _line("kickout reason=" + std::to_string(reason));
    _fatal("the device was taken over (kick-out " + std::to_string(reason) + ")");
}

void PlayerEvents::onReady(const std::shared_ptr<QorDevice>&)
{
    _state.ready = true;
    _line("device-ready");
}

void PlayerEvents::onError(const std::shared_ptr<QorDevice>&, const QorError& error)
{
    _state.error = describe(error);
    _line("device-error " + describe(error));
}

void PlayerEvents::onExceptionStatus(const std::shared_ptr<QorDevice>&, int64_t status,
                                     const std::optional<std::string>& msg)
{
    exception("device", status, msg);
}

void PlayerEvents::onCaptureState(const std::shared_ptr<QorDevice>&, QorCaptureKind kind, QorCaptureState state)
{
    const bool camera = kind == QorCaptureKind::Camera;
    (camera ? _state.camera : _state.microphone) = state;
    // Indexed by the enum's number, so the order must follow QorCaptureState and a new state needs
    // a name here.
    static const char* const kNames[] = {"none", "requested", "capturing"};
    _line(std::string("capture kind=") + (camera ? "camera" : "microphone") +
          " state=" + kNames[static_cast<int>(state)]);
}

void PlayerEvents::onRealPlayReady(const std::shared_ptr<QorDevice>&)
{
    _state.playing = true;
    _line("ready");
}

void PlayerEvents::onRealPlayStreamTimeout(const std::shared_ptr<QorDevice>&) { _line("stream-timeout"); }

void PlayerEvents::onRealPlayNetStat(const std::shared_ptr<QorDevice>&, const nlohmann::json& stat)
{
    // A key that is missing or not a number gives an empty value, which clears the figure from the
    // previous report instead of leaving it stale.
    auto number = [&stat](const char* key) -> std::optional<double> {
        const auto it = stat.find(key);
        return it != stat.end() && it->is_number() ? std::optional<double>(it->get<double>()) : std::nullopt;
    };
    _state.rtt = number("rtt");
    _state.loss = number("loss");
}

void PlayerEvents::onRealPlayError(const std::shared_ptr<QorDevice>&, const QorError& error)
{
    _state.error = describe(error);
    _line("play-error " + describe(error));
}

void PlayerEvents::onRealPlayExceptionStatus(const std::shared_ptr<QorDevice>&, int64_t status,
                                             const std::optional<std::string>& msg)
{
    exception("play", status, msg);
}

void PlayerEvents::onRealPlayNetworkStuck(const std::shared_ptr<QorDevice>&) { _line("network-stuck"); }

// The line names the source, but the state has one slot for both: a stream status replaces the
// device's, and the other way round.
void PlayerEvents::exception(const char* source, int64_t status, const std::optional<std::string>& msg)
{
    _state.exception = status;
    _line(std::string("exception source=") + source + " status=" + std::to_string(status) +
          (msg ? " msg=" + *msg : std::string()));
}
