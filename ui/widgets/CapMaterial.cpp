/*
 * Draws the raised-key and sunken-well look and a few widgets built on it. CapMaterialFrame picks
 * a layered drawing by frame kind, by whether the window is a menu and by the global switches, or
 * returns false before touching the list. CapButton and QuietToggle place an invisible button
 * first, then paint over its rectangle from the hover and held state it reports; DrawCapGroup only
 * paints. CapLookScope swaps the globals that steer this and puts them back when it ends.
 */
#include "ui/widgets/CapMaterial.h"

#include "ui/widgets/Palette.h"
#include "ui/widgets/Surfaces.h"
#include "ui/widgets/TextFit.h"
#include "ui/widgets/Theme.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

CapFrameHook g_frameHook = nullptr;
bool g_capMaterial = true;
ImU32 g_capSurface = 0;
bool g_capLatched = false;

// The old values are copied in the initialiser list, before the body overwrites them. Scopes may
// nest, as each restores what it found; g_capLatched is not covered and carries through.
CapLookScope::CapLookScope() : savedHook(g_frameHook), savedMaterial(g_capMaterial), savedSurface(g_capSurface)
{
    g_frameHook = CapMaterialFrame;
    g_capMaterial = true;
    g_capSurface = 0;
}

CapLookScope::~CapLookScope()
{
    g_frameHook = savedHook;
    g_capMaterial = savedMaterial;
    g_capSurface = savedSurface;
}

namespace {

int Alpha(ImU32 c) { return (int)(c >> 24); }

// Colour c with alpha a (0..255), RGB unchanged.
ImU32 WithA(ImU32 c, int a) { return Col::WithAlpha(c, a); }

// The rim blended toward white by w.
ImU32 TowardWhite(ImU32 c, float w)
{
    auto ch = [w](ImU32 v) { return (ImU32)std::clamp((int)((float)v * (1.0f - w) + 255.0f * w), 0, 255); };
    return ch(c & 0xFF) | (ch((c >> 8) & 0xFF) << 8) | (ch((c >> 16) & 0xFF) << 16) | (c & 0xFF000000u);
}

// Tests the root window, so a child window inside a popup or tooltip counts as a menu too.
bool CurrentWindowIsMenu()
{
    ImGuiWindow* w = ImGui::GetCurrentWindowRead();
    if (!w || !w->RootWindow) return false;
    return (w->RootWindow->Flags & (ImGuiWindowFlags_Tooltip | ImGuiWindowFlags_Popup | ImGuiWindowFlags_ChildMenu)) != 0;
}

bool InDisabledBlock()
{
    return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0;
}

float StyleAlpha() { return ImGui::GetStyle().Alpha; }

ImU32 ScaleAlpha(ImU32 c, float f) { return WithA(c, (int)((float)Alpha(c) * f)); }

} // namespace

// Negative sizes, which the library would measure from the region's far edge, also end up as 1 px
// here.
bool SafeInvisibleButton(const char* id, ImVec2 size)
{
    size.x = std::max(size.x, 1.0f);
    size.y = std::max(size.y, 1.0f);
    return ImGui::InvisibleButton(id, size);
}

namespace {

// An invisible button at a position, with its state in this frame.
struct PlacedButton {
    bool clicked, hovered, held;
    ImVec2 min, max;
};

// The state queries describe the last item submitted, so they must follow the button with no other
// item between.
PlacedButton PlaceButton(const char* id, ImVec2 position, ImVec2 size)
{
    ImGui::SetCursorScreenPos(position);
    PlacedButton b;
    b.clicked = SafeInvisibleButton(id, size);
    b.hovered = ImGui::IsItemHovered();
    b.held = ImGui::IsItemActive();
    b.min = ImGui::GetItemRectMin();
    b.max = ImGui::GetItemRectMax();
    return b;
}

} // namespace

