#pragma once
// The window's side of the blocking job (model/BusyWork.h holds its life):
// Escape, the frozen image under the progress card for an ordinary job, the
// transparent card layer over the live window for a build, the card's fade
// after the job, and the keyboard reset when a job ends.
#include <imgui.h>

#include <string>

// Once at start-up, with the window: jobs wait for the frame's snapshot and
// the tear-down resets the GUI's input and reports the build's notes.
void InstallBusyWork();
// The per-frame busy step (first thing the main window does). True when the
// frame drew the frozen image and the card and must draw nothing else.
bool BusyFrame();
// After the main window's panels: the build's card layer, and the card's
// fade-out once a job has ended.
void DrawBusyOverlays();
// The dimmed backdrop and the card over the whole display. live: the job
// runs (false: the fade-out after it).
void DrawBlockingProgress(ImDrawList* list, ImVec2 displaySize, float alpha, bool live);

// The card's rectangle as last drawn (min x, min y, max x, max y), for the
// screenshot tool's probes.
ImVec4 BusyCardRect();

// The card's detail line: "50%", "Event 5 of 12, 40 clips", with the time left
// appended (empty when there is nothing to say). p: progress 0..1, negative
// when unknown; elapsed: seconds since the job was stored.
std::string BusyDetailText(float p, int eventsDone, int eventsTotal, int clips, double elapsed, bool live);
