#pragma once

#include <chrono>
#include <functional>
#include <optional>

// A user's press or key in the view lets one web page open in the browser, within a second of it,
// as the engine's own user activation lasts: a frame the user activated once may not steer the top
// frame again and again, nor save a press for later. Decided on `clock`'s stamps. One thread.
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
