#pragma once
// The key claims the program's own widgets make and test, below the main
// window's shortcut scan that honours them (ui/window/Shortcuts.h). Defined
// in ui/window/Shortcuts.cpp, where the claims live.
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

} // namespace Shortcuts

// A key (GLFW code) that went down this frame (or repeats, when asked) and
// that nobody has claimed: every key test of the program's own widgets goes
// through here, so a key a widget took is not acted on twice.
bool KeyPressedUnclaimed(int glfwKey, bool repeat = false);
