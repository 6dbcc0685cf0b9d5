#include "UserActivation.h"

#include <utility>

UserActivation::UserActivation(Clock clock) : clock_(std::move(clock)) {}

void UserActivation::press() { pressed_ = clock_(); }

bool UserActivation::take()
{
    const auto pressed = std::exchange(pressed_, std::nullopt);
    return pressed && clock_() - *pressed <= kLifespan;
}
