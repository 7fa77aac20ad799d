#pragma once
// A modal loop inside a frame. Callers that must have an answer before they
// return (a file panel asked for a path in the middle of drawing a menu, a
// desktop dialog being waited for) run frames of their own here until they
// are done, and the frame that called them then carries on untouched.
//
// The loop draws with a GUI context of its own that shares the main
// context's fonts, style and window back ends, over a still, dimmed copy of
// what the window showed. Input goes only to the loop; keys held when it
// started are released for the main window when it ends. UI thread only.
#include <functional>

namespace ModalLoop {

enum class End {
    Done,     // the frame callback said so
    Closed,   // the window's close button (the request stays for the shell)
    Aborted,  // the abort check (the shell's quit signal)
    NoWindow, // no window or GUI context: nothing was drawn
};

// Runs frames until frame() returns false. frame() is called between the
// loop's NewFrame and Render and draws with ordinary Dear ImGui calls; the
// frame in which it returns false is still drawn. Between frames the loop
// waits for events (a worker's Window::Wake ends the wait), drawing again at
// once while input arrives or an item is active. Loops may nest.
End Run(const std::function<bool()>& frame);

// True while a loop runs (at any depth).
bool Active();
// Monotonic seconds spent inside loops so far (nested loops counted once):
// the shell keeps this time out of its frame statistics.
double SecondsInLoops();
// Asks for another frame without waiting (from inside frame()).
void RequestFrame();

// Set by the shell: the interface zoom its frames apply (1 when unset), and a
// check asked before every frame that ends the loop when true.
extern float (*g_zoom)();
extern bool (*g_abortCheck)();

// Tests: called before each frame takes its input (inject keys here), with
// the frame's number from 0; and the wait between frames.
extern std::function<void(int frame)> g_beforeFrameForTests;
extern void (*g_waitEvents)(double seconds);

} // namespace ModalLoop
