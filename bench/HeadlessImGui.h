#pragma once
// A Dear ImGui context without a window or renderer: the benches draw whole
// frames into its draw lists. vtxOffset says, as the OpenGL backend does,
// that a draw list may pass 65,536 vertices.
#include <imgui.h>

#include <cstdint>

inline ImGuiContext* CreateHeadlessImGui(ImVec2 display, bool vtxOffset = false)
{
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = display;
    io.DeltaTime = 1.0f / 60.0f;
    if (vtxOffset)
        io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.Fonts->SetTexID((ImTextureID)(intptr_t)1);
    return context;
}
