#pragma once
// The Trace tab: two sources of proposed events, the picture trace of the
// reference movie (read by the picture trace worker on ui.traceThread) and the
// markers of an editor's file, each on a card, with a summary well below. The
// decisions live in plain functions over `ui`, `eng` and `video` so tests reach
// them without a window; DrawTraceTab only wires them to widgets.
#include "model/ParsedImport.h"
#include "model/PictureTrace.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct ImDrawList;
struct UILayout;

// The tab's body; the main window calls it once per frame while tab 1 shows.
void DrawTraceTab(ImDrawList* drawList, const UILayout& layout);

namespace TraceTab {

// ui.traceSource: which sources count and import.
constexpr int32_t kBothSources = -1;
constexpr int32_t kPictureOnly = 0;
constexpr int32_t kMarkersOnly = 1;
// Frames per second the picture trace reads.
constexpr float kAnalysisRate = 10.0f;

// A candidate passes the threshold line at or above it (keepAbove) or at or
// below it, within 0.0001 either way.
bool PassesLine(float sliceHeight, float line, bool keepAbove);

struct TraceCounts {
    bool analysed = false;
    bool hasMarkers = false;
    bool pictureIncluded = false;
    bool markersIncluded = false;
    int32_t pictureCount = 0; // candidates passing the line, whatever the solo choice
    int32_t markerCount = 0;
    int32_t totalCount = 0;  // of the included sources
    int32_t importCount = 0; // ticked entries of the included sources
};
// Candidates are read only when analysed.
TraceCounts Counts(bool analysed, const std::vector<VideoDetectedEvent>& candidates,
                   const std::vector<ParsedImportMarker>& markers, float line, bool keepAbove, int32_t solo);
// Counts over ui's trace state.
TraceCounts CountsNow();

// One source card as drawn this frame.
struct SourceCard {
    const char* title = "";
    std::string icon;
    uint32_t iconColor = 0;
    const char* id = "";
    bool hasContent = false;
    bool busy = false;
    bool included = false;
    bool canToggle = false;
    std::string line1, line2, line3;
    std::string actionLabel; // empty: no action button
    bool actionEnabled = true;
    float progress = -1.0f; // 0..1 draws a progress bar in place of line2
    const char* clearTip = "Clear";
    std::function<void()> onToggle, onClear, onAction;
};
constexpr int32_t kPictureCard = 0;
constexpr int32_t kMarkersCard = 1;
// The card of one source (kPictureCard, kMarkersCard) from the counts and
// the state of ui, eng and video.
SourceCard CardState(int32_t source, const TraceCounts& counts);
// "%02d:%02d:%02d" of whole seconds (rounded); negative or not a number as 0.
std::string ClockText(double seconds);

// Card actions.
// A movie loaded: empties the analysis and lets it start by itself on the next
// frame; none loaded: OpenMovie. Nothing while the worker runs.
void ReadPicture();
// The movie open panel; a chosen path waits in ui.droppedVideoPath for the
// main window to load it. A cancelled panel changes nothing.
void OpenMovie();
// Asks the running analysis to stop and keeps it from starting by itself.
void StopPicture();
// Empties the analysis, the picture marks, the import request and the hover,
// and turns a picture-only choice into both sources. While the worker still
// runs it is only asked to stop: the first frame after it has stopped does
// the rest (FrameStart), so the window never waits for a movie read.
void ClearPicture();
// Header clicks: include both sources, or leave the other one alone.
void TogglePicture(const TraceCounts& counts);
void ToggleMarkers(const TraceCounts& counts);
// Asks ui.openFileDialog for a marker file and reads it in place of the
// current one; every marker comes ticked and, when any arrived, both sources
// count. The number of markers read, or -1 when no file was chosen.
int AskAndReadMarkerFile();
// The tab's button: the above, then the timeline grows over the entries.
void ChooseMarkerFile();
// The recipe names a marker may name, in the preset list's order (the
// vocabulary of Engine::ParseMarkerFile).
std::vector<std::string> RecipeVocabulary();
// Empties the markers, scenes and path, the marker marks, the import request
// and the hover; a markers-only choice becomes both; the saved view returns.
void ClearMarkers();

// Every frame, whichever tab is current: the picture-trace mode is 1 while
// the loaded movie has a finished trace of at least two frames (curves may
// then be traced from it), else 0.
void KeepTraceMode();

// The frame's start: the automatic start of the picture trace (a loaded movie
// not analysed, not suppressed, not running, no blocking job), joining a
// finished worker when no blocking job runs, and a Clear that waited for it.
void FrameStart();

// Timeline growth while trace entries exist.
// The latest end (time + duration) over the candidates (when analysed) and
// the markers; 0 for none.
float TraceEntriesEnd();
// Grows the timeline to that end + 1 s when it is shorter, saving the view
// and length once in ui.traceSavedView, and shows the whole timeline.
void GrowTimeline();
// Puts the saved view and length back when one is saved.
void RestoreView();
// Entries appearing grow the timeline, the last ones going restore it; a
// refit request grows it again.
void UpdateTimelineGrowth(bool& prevHadEntries);

// The summary's recipe line over the recipe names of the included entries, in
// order (empty names included: they count in the signature, not in the line).
// Signature: FNV-1a 64 over each name's bytes (up to 64, to the first zero)
// followed by a separator step.
uint64_t RecipeSignature(const std::vector<std::string_view>& names);
// "Recipes: " and the three names used most, ties in byte order, with
// ", +N more" for the rest; empty without a named entry.
std::string RecipeLine(const std::vector<std::string_view>& names);
struct RecipeLineCache {
    uint64_t sig = 0;
    bool built = false;
    std::string line;
    int32_t rebuilds = 0; // for tests
};
// Rebuilds the line only when the signature changed.
const std::string& UpdateRecipeLine(RecipeLineCache& cache, const std::vector<std::string_view>& names);
// The names of the included entries, into out (views into ui's lists).
void IncludedRecipeNames(const TraceCounts& counts, std::vector<std::string_view>& out);

// The well's detail lines, in order, each only when it applies.
struct DetailInputs {
    bool analysed = false;
    bool hasMarkers = false;
    bool movieLoaded = false;
    int32_t pictureCount = 0;
    int32_t markerCount = 0;
    int32_t sceneCount = 0;
    std::string videoPath;
    int32_t width = 0, height = 0;
    float fps = 0.0f;
    float duration = 0.0f;
    std::string recipeLine;
};
std::vector<std::string> DetailLines(const DetailInputs& in);
// How many detail lines of lineHeight fit under the big line in a well of
// wellHeight (12 px kept free).
int32_t FitLines(float bigLineHeight, float lineHeight, int32_t count, float wellHeight);
// The text itself when it fits maxWidth, else the longest start (whole UTF-8
// characters) that fits with "..." after it.
std::string Shorten(const std::string& text, float maxWidth, const std::function<float(const std::string&)>& width);

// State DrawTraceTab keeps across frames.
struct FrameState {
    bool prevHadEntries = false;
    RecipeLineCache recipe;
    std::vector<std::string_view> names; // reused each frame
    // Where the last frame drew its parts (screen x0, y0, x1, y1), for the
    // picture tests; the bar is zero-sized when none was drawn.
    float cardRects[2][4] = {};
    float wellRect[4] = {};
    float progressBar[4] = {};
    float rectScratch[4] = {};
};
extern FrameState g_frame;
void ResetForTests();

} // namespace TraceTab
