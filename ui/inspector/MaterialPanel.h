#pragma once
// The Material face of the Events tab's right panel: a search of the sound
// libraries with its result list, the preview trim, and the bottom row that
// brings the current hit into the session (apply, place at the playhead,
// trace into a new Contour). UI thread only.
#include "casting/Find.h"

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

extern double g_findEditedAt;  // UI clock time of the last edit of the search text
extern bool g_findScrollTo;    // scroll the current hit to the list's middle, then clear
extern bool g_findFocus;       // focus the search field on the next frame, then clear
// The UI clock the debounce reads; empty = ImGui::GetTime(). Tests set it.
extern std::function<double()> g_materialClock;
// Searches the face ran (each call of FindRunSearch from the face).
extern int64_t g_materialSearchCount;
// How the preview trim saves the preferences; tests count the calls.
extern std::function<bool()> g_materialSavePrefs;

// Where the face drew its parts in the last frame (screen rectangles as
// min x, min y, max x, max y; empty when not drawn), for tests and shots.
struct MaterialFrame {
    ImVec4 trimTrack;
    ImVec4 currentRow;
    ImVec4 firstRow;       // the best hit's row
    ImVec4 completionList; // the search field's suggestions, when shown
    ImVec4 strip;
    ImVec4 stripReading; // the strip's "reading…" text, when shown
    ImVec4 plainName;    // the first plain row's name other than the current row's
    ImVec4 notedName;    // the first noted row's name
    ImVec4 buttons[3]; // "##matpin", "##matdrop", "##mattrace"
    // The note each drawn row shows beside its name: why casting passed the
    // file over, or how the event uses it.
    struct Note {
        int row = 0;
        std::string text;  // in full
        std::string shown; // as drawn, shortened to its room
        bool used = false; // the file plays in the event (the name is not dimmed)
    };
    std::vector<Note> notes;
};
extern MaterialFrame g_materialFrame;

constexpr double kFindQuietSeconds = 0.15;
constexpr float kTrimMinDb = -24.0f;
constexpr float kTrimMaxDb = 12.0f;

void DrawMaterialPanel(ImDrawList* drawList, float width, float height);
// Forgets what the face remembers between frames: the next frame searches.
void ResetMaterialPanel();

// The event a search is scored against: the primary selection when it exists
// and is neither a Clip nor a Bed, else -1.
int MaterialScorableEvent();
// Whether the debounced search is due at now.
bool MaterialSearchDue(bool pending, double editedAt, double now);
// The current hit after an arrow key (dir +1 Down, -1 Up) over count hits.
int MaterialArrowStep(int sel, int count, int dir);
// The trim after a drag of dx pixels over a track trackWidth wide: 36 dB per
// track width, held to -24..+12, and within 0.5 dB of 0 snapped to 0.
float PreviewTrimDragged(float trim, float dx, float trackWidth);
// The trim as drawn: one that is not a number reads as the bottom.
float PreviewTrimShown(float trim);
// The weight chip's value: the hit's percentile among the library weights
// (sorted ascending) when there are at least 32 of them, else the weight;
// clamped to 0..1.
float MaterialWeightPercentile(float weight, const std::vector<float>& sortedWeights);

// Start and length the trace button hands over for hit path: the strip's
// marked range when the strip shows that file with a valid range, else
// start 0 and length 0 (the default length).
struct MaterialTraceSpan {
    float start = 0.0f;
    float length = 0.0f;
};
MaterialTraceSpan MaterialTraceArgs(const std::string& path);
// The drag tooltip of a hit: its name, with the marked range's length when
// the strip shows its file with a valid range.
std::string MaterialDragLabel(const FindHit& hit);
// The "##matpin" tooltip for the primary selected event.
const char* MaterialPinTooltip();

// text shortened with "…" (and no blank before it) to width pixels in the
// current font. Memoised per text for the same width, font, size and scale.
std::string ElideToWidth(const std::string& text, float width);
// Records in the memo, and texts measured (memo misses) since the start.
size_t ElideMemoSize();
int64_t ElideMeasureCount();
