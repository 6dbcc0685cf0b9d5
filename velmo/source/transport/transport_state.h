#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "source/utils/keyed_callbacks.h"

namespace orrin::core {

// The state of one device link and the components that follow it. Enforces no transitions: the
// message transport decides which changes it makes.
class TransportState {
public:
    enum State : int32_t {
        Init = 0,
        NetworkConnecting = 1,
        Authing = 2,
        Ready = 3,
        Lost = 4,
        Finish = 5,
    };
    using StateCallback = std::function<void(State old_state, State new_state)>;

    explicit TransportState(std::string name);
    virtual ~TransportState() = default;

    // Stores the state, logs once and calls every callback with (old, new), also when they are
    // equal. Callbacks run on this thread after both locks are released, so they may change the
    // state or the callbacks themselves.
    void ChangeState(State new_state);
    State GetState() const;
    // Insert-if-absent: a key already in use keeps its first callback.
    void AddStateChangeCallback(uint64_t key, StateCallback callback);
    void RemoveStateChangeCallback(uint64_t key);

    static std::string StatusToName(State state);

    const std::string& name() const { return name_; }

protected:
    const std::string name_;

private:
    mutable std::recursive_mutex state_mutex_;
    State state_ = Init;
    KeyedCallbacks<State, State> state_callbacks_;
};

}  // namespace orrin::core
