#pragma once
// The inspector's bottom row: bus, gain, pitch, layers or scatter sounds, the
// clip's pitch and Reverse, and the pan and EQ toggles; and the edits behind
// them that tests reach without drawing. UI thread only (the scatter-sounds
// job runs on the busy worker).
#include "model/MainWindowHooks.h"
#include "model/ShapeType.h"
#include "ui/events/ClipPlayback.h"
#include "ui/inspector/EventsTab.h"

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct SyncEvent;
struct TrackLayout;

// [SECTION] bus

// Bus slot index of the event's automatic bus: its shape's home bus when a
// slot has that id, else the last bus in display order for a Fill or Bed,
// the first for others (an order entry out of range gives the last slot or
// slot 0). -1 only when the layout has no bus.
int AutomaticBusSlot(const TrackLayout& layout, ShapeType shape);
// The slot of groupOverride when it names a bus that still exists, else the
// automatic bus.
int EffectiveBusSlot(const TrackLayout& layout, const SyncEvent& ev);
// Routes the event to the bus with that id (-1: automatic) in one undo step,
// unlocks it and resyncs the cache.
void SetEventBus(int ei, int busId);

// [SECTION] fields

// The gain field's dB: 20 log10(gain) above 0.001, else -24.
float GainFieldDb(float gain);
// The gain a dB value stores: 10^(dB/20) clamped to 0..1; not a number gives 0.
float GainFromFieldDb(float db);
// Sets the event's gain, copies it into its cached blocks (under the cache
// mutex) and marks the project modified; the caller pushes the undo step
// (the field does, once per drag).
void SetEventGainDb(int ei, float db);
// Pitch variation from semitones (0..24); unlocks all but a Scatter. The
// caller pushes the undo step.
void SetEventPitchVariation(int ei, float semitones);
// The count the scatter-sounds field shows, and the count a release asks for.
int ShownScatterSounds(const SyncEvent& ev);
int TargetScatterSounds(const SyncEvent& ev);

enum class ScatterSoundsRelease : int32_t {
    Nothing = 0,        // counts agree, or a job or export is running
    BuildRequested = 1, // no scattered results yet: the event is built
    JobStarted = 2,
};
// The release of the scatter-sounds field after an edit.
ScatterSoundsRelease FinishScatterSoundsEdit(int ei);
// The busy job that changes a built Scatter's sound count; the playhead is
// captured now, when the job is made.
// Runs on the busy thread: the count change under the session's results
// mutex (re-caching the event when it changed), then the cache check and the
// play position put back at that playhead. A count change that throws is
// still followed by the check; the failure then reaches the busy work.
BusyJob ChangeScatterSoundsJob(int eventIndex, int count);
// Test seams of that job, set while no job runs; empty = the real step
// (Engine::SetScatterSoundCount over sfxLib, IncrementalCacheEvent,
// ValidateAndRepairCache).
struct ScatterSoundsJobSteps {
    std::function<bool(int eventIndex, int count)> setCount;
    std::function<void(int eventIndex)> recache;
    std::function<void()> validate;
};
extern ScatterSoundsJobSteps g_scatterSoundsJobSteps;

// [SECTION] clip

// The clip file's length: its overview's, else its header's (read again when
// the path changes, or after 2 s while unknown). 0 when unknown.
float InspectorClipFileLength(const SyncEvent& ev);
// The Reverse button's click: refused (false) without a file length or while
// a job or export runs; a second click with nothing between restores the
// clip exactly.
bool ClipReverseClick(int ei, float fileLength);
// Forgets the Reverse memo and the pitch base (a new session, tests).
void ResetClipButtonMemo();

// [SECTION] the row

// At y = panelHeight - pad - bs of the scroll child, whatever is above.
void DrawBottomRow(int ei, const InspectorMetrics& m, float panelHeight, bool muted);

// Where the last bottom row drew, for tests and screenshot probes (screen).
struct BottomRowFrame {
    bool drawn = false;
    ImVec2 busMin, busMax;
    ImU32 busFace = 0; // the bus button's colour at rest
    ImVec2 reverseMin, reverseMax;
    bool reverseLatched = false;
    int cells = 0;
    ImVec2 firstCell;       // top-left of the first cell
    float cellStep = 0.0f;  // cell width + gap
    float cellWidth = 0.0f;
    struct MenuRow {
        std::string label;
        bool checked = false;
        bool autoShortcut = false;
        ImVec2 centre;
    };
    std::vector<MenuRow> busMenu; // while "##buspick" is open
};
extern BottomRowFrame g_bottomRowFrame;
