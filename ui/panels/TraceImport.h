#pragma once
// Turning trace entries (picture candidates and marker-file rows) into
// session events and scenes. The conversion is plain functions over the
// entries so tests reach every rule without a window; RunImport applies a
// plan to the session.
#include "model/Curve.h"
#include "model/ParsedImport.h"
#include "model/PictureTrace.h"
#include "model/ShapeType.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct Engine;
struct EventPreset;
struct Scene;
struct SyncEvent;

namespace TraceImport {

constexpr float kEnergyWindow = 0.15f; // s either side of a candidate
constexpr float kGainFloor = 0.1f;     // the button import's quietest event

// "Picture: Import N": N = 1 + the distinct folder names starting "Picture:".
std::string PictureFolder(const SyncEvent* events, size_t count);
// "Markers" without a path, else "Markers: " and the file's stem (after the
// last '/' or '\', up to the last '.').
std::string MarkerFolder(const std::string& path);

// The largest composite energy of the rows whose time lies within
// time +- kEnergyWindow: 0 when none does, 1 when there are no rows.
// LocalEnergyScan looks at every row; LocalEnergy finds the window by index
// (rows evenly spaced from 0) and gives the same values.
float LocalEnergyScan(const std::vector<FrameAnalysis>& rows, float time);
float LocalEnergy(const std::vector<FrameAnalysis>& rows, float time);

// The event's gain over its length from the rows' energy, normalised by its
// largest value. False (out untouched) when that value is 0.001 or less.
// Fewer than two rows (or rows not increasing in time) give all 1.
bool GainCurve(const std::vector<FrameAnalysis>& rows, float time, float syncOffset, float duration, Curve& out);

// A region marker's event covers the region keeping the recipe's sync
// fraction: duration = regionLength, the sync point at that fraction and the
// time moved to it. Nothing changes for regionLength <= 0.
void RegionAdjust(float markerTime, float regionLength, float& time, float& duration, float& syncOffset);

// The marker file's scenes as session scenes: ordered by start (a start that
// is not a number last), each running to the next start, the last to
// timelineLength.
std::vector<Scene> ScenesFromImported(const std::vector<ParsedImportScene>& scenes, float timelineLength);

// The recipe for an entry: the one named exactly by the entry (first found),
// else the combo's when it is a valid index, else -1.
int32_t RecipeFor(const char* entryRecipe, int32_t selectedPreset, const std::vector<EventPreset>& presets);

// How the entries were chosen and what the bar's recipe choice adds.
struct ImportOptions {
    bool fromSelection = false; // the timeline's "Import" on selected marks
    bool bloom = false;         // a non-Spot recipe chosen
    float line = 0.0f;          // the threshold line
    bool keepAbove = true;
    float movieOffset = 0.0f;   // where picture time 0 sits on the timeline
    float workAreaIn = -1.0f, workAreaOut = -1.0f;
    std::vector<int32_t> selected; // entry indices when fromSelection
    std::string traceKeywords;     // for button entries that bring none
};

// One event to add, before the recipe and the curves are applied.
struct PlannedEvent {
    int32_t entry = -1; // index into the entries
    float time = 0.0f;  // on the timeline
    ShapeType shape = ShapeType::Spot;
    float duration = 0.0f;
    float syncOffset = 0.0f;
    bool hasSyncOffset = true;
    float gain = 1.0f;
    bool hasSpread = true;
    float spread = 0.0f;
    float weightCenter = 0.5f;
    bool hasTraceGain = false;
    Curve traceGain{};
    bool hasIntensity = false; // the entry's own intensity curve replaces the shape's
    Curve intensity{};
    std::string keywords;   // empty: left as AddEvent made it
    std::string recipeName; // the entry's own recipe, may be empty
    float regionLength = -1.0f;
};

bool WorkAreaSet(float in, float out);

// The picture candidates to add, in order.
std::vector<PlannedEvent> ImportPlan(const std::vector<VideoDetectedEvent>& entries, const ImportOptions& options,
                                     const std::vector<FrameAnalysis>& frames);
// The ticked markers to add, in order.
std::vector<PlannedEvent> MarkerPlan(const std::vector<ParsedImportMarker>& markers, const ImportOptions& options);

// Adds the planned events to eng (each under an EventsPushGuard), then
// shapes them and applies their recipe. Returns how many were added.
int32_t AddPlanned(Engine& eng, const std::vector<PlannedEvent>& plan, const std::string& folder,
                   const std::string& libFilter, int32_t groupOverride, int32_t selectedPreset);

// Grows eng's timeline to 1 s past any event that ends after it.
void GrowOverEvents(Engine& eng);

// The import bar's recipe choice; it lives for the whole run, across
// sessions, until the user changes it.
struct BarState {
    int32_t selectedPreset = -1; // index into g_eventPresets; -1 none
    float batchWeight = 0.5f;
    int32_t optShape = 0; // 1: the recipe's shape is not Spot
    std::string batchLibFilter;
    int32_t batchGroupOverride = -1;
};
extern BarState g_bar;
// The combo's choice: -1 is "(none)". A recipe's weight goes onto the
// accepted candidates passing the line and the ticked markers.
void ChooseRecipe(int32_t index);
// The recipe index when it still names one, else -1.
int32_t ValidPreset();

// The Import button: one undo step, the included sources' ticked entries
// (work area applied) into events, the marker file's scenes into session
// scenes, the timeline grown and the saved view dropped.
void ButtonImport();
// The timeline's import of its selected trace marks (ui.tracePlaceRequest);
// held while a blocking job or an export runs. True when it ran.
bool SelectionImport();
// The recipe list's icon of a shape (values outside the shapes clamped).
uint32_t ShapeGlyph(int32_t shape);

// At most the first 60 s of a sound file averaged to mono. False (nothing
// to play) for a file that is not a regular sound file, has no frames, no
// rate, or more than 64 channels, or yields no frame.
constexpr int32_t kPreviewMaxChannels = 64;
constexpr int32_t kPreviewSeconds = 60;
bool ReadPreviewMono(const std::string& path, std::vector<float>& mono, int32_t& rate);
// The chosen recipe's preview file when it exists, else empty.
std::string PreviewPath();
// The preview button: stops a playing preview, else plays the recipe's
// preview; nothing without one.
void TogglePreview();

// The bar at the bottom of the Trace tab, drawn into the current window at
// window position y with the window's width. A click is handed back through
// clicked so it runs after the panel is drawn.
void DrawImportBar(float y, float height, int32_t importCount, std::function<void()>& clicked);
// Where the last frame drew the bar's parts (screen x0, y0, x1, y1) and the
// preview glyph's colour, for the picture tests.
struct BarFrame {
    float importButton[4] = {};
    float combo[4] = {};
    float preview[4] = {};
    float glyphCell[4] = {}; // the shape glyph of the first recipe item, while the list is open
    uint32_t previewGlyphColour = 0;
    bool previewPlaying = false;
};
extern BarFrame g_barFrame;

void ResetForTests();

} // namespace TraceImport
