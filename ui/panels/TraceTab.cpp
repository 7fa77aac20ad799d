// The Trace tab's decisions: counts, card states, the picture source's start,
// stop and clear, the markers source, the timeline's growth and the summary's
// text. Drawing is in TraceTabDraw.cpp.
#include "ui/panels/TraceTab.h"

#include "audio/cache/KeyHash.h"
#include "documents/EventPreset.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "picture/PictureTraceWorker.h"
#include "picture/VideoAnalyzer.h"
#include "picture/VideoPlayer.h"
#include "platform/NumConv.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Palette.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace TraceTab {

// Holds the trace panel's decisions, working mainly on the shared ui, video and eng state. Counts
// turns entries, threshold line and source choice into the numbers the cards and toggles use.
// Button actions mostly set flags, and FrameStart acts on them: it finishes a postponed clear,
// starts the worker when a loaded movie has no analysis, and joins a finished thread. GrowTimeline
// and RestoreView work as a pair around one saved view, where a negative first value means nothing
// is saved. The remaining functions build the summary's text and fit it to the space.
FrameState g_frame;

void ResetForTests() { g_frame = FrameState(); }

// The 0.0001 of slack lets a mark lying on the line pass despite rounding. With the line at 0.5, a
// height of 0.49995 passes in both directions.
bool PassesLine(float sliceHeight, float line, bool keepAbove)
{
    return keepAbove ? sliceHeight >= line - 0.0001f : sliceHeight <= line + 0.0001f;
}

TraceCounts Counts(bool analysed, const std::vector<VideoDetectedEvent>& candidates,
                   const std::vector<ParsedImportMarker>& markers, float line, bool keepAbove, int32_t solo)
{
    TraceCounts c;
    c.analysed = analysed;
    c.hasMarkers = !markers.empty();
    c.pictureIncluded = solo != kMarkersOnly && analysed;
    c.markersIncluded = solo != kPictureOnly && c.hasMarkers;
    c.markerCount = (int32_t)markers.size();
    int32_t pictureTicked = 0;
    // Candidates are not looked at before the analysis is valid, since the worker may still be
    // writing them.
    if (analysed)
        for (const VideoDetectedEvent& e : candidates)
            if (PassesLine(e.sliceHeight, line, keepAbove)) {
                c.pictureCount++;
                pictureTicked += e.accepted ? 1 : 0;
            }
    int32_t markersTicked = 0;
    for (const ParsedImportMarker& m : markers)
        markersTicked += m.include ? 1 : 0;
    c.totalCount = (c.pictureIncluded ? c.pictureCount : 0) + (c.markersIncluded ? c.markerCount : 0);
    c.importCount = (c.pictureIncluded ? pictureTicked : 0) + (c.markersIncluded ? markersTicked : 0);
    return c;
}

TraceCounts CountsNow()
{
    const bool analysed = ui.opticalValid.load(std::memory_order_acquire);
    return Counts(analysed, ui.optical.events, ui.importedMarkerRows, ui.opticalDetail, ui.traceKeepAbove,
                  ui.traceSource);
}

// Rounds to the nearest second, so 59.5 gives 00:01:00, and shows negative times as zero. The cap
// on hours keeps the text within its buffer.
std::string ClockText(double seconds)
{
    const int64_t s = std::max<int64_t>(0, Num::FloorToInt<int64_t>(Num::Finite(seconds) + 0.5));
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", (int)std::min<int64_t>(s / 3600, 99999), (int)(s / 60 % 60),
                  (int)(s % 60));
    return text;
}

