#pragma once
// The bar between the top row and the timeline. Left: the toolbar that puts
// new material at the playhead (shape buttons, Place Clip, recipes and
// chains). Centre: play, stop, frame steps and the timecode, which can be
// typed into. Right: the monitor level (mute, fader, output meters), the lock
// toggle for all events and the Build button. Drawn every frame after the tab
// body; it also smooths the master output levels. The buttons run the
// commands' own handlers (ui/window/Commands.h) and the edit commands of the model.
// UI thread only.
#include <imgui.h>

#include <cstdint>
#include <string>
#include <vector>

struct UILayout;

namespace TransportBar {

// What the bar keeps between frames.
struct State {
    float shapeExpand = 1.0f; // shape buttons: 0 icons only, 1 icon and name
    bool tcEdit = false;      // the timecode field is open
    bool tcFocus = false;     // give the field the keyboard on its next frame
    bool tcSelAll = false;    // select the field's whole text once
    int tcFrames = 0;         // frames the field has been open
    char tcBuf[32] = {};
    float renderGlow = 0.0f;  // the Build button's hover glow, 0..1
    float faderDb = 0.0f;     // the fader's position while it is dragged
    bool faderMoved = false;  // a drag changed the gain (saved when it ends)
};
extern State g_state;

// Where the last frame put the bar's parts (screen points), for the
// screenshots and tests.
struct Rects {
    ImVec2 barMin, barMax;
    ImVec2 shapeMin[6], shapeMax[6];
    ImVec2 placeMin, placeMax, recipesMin, recipesMax;
    ImVec2 playMin, playMax, stopMin, stopMax, backMin, backMax, fwdMin, fwdMax;
    ImVec2 tcMin, tcMax;
    ImVec2 speakerMin, speakerMax, faderMin, faderMax, meterMin, meterMax;
    ImVec2 lockMin, lockMax, buildMin, buildMax;
    bool labelsShown = false;
};
const Rects& LastRects();

// The bar in the child region "##transport" at (0, titleH + topH) of the
// current window, as wide as the window and transportH high.
void Draw(const UILayout& layout);

// [SECTION] the bar's actions, each as its click runs it

// A shape button (0..5: Spot, Bloom, Contour, Fill, Bed, Scatter): refused
// with the edit guard's message while a blocking job or an export runs; Bed
// places a bed, the others add an event at the playhead (no undo step).
void PressShape(int button);
// The typed timecode as it is read: text of digits only keeps its last eight,
// right-aligned in "00000000" and split into four pairs; other text as typed.
std::string EntryText(const char* typed);
// Reads a typed timecode at the session's rate and moves the playhead there
// (less the session's start, clamped to the timeline), the mixer and a loaded
// picture with it. False, nothing moved, when the text is not a timecode.
bool ApplyTimecodeEntry(const char* typed);
// The frame steps: the playhead one frame back or on, clamped to the
// timeline; nothing else moves.
void StepFrame(int direction);
// Stop: the transport off and everything back at 0.
void Stop();

// The lock toggle: "Unlock all" while any event is locked (each unlocked one
// gets a relock mark), "Lock again" while only marks remain, else nothing.
// The marks live on the events (never saved), so they travel with them
// through edits and undo; a mark is dropped when its event is locked by
// other means.
enum class LockAction : int32_t { None = 0, UnlockAll = 1, LockAgain = 2 };
LockAction PendingLockAction();
void RunLockToggle();
// Drops the marks of events locked again by other means; once per frame.
void DropStaleRelockMarks();
// The same, counting the locked events and the marks that remain.
void CountLocks(int& locked, int& marked);
bool HasRelockMark(int event);
int RelockMarkCount();

// Build: an undo step and a build request for the next frame; only the
// unlocked events when some are locked. Nothing while a blocking job runs.
void PressBuild();

// [SECTION] levels

// The monitor gain in dB: 20 log10 above 0.0001 (else -30), within -30..+20.
float MonitorDb(float gain);
// The gain of a fader position: clamped, 0 dB within 0.7 dB, silence at
// -29.95 dB and below.
float FaderGain(float db);
// The fader's dB after a horizontal move of dx points along a fader
// `length` points long (50 dB over the whole length), clamped.
float FaderDrag(float db, float dx, float length);
// One frame of the master level smoothing: 15 ms rising, 180 ms falling.
float SmoothLevel(float level, float target, float dt);
// The master output levels (left, right) smoothed once per frame toward the
// peaks the render publishes (0 while not playing), for the meters that show
// the master; it asks for another frame while either is lit.
extern float g_masterLevel[2];
void SmoothMasterLevels(float dt);

// Back to the start state: the bar's statics, marks and levels (tests).
void ResetForTests();

// The Recipes popup's label of a chain: "Name, 1 event" / "Name, 3 events".
std::string ChainLabel(const std::string& name, int count);

// The Recipes popup's lines, top to bottom: the recipes (a header, then one
// line per recipe), a space, the chains (a header, then one per chain), or
// only the empty note when there are neither.
struct MenuLine {
    enum Kind : int32_t { Empty, Header, Space, Recipe, Chain } kind;
    std::string text; // the label as shown (a recipe's with its "##r" id)
    int index = -1;   // the recipe's or chain's index
};
std::vector<MenuLine> PresetMenu();

} // namespace TransportBar
