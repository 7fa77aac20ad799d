#pragma once
// A private virtual display for window tests: starts Xvfb on a free display
// number, points DISPLAY at it and stops it again; tests that draw real
// frames open the program's window on it.
#include <string>
#include <sys/types.h>

struct XvfbDisplay {
    XvfbDisplay();
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // Opens the program's window (1000 x 700, at least 640 x 480) on this
    // display with a fresh Dear ImGui context: no ini file, the built-in
    // font. False with error set when the display or any step failed.
    bool OpenWindow(const char* title, std::string& error);
    // Closes the window and its context; harmless after a failed open.
    void CloseWindow();

    bool ok = false;
    std::string name; // ":N"
    pid_t pid = -1;
};