namespace {

const char* TrTabPlural(int32_t n) { return n == 1 ? "" : "s"; }

// The running state is tested first, then a missing analysis, then an empty one, so a trace in
// progress shows its progress whatever the counts say.
SourceCard TrTabPictureCard(const TraceCounts& c)
{
    SourceCard card;
    card.title = "Picture";
    card.icon = Utf8(0xF008);
    card.iconColor = Col::PitchDown;
    card.id = "Pic";
    const bool running = ui.traceRunning.load(std::memory_order_acquire);
    card.hasContent = c.analysed;
    card.busy = running;
    card.included = c.pictureIncluded || running;
    // Switching makes sense only between two sources with content, and not while the picture is
    // still being read.
    card.canToggle = c.analysed && c.hasMarkers && !running;
    card.actionEnabled = true;
    card.clearTip = running ? "Stop" : "Clear";
    // The counts are copied into the callback because it can run after the caller's c is gone.
    card.onToggle = [c] { TogglePicture(c); };
    card.onClear = running ? std::function<void()>(StopPicture) : std::function<void()>(ClearPicture);
    if (running) {
        card.line1 = "Reading picture";
        const float p = ui.busyProgress.load(std::memory_order_relaxed);
        // clamp would let a NaN through, so it is turned into 0 first.
        card.progress = std::isnan(p) ? 0.0f : std::clamp(p, 0.0f, 1.0f);
        if (video.loaded && video.duration > 0.0f) {
            // Elapsed is the done share of the movie's length, not working time: 0.25 of 120 s
            // reads "00:00:30 of 00:02:00".
            const std::string elapsed = ClockText((double)card.progress * video.duration);
            const std::string total = ClockText(video.duration);
            card.line3 = elapsed + " of " + total;
        }
    } else if (!c.analysed) {
        card.line1 = "Read the picture.";
        card.line2 = "Trace measures light and motion";
        card.line3 = "and marks its transients as events.";
        card.actionLabel = Utf8(0xF008) + (video.loaded ? "  Read" : "  Load a Video");
        // One action serves both labels, because ReadPicture opens the file dialog itself when no
        // movie is loaded.
        card.onAction = ReadPicture;
    } else if (ui.optical.events.empty()) {
        card.line1 = "No clear events found.";
        card.line2 = "The picture may be too still.";
        card.actionLabel = Utf8(0xF008) + "  Load Another Video";
        card.onAction = OpenMovie;
    } else {
        // The branch above tests the unfiltered list, so events that all fail the line end up here
        // as "0 events".
        char text[48];
        std::snprintf(text, sizeof text, "%d event%s", c.pictureCount, TrTabPlural(c.pictureCount));
        card.line1 = text;
        card.line2 = "Drag the line on the timeline";
        card.line3 = "to adjust.";
    }
    return card;
}

SourceCard TrTabMarkersCard(const TraceCounts& c)
{
    SourceCard card;
    card.title = "Markers";
    card.icon = Utf8(0xF02E);
    card.iconColor = Col::TraceImport;
    card.id = "Mk";
    card.hasContent = c.hasMarkers;
    card.busy = false;
    card.included = c.markersIncluded;
    card.canToggle = c.analysed && c.hasMarkers;
    card.actionEnabled = (bool)ui.openFileDialog;
    card.progress = -1.0f;
    card.clearTip = "Clear";
    card.onToggle = [c] { ToggleMarkers(c); };
    card.onClear = ClearMarkers;
    if (!c.hasMarkers) {
        card.line1 = "Import markers.";
        card.line2 = "Pro Tools: Session Info as Text (.txt)";
        card.line3 = "REAPER: project (.rpp) or markers (.csv)";
        card.actionLabel = Utf8(0xF02E) + "  Choose File\xe2\x80\xa6";
        card.onAction = ChooseMarkerFile;
        return card;
    }
    char text[128];
    std::snprintf(text, sizeof text, "%d marker%s", c.markerCount, TrTabPlural(c.markerCount));
    card.line1 = text;
    char scenes[48] = "";
    const int32_t sceneCount = (int32_t)ui.importedScenes.size();
    if (sceneCount > 0)
        std::snprintf(scenes, sizeof scenes, "%d scene%s", sceneCount, TrTabPlural(sceneCount));
    int32_t withRecipes = 0;
    for (const ParsedImportMarker& m : ui.importedMarkerRows)
        withRecipes += m.recipe[0] ? 1 : 0;
    // The comma appears only when both parts exist: "2 scenes, 3 with recipes", or "3 with
    // recipes" alone. With neither, the line is empty.
    if (withRecipes > 0)
        std::snprintf(text, sizeof text, "%s%s%d with recipes", scenes, scenes[0] ? ", " : "", withRecipes);
    else
        std::snprintf(text, sizeof text, "%s", scenes);
    card.line2 = text;
    const std::string& path = ui.markerFilePath;
    const size_t cut = path.find_last_of("/\\");
    card.line3 = cut == std::string::npos ? path : path.substr(cut + 1);
    return card;
}

// The picture marks of the timeline, the import request and the hover.
void TrTabDropPictureMarks()
{
    // These refer to picture entries that have just been emptied. The marker selection is kept,
    // but a waiting placement request is dropped as a whole.
    ui.traceSelCandidates.clear();
    ui.tracePlaceCandidates.clear();
    ui.traceBandBaseEvents.clear();
    ui.tracePlaceRequest = false;
    ui.traceHoverEvent = ui.traceHoverMarker = -1;
}

// Call this only when the worker is not running, as it empties the analysis the worker writes to.
// Setting traceStopped keeps FrameStart from tracing the still loaded movie again at once.
void TrTabFinishPictureClear()
{
    VideoAnalyzer a = TraceAnalyzer();
    EmptyAnalysis(a);
    ui.traceStopped = true;
    ui.tracePendingClear = false;
    TrTabDropPictureMarks();
    // A picture-only choice without a picture would leave the markers excluded too.
    if (ui.traceSource == kPictureOnly)
        ui.traceSource = kBothSources;
}

} // namespace

