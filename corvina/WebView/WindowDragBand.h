#pragma once

#include <QPoint>

// When a press in the main window's top band becomes a window move. The press only arms it; the
// move starts once the pointer has travelled the platform's drag distance with the button still
// down. Starting the window manager's move at the press itself left a plain click on a button in
// the band (a press and release with no pause in between) with a move the window manager still
// held, so the next click threw the window across the screen.
class WindowDragBand {
public:
    explicit WindowDragBand(int dragDistance) : dragDistance_(dragDistance) {}

    // A left press: arms the band when the press is inside it; a press outside disarms it.
    void press(QPoint global, bool inBand);
    // A pointer move: true exactly once per press, when a move with the left button held has
    // come the drag distance from the press (the band is disarmed then).
    bool move(QPoint global, bool leftButtonHeld);
    // A left release: true when its press became a window move. That release is the end of the
    // move, not of a click: the window came along with the pointer, so the page would find the
    // release over the element it was pressed on and click it.
    bool release();
    bool armed() const { return armed_; }

private:
    int dragDistance_;
    bool armed_ = false;
    bool moved_ = false;
    QPoint pressedAt_;
};
