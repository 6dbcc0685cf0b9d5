#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

// A user's press or key in the view lets one web page open in the browser, within a second of it.
// The second is ours, not the engine's: the engine's activation of a frame lasts longer (and a frame
// clicked once keeps the right to steer the top frame for good), so the opening also needs the
// engine's activation of the frame that asks, and neither a press saved for later nor one press
// used again opens anything. A key counts only for the page's own openings: the engine gives the
// focused frame its activation for a key, and the page's press after it (which takes the keyboard
// from the frame) must not open the frame's window either. So a frame's opening needs a press of
// the pointer that landed in a frame of another origin; the keys and the presses on the page after
// it leave it as it is. Decided on `clock`'s stamps. One thread.
class UserActivation {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::milliseconds kLifespan{1000};

    // What the user did in the view.
    enum class Input { pointer, key };
    // Where a press of the pointer landed: the page's own documents, or a frame of another origin.
    enum class Place { page, frame };
    // Who asks for the opening: the page's own main frame (its script tells the native side of a
    // link the user clicked), or a frame the engine cannot name (its new window).
    enum class Asker { page, frame };

    explicit UserActivation(Clock clock);

    using Time = std::chrono::steady_clock::time_point;
    // A press or key: starts a new lifespan, from `at` (now, unless told: a press whose place the
    // page tells later is stamped when it came).
    void press(Input input, Place place = Place::page, std::optional<Time> at = std::nullopt);
    Time now() const { return clock_(); }
    // Whether an opening may go through now; it uses up the press it needs (and a frame's asking
    // uses up the page's too), whether it goes through or not.
    bool take(Asker asker);

private:
    struct Press {
        Time at;
        std::uint64_t id;
    };
    bool fresh(const std::optional<Press>& press) const;

    Clock clock_;
    std::uint64_t nextId_ = 1;
    // The latest press or key, and the latest press in a frame of another origin.
    std::optional<Press> latest_;
    std::optional<Press> inFrame_;
};