SourceCard CardState(int32_t source, const TraceCounts& counts)
{
    return source == kPictureCard ? TrTabPictureCard(counts) : TrTabMarkersCard(counts);
}

// Starts no thread itself: it empties the analysis and lowers traceStopped, and FrameStart then
// begins the run once its other conditions hold. A press during a run is ignored, since emptying
// would collide with the worker.
void ReadPicture()
{
    if (!video.loaded) {
        OpenMovie();
        return;
    }
    if (ui.traceRunning.load(std::memory_order_acquire))
        return;
    VideoAnalyzer a = TraceAnalyzer();
    EmptyAnalysis(a);
    ui.traceStopped = false;
}

void OpenMovie()
{
    char* path = VideoOpenFileDialog();
    if (!path)
        return;
    // The dialog's buffer is freed on the next line, so droppedVideoPath has to hold its own copy.
    // A cancelled dialog returns null and leaves it unchanged.
    ui.droppedVideoPath = path;
    std::free(path);
}

// Only asks the worker to stop and returns without waiting. traceStopped prevents a fresh start
// once the worker is down.
void StopPicture()
{
    ui.busyCancel.store(true);
    ui.traceStopped = true;
}

// During a run the clear is only noted and the worker asked to stop; FrameStart completes it
// later, so the interface does not wait. Otherwise everything is cleared here.
void ClearPicture()
{
    if (ui.traceRunning.load(std::memory_order_acquire)) {
        ui.busyCancel.store(true);
        ui.traceStopped = true;
        ui.tracePendingClear = true;
        return;
    }
    // The worker has returned: joining cannot wait on it.
    if (!ui.busyRunning.load() && ui.traceThread.Joinable())
        ui.traceThread.Join();
    TrTabFinishPictureClear();
}

// An excluded picture comes back through both sources. If both are included, the picture is
// switched off; if it is the only one, nothing happens, so a toggle cannot leave the import
// without a source. ToggleMarkers mirrors this.
void TogglePicture(const TraceCounts& c)
{
    if (!c.pictureIncluded)
        ui.traceSource = kBothSources;
    else if (c.markersIncluded)
        ui.traceSource = kMarkersOnly;
}

void ToggleMarkers(const TraceCounts& c)
{
    if (!c.markersIncluded)
        ui.traceSource = kBothSources;
    else if (c.pictureIncluded)
        ui.traceSource = kPictureOnly;
}

std::vector<std::string> RecipeVocabulary()
{
    std::vector<std::string> vocabulary;
    vocabulary.reserve(g_eventPresets.size());
    for (const EventPreset& p : g_eventPresets)
        vocabulary.emplace_back(p.name, strnlen(p.name, sizeof p.name));
    return vocabulary;
}

// Returns -1 without a dialog or on cancel, leaving the earlier import untouched. Once a path is
// chosen the old rows are dropped, and the result is the new row count, which may be 0.
int AskAndReadMarkerFile()
{
    if (!ui.openFileDialog)
        return -1;
    const std::string path = ui.openFileDialog("Import Markers", "txt,rpp,csv");
    if (path.empty())
        return -1;
    ui.markerFilePath = path;
    ui.importedMarkerRows.clear();
    // 25 stands in when the session has no positive frame rate.
    const float fps = eng.fps > 0.0f ? eng.fps : 25.0f;
    int skipped = 0;
    Engine::ParseMarkerFile(path, fps, eng.startTC, ui.importedMarkerRows, &ui.importedScenes, RecipeVocabulary(),
                            &skipped);
    for (ParsedImportMarker& m : ui.importedMarkerRows)
        m.include = true;
    // A bars|beats marker without a time, or one before the project's start,
    // would land at a wrong place: it is left out, and the user told.
    if (skipped > 0)
        StatusAttention("Imported " + std::to_string(ui.importedMarkerRows.size()) + " markers - " +
                        std::to_string(skipped) + " skipped (no time on this timeline: bars|beats without a "
                        "location, or before the project start)");
    // Shows the new markers even if only the picture was chosen before; a file that gave no rows
    // leaves the choice alone.
    if (!ui.importedMarkerRows.empty())
        ui.traceSource = kBothSources;
    return (int)ui.importedMarkerRows.size();
}

