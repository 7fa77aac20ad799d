#pragma once
// The right-click menu of the selected events, opened by its callers under
// "##tlEventCtx" (an event on the timeline), "##wfEventCtx" (one rendered
// layer on the timeline) and "##eventCtx" (the Events tab's list). Its rules
// are the pure model of ui/events/EventMenuModel.h; the commands below run on the UI
// thread, each recording one undo step before it edits.
#include "dsp/AudioTrace.h"
#include "ui/events/EventMenuModel.h"

#include <functional>
#include <string>
#include <vector>

struct RenderManifest;

// Draws the popup `popupId` when it is open; true when the chosen command
// removed or replaced events (Bounce to Clip, either Unbounce, Delete): the
// callers then stop using event and layer indices for the rest of the frame.
bool EventContextMenu(const char* popupId);

namespace EventMenu {

// Where the last drawn frame of the menu put its items (screen pixels, as
// min x, min y, max x, max y; zero for an item not drawn), for the shots.
struct DrawnFrame {
    bool drawn = false;
    float rects[(size_t)Item::COUNT][4] = {};
};
extern DrawnFrame g_eventMenuFrame;

// What the commands call beyond the session; empty members use the real
// service. Tests put counters and fixtures here.
struct Services {
    std::function<void(int eventIndex)> recache;                  // IncrementalCacheEvent
    std::function<void()> validateCache;                          // ValidateAndRepairCache
    std::function<void()> reseek;                                 // mixer to the playhead
    std::function<void(const std::vector<int>& order)> deleteEvents; // descending, cache follows
    std::function<bool(const std::string& path, RenderManifest& out)> readManifest;
    std::function<AudioTrace::Result(const std::string& path, float start, float length)> traceFile;
    std::function<int(const AudioTrace::Result& r, float time, bool alignPeak, const char* label)>
        traceIntoContour; // TraceResultIntoNewContour
    std::function<bool()> savePrefs;
    std::function<bool(const char* name)> requestVariations;
    std::function<bool(int resultIndex, int chunkIndex)> startFillRepick;
    std::function<void(const std::vector<int>& events, bool on)> toggleAlloy;
    std::function<bool(const std::string& path)> fileUsable;      // a regular file
};
Services& GetServices();

// The snapshot of the session and UI the model is built from.
Snapshot TakeSnapshot(Popup popup);
// Whether the clip file carries a render manifest, remembered per path.
bool ClipHasManifest(const std::string& path);

// [SECTION] commands over the selection
void MarkOK();
void ToggleLock();
void ToggleHero();
void Rebuild();
void ToggleAlloy(bool wasChecked);
// Starts tracing the one selected Clip's file span off the frame; when it
// lands, a new Contour is placed at the traced start and the Clip muted. False
// when no trace started.
bool TraceIntoNewEvent();
void Group();
void Ungroup();
void DeleteSelected();
// Both return whether the session changed; during a job they refuse with the
// busy line.
bool UnbounceToSource();
bool UnbounceToRecipe();
void FitToCut();
// The default name when the variations sub-menu opens.
std::string DefaultVariationName();
// Starts the variations request with the name (the folder is made there);
// false when nothing was asked.
bool StartVariations(const char* name);
// The option buttons' cycles; each saves the preferences.
void CycleVarSampleRate();
void CycleVarBitDepth();
void CycleVarChannels();
// Saves the preferences after a setting changed.
void SaveVarPrefs();
// "+" and "-" of the count.
void StepVarCount(int direction);
// The labels the option buttons show for the current settings.
const char* VarSampleRateLabel(int rate);
const char* VarChannelsLabel(int channels);

} // namespace EventMenu
