/*
 * Turns the keys pressed in a frame into at most one command number and keeps track of which keys
 * other parts of the window have already taken. Claims are shared state: ClaimShiftEquivalents and
 * the scan lists claim what they use, and KeyPressedUnclaimed then reports such a key as not
 * pressed. ClaimShiftEquivalents has to run before Scan, and ClearClaims has to run between
 * frames. TextFieldShield works on Dear ImGui's own input state instead, blanking keys and clicks
 * until Restore puts them back.
 */
#include "ui/window/Shortcuts.h"

#include "conform/ConformReview.h"
#include "model/UIState.h"
#include "ui/window/MenuBar.h"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <bitset>
#include <cctype>

namespace Shortcuts {

namespace {

constexpr int kKeySlots = 512; // ImGuiIO::KeysDown

// Claims last until ClearClaims. A key left claimed into the next frame would stay dead there.
std::bitset<kKeySlots> s_claimedKeys;
bool s_ctrlClaimed = false;

bool Pressed(int key, bool repeat) { return KeyPressedUnclaimed(key, repeat); }

// Equal numbers in cmd and shiftCmd mean that Shift makes no difference. A 0 yields no command,
// yet the key still counts as found and is claimed.
struct Entry {
    int key;
    int32_t cmd;
    int32_t shiftCmd; // the number while Shift is held
    bool repeat;
};

// The first pressed key of the list decides; it is claimed for the scan.
int32_t FirstOf(const Entry* list, int count, bool shift, bool& found)
{
    // List order is priority: with Ctrl held and both Z and X pressed in one frame, kCommand
    // yields 3 for Z and leaves X unclaimed.
    for (int i = 0; i < count; i++)
        if (Pressed(list[i].key, list[i].repeat)) {
            ClaimKey(list[i].key);
            // Needed beside the return value because a matched entry may itself return 0, as
            // Shift+X does in kPlainRest.
            found = true;
            return shift ? list[i].shiftCmd : list[i].cmd;
        }
    return 0;
}

// Command lists. F alone is Find Sound; with Shift it toggles full screen,
// so both stay reachable from the keyboard.
const Entry kCommandTrace[] = {
    {GLFW_KEY_Z, 3, 4, false},  {GLFW_KEY_S, 10, 10, false}, {GLFW_KEY_A, 36, 36, false},
    {GLFW_KEY_O, 41, 41, false}, {GLFW_KEY_N, 40, 40, false}, {GLFW_KEY_W, 44, 44, false},
    {GLFW_KEY_F, 50, 64, false}, {GLFW_KEY_1, 54, 54, false}, {GLFW_KEY_2, 60, 60, false},
    {GLFW_KEY_3, 55, 55, false}, {GLFW_KEY_4, 57, 57, false}, {GLFW_KEY_5, 56, 56, false},
    {GLFW_KEY_6, 58, 58, false}, {GLFW_KEY_7, 59, 59, false}, {GLFW_KEY_F11, 64, 64, false},
};
// Outside the review, A gives 9 instead of 36, and the keys X, C, V, G, L and R are added.
const Entry kCommand[] = {
    {GLFW_KEY_Z, 3, 4, false},   {GLFW_KEY_X, 5, 5, false},   {GLFW_KEY_C, 6, 6, false},
    {GLFW_KEY_V, 7, 7, false},   {GLFW_KEY_O, 41, 41, false}, {GLFW_KEY_N, 40, 40, false},
    {GLFW_KEY_W, 44, 44, false}, {GLFW_KEY_F, 50, 64, false}, {GLFW_KEY_S, 10, 10, false},
    {GLFW_KEY_A, 9, 9, false},   {GLFW_KEY_G, 23, 24, false}, {GLFW_KEY_L, 30, 30, false},
    {GLFW_KEY_R, 72, 72, false}, {GLFW_KEY_1, 54, 54, false}, {GLFW_KEY_2, 60, 60, false},
    {GLFW_KEY_3, 55, 55, false}, {GLFW_KEY_4, 57, 57, false}, {GLFW_KEY_5, 56, 56, false},
    {GLFW_KEY_6, 58, 58, false}, {GLFW_KEY_7, 59, 59, false}, {GLFW_KEY_F11, 64, 64, false},
};
// Single keys.
const Entry kPlainTrace[] = {
    {GLFW_KEY_SPACE, 1, 1, false},  {GLFW_KEY_ESCAPE, 2, 2, false},    {GLFW_KEY_T, 16, 16, false},
    {GLFW_KEY_R, 17, 17, false},    {GLFW_KEY_B, 25, 25, false},       {GLFW_KEY_V, 68, 68, false},
    {GLFW_KEY_MINUS, 38, 38, false}, {GLFW_KEY_EQUAL, 37, 37, false}, {GLFW_KEY_SEMICOLON, 39, 39, false},
    {GLFW_KEY_F11, 64, 64, false},
};
// Scan asks this list before the Shift+arrow steps and before kPlainRest, so its keys win over
// both.
const Entry kPlainFirst[] = {
    {GLFW_KEY_SPACE, 1, 1, false}, {GLFW_KEY_ESCAPE, 2, 2, false}, {GLFW_KEY_D, 11, 11, false},
    {GLFW_KEY_P, 12, 12, false},   {GLFW_KEY_Q, 13, 13, false},    {GLFW_KEY_T, 16, 16, false},
    {GLFW_KEY_R, 17, 17, false},   {GLFW_KEY_A, 18, 18, false},    {GLFW_KEY_S, 29, 29, false},
    {GLFW_KEY_E, 19, 19, false},   {GLFW_KEY_F11, 64, 64, false},
};
// X clears the work area only without Shift (0 with it).
const Entry kPlainRest[] = {
    {GLFW_KEY_UP, 20, 20, true},     {GLFW_KEY_DOWN, 21, 21, true},  {GLFW_KEY_M, 22, 22, false},
    {GLFW_KEY_B, 25, 25, false},     {GLFW_KEY_V, 68, 68, false},    {GLFW_KEY_I, 26, 26, false},
    {GLFW_KEY_O, 27, 27, false},     {GLFW_KEY_X, 28, 0, false},     {GLFW_KEY_ENTER, 69, 69, false},
    {GLFW_KEY_KP_ENTER, 69, 69, false}, {GLFW_KEY_LEFT, 70, 70, true}, {GLFW_KEY_RIGHT, 71, 71, true},
    {GLFW_KEY_1, 31, 31, false},     {GLFW_KEY_2, 32, 32, false},    {GLFW_KEY_3, 33, 33, false},
    {GLFW_KEY_4, 34, 34, false},     {GLFW_KEY_5, 35, 35, false},    {GLFW_KEY_BACKSPACE, 8, 8, false},
    {GLFW_KEY_DELETE, 8, 8, false},
};

// Takes the length from the array type, so a list can grow without a count to keep in step.
template <size_t N>
int32_t FirstOf(const Entry (&list)[N], bool shift, bool& found)
{
    return FirstOf(list, (int)N, shift, found);
}

// With Ctrl claimed, Scan goes on to the single-key lists as if Ctrl were up.
bool CtrlHeld() { return ImGui::GetIO().KeyCtrl && !s_ctrlClaimed; }

} // namespace

void ClaimKey(int glfwKey)
{
    // GLFW_KEY_UNKNOWN is -1, and bitset::set throws for a position out of range, so such keys are
    // ignored.
    if (glfwKey >= 0 && glfwKey < kKeySlots)
        s_claimedKeys.set((size_t)glfwKey);
}
void ClaimCtrl() { s_ctrlClaimed = true; }
// The range test has to come first, because the bitset's operator[] does no checking of its own.
bool KeyClaimed(int glfwKey) { return glfwKey >= 0 && glfwKey < kKeySlots && s_claimedKeys[(size_t)glfwKey]; }
bool CtrlClaimed() { return s_ctrlClaimed; }
void ClearClaims()
{
    s_claimedKeys.reset();
    s_ctrlClaimed = false;
}

void TextFieldShield::HideKey(int glfwKey)
{
    if (glfwKey < 0 || glfwKey >= kKeySlots || keyCount >= (int)(sizeof(keys) / sizeof(keys[0])))
        return;
    // Hiding a key twice would save the already blanked state and use up another slot.
    for (int i = 0; i < keyCount; i++)
        if (keys[i].key == glfwKey)
            return;
    ImGuiIO& io = ImGui::GetIO();
    int nav = -1;
    const struct {
        ImGuiKey key;
        ImGuiNavInput input;
    } feeds[] = {
        {ImGuiKey_Enter, ImGuiNavInput_Input},      {ImGuiKey_KeyPadEnter, ImGuiNavInput_Input},
        {ImGuiKey_Escape, ImGuiNavInput_Cancel},    {ImGuiKey_Space, ImGuiNavInput_Activate},
        {ImGuiKey_UpArrow, ImGuiNavInput_KeyUp_},   {ImGuiKey_DownArrow, ImGuiNavInput_KeyDown_},
        {ImGuiKey_LeftArrow, ImGuiNavInput_KeyLeft_}, {ImGuiKey_RightArrow, ImGuiNavInput_KeyRight_},
    };
    // KeyMap gives the key index behind each ImGuiKey. The matching navigation input is blanked as
    // well, or keyboard navigation could still react to the hidden key.
    for (const auto& f : feeds)
        if (io.KeyMap[f.key] == glfwKey)
            nav = f.input;
    Saved& saved = keys[keyCount++];
    saved = {glfwKey, io.KeysDown[glfwKey], io.KeysDownDuration[glfwKey], nav, 0.0f, 0.0f};
    io.KeysDown[glfwKey] = false;
    // A negative duration is Dear ImGui's mark for a key that is up; 0 would read as just pressed.
    io.KeysDownDuration[glfwKey] = -1.0f;
    if (nav >= 0) {
        saved.navValue = io.NavInputs[nav];
        saved.navDuration = io.NavInputsDownDuration[nav];
        io.NavInputs[nav] = 0.0f;
        io.NavInputsDownDuration[nav] = -1.0f;
    }
}

void TextFieldShield::HideIfClaimed(int glfwKey)
{
    if (KeyClaimed(glfwKey))
        HideKey(glfwKey);
}

void TextFieldShield::HideClick()
{
    ImGuiIO& io = ImGui::GetIO();
    // clickHidden is set only when there was a click to hide, so Restore can't invent one.
    if (!io.MouseClicked[0] || clickHidden)
        return;
    io.MouseClicked[0] = false;
    clickHidden = true;
}

void TextFieldShield::HideLeftDown()
{
    ImGuiIO& io = ImGui::GetIO();
    if (!io.MouseDown[0] || leftDownHidden)
        return;
    io.MouseDown[0] = false;
    leftDownHidden = true;
}

void TextFieldShield::Restore()
{
    // ImGui::GetIO needs a current context, so nothing is restored once it is gone.
    if (!ImGui::GetCurrentContext())
        return;
    ImGuiIO& io = ImGui::GetIO();
    // Newest first, because Enter and keypad Enter share one navigation input. If Enter saved 1
    // and keypad Enter then saved the blanked 0, the reverse walk writes 0 first and ends on the
    // original 1.
    for (int i = keyCount - 1; i >= 0; i--) {
        io.KeysDown[keys[i].key] = keys[i].down;
        io.KeysDownDuration[keys[i].key] = keys[i].duration;
        if (keys[i].navInput >= 0) {
            io.NavInputs[keys[i].navInput] = keys[i].navValue;
            io.NavInputsDownDuration[keys[i].navInput] = keys[i].navDuration;
        }
    }
    keyCount = 0;
    if (clickHidden)
        io.MouseClicked[0] = true;
    if (leftDownHidden)
        io.MouseDown[0] = true;
    clickHidden = leftDownHidden = false;
}

bool InTraceReview() { return ui.activeTab == 1 && (ui.opticalValid || !ui.importedMarkerRows.empty()); }

int32_t Scan(const Context& context)
{
    const bool shift = ImGui::GetIO().KeyShift;
    bool found = false;
    // This branch returns at once, so Comma and Period are not looked at while Ctrl counts as
    // held.
    if (CtrlHeld())
        return context.traceReview ? FirstOf(kCommandTrace, shift, found) : FirstOf(kCommand, shift, found);

    int32_t s = 0;
    if (context.traceReview) {
        s = FirstOf(kPlainTrace, false, found);
    } else {
        s = FirstOf(kPlainFirst, false, found);
        // Up and Down are also in kPlainRest, so without this flag a Shift+arrow step would yield
        // 20 or 21 too.
        bool stepped = false;
        if (!found && shift) {
            // Shift with an arrow steps through the conform's review points.
            if (Pressed(GLFW_KEY_UP, true))
                ConformStep(-1), stepped = true;
            else if (Pressed(GLFW_KEY_DOWN, true))
                ConformStep(1), stepped = true;
        }
        if (!found && !stepped)
            s = FirstOf(kPlainRest, shift, found);
    }
    // The nudge keys win over every other key of the frame, Period last.
    if (Pressed(GLFW_KEY_COMMA, true))
        s = 14;
    if (Pressed(GLFW_KEY_PERIOD, true))
        s = 15;
    return s;
}

int32_t ClaimShiftEquivalents()
{
    const ImGuiIO& io = ImGui::GetIO();
    if (!io.KeyCtrl || !io.KeyShift || io.KeyAlt)
        return 0;
    for (const Menus::Menu& m : Menus::Bar())
        for (const Menus::Item& it : m.items) {
            if (it.kind != Menus::ItemKind::Command || !it.shift || !it.key)
                continue;
            // GLFW's letter codes equal the ASCII capitals, so 's' becomes 'S', 83, which is
            // GLFW_KEY_S. The cast keeps a negative char out of toupper.
            const int key = std::toupper((unsigned char)it.key);
            // Z and G name their Shift variant in the scan too.
            if (key == 'Z' || key == 'G' || KeyClaimed(key) || !ImGui::IsKeyPressed(key, false))
                continue;
            // Scan runs later and skips the claimed key, so Ctrl+Shift+S doesn't also yield 10.
            ClaimKey(key);
            return it.tag;
        }
    return 0;
}

} // namespace Shortcuts

bool KeyPressedUnclaimed(int glfwKey, bool repeat)
{
    return glfwKey >= 0 && glfwKey < Shortcuts::kKeySlots && !Shortcuts::KeyClaimed(glfwKey) &&
           ImGui::IsKeyPressed(glfwKey, repeat);
}