// Grows here because UpdateTimelineGrowth reacts only when entries first appear, so a second file,
// or markers beside a finished trace, would not trigger it.
void ChooseMarkerFile()
{
    if (AskAndReadMarkerFile() > 0)
        GrowTimeline();
}

// Selections, the placement request and the hover go with the rows they refer to. A markers-only
// choice is widened, since without rows it would include neither source.
void ClearMarkers()
{
    ui.importedMarkerRows.clear();
    ui.importedScenes.clear();
    ui.markerFilePath.clear();
    ui.traceSelMarkers.clear();
    ui.tracePlaceMarkers.clear();
    ui.traceBandBaseMarkers.clear();
    ui.tracePlaceRequest = false;
    ui.traceHoverEvent = ui.traceHoverMarker = -1;
    if (ui.traceSource == kMarkersOnly)
        ui.traceSource = kBothSources;
    RestoreView();
}

// The order of the tests matters: frames.size() is not evaluated until the flag has been seen. A
// single frame does not count as traced.
void KeepTraceMode()
{
    // Frames are read only once the worker has raised opticalValid after
    // writing them.
    const bool traced =
        video.loaded && ui.opticalValid.load(std::memory_order_acquire) && ui.optical.frames.size() >= 2;
    ui.pictureTraceMode = traced ? 1 : 0;
}

// The steps depend on their order: a postponed clear finishes first and sets traceStopped, which
// then blocks the start below.
void FrameStart()
{
    ui.traceMarkLast[0] = ui.traceMarkLast[1] = -1;
    const bool busy = ui.busyRunning.load();
    // A Clear pressed while the worker ran finishes once it has stopped.
    if (ui.tracePendingClear && !ui.traceRunning.load(std::memory_order_acquire)) {
        ui.traceThread.Join();
        TrTabFinishPictureClear();
    }
    // Without the traceStopped test, a stopped or cleared movie would be traced again on the next
    // call, because it is loaded and has no valid analysis.
    if (video.loaded && !ui.opticalValid.load(std::memory_order_acquire) && !ui.traceStopped &&
        !ui.traceRunning.load(std::memory_order_acquire) && !busy && !ui.exportRunning && !ui.tracePendingClear) {
        ui.busyProgress.store(0.0f);
        // A cancel left over from the previous run would otherwise reach the new one.
        ui.busyCancel.store(false);
        // Joins a finished run first, so the reset below races with nothing.
        if (ui.traceThread.Joinable())
            ui.traceThread.Join();
        VideoAnalyzer a = TraceAnalyzer();
        ResetAnalysis(a, video.duration, kAnalysisRate);
        // Raised before the thread starts; set afterwards, it could overwrite the lowering done by
        // a run that had already ended.
        ui.traceRunning.store(true, std::memory_order_release);
        // The thread gets its own copies, so later changes to the paths in ui cannot touch what it
        // reads.
        std::string projectPath = ui.projectPath, moviePath = ui.videoPath;
        const bool started = ui.traceThread.Start([projectPath, moviePath] {
            PictureTraceWorker(kAnalysisRate, projectPath, moviePath);
        });
        if (!started) {
            // No thread: stay still rather than retrying every frame.
            ui.traceRunning.store(false, std::memory_order_release);
            ui.traceStopped = true;
        }
    }
    // With both flags down the worker has finished its job, so the join does not hold up the
    // frame.
    if (!ui.traceRunning.load(std::memory_order_acquire) && !ui.busyRunning.load() && ui.traceThread.Joinable())
        ui.traceThread.Join();
}

// Covers all entries regardless of the line, ticks and chosen source, so changing those does not
// alter the length needed. Without entries the result is 0.
float TraceEntriesEnd()
{
    float end = 0.0f;
    if (ui.opticalValid.load(std::memory_order_acquire))
        for (const VideoDetectedEvent& e : ui.optical.events)
            end = std::max(end, Num::Finitef(e.time + e.suggestedDuration));
    for (const ParsedImportMarker& m : ui.importedMarkerRows)
        end = std::max(end, Num::Finitef(m.time + m.duration));
    return end;
}

