#pragma once
// The About card: the product name, the running version, the licences of
// the fonts and libraries Tarnwell ships, and a link to the Legal folder of
// the resources. Shown while `ui.aboutOpen` is set; any left click closes it.
// Drawn after the project launcher, so it lies over it. UI thread only.
#include <imgui.h>

#include <string>

void DrawAboutOverlay();

namespace About {

constexpr float kCardW = 420.0f;
constexpr float kCardH = 326.0f;

// Where "Legal information" leads: resources + "/Legal", or the resources
// folder itself when that is not a folder.
std::string LegalPath(const std::string& resourceDir);
// The card's top-left for a display, on whole device pixels (a scale of 0 or
// less counts as 1).
ImVec2 CardOrigin(ImVec2 display, float framebufferScale);
// The card as last drawn (min x, min y, max x, max y); for probes.
ImVec4 CardRect();

} // namespace About
