#pragma once
// The session: timeline settings, events and their rendered layers, user shapes,
// the delivery layout, banned files, scenes and the picture-conform records.
// One global instance `eng` is edited by the UI thread; private instances serve
// recipe previews and export variations.
//
// Many subsystems keep fields here: add yours in place, in its own group.
#include "model/Curve.h"
#include "model/ParsedImport.h"
#include "model/ResultBlock.h"
#include "model/ShapeType.h"
#include "model/SyncEvent.h"
#include "model/TrackLayout.h"
#include "model/TrackedVector.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct AudioFileInfo;
struct CandidateTiers;
struct FileCandidate;
struct KeywordToken;
struct LibraryState;
struct UsedSegment;

// A user-drawn shape.
struct UserShape {
    char name[64] = {};
    char keywords[256] = {};
    float defaultDuration = 0.0f;
    float spread = 0.0f;
    float weightCenter = 0.0f;
    float intensityScale = 1.0f;
    float weightOffset = 0.0f;
    float syncOffset = 0.0f;
    Curve weight{};
    Curve intensity{};
};

struct Scene {
    char name[64] = {};
    float inTime = 0.0f;
    float outTime = 0.0f;
    char keywords[128] = {};
};

struct SFXLibrary;
namespace Scatter {
struct Controls;
}

struct Engine {
    // [SECTION] timeline and casting settings
    float totalDuration = 30.0f;
    float fps = 24.0f;
    float startTC = 0.0f; // seconds
    bool dropFrame = false;
    float maxEventDuration = 30.0f;
    int32_t scaleType = 0;
    int32_t scaleRoot = 0;
    int32_t pitchShiftProb = 0;
    int32_t freqShiftIntensity = 0;
    int32_t reverseProb = 0;
    bool normalizeLUFS = true;
    bool exportEQ = false;
    bool exportEQDecided = false;
    bool declutter = true;
    bool heroClearance = true;
    float heroClearanceDb = 4.0f;
    float heroClearanceLead = 0.25f;
    int32_t alloyAlgorithm = 2;
    float alloyTransferDepth = 0.2f;
    float alloyAttackGraft = 0.03f;
    float alloyMicroPitch = 0.03f;
    int32_t alloyFilterBands = 10;

    // [SECTION] events and layers
    // Both remember which records were written since the last undo step (see
    // TrackedVector): keep no reference into them across PushUndo.
    TrackedVector<SyncEvent> events;   // indices are the event numbers used everywhere
    TrackedVector<ResultBlock, LayerList> results; // kept sorted by start time by casting
    std::recursive_mutex resultsMutex; // guards results while casting, repacking, healing
    uint64_t layoutHash = 0;
    int32_t layoutGen = 0;
    int32_t resultsGen = 0;
    bool built = false;
    // Bumped by edits that change what the mix plays without a rebuild (a
    // mute), so a view that mirrors the mix can tell it changed. UI thread.
    int32_t mixGeneration = 0;

    // [SECTION] shapes, layout, bans, scenes, conform
    std::vector<UserShape> userShapes;
    TrackLayout trackLayout;
    // Changed on the UI thread, read by casting on a job thread: writers and
    // job-thread readers hold banMutex.
    std::vector<std::string> bannedFiles;
    std::vector<std::string> bannedFileIds; // parallel to bannedFiles
    mutable std::mutex banMutex;
    std::vector<Scene> scenes; // sorted by inTime (SortScenesByTime after edits that append)
    std::vector<std::string> conformHistory;
    std::string pictureEdl;