// Only lengthens: a 60 s timeline with entries ending at 72.5 becomes 73.5 s and is shown whole.
// An end inside the timeline leaves length and view alone.
void GrowTimeline()
{
    const float end = TraceEntriesEnd();
    if (!(eng.totalDuration < end))
        return;
    // Saved on the first growth only, so after several growths RestoreView still returns to the
    // view from before them.
    if (ui.traceSavedView[0] < 0.0f) {
        ui.traceSavedView[0] = ui.viewStart;
        ui.traceSavedView[1] = ui.viewSpan;
        ui.traceSavedView[2] = eng.totalDuration;
    }
    eng.totalDuration = end + 1.0f;
    ui.viewStart = 0.0f;
    ui.viewSpan = eng.totalDuration;
}

// Brings back view and length together, then marks the save as empty so that a second call does
// nothing.
void RestoreView()
{
    if (!(ui.traceSavedView[0] >= 0.0f))
        return;
    ui.viewStart = ui.traceSavedView[0];
    ui.viewSpan = ui.traceSavedView[1];
    eng.totalDuration = ui.traceSavedView[2];
    ui.traceSavedView[0] = ui.traceSavedView[1] = ui.traceSavedView[2] = -1.0f;
}

// Acts on the change between having no entries and having some; prevHadEntries carries that state
// from one call to the next and belongs to the caller. A refit request grows the timeline without
// such a change.
void UpdateTimelineGrowth(bool& prevHadEntries)
{
    const bool hadEntries = ui.opticalValid.load(std::memory_order_acquire) || !ui.importedMarkerRows.empty();
    if (hadEntries && !prevHadEntries)
        GrowTimeline();
    if (!hadEntries && prevHadEntries)
        RestoreView();
    prevHadEntries = hadEntries;
    if (ui.traceRefitRequest) {
        GrowTimeline();
        ui.traceRefitRequest = false;
    }
}

namespace {

// Cuts at the first zero byte or after 64 bytes, whichever comes first; without a zero, npos is
// larger than any size and drops out. The result still points into the caller's text.
std::string_view TrTabName64(std::string_view name)
{
    const size_t zero = name.find('\0');
    return name.substr(0, std::min<size_t>(std::min(zero, name.size()), 64));
}

} // namespace

// Names are hashed in list order, so the same names rearranged give another signature and cost one
// needless rebuild of the line.
uint64_t RecipeSignature(const std::vector<std::string_view>& names)
{
    Fnv64 h;
    for (std::string_view n : names) {
        const std::string_view name = TrTabName64(n);
        h.Bytes(name.data(), name.size());
        // The separator step keeps ["ab", ""] apart from ["a", "b"].
        h.h ^= 0x1FF;
        h.h *= 0x100000001b3ull;
    }
    return h.h;
}

// Empty names are skipped and the three most frequent are written out. Boom three times, Hit and
// Air twice and Zap once give "Recipes: Boom 3, Air 2, Hit 2, +1 more".
std::string RecipeLine(const std::vector<std::string_view>& names)
{
    std::map<std::string_view, int32_t> counts;
    for (std::string_view n : names) {
        const std::string_view name = TrTabName64(n);
        if (!name.empty())
            counts[name]++;
    }
    if (counts.empty())
        return std::string();
    std::vector<std::pair<std::string_view, int32_t>> order(counts.begin(), counts.end());
    // The map hands over names in alphabetical order and the stable sort keeps that order among
    // equal counts.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string line = "Recipes: ";
    char part[128];
    for (size_t i = 0; i < order.size() && i < 3; i++) {
        std::snprintf(part, sizeof part, "%s%.*s %d", i == 0 ? "" : ", ", (int)order[i].first.size(),
                      order[i].first.data(), order[i].second);
        line += part;
    }
    if (order.size() > 3) {
        std::snprintf(part, sizeof part, ", +%d more", (int)(order.size() - 3));
        line += part;
    }
    return line;
}

// The built flag forces the first build even if the signature equals the cache's starting value.
// The returned reference is to the cache's own string and changes with the next rebuild.
const std::string& UpdateRecipeLine(RecipeLineCache& cache, const std::vector<std::string_view>& names)
{
    const uint64_t sig = RecipeSignature(names);
    if (!cache.built || sig != cache.sig) {
        cache.built = true;
        cache.sig = sig;
        cache.line = RecipeLine(names);
        cache.rebuilds++;
    }
    return cache.line;
}

