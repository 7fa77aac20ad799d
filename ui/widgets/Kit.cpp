#include "ui/widgets/Kit.h"

#include "ui/widgets/CapMaterial.h"

#include <imgui_internal.h>

#include <algorithm>

namespace {

// The frame slots a widget reads, and how it picks between them.
struct FrameSlots {
    ImGuiCol idle, hovered, active;
};
constexpr FrameSlots kButtonSlots = {ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive};
constexpr FrameSlots kFrameBgSlots = {ImGuiCol_FrameBg, ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive};

// Runs one widget in the upper channel with transparent frame colours; the
// frame goes into the lower channel afterwards. Widgets of the kit never
// nest, so one splitter serves them all.
struct FrameUnder {
    ImDrawList* list = nullptr;
    ImVec4 saved[3];
    FrameSlots slots;
    ImGuiID id = 0;
    bool active = false;

    FrameUnder(const char* label, FrameSlots s) : slots(s)
    {
        if (ImGui::GetCurrentWindow()->SkipItems) return;
        static ImDrawListSplitter s_splitter;
        splitter = &s_splitter;
        id = ImGui::GetID(label);
        list = ImGui::GetWindowDrawList();
        const ImGuiStyle& style = ImGui::GetStyle();
        ImGuiCol cols[3] = {slots.idle, slots.hovered, slots.active};
        for (int i = 0; i < 3; i++) {
            saved[i] = style.Colors[cols[i]];
            ImGui::PushStyleColor(cols[i], ImVec4(0, 0, 0, 0));
        }
        ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
        splitter->Split(list, 2);
        splitter->SetCurrentChannel(list, 1);
        active = true;
    }

    // min..max: the frame; pick: 0 idle, 1 hovered, 2 active colour.
    void Finish(ImVec2 min, ImVec2 max, int pick, int kind, bool hovered, bool held)
    {
        if (!active) return;
        active = false;
        ImGui::PopStyleVar(1);
        ImGui::PopStyleColor(3);
        splitter->SetCurrentChannel(list, 0);
        if (GImGui->LastItemData.ID == id && max.x > min.x && max.y > min.y) {
            ImU32 colour = ImGui::GetColorU32(saved[pick]);
            float rounding = ImGui::GetStyle().FrameRounding;
            bool state = kind == kFrameButton || kind == kFrameDrag; // only these report their state
            bool drawn = g_frameHook &&
                         g_frameHook(list, min, max, colour, rounding, kind, state && hovered, state && held);
            if (!drawn)
                ImGui::RenderFrame(min, max, colour, true, rounding);
        }
        splitter->Merge(list);
    }

    ~FrameUnder()
    {
        // A widget that did not get to Finish still leaves the stacks and the
        // draw list as it found them.
        if (active) {
            ImGui::PopStyleVar(1);
            ImGui::PopStyleColor(3);
            splitter->Merge(list);
        }
    }

    ImDrawListSplitter* splitter = nullptr;
};

int PickButton(bool hovered, bool held) { return held && hovered ? 2 : (hovered ? 1 : 0); }
int PickFrame(bool hovered, bool held) { return held ? 2 : (hovered ? 1 : 0); }

// A text input: a slider's frame kind, but its frame keeps the idle colour
// whatever the pointer does.
constexpr int kFrameInput = -1;

// Runs widget() (which returns the library widget's result) with its frame
// of `size` from the item's top-left corner drawn underneath.
template <class Widget>
bool FramedWidget(const char* label, FrameSlots slots, int kind, ImVec2 size, Widget widget)
{
    FrameUnder f(label, slots);
    bool result = widget();
    bool hovered = ImGui::IsItemHovered(), held = ImGui::IsItemActive();
    int pick = kind == kFrameCheckbox ? PickButton(hovered, held) : PickFrame(hovered, held);
    if (kind == kFrameInput) {
        kind = kFrameSlider;
        pick = 0;
        hovered = held = false;
    }
    ImVec2 a = ImGui::GetItemRectMin();
    f.Finish(a, ImVec2(a.x + size.x, a.y + size.y), pick, kind, hovered, held);
    return result;
}

// The frame of a labelled drag, slider or input: the item width by the frame height.
ImVec2 LabelledFrameSize() { return ImVec2(ImGui::CalcItemWidth(), ImGui::GetFrameHeight()); }

} // namespace

namespace Kit {

bool Button(const char* label, ImVec2 size)
{
    FrameUnder f(label, kButtonSlots);
    bool clicked = ImGui::Button(label, size);
    bool hovered = ImGui::IsItemHovered(), held = ImGui::IsItemActive();
    f.Finish(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), PickButton(hovered, held), kFrameButton, hovered, held);
    return clicked;
}

bool DragFloat(const char* label, float* v, float speed, float min, float max, const char* format,
               ImGuiSliderFlags flags)
{
    return FramedWidget(label, kFrameBgSlots, kFrameDrag, LabelledFrameSize(),
                        [&] { return ImGui::DragFloat(label, v, speed, min, max, format, flags); });
}

bool DragInt(const char* label, int* v, float speed, int min, int max, const char* format, ImGuiSliderFlags flags)
{
    return FramedWidget(label, kFrameBgSlots, kFrameDrag, LabelledFrameSize(),
                        [&] { return ImGui::DragInt(label, v, speed, min, max, format, flags); });
}

bool SliderFloat(const char* label, float* v, float min, float max, const char* format, ImGuiSliderFlags flags)
{
    return FramedWidget(label, kFrameBgSlots, kFrameSlider, LabelledFrameSize(),
                        [&] { return ImGui::SliderFloat(label, v, min, max, format, flags); });
}

bool VSliderFloat(const char* label, ImVec2 size, float* v, float min, float max, const char* format,
                  ImGuiSliderFlags flags)
{
    size.x = std::max(size.x, 1.0f);
    size.y = std::max(size.y, 1.0f);
    return FramedWidget(label, kFrameBgSlots, kFrameSlider, size,
                        [&] { return ImGui::VSliderFloat(label, size, v, min, max, format, flags); });
}

bool InputText(const char* label, char* buf, size_t bufSize, ImGuiInputTextFlags flags,
               ImGuiInputTextCallback callback, void* user)
{
    if (!buf || bufSize == 0) return false;
    flags &= ~ImGuiInputTextFlags_Multiline;
    return FramedWidget(label, kFrameBgSlots, kFrameInput, LabelledFrameSize(),
                        [&] { return ImGui::InputText(label, buf, bufSize, flags, callback, user); });
}

bool Checkbox(const char* label, bool* v)
{
    float box = ImGui::GetFrameHeight();
    return FramedWidget(label, kFrameBgSlots, kFrameCheckbox, ImVec2(box, box),
                        [&] { return ImGui::Checkbox(label, v); });
}

void ClaimAltForDrag()
{
    GImGui->NavWindowingToggleLayer = false;
}

} // namespace Kit