    // [SECTION] working state of casting
    bool heroCoincident = true;
    bool supportLayers = true;
    // Bumped by every casting pass (and by branches that draw fresh seeds), so
    // two passes started in the same second still draw differently.
    uint32_t renderCount = 0;
    // The number of results as the pass last published it; readers that do
    // not hold resultsMutex read this instead of results.size().
    std::atomic<int32_t> resultCount{0};
    // Events whose keywords matched no file of their pool; the pass appends
    // (each index once), the main window reports and empties the list.
    std::vector<int32_t> unmatchedEvents;
    // Candidate search, never stored. usageTable: decaying use count per path;
    // recastAvoid: files an event used before a one-event re-cast; castWeightAny:
    // the event being cast ignores its weight curve; variationSeed: state of the
    // candidate variation draws, 0 until first used.
    std::unordered_map<std::string, float> usageTable;
    std::unordered_set<std::string> recastAvoid;
    bool castWeightAny = false;
    uint32_t variationSeed = 0;
    // Keyword values of one pool's files for one query, reused while the pool
    // (its storage, size and file list) and the query stay the same.
    bool kwMaskValid = false;
    bool kwTierMixed = false;
    const void* kwMaskPool = nullptr;
    uint64_t kwMaskCount = 0;
    uint64_t kwMaskPoolHash = 0;
    std::string kwMaskKey;
    std::vector<float> kwMask;
    // Each file's keyword tier for the same query (KeywordTierOf), made with
    // kwMask: the layers of an event are chosen from the files that match
    // most of its words. Kept only when the query's matches are of more than
    // one tier (kwTierMixed, beside kwMaskValid); else stale.
    std::vector<uint8_t> kwTier;
    // The positions of kwMask's values of 0.01 or more, ascending: the files a
    // search with words scores. Made from the mask when a search first needs
    // them; false whenever the mask's values change.
    bool kwLiveValid = false;
    std::vector<uint32_t> kwLive;
    // Unique to each making of kwLive, over all engines: what a search's
    // column copies of those files are checked against.
    uint64_t kwLiveStamp = 0;
    // A pool the casting pass keeps unchanged while it is set, with its hash:
    // the masks' checks of that pool (every search of an event makes one) take
    // the hash from here instead of reading the whole pool again.
    const void* castPoolData = nullptr;
    uint64_t castPoolCount = 0;
    uint64_t castPoolHash = 0;
    // The same for a query's excluded words alone (1 = excluded), for the
    // searches that drop the other words but must keep these.
    bool kwOutValid = false;
    const void* kwOutPool = nullptr;
    uint64_t kwOutCount = 0;
    uint64_t kwOutPoolHash = 0;
    std::string kwOutKey;
    std::vector<uint8_t> kwOut;

    Engine() = default;
    ~Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The longest span a time taken from outside input may give a layer, an
    // event or a fade: the timeline's length plus kSpanMargin seconds, so a
    // corrupt value cannot make a layer of hours (or sized buffers from it).
    static constexpr float kSpanMargin = 60.0f;
    float MaxSpan() const;
    // Heals non-finite layer and event times (with a console line per case).
    void SanitizeResultTimes();
    // The event's label: up to three capitalised keywords, else its shape's name.
    // The text lives in one of four rotating buffers.
    const char* DisplayName(const SyncEvent& ev) const;
    // Overlap density of one of five bands at time t; 0 with fewer than two layers.
    float SpectralDensityAt(float t, int band, bool plainStart) const;
    // Samples the event's weight over the layer into its alloyW.
    static void FillAlloyCurve(const SyncEvent& ev, ResultBlock& block);

    // [SECTION] file pools and bans (defined in casting/FilePool.cpp)
    // The files of the included libraries a bus (-1 any) may cast from, narrowed
    // by a comma-separated library filter (null or empty passes all, "~none~"
    // none); a multichannel set is listed once, as its first member. The
    // pointers live as long as the libraries' file lists.
    static std::vector<const AudioFileInfo*> BuildFilePool(const LibraryState& lib, int bus, const char* filter);
    static bool LibNameMatchesFilter(const std::string& name, const char* filter);
    // Bans a file and the rest of its multichannel set, and mutes the layers
    // that use any of them. fileId may be empty.
    void BanFile(const std::string& path, const std::string& fileId);
    // Lifts the ban of every entry of the path's set; muted layers stay muted.
    void UnbanFile(const std::string& path);
    bool IsBannedInfo(const AudioFileInfo& file) const;
    // Orders results by start time (NaN last), then uid, when they are not
    // in that order.
    void SortResultByStart();

