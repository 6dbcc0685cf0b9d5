#include "UserActivation.h"

#include <utility>

UserActivation::UserActivation(Clock clock) : clock_(std::move(clock)) {}

void UserActivation::press(Input input) { pressed_ = Press{clock_(), input}; }

bool UserActivation::take(Asker asker)
{
    const auto pressed = std::exchange(pressed_, std::nullopt);
    return pressed && (asker == Asker::page || pressed->input == Input::pointer) && clock_() - pressed->at <= kLifespan;
}
