#pragma once
// The keyboard shortcuts of the main window: once per frame the keys pressed
// in that frame become at most one command number (ui/window/Commands.h). Keys are
// read from Dear ImGui's key state by their GLFW key codes (the platform back
// end stores them there); Ctrl is the Command key.
//
// Dear ImGui 1.86 has no key ownership, so ownership is explicit here: a key
// or the Ctrl modifier can be claimed for the frame by another owner (the
// menus' key equivalents, a widget that uses Ctrl while active), and the scan
// treats a claimed key as not pressed and a claimed Ctrl as not held.
#include <cstdint>

namespace Shortcuts {

// The text-field side of the claims. Dear ImGui's text field reads the key
// state itself and has no notion of claims, so a widget that takes a key
// from the field (a completion list taking Enter, Tab, the arrows) hides it
// around the field's call: the key reads as up and not pressed, and a
// hidden left click does not end the field's editing. The destructor puts
// everything back exactly as it was, so code after the field and the next
// frame see the real input.
struct TextFieldShield {
    TextFieldShield() = default;
    ~TextFieldShield() { Restore(); }
    TextFieldShield(const TextFieldShield&) = delete;
    TextFieldShield& operator=(const TextFieldShield&) = delete;

    // Hides the key (a key-state index: the GLFW code) when it is claimed. With
    // keyboard navigation on, the field also reads Enter and Escape through
    // the navigation inputs the frame start derived from them (and the arrows
    // move between items through theirs): those are hidden with the key.
    void HideIfClaimed(int glfwKey);
    void HideKey(int glfwKey);
    // Hides this frame's left click, and the held left button (a press that
    // began elsewhere must not drag the field's selection either).
    void HideClick();
    void HideLeftDown();
    void Restore();

    struct Saved {
        int key;
        bool down;
        float duration;
        int navInput; // the navigation input the key feeds, -1 none
        float navValue, navDuration;
    };
    Saved keys[8] = {};
    int keyCount = 0;
    bool clickHidden = false, leftDownHidden = false;
};

// Claims for the next scan. A claim made while a frame is drawn counts for
// the scan of the following frame; the intake empties them after each scan.
void ClaimKey(int glfwKey);
void ClaimCtrl();
bool KeyClaimed(int glfwKey);
bool CtrlClaimed();
void ClearClaims();

// What the scan needs of the session besides the keys.
struct Context {
    bool traceReview = false; // the Trace tab shows proposals to review
};

// The Trace tab is active and has proposals or imported markers.
bool InTraceReview();

// The command of this frame's keys (0 none). Shift+Up and Shift+Down step
// through the review points of a conform themselves and yield 0.
int32_t Scan(const Context& context);

// The menus' key equivalents in arbitration with the scan (call it before
// the scan): a Ctrl+Shift equivalent whose key the scan does not tell from
// the plain one (Save As against Save) is the more specific binding, so the
// menus claim its key. Returns that command, 0 when none. The other
// equivalents go through Menus::ScanKeyEquivalents after the scan, which
// skips the key the scan used.
int32_t ClaimShiftEquivalents();

} // namespace Shortcuts

// A key (GLFW code) that went down this frame (or repeats, when asked) and
// that nobody has claimed: every key test of the program's own widgets goes
// through here, so a key a widget took is not acted on twice.
bool KeyPressedUnclaimed(int glfwKey, bool repeat = false);
