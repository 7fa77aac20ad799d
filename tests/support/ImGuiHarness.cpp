/*
 * Runs Dear ImGui without a window or renderer, so tests can feed input to widgets and inspect the
 * vertices they produce. Input calls write into the context's IO, which the next BeginFrame reads;
 * the body then draws inside one full-display window, and EndFrame checks that it left the stacks
 * balanced before rendering. The draw data can be queried from then until the next frame begins.
 * Each harness has its own context, but they share one font atlas.
 */
#include "tests/support/ImGuiHarness.h"

#include "model/UIState.h"
#include "ui/widgets/Theme.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Created by the first harness and never freed. A context given an atlas does not own it, so
// destroying one harness leaves the fonts usable by the next.
ImFontAtlas* s_atlas = nullptr;
FontLoadReport s_report;

std::string TestResources()
{
    // An empty TW_RESOURCES counts as unset.
    const char* env = getenv("TW_RESOURCES");
    if (env && env[0]) return env;
    return TW_TEST_RESOURCES;
}

} // namespace

// Filled when the first harness is built; later ones reuse the fonts and leave it as it is.
const FontLoadReport& ImGuiHarness::Fonts() { return s_report; }

ImGuiHarness::ImGuiHarness(ImVec2 display, float frameSeconds_) : frameSeconds(frameSeconds_)
{
    bool first = s_atlas == nullptr;
    if (first) s_atlas = IM_NEW(ImFontAtlas)();
    context = ImGui::CreateContext(s_atlas);
    ImGui::SetCurrentContext(context);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = display;
    io.DisplayFramebufferScale = ImVec2(1, 1);
    io.DeltaTime = frameSeconds;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // As the OpenGL 3 back end does: draw lists past 65,536 vertices are split
    // by vertex offset instead of asserting on 16-bit indices.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    // Maps each key to its own index, so KeyDown and KeyUp can index KeysDown directly by
    // ImGuiKey.
    for (int k = 0; k < ImGuiKey_COUNT; k++)
        io.KeyMap[k] = k;
    if (first) {
        s_report = LoadFonts(TestResources());
        s_atlas->SetTexID((ImTextureID)(intptr_t)1);
    } else {
        // The default font belongs to the context's IO, so a later context must set it even though
        // the atlas is already loaded.
        io.FontDefault = ui.bodyFont;
    }
    SetupStyle();
}

ImGuiHarness::~ImGuiHarness()
{
    ImGui::DestroyContext(context);
}

void ImGuiHarness::BeginFrame()
{
    ImGui::SetCurrentContext(context);
    ImGui::GetIO().DeltaTime = frameSeconds;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##harness", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    // Taken after Begin, so the harness window's own entries are part of the baseline.
    m_frameStacks = CurrentStacks();
}

void ImGuiHarness::EndFrame()
{
    // Compared before unwinding, which would otherwise hide what the body left behind.
    Stacks now = CurrentStacks();
    EXPECT_EQ(now.colours, m_frameStacks.colours) << "style colours left pushed or popped";
    EXPECT_EQ(now.vars, m_frameStacks.vars) << "style variables left pushed or popped";
    EXPECT_EQ(now.fonts, m_frameStacks.fonts) << "fonts left pushed or popped";
    EXPECT_EQ(now.itemFlags, m_frameStacks.itemFlags) << "item flags left pushed";
    EXPECT_EQ(now.ids, m_frameStacks.ids) << "ids left pushed";
    EXPECT_EQ(now.windows, m_frameStacks.windows) << "windows left open";
    EXPECT_EQ(now.disabled, m_frameStacks.disabled) << "disabled blocks left open";
    // Unwind what was left so the library's own checks do not abort the run.
    ImGuiContext& g = *GImGui;
    while (g.ColorStack.Size > m_frameStacks.colours) ImGui::PopStyleColor();
    while (g.StyleVarStack.Size > m_frameStacks.vars) ImGui::PopStyleVar();
    while (g.FontStack.Size > m_frameStacks.fonts) ImGui::PopFont();
    while (g.DisabledStackSize > m_frameStacks.disabled) ImGui::EndDisabled();
    while (g.ItemFlagsStack.Size > m_frameStacks.itemFlags) ImGui::PopItemFlag();
    while (g.CurrentWindow && g.CurrentWindow->IDStack.Size > m_frameStacks.ids) ImGui::PopID();
    while (g.CurrentWindowStack.Size > m_frameStacks.windows) ImGui::End();
    // Closes the harness window opened in BeginFrame; the unwinding above stops short of it.
    ImGui::End();
    ImGui::Render();
}

void ImGuiHarness::Frame(const std::function<void()>& body)
{
    BeginFrame();
    body();
    EndFrame();
}

