#pragma once

#include <chrono>
#include <functional>
#include <optional>

// A user's press or key in the view lets one web page open in the browser, within a second of it.
// The second is ours, not the engine's: the engine's activation of a frame lasts longer (and a frame
// clicked once keeps the right to steer the top frame for good), so the opening also needs the
// engine's activation of the frame that asks, and neither a press saved for later nor one press
// used again opens anything. A key counts only for the page's own openings: the engine gives the
// focused frame its activation for a key, and a frame of another origin may have taken the focus
// without a click, so a frame's opening needs a press of the pointer, with no key after it.
// Decided on `clock`'s stamps. One thread.
class UserActivation {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::milliseconds kLifespan{1000};

    // What the user did in the view.
    enum class Input { pointer, key };
    // Who asks for the opening: the page's own main frame (its script tells the native side of a
    // link the user clicked), or a frame the engine cannot name (its new window).
    enum class Asker { page, frame };

    explicit UserActivation(Clock clock);

    // A press or key: starts a new lifespan.
    void press(Input input);
    // Whether an opening may go through now; it uses the press up, whether it goes through or not.
    bool take(Asker asker);

private:
    struct Press {
        std::chrono::steady_clock::time_point at;
        Input input;
    };
    Clock clock_;
    std::optional<Press> pressed_;
};
