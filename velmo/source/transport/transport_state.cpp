/*
 * Keeps a link's current state under a mutex and passes each change, as an old/new pair, to
 * callbacks registered by key.
 */
#include "source/transport/transport_state.h"

#include <utility>

#include "common/uvw2/logger.h"

namespace orrin::core {

TransportState::TransportState(std::string name) : name_(std::move(name)) {}

void TransportState::ChangeState(State new_state)
{
    State old_state;
    {
        // One lock spans the read and the write, so racing changes chain: from Ready, Lost then
        // Finish yields (Ready, Lost) and (Lost, Finish).
        std::lock_guard lock(state_mutex_);
        old_state = state_;
        state_ = new_state;
    }
    LOG_INFO << name_ << "old state:" << StatusToName(old_state) << ", new state:" << StatusToName(new_state);
    // With the lock gone, another thread may change the state first, so GetState() in a callback
    // can differ from new_state.
    state_callbacks_.CallAll(old_state, new_state);
}

TransportState::State TransportState::GetState() const
{
    std::lock_guard lock(state_mutex_);
    return state_;
}

void TransportState::AddStateChangeCallback(uint64_t key, StateCallback callback)
{
    state_callbacks_.Add(key, std::move(callback));
}

void TransportState::RemoveStateChangeCallback(uint64_t key) { state_callbacks_.Remove(key); }

std::string TransportState::StatusToName(State state)
{
    switch (state) {
        case Init:
            return "Init";
        case NetworkConnecting:
            return "NetworkConnecting";
        case Authing:
            return "Authing";
        case Ready:
            return "Ready";
        case Lost:
            return "Lost";
        case Finish:
            return "Finish";
    }
    // Reached only by values outside the enum, such as a cast 6.
    return "unknown";
}

}  // namespace orrin::core
