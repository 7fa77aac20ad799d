#pragma once
// The widget kit: Dear ImGui's widgets with the program's frames. Each wrapper
// runs the library widget with its frame made transparent into the upper
// channel of a split draw list, then draws the frame into the lower channel
// from the item's rectangle and its hovered/held state of this frame: through
// g_frameHook (CapMaterialFrame, the cap look) when it accepts, else the
// library's ordinary frame. Every widget with the cap look goes through here.
#include <imgui.h>

#include <cstddef>

namespace Kit {

bool Button(const char* label, ImVec2 size = ImVec2(0, 0));
bool DragFloat(const char* label, float* v, float speed = 1.0f, float min = 0.0f, float max = 0.0f,
               const char* format = "%.3f", ImGuiSliderFlags flags = 0);
bool DragInt(const char* label, int* v, float speed = 1.0f, int min = 0, int max = 0, const char* format = "%d",
             ImGuiSliderFlags flags = 0);
bool SliderFloat(const char* label, float* v, float min, float max, const char* format = "%.3f",
                 ImGuiSliderFlags flags = 0);
bool VSliderFloat(const char* label, ImVec2 size, float* v, float min, float max, const char* format = "%.3f",
                  ImGuiSliderFlags flags = 0);
// Single-line text input into a fixed buffer; callback and user as for
// ImGui::InputText.
bool InputText(const char* label, char* buf, size_t bufSize, ImGuiInputTextFlags flags = 0,
               ImGuiInputTextCallback callback = nullptr, void* user = nullptr);
bool Checkbox(const char* label, bool* v);
// Called on every frame an item is dragged with Alt held: with keyboard
// navigation on, Dear ImGui treats the release of Alt as a tap that toggles
// the menu layer and moves the focus to the parent window; after an Alt drag
// that tap must not happen.
void ClaimAltForDrag();

} // namespace Kit
