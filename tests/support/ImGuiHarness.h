#pragma once
// A headless Dear ImGui for unit tests: no GL, no window, no display. One real
// font atlas (the program's fonts from the source tree's resources, or the
// built-in font when they are missing) is built once per process and shared
// by every harness. Fixed display size and frame time, scripted mouse, keys
// and characters, and helpers to read the draw data and to check that a piece
// of drawing left Dear ImGui's style stacks as it found them.
//
//   ImGuiHarness h;
//   h.MoveMouse(40, 12);
//   h.Frame([] { Kit::Button("OK"); });
//   EXPECT_TRUE(h.HasColour(Col::BtnHover));
#include "ui/widgets/Fonts.h"

#include <imgui.h>

#include <functional>
#include <vector>

struct ImGuiHarness {
    // The sizes of every stack a widget or scope may push onto.
    struct Stacks {
        int colours = 0, vars = 0, fonts = 0, itemFlags = 0, ids = 0, groups = 0, windows = 0, popups = 0, disabled = 0;
        bool operator==(const Stacks&) const = default;
    };

    explicit ImGuiHarness(ImVec2 display = ImVec2(1280, 800), float frameSeconds = 1.0f / 60.0f);
    ~ImGuiHarness();
    ImGuiHarness(const ImGuiHarness&) = delete;
    ImGuiHarness& operator=(const ImGuiHarness&) = delete;

    // One frame: a full-display window "##harness" with no padding is open
    // while body runs. A body that leaves the stacks unbalanced fails the
    // current test and is unwound so the library does not abort.
    void Frame(const std::function<void()>& body);
    void BeginFrame();
    void EndFrame();

    // Input for the next frame.
    void MoveMouse(float x, float y);
    void MouseDown(int button = 0);
    void MouseUp(int button = 0);
    void KeyDown(ImGuiKey key);
    void KeyUp(ImGuiKey key);
    void Modifiers(bool ctrl, bool shift, bool alt);
    void Type(const char* utf8);
    // Press in one frame and release in the next, both drawing body.
    void Click(float x, float y, const std::function<void()>& body);

    // The draw data of the last frame.
    ImDrawData* DrawData() const;
    int CountVertices(ImU32 colour) const;
    bool HasColour(ImU32 colour) const { return CountVertices(colour) > 0; }
    // Bounding box of every vertex of that colour (empty when none).
    ImVec4 BoundsOf(ImU32 colour) const;
    // An anti-aliased fill puts its opaque vertices half a fringe inside each
    // edge and its clear ones (alpha 0) half a fringe outside. Dear ImGui
    // finds those offsets with an approximate reciprocal square root (SSE
    // rsqrtss, within 1.5 * 2^-12 of the true value), whose result differs
    // between processor makers: such a vertex lands a few ten-thousandths of
    // a pixel off its place, on either side. Compare it within this slack,
    // far above that and far below any real fault (half or whole pixels).
    static constexpr float kFringeSlack = 1.0f / 64.0f;
    // Every vertex colour of the last frame, in drawing order (no repeats in a row).
    std::vector<ImU32> Colours() const;

    static Stacks CurrentStacks();

    // What loading the shared atlas reported.
    static const FontLoadReport& Fonts();

    ImGuiContext* context = nullptr;
    float frameSeconds;

private:
    Stacks m_frameStacks;
};
