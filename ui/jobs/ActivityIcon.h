#pragma once
// The activity centre's entry point: a small square button (placed by the
// timeline's bottom bar) showing a progress ring while background work runs,
// a check mark just after a completion and a badge for unread notes, and the
// popup "##activitylist" with the current work and the notes list. Runs the
// activity upkeep first, every frame. UI thread only.
#include <imgui.h>

#include <string>

struct ActivityNow;

// A one-frame request to open the popup (the bottom bar's progress strip);
// cleared every frame after it was looked at.
extern bool g_activityOpenRequest;

// pos: the icon's top-left corner (screen), size: its width and height,
// glyphSize: the idle glyph's size, topLimit: the highest y the popup may reach.
void DrawActivityIcon(ImVec2 pos, float size, float glyphSize, float topLimit);

// The icon's tooltip: the work's label (with its percentage when measured),
// else the status line while it shows, else the newest note's title, else
// "Activity".
std::string ActivityIconTooltip(const ActivityNow& a);

// What the last frame drew, for probes: the button and, while open, the popup
// (min x, min y, max x, max y; zero when not drawn).
ImVec4 ActivityIconRect();
ImVec4 ActivityPopupRect();