// The views point into the event and marker arrays, so they must be used before those lists
// change. Unticked entries and empty names are included.
void IncludedRecipeNames(const TraceCounts& c, std::vector<std::string_view>& out)
{
    out.clear();
    if (c.pictureIncluded)
        for (const VideoDetectedEvent& e : ui.optical.events)
            if (PassesLine(e.sliceHeight, ui.opticalDetail, ui.traceKeepAbove))
                out.emplace_back(e.presetName, strnlen(e.presetName, sizeof e.presetName));
    if (c.markersIncluded)
        for (const ParsedImportMarker& m : ui.importedMarkerRows)
            out.emplace_back(m.recipe, strnlen(m.recipe, sizeof m.recipe));
}

std::vector<std::string> DetailLines(const DetailInputs& in)
{
    std::vector<std::string> lines;
    char text[256];
    if (in.analysed && in.hasMarkers) {
        std::snprintf(text, sizeof text, "%d picture, %d marker%s", in.pictureCount, in.markerCount,
                      TrTabPlural(in.markerCount));
        lines.push_back(text);
    }
    if (in.analysed && in.movieLoaded) {
        std::string ext = "Video";
        const size_t dot = in.videoPath.find_last_of('.');
        // A dot counts only after the last separator and with text behind it: "clip.mov" gives
        // "MOV", while "a.b/clip" and "clip." keep "Video".
        if (dot != std::string::npos && in.videoPath.find_first_of("/\\", dot) == std::string::npos &&
            dot + 1 < in.videoPath.size()) {
            ext = in.videoPath.substr(dot + 1);
            for (char& ch : ext)
                if (ch >= 'a' && ch <= 'z')
                    ch = (char)(ch - 'a' + 'A');
        }
        char rate[32];
        const double fps = Num::Finite(in.fps);
        // Rates within 0.01 of a whole number are shown whole, so 25.005 reads 25; others get
        // three significant digits, such as 59.9 for 59.94.
        if (std::fabs(fps - std::round(fps)) <= 0.01)
            std::snprintf(rate, sizeof rate, "%d", Num::RoundToInt<int32_t>(fps));
        else
            std::snprintf(rate, sizeof rate, "%.3g", fps);
        const int64_t secs = std::max<int64_t>(0, Num::FloorToInt<int64_t>(Num::Finite(in.duration) + 0.5));
        // Minutes are not split into hours: 3725 s reads 62:05.
        std::snprintf(text, sizeof text, "%.64s, %d\xc3\x97%d, %s fps, %d:%02d", ext.c_str(), in.width, in.height, rate,
                      (int)std::min<int64_t>(secs / 60, 999999), (int)(secs % 60));
        lines.push_back(text);
    }
    if (!in.recipeLine.empty())
        lines.push_back(in.recipeLine);
    if (in.hasMarkers && in.sceneCount > 0) {
        std::snprintf(text, sizeof text, "%d scene%s", in.sceneCount, TrTabPlural(in.sceneCount));
        lines.push_back(text);
    }
    return lines;
}

// The big line is counted but not tested, and 12 units of the height stay free. With heights 20
// and 16 in a well of 70 the limit is 58: 36 and 52 fit, 68 does not, so 2 lines are taken.
int32_t FitLines(float bigLineHeight, float lineHeight, int32_t count, float wellHeight)
{
    int32_t taken = 0;
    float h = bigLineHeight;
    while (taken < count && h + lineHeight <= wellHeight - 12.0f) {
        h += lineHeight;
        taken++;
    }
    return taken;
}

// Text that fits is returned unchanged. Otherwise characters are dropped until the rest fits
// together with the dots; if nothing fits, the dots alone come back, even when they are too wide.
std::string Shorten(const std::string& text, float maxWidth, const std::function<float(const std::string&)>& width)
{
    if (width(text) <= maxWidth)
        return text;
    std::string s = text;
    while (!s.empty()) {
        // Drop one whole UTF-8 character from the end.
        size_t n = s.size() - 1;
        while (n > 0 && ((unsigned char)s[n] & 0xC0) == 0x80)
            n--;
        s.resize(n);
        if (width(s + "...") <= maxWidth)
            break;
    }
    return s + "...";
}

} // namespace TraceTab