bool CapMaterialFrame(ImDrawList* list, ImVec2 min, ImVec2 max, ImU32 colour, float rounding, int kind, bool hovered,
                      bool held)
{
    float px = DevicePixel();
    // This kind is handled before the switches are looked at, so it is drawn even with
    // g_capMaterial off and for nearly transparent colours.
    if (kind == kFrameCap) {
        FringeScope fringe(list);
        int lift = hovered || held ? 10 : 0;
        ImU32 lifted = CapAdd(colour, lift);
        min = SnapPx(min);
        max = SnapPx(max);
        // Half the shorter side is the largest radius that fits: a 40 by 6 frame asked for 4 gets
        // 3.
        float r = std::min(rounding, 0.5f * std::min(max.x - min.x, max.y - min.y));
        ImU32 top;
        if (held) {
            top = CapShade(lifted, 0.85f);
        } else {
            list->AddRectFilled(ImVec2(min.x, min.y + 1), ImVec2(max.x, max.y + 1), IM_COL32(0, 0, 0, 70), r);
            top = CapAdd(lifted, hovered ? 30 : 20);
        }
        // The full-size dark fill is left showing as the bottom edge, since the next fill stops px
        // short of it; the body then leaves that second fill visible along the top and sides.
        list->AddRectFilled(min, max, WithA(CapShade(lifted, 0.55f), 255), r);
        list->AddRectFilled(min, ImVec2(max.x, max.y - px), WithA(top, 255), r);
        list->AddRectFilled(ImVec2(min.x + px, min.y + px), ImVec2(max.x - px, max.y - px),
                            WithA(lifted, std::max(Alpha(lifted), 200)), std::max(0.0f, r - px));
        return true;
    }

    bool inMenu = CurrentWindowIsMenu();
    if (Alpha(colour) < 24) return false;
    if (g_capMaterial && kind == kFrameOther) return false;
    // With the look switched off, only drags, sliders and checkboxes inside menus are still drawn
    // from here on.
    if (!g_capMaterial && !(inMenu && (kind == kFrameDrag || kind == kFrameSlider || kind == kFrameCheckbox)))
        return false;

    FringeScope fringe(list);
    min = SnapPx(min);
    max = SnapPx(max);
    float r = std::max(2.0f, rounding);

    // Checkboxes everywhere, and drags and sliders in menus, get a flat face with a light rim.
    // This must come before the slider and drag branches below, or menus would get their wells and
    // shadows.
    if (kind == kFrameCheckbox || (inMenu && (kind == kFrameDrag || kind == kFrameSlider))) {
        list->AddRectFilled(min, max, CapAdd(colour, hovered || held ? 52 : 34), r);
        list->AddRectFilled(ImVec2(min.x + px, min.y + px), ImVec2(max.x - px, max.y - px), colour,
                            std::max(0.0f, r - px));
        return true;
    }
    if (kind == kFrameSlider) {
        ImVec2 innerMin, innerMax;
        // DrawRecess fills in the inner rectangle that DrawRecessOver then needs, so the two calls
        // cannot change places.
        DrawRecess(list, min, max, r, WellFill(colour), false, &innerMin, &innerMax);
        DrawRecessOver(list, innerMin, innerMax, false);
        return true;
    }
    // Sliders and checkboxes have returned by now, so only buttons and drags go flat when
    // disabled: alpha 200 becomes 90, with no rim or hover response.
    if ((kind == kFrameButton || kind == kFrameDrag) && InDisabledBlock()) {
        list->AddRectFilled(min, max, ScaleAlpha(colour, 0.45f), r);
        return true;
    }
    if (kind == kFrameButton) {
        bool pressed = held || g_capLatched;
        // The colour's alpha goes into the shadow and every layer, so a translucent button fades
        // as a whole: at alpha 128 the resting shadow is 90 * 128 / 255 = 45.
        int a = Alpha(colour);
        if (!inMenu)
            list->AddRectFilled(ImVec2(min.x, min.y + 2), ImVec2(max.x, max.y + 2),
                                IM_COL32(0, 0, 0, (pressed ? 120 : 90) * a / 255), r + 1);
        ImU32 rim = CapAdd(colour, !pressed && !hovered ? 40 : 70);
        float w = pressed ? 0.0f : (hovered ? 70.0f / 255.0f : 45.0f / 255.0f);
        ImU32 top = TowardWhite(rim, w);
        // Four fills stacked from the outside in: a highlight left showing as the top px, the rim,
        // a darker groove, and the face 2 units inside. Each covers all but the edge of the one
        // before, so their order matters.
        list->AddRectFilled(min, max, WithA(top, a), r);
        list->AddRectFilled(ImVec2(min.x, min.y + px), max, WithA(rim, a), r);
        list->AddRectFilled(ImVec2(min.x + px, min.y + px), ImVec2(max.x - px, max.y - px),
                            WithA(CapShade(colour, 0.84f), a), r);
        list->AddRectFilled(ImVec2(min.x + 2, min.y + 2), ImVec2(max.x - 2, max.y - 2),
                            WithA(pressed ? CapShade(colour, 0.92f) : colour, a), std::max(1.0f, r - 1));
        return true;
    }
    if (kind == kFrameDrag) {
        ImU32 rim;
        // A dark colour is lifted by 6 first and its rim shaded from the lifted value; a light one
        // stays as it is and takes a milder rim.
        if (IsDarkColour(colour)) {
            colour = CapAdd(colour, 6);
            rim = CapShade(colour, 0.55f);
        } else {
            rim = CapShade(colour, 0.75f);
        }
        ImU32 top;
        if (held) {
            top = CapShade(colour, 0.85f);
        } else {
            list->AddRectFilled(ImVec2(min.x, min.y + 1), ImVec2(max.x, max.y + 1),
                                IM_COL32(0, 0, 0, Alpha(colour) * 60 / 255), r);
            top = CapAdd(colour, hovered ? 26 : 16);
        }
        list->AddRectFilled(min, max, rim, r);
        list->AddRectFilled(min, ImVec2(max.x, max.y - px), top, r);
        list->AddRectFilled(ImVec2(min.x + px, min.y + px), ImVec2(max.x - px, max.y - px), colour,
                            std::max(0.0f, r - px));
        return true;
    }
    // Reached only by a kind outside CapFrameKind.
    return false;
}