// The position holds for all later frames until moved again, as do buttons and keys until
// released.
void ImGuiHarness::MoveMouse(float x, float y)
{
    ImGui::SetCurrentContext(context);
    ImGui::GetIO().MousePos = ImVec2(x, y);
}

void ImGuiHarness::MouseDown(int button)
{
    ImGui::SetCurrentContext(context);
    ImGui::GetIO().MouseDown[button] = true;
}

void ImGuiHarness::MouseUp(int button)
{
    ImGui::SetCurrentContext(context);
    ImGui::GetIO().MouseDown[button] = false;
}

void ImGuiHarness::KeyDown(ImGuiKey key)
{
    ImGui::SetCurrentContext(context);
    ImGui::GetIO().KeysDown[key] = true;
}

void ImGuiHarness::KeyUp(ImGuiKey key)
{
    ImGui::SetCurrentContext(context);
    ImGui::GetIO().KeysDown[key] = false;
}

// Sets all three at once, so an argument left false releases that modifier.
void ImGuiHarness::Modifiers(bool ctrl, bool shift, bool alt)
{
    ImGui::SetCurrentContext(context);
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = ctrl;
    io.KeyShift = shift;
    io.KeyAlt = alt;
}

// The characters are queued for the next frame, which drops them at its end.
void ImGuiHarness::Type(const char* utf8)
{
    ImGui::SetCurrentContext(context);
    ImGui::GetIO().AddInputCharactersUTF8(utf8);
}

// Press and release need a frame each: ImGui samples the button once per frame, so setting both
// before one frame would show no click. The body therefore runs twice.
void ImGuiHarness::Click(float x, float y, const std::function<void()>& body)
{
    MoveMouse(x, y);
    MouseDown();
    Frame(body);
    MouseUp();
    Frame(body);
}

// Null before the first Render and again between BeginFrame and EndFrame, which is why the readers
// below test it.
ImDrawData* ImGuiHarness::DrawData() const
{
    ImGui::SetCurrentContext(context);
    return ImGui::GetDrawData();
}

int ImGuiHarness::CountVertices(ImU32 colour) const
{
    ImDrawData* d = DrawData();
    int n = 0;
    for (int l = 0; d && l < d->CmdListsCount; l++)
        for (const ImDrawVert& v : d->CmdLists[l]->VtxBuffer)
            n += v.col == colour;
    return n;
}

ImVec4 ImGuiHarness::BoundsOf(ImU32 colour) const
{
    ImDrawData* d = DrawData();
    // Starts inverted, so the first match sets all four sides. Vertices at (10, 20) and (30, 5)
    // give (10, 5, 30, 20); with no match x stays above z and the result is all zeros.
    ImVec4 b(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
    for (int l = 0; d && l < d->CmdListsCount; l++)
        for (const ImDrawVert& v : d->CmdLists[l]->VtxBuffer)
            if (v.col == colour) {
                b.x = ImMin(b.x, v.pos.x);
                b.y = ImMin(b.y, v.pos.y);
                b.z = ImMax(b.z, v.pos.x);
                b.w = ImMax(b.w, v.pos.y);
            }
    if (b.x > b.z) return ImVec4(0, 0, 0, 0);
    return b;
}

std::vector<ImU32> ImGuiHarness::Colours() const
{
    std::vector<ImU32> out;
    ImDrawData* d = DrawData();
    for (int l = 0; d && l < d->CmdListsCount; l++) {
        const ImDrawList* list = d->CmdLists[l];
        for (int i = 0; i < list->IdxBuffer.Size; i++) {
            ImU32 c = list->VtxBuffer[list->IdxBuffer[i]].col;
            // Follows index order, and only neighbouring repeats collapse: red, red, blue, red
            // gives red, blue, red.
            if (out.empty() || out.back() != c) out.push_back(c);
        }
    }
    return out;
}

ImGuiHarness::Stacks ImGuiHarness::CurrentStacks()
{
    ImGuiContext& g = *GImGui;
    Stacks s;
    s.colours = g.ColorStack.Size;
    s.vars = g.StyleVarStack.Size;
    s.fonts = g.FontStack.Size;
    s.itemFlags = g.ItemFlagsStack.Size;
    // Ids are counted for the current window only, so the figure compares fairly only when the
    // same window is current both times.
    s.ids = g.CurrentWindow ? g.CurrentWindow->IDStack.Size : 0;
    s.groups = g.GroupStack.Size;
    s.windows = g.CurrentWindowStack.Size;
    s.popups = g.BeginPopupStack.Size;
    s.disabled = g.DisabledStackSize;
    return s;
}
