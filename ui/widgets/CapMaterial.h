#pragma once
// The cap look: buttons drawn as raised keys with a rim, a highlight and a
// soft shadow; sliders and inputs as sunken wells. Dear ImGui 1.86 has no
// frame hook, so the kit (Kit.h) draws each widget's frame itself, under the
// widget, through g_frameHook; the main window stores CapMaterialFrame there
// every frame. With no hook (or when it declines) the kit draws the library's
// ordinary frame. UI thread only.
#include <imgui.h>

#include <cstdint>

// Frame kinds handed to the hook.
enum CapFrameKind : int32_t {
    kFrameOther = 0,    // scroll bars, selectables, combos, tree nodes
    kFrameButton = 1,
    kFrameDrag = 2,
    kFrameSlider = 3,   // sliders, vertical sliders and text inputs
    kFrameCheckbox = 4,
    kFrameCap = 5,      // a cap the program draws itself
};

// (list, frame min, frame max, colour, rounding, kind, hovered, held) -> true
// when the hook drew the frame (fill and border).
using CapFrameHook = bool (*)(ImDrawList*, ImVec2, ImVec2, ImU32, float, int, bool, bool);
extern CapFrameHook g_frameHook;

extern bool g_capMaterial;  // the cap look is on (a setting)
extern ImU32 g_capSurface;  // surface under the controls; 0 = Col::Panel
extern bool g_capLatched;   // every button frame is drawn pressed

bool CapMaterialFrame(ImDrawList* list, ImVec2 min, ImVec2 max, ImU32 colour, float rounding, int kind,
                      bool hovered, bool held);

// The cap look for a panel's body: switches it on (hook CapMaterialFrame,
// g_capMaterial on, g_capSurface 0) and puts the hook and both globals back
// as they were when the scope ends, whichever way the body leaves. Every tab
// body opens one.
struct CapLookScope {
    CapFrameHook savedHook;
    bool savedMaterial;
    ImU32 savedSurface;
    CapLookScope();
    ~CapLookScope();
    CapLookScope(const CapLookScope&) = delete;
    CapLookScope& operator=(const CapLookScope&) = delete;
};

// An icon button drawn as a cap at `position` (it moves the cursor there).
bool CapButton(const char* id, ImVec2 position, ImVec2 size, const char* icon, bool onDark);

// A segmented row of caps between edges[0] .. edges[count]; hovered and
// selected are segment indices (-1 none). Hit testing is the caller's.
void DrawCapGroup(ImDrawList* list, ImVec2 position, float height, const float* edges, int count, int hovered,
                  int selected, bool onDark);

// A low-key text toggle; returns whether it was clicked.
bool QuietToggle(const char* id, const char* label, ImVec2 position, ImVec2 size, bool on, ImU32 onColour,
                 ImU32 onTextColour);

// An invisible button whose size is never zero (the library asserts on it).
bool SafeInvisibleButton(const char* id, ImVec2 size);
