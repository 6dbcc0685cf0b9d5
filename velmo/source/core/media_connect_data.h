#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "qor_sdk_types.h"

namespace orrin::core {

class StreamPlayer;

// The media-connect progress of one real play, shared by the switch handler, the media state
// handler and every media-connect answer handler. A request carries the generation read before
// it left; its answer is stale once the transports were switched or the generation moved on.
struct MediaConnectData {
    MediaConnectData(const QorRealPlayParam& param, std::weak_ptr<StreamPlayer> owner)
        : play_param(param), player(std::move(owner))
    {
        // Points into the caller's memory, valid only during RealPlay: the player keeps the
        // serialised request instead.
        play_param.video_support = nullptr;
    }

    // The media link went Lost and has not been Ready since.
    std::atomic<bool> link_lost{false};
    QorRealPlayParam play_param;
    // A request has left and its answer has not been handled.
    std::atomic<bool> connect_in_flight{false};
    // A successful media connect is still owed on the current media link.
    std::atomic<bool> connect_pending{true};
    // The manager switched transports and the replacement media link has not started connecting.
    std::atomic<bool> transport_switched{false};
    std::atomic<uint32_t> generation{0};
    std::atomic<bool> reconnect_ready_sent{false};
    // Retries of a connect that timed out or failed while its media link stayed up; a lost link
    // or a success starts the count again.
    std::atomic<uint32_t> retries{0};
    // The real play these belong to: a handler of an earlier real play finds another player.
    const std::weak_ptr<StreamPlayer> player;
};

}  // namespace orrin::core
