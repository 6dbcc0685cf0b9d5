/*
 * Keeps the latest press and the latest pointer press in a frame; asking spends them, so each
 * grants at most one opening while fresh.
 */
#include "UserActivation.h"

#include <utility>

UserActivation::UserActivation(Clock clock) : clock_(std::move(clock)) {}

void UserActivation::press(Input input, Place place, std::optional<Time> at)
{
    latest_ = Press{at.value_or(clock_()), nextId_++};
    if (input == Input::pointer && place == Place::frame) {
        inFrame_ = latest_;
    }
}

bool UserActivation::fresh(const std::optional<Press>& press) const
{
    return press && clock_() - press->at <= kLifespan;
}

bool UserActivation::take(Asker asker)
{
    if (asker == Asker::frame) {
        const bool opens = fresh(inFrame_);
        // Both records go, even when the answer is no.
        latest_.reset();
        inFrame_.reset();
        return opens;
    }
    const bool opens = fresh(latest_);
    // Ids differ if a key followed the frame click, which then stays available.
    if (latest_ && inFrame_ && inFrame_->id == latest_->id) {
        inFrame_.reset();
    }
    latest_.reset();
    return opens;
}
