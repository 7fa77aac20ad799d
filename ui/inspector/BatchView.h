#pragma once
// The inspector's batch view: two or more selected events edited at once
// (mute, lock, rebuild, hero, scale tune, pan, gain, pitch, bus). The edits
// are plain functions for the tests; every one skips selection indices that
// no longer name an event. UI thread only.
#include "ui/inspector/EventsTab.h"

#include <cstdint>
#include <vector>

// The valid selected indices, ascending.
std::vector<int> BatchSelectedEvents();
// The anchor when it is selected, else the first valid selected index; -1
// when there is none.
int BatchPrimary();

struct BatchState {
    bool any = false;
    bool allMuted = false, allLocked = false, allHero = false, allClip = false;
    bool rebuildEnabled = false; // built, no busy job and not all Clip
};
BatchState BatchStateNow();

void BatchMuteAllClick();
void BatchLockAllClick();
// Unlocks the non-Clip events and asks the main window to build them.
void BatchRebuildClick();
void BatchHeroClick();

// Following when fewer non-Clip events are off (2) than following (0); 1
// counts for neither.
bool BatchScaleTuneFollowing();
void BatchScaleTuneClick();

// The dB of the mean linear gain (-24 at or below 0.001, 0 with no event).
float BatchGainShownDb();
// Moves every event by newDb - shown, each clamped to -24..0 dB; the cached
// blocks follow at once. No undo step.
void BatchSetGainDb(float newDb);
// Mean pitch variation x 24.
float BatchPitchShownSemitones();
void BatchSetPitchSemitones(float semitones);

// The bus slot all selected events share, -1 when they differ (or none).
int BatchCommonBusSlot();
// busId -1: back to the automatic bus. One undo step, events unlocked.
void BatchSetBus(int busId);

// Recipe r on every selected event, each keeping its time: clips with a file
// re-cast now, the other events queued for a build. Refused (false) while a
// blocking job or an export runs.
bool BatchApplyRecipe(int r);

// The committed batch keywords on every event (all unlocked); one undo step.
void BatchSetKeywords(const char* words);
// The library filter on every non-Clip event; one undo step.
void BatchSetLibFilter(const char* filter);

// The batch pad's callbacks: every selected event.
void ApplyBatchPan(bool reset, float x, float y);
void OnBatchPanMove(float x, float y);
void OnBatchPanReset();
void OnBatchPanHeight(float height);

void DrawBatchView(const InspectorMetrics& m, float panelHeight);

// What the last frame drew, for tests and probes (screen coordinates).
struct BatchViewFrame {
    bool drawn = false;
    ImVec2 busMin, busMax;
    bool busMixed = false;
    float lineY = 0.0f; // content y of the line above the bottom row
    bool scaleTuneShown = false;
    ImVec2 muteMin, lockMin, rebuildMin, heroMin, scaleTuneMin;
    ImVec2 recipeMin;
    bool recipePopupOpen = false;
    ImVec2 firstRecipeRow; // centre of the popup's first row
};
extern BatchViewFrame g_batchViewFrame;