bool CapButton(const char* id, ImVec2 position, ImVec2 size, const char* icon, bool onDark)
{
    const ImU32* t = onDark ? Col::CapOnDark : Col::CapOnLight;
    PlacedButton b = PlaceButton(id, position, size);
    bool clicked = b.clicked, hovered = b.hovered, held = b.held;
    ImVec2 min = b.min, max = b.max;
    ImDrawList* list = ImGui::GetWindowDrawList();
    FringeScope fringe(list);
    bool lit = hovered || held;
    ImU32 shadow = t[lit ? Col::CapShadowHeld : Col::CapShadow];
    float drop = held ? 3.0f : 2.0f;
    list->AddRectFilled(ImVec2(min.x, min.y + drop), ImVec2(max.x, max.y + drop), ScaleAlpha(shadow, StyleAlpha()), 4);
    int face = held ? Col::CapFaceHeld : (hovered ? Col::CapFaceHover : Col::CapFace);
    int lower = held ? Col::CapLowerHeld : (hovered ? Col::CapLowerHover : Col::CapLower);
    // The body: a rounded rectangle shaded top to bottom from face to lower face.
    int first = list->VtxBuffer.Size;
    // The white fill is there to be recoloured: the gradient repaints the vertices from `first`
    // onwards, so the rim, line and icon must be added after it to keep their own colours. Vertex
    // alpha is kept, which preserves the soft edge.
    list->AddRectFilled(min, max, IM_COL32_WHITE, 3);
    ImGui::ShadeVertsLinearColorGradientKeepAlpha(list, first, list->VtxBuffer.Size, min, ImVec2(min.x, max.y),
                                                  t[face], t[lower]);
    list->AddRect(min, max, t[lit ? Col::CapRimHover : Col::CapRim], 3, 0, 1.0f);
    list->AddLine(ImVec2(min.x + 2, min.y + 1.5f), ImVec2(max.x - 2, min.y + 1.5f),
                  t[lit ? Col::CapHighlightHover : Col::CapHighlight], 1.0f);
    DrawIconCentered(list, min, max, icon, t[lit ? Col::CapMarkHover : Col::CapMark], 0.0f);
    return clicked;
}

