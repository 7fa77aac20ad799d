#pragma once
// The event EQ editor of the inspector: the toggle with its miniature curve,
// the Copy/Paste EQ menu, the view (response plot with handles, the live
// spectrum behind it, the field rows) and the bypass button. The logic lives
// in EQModel and EQAnalyser; this file draws and routes input. UI thread only.
#include "model/SyncEvent.h"
#include "ui/inspector/EQAnalyser.h"
#include "ui/inspector/EQModel.h"

#include <imgui.h>

#include <vector>

namespace EventEQUI {

// Square, one frame high at pos (screen); true when clicked.
bool DrawToggle(ImDrawList* drawList, ImVec2 pos, const SyncEvent::EventEQ* eq);
// The right-click menu of the toggle ("##eqctx").
void ContextMenu(const std::vector<int>& selected, int primary);
// The EQ view in min..max (screen).
void DrawView(ImDrawList* drawList, ImVec2 min, ImVec2 max, const std::vector<int>& selected, int primary);
// The bypass control, `width` wide at pos (screen).
void DrawBypass(ImVec2 pos, float width, const std::vector<int>& selected);

// Spreads a change of the primary's `band` over the selection, marks the
// project modified and tells the mixer (g_eventEQGen).
void Commit(const std::vector<int>& selected, int primary, int band);
inline bool ParseHz(const char* text, float* out) { return EQModel::ParseHz(text, out); }

// Copy EQ / Paste EQ on the selection (the menu's actions).
void CopyEQ(int primary);
void PasteEQ(const std::vector<int>& selected);

// The tap release of the main window: the tapped event is dropped once the
// view has not been drawn for two frames.
void ReleaseTapIfIdle(int frame);

// View state shared with the main window and the tests.
extern EQModel::DragState s_state;
extern int s_plotHot;
extern int s_fieldHot;
extern int s_viewFrame;
extern SyncEvent::EventEQ s_clipboard;
extern bool s_haveClipboard;
extern EQAnalyser::Analyzer s_an;
// The plot area of the last drawn view (for pictures and probes).
extern EQModel::Plot s_lastPlot;
// The eight field boxes of the last drawn view: low cut, bell 1 Hz, dB, Q,
// then high cut, bell 2 Hz, dB, Q; as (min x, min y, max x, max y).
extern ImVec4 s_lastFields[8];

// The band colours (the palette's flags pick the light or the dark set).
ImU32 BandColour(int band, bool bypassed);

} // namespace EventEQUI