    // [SECTION] keyword mask and candidate choice (defined in casting/)
    // KwKey and EnsureKwMask are defined in casting/KeywordQuery.cpp.
    static std::string KwKey(const std::vector<KeywordToken>& tokens);
    // The keyword value of every pool file for the query (-1 excluded), in
    // pool order; rebuilt only when the pool or the query changed. Read the
    // result before the next call. With lib (the libraries the pool's files
    // belong to), a rebuild reads the libraries' word index where it can.
    // kwTier is made with it.
    const std::vector<float>& EnsureKwMask(const std::vector<const AudioFileInfo*>& pool,
                                           const std::vector<KeywordToken>& tokens,
                                           const LibraryState* lib = nullptr);
    // 1 for every pool file an excluded word of the query matches, in pool
    // order; cached like the mask, lib used like the mask's. Read the result
    // before the next call.
    const std::vector<uint8_t>& EnsureExclusionMask(const std::vector<const AudioFileInfo*>& pool,
                                                    const std::vector<KeywordToken>& tokens,
                                                    const LibraryState* lib = nullptr);
    // FindCandidates, NoteCast and MaterialContinuity are defined in
    // casting/Candidates.cpp.
    // The best count files of the pool for one layer, best first, plus a few
    // score-weighted picks from below them when count >= 8. Banned and
    // digitally silent files are never candidates. keepOut: the event's
    // query, whose excluded words still hold when a widened search passes no
    // tokens; null when there is no event query. tiers: the candidates are
    // those of the best keyword tier the layer can take (CandidateTiers);
    // null ranks every match by its score alone.
    std::vector<FileCandidate> FindCandidates(const std::vector<const AudioFileInfo*>& pool, float weightTarget,
                                              float duration, ShapeType shape,
                                              const std::vector<KeywordToken>& tokens, int count, float intensity,
                                              const float* profile, float toneTarget, int chosen,
                                              const std::vector<KeywordToken>* keepOut = nullptr,
                                              const CandidateTiers* tiers = nullptr);
    // Counts a cast layer's files in usageTable.
    void NoteCast(const ResultBlock& block);
    // How steady a file's material is, 0..1 (0 for NaN analysis values).
    static float MaterialContinuity(const AudioFileInfo& file);

    // [SECTION] edit commands (the caller records the undo step and brings
    // the render cache in line afterwards)
    // Appends an event with a shape's defaults; hold an EventsPushGuard around it.
    int AddEvent(float time, ShapeType shape, float weightCenter);
    // Removes event i and its layers; layers of later events are renumbered.
    void DeleteEvent(int i);
    // The bus index a layer of this event goes to under the current layout.
    int BusForEvent(const SyncEvent& ev) const;
    // Re-routes stale layers, packs every bus into rows, derives delivery
    // tracks and bumps layoutGen when the layout hash changed.
    void RepackAllTracks();
    void RenameScene(int s, const char* name);
    // Renames scenes called "Scene <digits>" after their position.
    void RenumberDefaultScenes();
    // Cuts a new scene at t; its index, or -1 when refused.
    int CutSceneAt(float t, float margin);

    // [SECTION] clip events
    struct ClipHeader {
        int32_t channels = 0;
        int32_t sampleRate = 0;
        int64_t frames = 0;
    };
    // Reads a clip file's header through a cache keyed by path, size and
    // modification time. Safe on any thread.
    static bool ReadClipHeaderCached(const std::string& path, ClipHeader& header);
    // Brings a clip event's single layer in line with its settings; true when
    // the layer was added or changed (the tracks were repacked then).
    bool UpdateClipResult(int eventIndex);
    // The clip event takes its layer's length (what its file lets it play),
    // read under the results mutex; unchanged when it has no layer.
    void TakeClipLayerDuration(int eventIndex);
    // Lengthens the timeline so the clip fits, plus one second.
    void GrowTimelineForClip(int eventIndex);

    // [SECTION] casting pass (defined in casting/CastPass.cpp and casting/SupportLayers.cpp)
    // Casts every event (eventIdx < 0) or one event into results from the
    // library. A window t0..t1 (on when 0 <= t0 < t1) limits a whole-session
    // pass to the events overlapping it. addMode: the caller has removed what
    // is replaced; existing results stay and the results mutex is taken only
    // for short steps, so other threads may read results under it meanwhile.
    // keepCaches keeps the source analyses of earlier passes; salt varies the
    // draws (export variations).
    void Render(const LibraryState& lib, int eventIdx, float t0, float t1, bool addMode, bool keepCaches,
                unsigned salt);
    // Adds a layer at the heavy or light end a Spot event's layers miss (two
    // for a wide gap), for one event or all (eventIdx -1) within the window.
    void AddSupportLayers(const LibraryState& lib, int eventIdx, float t0, float t1);

