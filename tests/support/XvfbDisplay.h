#pragma once
// A private virtual display for window tests: starts Xvfb on a free display
// number, points DISPLAY at it and stops it again.
#include <string>
#include <sys/types.h>

struct XvfbDisplay {
    XvfbDisplay();
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    bool ok = false;
    std::string name; // ":N"
    pid_t pid = -1;
};
