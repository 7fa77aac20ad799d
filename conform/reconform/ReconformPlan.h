#pragma once
// What a reconform worked out from a session returned from the mix: for every
// returned clip, which delivered print it plays, which span of it, how far it
// moved and which of the print's events it carries. Built once on the
// reconform job's thread, moved to the UI thread, applied and dropped; never
// written to disk. Everything is held by value: nothing points into the
// returned session, the audio cache or the project.
//
// Times are seconds unless a field says samples. Session time is time on the
// returned session's timeline; print time is time on the timeline of the
// delivery that produced a print.
#include "conform/reconform/AafImportSession.h"
#include "documents/presets/RenderManifest.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// What a delivered print was made of. A fresh one is "unread".
struct ReconformProvenance {
    int32_t source = 2;              // 0 manifest, 1 recipe only, 2 unread, 3 none
    bool foundWithoutToken = false;  // from the ledger, the file's name carrying no print token
    bool aafExport = false;          // the print is an editor session whose clips carry clip keys
    bool fileManifest = false;       // the manifest came from the delivered file's own iXML
    float t0 = 0.0f;                 // the print's start on its delivery timeline; events count from it
    LayerList results;  // the print's layers; eventIdx indexes events
    std::vector<SyncEvent> events;
    std::string printId;             // or "file:" + print token when merged from several files
    std::string outputPath;          // where the print went; the returned session's path when merged
    std::map<std::string, std::vector<int32_t>> deliveredClips; // clip key -> indices into results
    std::vector<RenderManifest::OriginBus> originBuses;
    std::vector<int32_t> shapeHome;  // home bus per ShapeType; empty when unknown
};

// One group of layers of one event that moved together.
struct ReconformPlacement {
    int32_t eventIndex = 0;              // into the item's provenance.events
    float move = 0.0f;                   // median move of the group's layers
    std::vector<std::string> layerFiles; // the group's layer files, each once; empty: the whole event
    std::string track;                   // the returned track of the group's first layer
};

// One layer of one event as found on one returned clip.
struct ReconformLayerMove {
    int32_t layer = 0;       // into provenance.results
    double move = 0.0;
    bool anchored = false;   // located in audio, not only from the clip's edges
    double tolerance = 0.0;  // how far two moves may differ and still be one group
    std::string track;
};

// One thing to put on the timeline.
struct ReconformItem {
    uint8_t kind = 0;                // 1 print item (carries placements), 0 clip item
    std::vector<ReconformPlacement> placements;
    AafImportClip clip;              // for a print item, the first returned clip of the print
    ReconformProvenance provenance;
    int32_t extraClips = 0;          // further returned clips folded into this item
    double start = 0.0;              // from sessionStart, never below 0; 0 for print items
    double eventsOffset = 0.0;       // added to every event time when events are made again
    double sourceOffset = 0.0;       // into the clip's file
    double length = 0.0;             // 0 when below one sample
    float fadeIn = -1.0f;            // measured from absorbed host pieces; -1 not measured
    float fadeOut = -1.0f;
    int32_t absorbedPieces = 0;
};

struct ReconformPlan {
    std::vector<ReconformItem> items; // print items first, then clip items
    int32_t fromManifest = 0;
    int32_t fromRecipe = 0;
    int32_t unreadProvenance = 0;
    int32_t noProvenance = 0;
    int32_t foundWithoutToken = 0;
    double sessionStart = 0.0;        // the returned session's startSeconds
    int32_t placementCount = 0;
    std::vector<std::string> notRestored; // "%s @ %.3f s" per print event no returned layer carries
    // The same for events carried only by clips whose place cannot be read:
    // left as they are, not made anew.
    std::vector<std::string> notPlaced;
    int32_t movesExact = 0;
    int32_t movesCorrelated = 0;
    int32_t movesFromEdges = 0;
    int32_t approximateLists = 0;
    int32_t piecesAttached = 0;
    int32_t piecesKept = 0;
    int32_t reverbStemsSkipped = 0;   // one per multichannel group
    // Returned clips whose names carry a print token of this program that
    // no ledger record or manifest traces; not brought in.
    int32_t untracedPrints = 0;
    std::vector<std::string> warnings; // printed as "[Reconform] %s\n"
    std::vector<std::string> report;   // printed as "[Reconform]   %s\n"
    // Base track name -> (channel format 0 mono .. 3 7.1, returned tracks of it),
    // formats in the order first met.
    std::map<std::string, std::vector<std::pair<int32_t, int32_t>>> trackFormats;
    std::set<std::string> generatedTracks; // left out of trackFormats
};

// How one returned clip of a traced print was located in its delivered file.
// Sample counts are at rate.
struct Anchor {
    int32_t kind = 0;         // 0 from its edges, 1 exact, 2 correlated, 3 reversed and correlated
    bool found = false;       // kinds 1 to 3
    double score = 0.0;       // 1 exact, else the correlation peak
    int32_t rate = 48000;
    int64_t move = 0;         // new place minus print place
    int64_t printPos = -1;    // where the delivered clip began on the print timeline; -1 unknown
    std::string deliveredPath;
    int64_t deliveredZero = 0;   // exact: session time (from the session's zero) of the delivered file's first sample
    int64_t returnedZero = 0;    // correlation: session time of the returned file's first sample
    int64_t lag = 0;             // correlation: offset into the delivered file
    int64_t usedEnd = 0;         // correlation: end of the used span in the returned file
    int64_t deliveredOffset = 0; // correlation: the delivered clip's source offset
    std::string note;            // why it could not be located; rides on the clip's report line
};

// A returned clip grown over the host pieces attached to it.
struct Merge {
    double start = 0.0;         // from sessionStart
    double essenceOffset = 0.0; // into the clip's file at start
    double length = 0.0;
    float fadeIn = -1.0f;       // -1 unknown
    float fadeOut = -1.0f;
    int32_t pieces = 0;
};

// Audio as the planner compares it: the first channel, full scale 2^31.
struct ReconformPcm {
    std::vector<int32_t> samples;
    uint32_t rate = 0;
};

// Reads the session a print was delivered as into the record; true when read.
using ReconformSessionLoader = std::function<bool(const std::string& path, AafImportSession& session)>;

// The whole plan of a returned session; loader reads delivered sessions.
ReconformPlan BuildReconformPlan(const AafImportSession& session, const ReconformSessionLoader& loader);

// Channel format of a channel count: 0 mono, 1 stereo (2-5), 2 5.1 (6-7), 3 7.1 (8+).
int32_t ReconformChannelFormat(int32_t channels);
// trackFormats and generatedTracks of the plan, from the session's tracks.
void ReconformFillTrackFormats(const AafImportSession& session, ReconformPlan& plan);