    // [SECTION] layer fades, gain and pitch (defined in casting/LayerFades.cpp)
    // Fades from where the event's intensity (times intensityScale) stays
    // under a threshold near the layer's ends. from and to are the layer's
    // ends as fractions of the event, threshold 0..1, length the layer's
    // seconds. Fade-in 0.01 .. 0.4 length, fade-out 0.02 .. 0.4 length.
    static void ComputeCurveFades(const SyncEvent& ev, float from, float to, float threshold, float length,
                                  float& fadeIn, float& fadeOut);
    // Fades from how far the event's weight curve strays from the layer's
    // weight near its ends, longer for steady material. eventStart and start
    // are timeline seconds, length the layer's seconds.
    static void ComputeContentAwareFades(const SyncEvent& ev, float eventStart, const AudioFileInfo& file,
                                         float layerWeight, float start, float length, float& fadeIn,
                                         float& fadeOut);
    // The layer's 256-point intGain from the event's intensity (and trace
    // gain) over the block's span, smoothed with a time constant of about
    // 0.25 s; sets hasIntGain.
    static void ComputeIntensityGain(const SyncEvent& ev, ResultBlock& block);

    // [SECTION] arrangement passes after casting (defined in casting/Arrangement.cpp)
    // Cuts layers that ring on into a gap between events at the gap's start
    // (mutes them when less than 50 ms would remain).
    void ProtectSilence();
    // Lowers the layers of crowded passages by up to 4 dB (densityGain).
    void NarrativeDensityContour();
    // Ducks the layers of other events around each hero's hit (heroGain).
    void HeroClearance();
    // Spreads layers of one event that start together by a few milliseconds,
    // turns down layers in crowded bands, and stores the product of all three
    // level curves as deconGain.
    void DeconflictTimeline();
    // NarrativeDensityContour, HeroClearance and DeconflictTimeline in that
    // order, reading each block once for all three: what a declutter change
    // runs on the UI thread.
    void DeclutterPasses();

    // [SECTION] alloy casting (defined in casting/AlloyCast.cpp)
    // The event's mean weight over its 256 curve points.
    static float AlloyEventWeight(const SyncEvent& ev);
    // Target weights of the low, mid and high parts for the mean weight w,
    // kept within the low and high stretches of the event's weight curve.
    static void AlloyRoleWeightsFor(const SyncEvent& ev, float w, float out[3]);
    // One part's file: a score-weighted draw (advancing seed once) among the
    // best 16 candidates, none already used by the alloy (eventUsed) or of
    // excludePath's multichannel set. role (-1 shape, 0 low, 1 mid, 2 high)
    // does not change the choice. Null when nothing fits (seed untouched).
    const AudioFileInfo* AlloyPick(const std::vector<const AudioFileInfo*>& pool, const SyncEvent& ev,
                                   const std::vector<KeywordToken>& tokens, float targetWeight, int role,
                                   const std::vector<UsedSegment>& eventUsed,
                                   const std::vector<UsedSegment>& sessionUsed, float time, uint32_t& seed,
                                   const std::string& excludePath);
    // The stretch of file whose loudness contour best follows the event's
    // intensity where its weight is near w; from 0 when the file is not longer
    // than the event or has no envelope.
    static void AlloyRegionOf(const SyncEvent& ev, const AudioFileInfo& file, float w, float& offset,
                              float& duration);
    // A fresh seed, never 0, different on every call and every run. Any thread.
    static uint32_t NewAlloySeed();

    // [SECTION] alloy edits (defined in casting/AlloyEdits.cpp)
    // The caller holds resultsMutex. Each success locks the event.
    // Turns the event's ordinary layers into one alloy layer (its parts taken
    // from the layers), keeping every result of the event in preAlloy for
    // AlloyOff; true when the event became an alloy. Without a library at
    // least two layers are needed; with one, a single layer's low and high
    // parts are cast from it.
    bool AlloyFromLayers(int eventIndex, const LibraryState* library);
    // Removes the event's alloy layer and puts back the kept layers (shifted
    // with the event, new uids) when its length is unchanged; true when it did.
    bool AlloyOff(int eventIndex);
    // Casts a new file and region for part 0 (low, the block's own file),
    // 1 (mid), 2 (high) or 3 (shape) of an alloy block, avoiding its other
    // parts and the current one; false when no other file fits.
    bool ReCastAlloyPart(int blockIndex, int part, const LibraryState& library);

