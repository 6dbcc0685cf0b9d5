#include "WindowDragBand.h"

#include <utility>

void WindowDragBand::press(QPoint global, bool inBand)
{
    armed_ = inBand;
    moved_ = false;
    pressedAt_ = global;
}

bool WindowDragBand::release()
{
    armed_ = false;
    return std::exchange(moved_, false);
}

bool WindowDragBand::move(QPoint global, bool leftButtonHeld)
{
    if (!armed_) {
        return false;
    }
    // The button went up where we could not see it (over another window, or taken by a grab).
    if (!leftButtonHeld) {
        armed_ = false;
        return false;
    }
    if ((global - pressedAt_).manhattanLength() < dragDistance_) {
        return false;
    }
    armed_ = false;
    moved_ = true;
    return true;
}
