#pragma once
// The pins button of the inspector's shape row: how many files are pinned to
// the primary event and how many of them the current build did not use, with
// a popup that lists the pins with their state, auditions one on click and
// unpins one or all. The build check and the file existence check are memos
// refreshed by time and by a signature of the pins. UI thread only.
#include "model/LayerListFwd.h"

#include <imgui.h>

#include <cstdint>
#include <string>
#include <vector>

struct SyncEvent;

// The button is shown for an event with pins that is neither a Clip nor a
// Bed (those keep their own sources in the pin fields).
bool PinsButtonShown(const SyncEvent& ev);

// The signature the build check is made for: the anchor, the pin paths, the
// result count and the mix generation.
uint64_t PinsSignature(int anchor, const std::vector<std::string>& pins, size_t resultCount, int32_t mixGeneration);

// Which pins of event ei no result of it uses (as its file, an alloy part or
// a scatter source; exact comparison). applied is false when the event has
// no result: then nothing counts as missing from the build.
struct PinsBuildCheck {
    bool applied = false;
    int notInBuild = 0;
    std::vector<uint8_t> flags; // 1 = not in this build, one per pin
};
PinsBuildCheck CheckPinsInBuild(int ei, const std::vector<std::string>& pins, const LayerList& results);

// A pin's state in the popup: 0 "Banned", 1 "File missing", 2 "Not in this
// build", -1 none; in that order of precedence.
int PinState(bool banned, bool missing, bool notInBuild);
const char* PinStateText(int state);

// "Unpin all": every selected event (or the primary when none is selected)
// loses its pins; one undo step.
void UnpinAllSelected(int primary);
// A row's remove: the path leaves the primary event only; one undo step.
void UnpinFromPrimary(int primary, const std::string& path);

// Draws the button bs x bs at the cursor and its popup.
void DrawPinsButton(int ei, float bs);

// What the last frame of the button did, for tests and screenshot probes.
struct PinsFrame {
    bool shown = false;
    ImVec4 buttonRect{0, 0, 0, 0};
    bool dot = false;
    ImVec2 dotCentre{0, 0};
    int notInBuild = 0;
    bool popupOpen = false;
    std::vector<std::string> names;  // the rows' shown names
    std::vector<int> states;         // their states
    std::vector<ImVec4> nameRects, removeRects;
    ImVec4 unpinAllRect{0, 0, 0, 0};
    int64_t existenceChecks = 0;     // since the process started
};
extern PinsFrame g_pinsFrame;
// Starts the frame's record (the button may not be drawn at all).
void BeginPinsFrame();
// Forgets the memos (a new session, tests).
void ResetPinsButton();