    // Rotates the files of an alloy layer's parts by one place: low, mid and
    // high, or with withSource the shape part too (which then shapes the
    // alloy); false when fewer than two parts have a file.
    bool SwapAlloyParts(int blockIndex, bool withSource, LibraryState& library);

    // [SECTION] layer re-cast (casting/LayerReCast.cpp; ReCastScatterLayer in
    // casting/ScatterEdits.cpp)
    // The caller rebuilds the event's cached layers after a success.
    // Draws another file for one layer, with a new region, pitch and fades;
    // the old state joins the layer's history (also when nothing is found).
    // Each re-cast widens the draw; files other layers of the event use are
    // never drawn, the current and earlier files only rarely. Alloy layers
    // are refused; scatter layers go to ReCastScatterLayer.
    bool ReRenderLayer(int blockIndex, const LibraryState& library);
    // A new source file for one scatter layer, none the event's scatter
    // layers already play; re-simulates the event.
    bool ReCastScatterLayer(int blockIndex, const LibraryState& library);
    // The pinned file and its five closest relatives in the pool (the whole
    // pool when the file is not in it).
    static std::vector<const AudioFileInfo*> BuildPinnedPool(const std::vector<const AudioFileInfo*>& pool,
                                                             const std::string& path);
    // Where the layer with this uid is now, -1 when it is gone: edits that
    // insert or erase layers move the ones after them.
    int ResultIndexOfUid(int32_t uid) const;

    // [SECTION] scatter source edits (defined in casting/ScatterEdits.cpp)
    // The caller holds resultsMutex and rebuilds the event's cached layers.
    // Uses count (1..12) source sounds: removes the top lanes (pinned files
    // stay) or adds lanes drawn around the event's mean weight; true when
    // lanes were removed or added. Indices of later layers change.
    bool SetScatterSoundCount(int eventIndex, int count, const LibraryState& library);
    // Makes a scatter layer's file (set from its history) its only source
    // and re-simulates the event.
    void ScatterLayerFileChanged(int blockIndex);

    // [SECTION] scatter simulation (ScatterControlsOf in audio/generators/ScatterSim.cpp,
    // the rest in audio/generators/ScatterBlocks.cpp)
    // The simulation inputs of a Scatter event; meanWeight comes from the
    // caller (Scatter::MeanWeight).
    static Scatter::Controls ScatterControlsOf(const SyncEvent& ev, float meanWeight);
    // Cuts missing or stale slices, simulates the event once and hands each
    // block the hits of its sources, its length and label. blocks is reordered
    // by scatterLane. False (hits, times and labels kept) when no block has
    // a slice.
    static bool ReSimulateScatterBlocks(const SyncEvent& ev, std::vector<ResultBlock*>& blocks);
    // Re-simulates one event's scatter layers in the session; bumps
    // resultsGen on success. The caller holds resultsMutex.
    bool ReSimulateScatter(int eventIndex);
    // Restores bit 31 of the seeds of Scatter events read from documents that
    // did not store it, by re-simulating with and without it.
    static void ResolveLegacyScatterSeeds(std::vector<SyncEvent>& events, const LayerList& results,
                                          bool slicesOptional);
    static void ResolveLegacyScatterSeed(SyncEvent& ev, const std::vector<const ResultBlock*>& blocks,
                                         bool slicesOptional);

    // [SECTION] bed events
    // Keeps a Bed event's layers in step with its layer files; true when its
    // layers were added, removed, changed or reordered.
    bool UpdateBedResult(int eventIndex);
    // Adds the paths as layers of a Bed event, duplicates skipped; returns how
    // many were added. The libraries (may be null) give the files' weights.
    // Defined in library/BedFiles.cpp.
    int AddBedFiles(int eventIndex, const std::vector<std::string>& paths,
                    const std::vector<SFXLibrary>* libraries);
    // A Bed event filling the scene; -1 for a bad scene index.
    int CreateSceneBed(int sceneIndex);
    // The weight 0..1 of a file for a bed layer from the first library that
    // knows it, else from an analysis when allowed (0.5 when that fails), else -1.
    // Defined in library/BedFiles.cpp.
    static float MeasureFileWeight(const std::string& path, const std::string& fileId,
                                   const std::vector<SFXLibrary>* libraries, bool analyse);

