#pragma once
// The Library tab's missing sources: the files the session needs that moved or
// vanished, with three ways to find them again (Relink All, Locate… for one
// file, Locate folder… for a folder tree in a busy job). A relink hands its
// healed count to the main window through g_relinkPending/g_relinkHealed.
#include "model/UIState.h"

#include <cstdint>
#include <string>

// "used by 2 events, 1 palette", or "used by 1 event" when no library lists it.
std::string MissingUsageLine(int32_t eventCount, int32_t libraryCount);
// The file type Locate… offers: the extension of the path's file name without
// its dot, "wav" when it has none.
std::string LocateFileType(const std::string& path);

// What a hand-picked file's relink result means for the row.
enum class LocateOutcome : int32_t {
    Relinked = 0,         // same content: healed at once
    DifferentContent = 1, // ask "Use anyway"
    Unreadable = 2,       // unreadable file or unknown id: attention
};
LocateOutcome LocateOutcomeOf(int relinkResult);

namespace MissingSection {
// A frame's relinks: set by the row actions, handed over once the rows are drawn.
struct FrameRelink {
    bool relinked = false;
    int32_t healed = 0;
};

// Every known location checked again.
void RelinkAll(FrameRelink& frame);
// Asks for the row's file through ui.openFileDialog and relinks it.
void Locate(const UIState::MissingSourceRow& row, FrameRelink& frame);
// Refused like every edit while a job or export runs; otherwise asks for a
// folder through ui.chooseFolder and walks it as the cancellable busy job,
// whose completion hands over what it healed.
void LocateFolder();
// The "Use anyway" question of a different file: relink regardless, or drop it.
void UseAnyway(FrameRelink& frame);
void CancelForce();
// Raises the question for a row, as Locate… does for a file of other content.
void Ask(const std::string& fileId, const std::string& path);
// The row whose hand-picked file has different content, and that file.
const std::string& ForceId();
const std::string& ForcePath();
// Raises g_relinkPending and adds the healed count when the frame relinked.
void HandOver(const FrameRelink& frame);

void ResetForTests();
} // namespace MissingSection

// The section's vertical layout for font size F: one text line, the header with
// its 2-px spacer, a row with its 4-px spacer (the question adds two lines),
// and the closing separator with its spacer.
inline float MissingLineStep(float F) { return 1.3f * F; }
inline float MissingHeaderHeight(float F) { return 2.0f + MissingLineStep(F); }
inline float MissingRowHeight(float F, bool question) { return (question ? 6.0f : 4.0f) * MissingLineStep(F) + 4.0f; }
constexpr float kMissingCloseHeight = 5.0f;
