#pragma once
// The Project tab: the delivery layout's buses as cards (track groups, shape
// homes, colour, name, order, usage in the delivery preview), then the
// timeline settings, the description and the musical scale. The decisions
// live in plain functions over the layout, the mixer's per-bus arrays and the
// timeline's lane flags, so tests reach them without a window;
// DrawProjectSettingsBody only wires them to widgets. UI thread only.
#include "model/Timecode.h"
#include "model/TrackLayout.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct AudioMixerState;
struct Engine;
struct FitPlan;
struct ImGuiInputTextCallbackData;
struct UILayout;

// The tab's panel: the title "PROJECT" over the scrolling child holding the
// body. The main window calls it once per frame while tab 6 shows.
void DrawProjectTab(const UILayout& layout);

// The tab's body, inside the scrolling child "##projectscroll". width: the
// usable column width; unit: the UI's size unit.
void DrawProjectSettingsBody(float width, float unit);
// For tests: how often the body re-synced the cache to the layout.
extern int g_projectLayoutResyncs;

// [SECTION] buses
// The per-bus state kept beside the layout (index = bus index): the mixer's
// fader, mute, solo, send and loudness copy, and the timeline's lane flags.
struct BusSides {
    AudioMixerState& mix;
    bool (&lanes)[TrackLayout::kMaxBuses];
};

// The colorIdx a new bus gets in `layout` (before it is added): the first of
// PickedBusColorInOrder(0..15) no bus shows, else the one of nextBusId mod 16
// (nextBusId already counting the new bus), and 102 when there is no bus.
int PickNewColour(const TrackLayout& layout, int nextBusId);
// Appends "Bus N" with a fresh id, colour and new-bus mixer values, lanes
// open. False at 16 buses (nothing changes). No undo step here.
bool AddBus(TrackLayout& layout, BusSides sides);
// Appends a copy of bus d named "<first 24 bytes> copy" with a fresh id and
// colour, fader, send and target copied, mute and solo off. False at 16
// buses or for a d not in use.
bool DuplicateBus(TrackLayout& layout, int d, BusSides sides);
// Removes bus r (at least two buses): its shape homes move on (Fill and Bed
// to the last bus in display order, the others to the first), the records
// and per-bus arrays above it move down, events that chose it route
// automatically again and every layer gets its bus anew. False (nothing
// changed) below two buses or for an r not in use.
bool RemoveBus(Engine& engine, int r, BusSides sides);
// Moves the busOrder entry at position `from` to position `to`, the entries
// between shifting by one. False when either is out of range or they are equal.
bool MoveOrder(TrackLayout& layout, int from, int to);
// The drop slot of a row drag: how many of the rows' vertical middles lie
// above mouseY.
int DropSlot(const float* rowMiddles, int rows, float mouseY);
// The order position a drop lands on, or -1 when it changes nothing (its own
// slot or the one just below).
int DropTarget(int dropSlot, int dragSlot, int busCount);
// A track group's count as stored: clamped to 1..32.
int ClampGroupCount(int n);
// Appends a copy of the last track group (n 2, stereo, no label when there
// is none). False at 8 groups.
bool AddTrackGroup(TrackLayout::Bus& bus);
// Removes group k, later groups moving up. False for a k not in use.
bool RemoveTrackGroup(TrackLayout::Bus& bus, int k);

// What a bus card's summary shows.
struct BusSummaryText {
    std::string text;    // "Auto", or the groups with their usage
    std::string tooltip; // one line per group; empty for "Auto"
    int used = 0, folds = 0, out = 0;
};
constexpr size_t kBusSummaryStop = 159; // the short text stops once it reaches this
constexpr size_t kBusTooltipStop = 287;
// The summary of bus `bus`; plan is the delivery preview when valid, else null.
BusSummaryText BusSummary(const TrackLayout& layout, int bus, const FitPlan* plan);
// The summary click: switches the delivery monitor (G07's switch).
void ToggleDeliveryMonitorFromSummary();

// [SECTION] timeline
// The counting rule of the project's timecodes: fps not positive counts as
// 25, not finite as 24; fractional beyond 0.01 of the rounded rate; drop
// frame only for fractional 30 and 60.
Timecode::Rate ProjectRate(float fps, bool drop);
// "HH:MM:SS:FF" (';' before the frames under drop frame) of seconds at rate.
void FormatProjectTimecode(double seconds, const Timecode::Rate& rate, char* buffer, size_t size);
// Seconds of a typed label at rate; false (seconds untouched) when it does not parse.
bool ParseProjectTimecode(const char* text, const Timecode::Rate& rate, double& seconds);
// Character filter of the timecode fields: digits, ':' and ';' only.
int CallbackCharFilter(ImGuiInputTextCallbackData* data);

// The edits of the timeline section on the session (`eng`, `ui`, `video`).
// Each returns whether it stored something.
bool SetProjectFrameRate(float fps);      // keeps the start's label; not modified
bool SetProjectDropFrame(bool drop);      // keeps the start's label; modified
bool SetStartTimecodeText(const char* text);    // modified
bool SetTimelineDurationText(const char* text); // at least 1 s; not modified
bool SetPictureStartText(const char* text);     // at least 0, timeline covers the picture; modified
// Chooses a project sample rate: no change for the rate shown; a device that
// refuses it leaves the project at the stream's rate with a message and no
// rebuild. True when the project rate changed.
bool ChooseProjectSampleRate(int rate);
// The label the sample-rate combo shows ("48000 Hz" for a rate not offered).
const char* SampleRateLabel(int rate);
// The scale and root choices: store, then rebuild with results (or leave the
// rebuild pending while a job runs; refused during an export).
void ChooseScale(int scale);
void ChooseScaleRoot(int root);
// The label the frame-rate combo shows: the entry within 0.005, else "24".
const char* FrameRateLabel(float fps);

// The offered tables.
extern const float kProjectFpsValues[10];
extern const char* const kProjectFpsLabels[10];
extern const int kVisibleScales[7];