    // Reads a marker file by its lower-cased extension (".rpp" a REAPER project,
    // ".csv" a REAPER marker list, else a Pro Tools session-info text) into
    // proposed events and, when scenes is given, "scene" markers. Both lists
    // are emptied first; an unreadable file leaves them empty and reports
    // nothing. fps and startSeconds place timecodes; vocabulary holds the
    // recipe names a marker may name. skipped (may be null) counts the
    // markers that have no place on the timeline (bars|beats rows without a
    // time, markers before the start). Defined in export/interchange/MarkerFileReader.cpp.
    static void ParseMarkerFile(const std::string& path, float fps, float startSeconds,
                                std::vector<ParsedImportMarker>& markers, std::vector<ParsedImportScene>* scenes,
                                const std::vector<std::string>& vocabulary, int* skipped = nullptr);

    // The marker readers behind ParseMarkerFile, each emptying both lists
    // before it reads. True when the file opened and was of the reader's kind
    // (even with nothing in it). Defined in export/interchange/ReaperMarkers.cpp,
    // ReaperMarkerCsv.cpp and ProToolsMarkers.cpp.
    static bool ParseReaperMarkers(const std::string& path, std::vector<ParsedImportMarker>& markers,
                                   std::vector<ParsedImportScene>* scenes, const std::vector<std::string>& vocabulary);
    static bool ParseReaperMarkerCSV(const std::string& path, float fps, float startSeconds,
                                     std::vector<ParsedImportMarker>& markers, std::vector<ParsedImportScene>* scenes,
                                     const std::vector<std::string>& vocabulary);
    // The Pro Tools text's times are placed by its session start against
    // startSeconds, the project's start timecode.
    static void ParseProToolsPreview(const std::string& path, float fps, float startSeconds,
                                     std::vector<ParsedImportMarker>& markers, std::vector<ParsedImportScene>* scenes,
                                     const std::vector<std::string>& vocabulary, int* skipped = nullptr);
    // One marker's text at time (seconds; length a region's length, else -1)
    // into at most one record: a scene when scenes is given and the first
    // comma field is "scene", else a proposed event. An empty text adds
    // nothing. Defined in export/interchange/MarkerFileReader.cpp.
    static void AddImportedMarkerName(const std::string& text, float time, float length,
                                      const std::vector<std::string>& vocabulary,
                                      std::vector<ParsedImportMarker>& markers, std::vector<ParsedImportScene>* scenes);
    // The marker-name grammar: sets shape, weightCenter, keywords and recipe
    // of marker from text (null counts as empty), nothing else. Defined in
    // export/interchange/MarkerFileReader.cpp.
    static void ParseMarkerName(const char* text, const std::vector<std::string>& vocabulary, ParsedImportMarker& marker);
    // The grammar's words, compared with lower-cased whole words.
    static constexpr const char* kMarkerShapeWords[3] = {"spot", "bloom", "scatter"};
    static constexpr ShapeType kMarkerShapeValues[3] = {ShapeType::Spot, ShapeType::Bloom, ShapeType::Scatter};
    static constexpr const char* kUnsupportedShapeWords[4] = {"contour", "fill", "clip", "bed"};
    struct MarkerBand {
        const char* word;
        float weightCenter;
    };
    static constexpr MarkerBand kMarkerBands[5] = {
        {"sub", 0.1f}, {"low", 0.3f}, {"mid", 0.5f}, {"high", 0.7f}, {"air", 0.9f}};
};

// Most clip headers the cache keeps before it starts over.
constexpr size_t kClipHeaderCacheMax = 4096;

// Brings a bed's layer ids, loop flags and weights to the length of its layer
// files: new entries are an empty id, loop 0 and weight -1 (automatic).
void KeepBedListsInStep(SyncEvent& ev);

// The menu command: an empty Bed event at the playhead, selected alone.
void PlaceBedAtPlayhead();

extern Engine eng;

// Reads of the session that must mark nothing for undo go through this.
inline const Engine& SessionView() { return eng; }
