#pragma once
// The bed layers card: for a Bed event the single view lists the bed's layer
// files in a recessed card, one row per file with a weight swatch, the name,
// loop and missing marks and a menu; rows reorder by dragging, and the menu
// loops, replaces, removes and shows a layer's file. The edits behind the
// card are plain functions so the tests reach them without drawing.
// UI thread only.
#include "model/SyncEvent.h"
#include "ui/inspector/EventsTab.h"

#include <imgui.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

// [SECTION] edits

// After every change of the layer lists: the bed's results rebuilt from its
// layers, the mixer's result indices remapped, the cached blocks brought in
// line and the project marked modified.
void BedFollowUp(int ei);

// Moves the entry at a to min(b, the list's new length); a list too short to
// hold a is left alone. Applied in turn to each of the four layer lists, so
// they stay parallel where they are long enough.
template <class T>
void MoveBedLayerEntry(int a, int b, std::vector<T>& list)
{
    if (a < 0 || b < 0 || (size_t)a >= list.size())
        return;
    T entry = std::move(list[(size_t)a]);
    list.erase(list.begin() + a);
    list.insert(list.begin() + (ptrdiff_t)std::min((size_t)b, list.size()), std::move(entry));
}

// The drop of a dragged row: destination = target - 1 when from < target,
// else target. False (and nothing recorded) when that is from itself, from is
// no layer, or the edit guard refuses; else one undo step and the follow-up.
bool DropBedLayer(int ei, int from, int target);
// The menu's Loop: refused while busy (the message inline on the status line);
// else one undo step, the loop list brought to the layer count, the flag flipped.
bool ToggleBedLayerLoop(int ei, int k);
// Remove, and Replace through the open-file dialog ("Replace Bed Layer",
// "wav"). Both are refused while busy; otherwise both record one undo step
// and run the follow-up, Replace also when the dialog is cancelled.
bool RemoveBedLayer(int ei, int k);
bool ReplaceBedLayer(int ei, int k);

// [SECTION] numbers

// The swatch's place in the library's weights: the index of the first stored
// weight not below w over (count - 1) from 32 stored weights on, else w
// itself; clamped to 0..1 (NaN reads as 0).
float BedWeightPercentile(float w, const std::vector<float>& sortedWeights);
// The swatch colour of a layer weight (below 0: unknown, grey); dragged rows
// are faint.
ImU32 BedSwatchColour(float weight, const std::vector<float>& sortedWeights, bool dragged);
// The row cache's key: the shown event and its layer paths and ids.
uint64_t BedRowsSignature(int ei, const SyncEvent& ev);
// "%s, %.1fs%s" of the tooltip: the library's layout name, else one by
// channel count ("?" for none).
std::string BedLayoutName(const std::string& libraryLayout, int channels);

// [SECTION] the card

// What the last card showed, for tests and probes (screen coordinates).
struct BedCardRow {
    ImVec2 min, max;         // the row
    ImVec2 swatchMin, swatchMax;
    ImU32 swatchColour = 0;
    bool missing = false;
    bool looping = false;
    ImVec2 missingMarkMin, missingMarkMax; // its column
    ImVec2 menuMin, menuMax;
    std::string label;       // the fitted name
    ImU32 labelColour = 0;
};
struct BedCardFrame {
    bool drawn = false;
    ImVec2 cardMin, cardMax;
    ImVec2 listOrigin; // content (0, 0) of the list on screen
    float rowHeight = 0.0f;
    std::vector<BedCardRow> rows;
    bool dragActive = false;
    int target = -1;
    float targetLineY = 0.0f; // screen y of the target line
    bool emptyHint = false;
    bool outline = false;
    bool outlineInside = false;
    bool menuOpen = false;
    bool revealOffered = false; // the open menu offers "Show in Folder"
};
extern BedCardFrame g_bedCardFrame;

// The clock of the existence checks (seconds); null restores the GUI clock.
void SetBedCardClock(double (*clock)());
// Existence checks made so far (tests count them).
int BedExistenceChecks();

// The card over (pad, y1) .. the first lane's bottom, as the geometry of the
// single view gives it (content coordinates of the inspector).
void DrawBedLayersCard(int ei, const InspectorMetrics& m, float y1, const InspectorLanes& lanes);
// Forgets a row drag in progress (undo, redo, tests).
void ResetBedCardDrag();
// Forgets the row records and the metadata read (tests).
void ResetBedCardCaches();
