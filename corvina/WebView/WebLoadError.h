#pragma once

#include <string>

// Why a page load ended without a page: the engine's error code and its description. A cancelled
// load (stopped, or replaced by the next before it showed anything) is one the user or the program
// moved on from; the page that replaced it, or the one still showing, is what counts.
struct WebLoadError {
    static constexpr int kCancelled = -3;

    int code = 0;
    std::string description;

    bool cancelled() const { return code == kCancelled; }
};
