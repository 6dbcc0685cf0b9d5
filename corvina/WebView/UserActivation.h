#pragma once

#include <chrono>
#include <functional>
#include <optional>

// A user's press or key in the view lets one web page open in the browser, within a second of it.
// The second is ours, not the engine's: the engine's activation of a frame lasts longer (and a frame
// clicked once keeps the right to steer the top frame for good), so the opening also needs the
// engine's activation of the frame that asks, and neither a press saved for later nor one press
// used again opens anything. Decided on `clock`'s stamps. One thread.
class UserActivation {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::milliseconds kLifespan{1000};

    explicit UserActivation(Clock clock);

    // A press or key: starts a new lifespan.
    void press();
    // Whether an opening may go through now; it uses the press up.
    bool take();

private:
    Clock clock_;
    std::optional<std::chrono::steady_clock::time_point> pressed_;
};