// edges must hold count + 1 ascending x positions, as edges[count] is read for the right side.
void DrawCapGroup(ImDrawList* list, ImVec2 position, float height, const float* edges, int count, int hovered,
                  int selected, bool onDark)
{
    if (!edges || count <= 0) return;
    const ImU32* t = onDark ? Col::CapOnDark : Col::CapOnLight;
    FringeScope fringe(list);
    ImVec2 min(edges[0], position.y), max(edges[count], position.y + height);
    int shadowAlpha = (int)((float)(onDark ? 90 : 40) * StyleAlpha());
    list->AddRectFilled(ImVec2(min.x, min.y + 2), ImVec2(max.x, max.y + 2), IM_COL32(0, 0, 0, shadowAlpha), 4);
    list->AddRectFilled(min, max, t[Col::CapFace], 3);
    ImU32 rim = t[hovered >= 0 || selected >= 0 ? Col::CapGroupRimActive : Col::CapRim];
    list->AddRect(min, max, rim, 3, 0, 1.0f);
    list->AddLine(ImVec2(min.x + 3, min.y + 1.5f), ImVec2(max.x - 3, min.y + 1.5f),
                  TowardWhite(rim, onDark ? 45.0f / 255.0f : 200.0f / 255.0f), 1.0f);
    for (int i = 0; i < count; i++) {
        // Outer ends are inset by 2 and inner sides by 1.5, leaving room for the separators: edges
        // 100, 130, 160 give fills 102 to 128.5 and 131.5 to 158, with the two lines starting at
        // 130 and 131.
        float x0 = edges[i] + (i == 0 ? 2.0f : 1.5f);
        float x1 = edges[i + 1] - (i == count - 1 ? 2.0f : 1.5f);
        if (x1 <= x0) continue;
        int e = i == selected ? Col::CapSegSelected : (i == hovered ? Col::CapSegHover : Col::CapLower);
        list->AddRectFilled(ImVec2(x0, min.y + 2), ImVec2(x1, max.y - 2), t[e], 2);
    }
    for (int i = 1; i < count; i++) {
        float x = std::floor(edges[i]);
        list->AddRectFilled(ImVec2(x, min.y + 2), ImVec2(x + 1, max.y - 2), t[Col::CapSeparator]);
        list->AddRectFilled(ImVec2(x + 1, min.y + 2), ImVec2(x + 2, max.y - 2), t[Col::CapSeparatorHighlight]);
    }
}

// Keeps no state: the caller passes `on` and has to flip it itself when this returns true.
bool QuietToggle(const char* id, const char* label, ImVec2 position, ImVec2 size, bool on, ImU32 onColour,
                 ImU32 onTextColour)
{
    PlacedButton b = PlaceButton(id, position, size);
    bool clicked = b.clicked, hovered = b.hovered, held = b.held;
    ImVec2 min = b.min, max = b.max;
    ImDrawList* list = ImGui::GetWindowDrawList();
    ImFont* font = ImGui::GetFont();
    float fontSize = ImGui::GetFontSize();
    ImU32 text;
    if (g_capMaterial) {
        // An on colour is made opaque, so the alpha cut-off in CapMaterialFrame cannot drop the
        // frame of a lit toggle.
        ImU32 face = on ? Col::WithAlpha(onColour, 255) : Col::FrameHover;
        CapMaterialFrame(list, min, max, face, 3, kFrameButton, hovered, held);
        text = on ? onTextColour : Col::WithAlpha(Col::Text, hovered ? 235 : 190);
        float dy = held ? 1.0f : 0.0f;
        DrawTextInkCentered(list, font, fontSize, ImVec2(min.x, min.y + dy), ImVec2(max.x, max.y + dy), label, text);
        return clicked;
    }
    {
        FringeScope fringe(list);
        // This b is the outline's corner and hides the PlacedButton, whose fields were copied out
        // above.
        ImVec2 a(min.x + 0.5f, min.y + 0.5f), b(max.x - 0.5f, max.y - 0.5f);
        if (on) {
            list->AddRectFilled(min, max, onColour, 3);
            list->AddRect(a, b, onColour, 3, 0, 1.0f);
        } else {
            if (hovered) list->AddRectFilled(min, max, Col::WithAlpha(Col::Text, 18), 3);
            list->AddRect(a, b, Col::WithAlpha(Col::Text, hovered ? 70 : 40), 3, 0, 1.0f);
        }
    }
    text = on ? onTextColour : Col::WithAlpha(Col::Text, hovered ? 200 : 140);
    DrawTextInkCentered(list, font, fontSize, min, max, label, text);
    return clicked;
}
