#pragma once
// The pieces of print records shared with the rest of provenance: the
// session block, the sources of a print, the ledger's line appends, the note
// the export job leaves for the records it makes, and the recipe iXML
// document of a delivered file.
#include "dsp/ReverbParams.h"
#include "model/ResultBlock.h"
#include "model/TrackLayout.h"
#include "model/SyncEvent.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct JsonWriter;

// The reverb settings a print was made with.
struct PrintReverbInfo {
    ReverbParams params;
    float macro = 0.0f;
    float groupSends[TrackLayout::kMaxBuses] = {};
};

// A snapshot of the session settings, written as a record's "session".
// The layout and the reverb are held as copies, not references: the export
// job records on its own thread while the UI thread may edit both. Copying
// is member-wise.
struct PrintSessionInfo {
    int32_t scaleType = 0;
    int32_t scaleRoot = 0;
    int32_t pitchShiftProb = 0;
    int32_t freqShiftIntensity = 0;
    int32_t reverseProb = 0;
    bool normalizeLUFS = false;
    float maxEventDuration = 0.0f;
    int32_t alloyAlgorithm = 0;
    float alloyTransferDepth = 0.0f;
    float alloyAttackGraft = 0.0f;
    float alloyMicroPitch = 0.0f;
    int32_t alloyFilterBands = 0;
    float masterGain = 1.0f;
    float spatialAmount = 0.0f;
    float spatialDiffuse = 0.0f;
    int32_t spatialTargetLayout = 0;
    std::optional<TrackLayout> trackLayout;
    std::optional<PrintReverbInfo> reverb;
    std::string deliveryTemplate;
    std::string deliveryReport;
    int32_t sourceTracks = 0;
    int32_t deliveredTracks = 0;
    int32_t folds = 0;
    int32_t deferred = 0;
    std::vector<float> groupGains;
    std::vector<std::string> libraryRoots;
};

// Writes the member "session" into the open object of w. Parts the snapshot
// lacks (no gains, no libraries, no layout...) are left out, never failed.
void WritePrintSession(JsonWriter& w, const PrintSessionInfo& info);

// One source file of a print before it is written to sources.tsv.
struct PrintSourceRow {
    std::string fileId;
    std::string hash;
    uint64_t size = 0;
    std::string role;
    std::string library;
    std::string path;
};

// The source rows of one print: per result block its file ("primary"), its
// alloy sources or its scatter sources, then per event its pinned clip and
// pinned files ("pin"). One row per (file id, role); a source without an id
// is told apart by its path, so two unregistered files both get their rows.
// Hash, size and current path come from the file registry when it knows the
// id; the library is the one whose root holds the path.
std::vector<PrintSourceRow> CollectPrintSources(const LayerList& results,
                                                const std::vector<SyncEvent>& events,
                                                const std::vector<std::string>& libraryRoots);

// Writes header as the first line when no file exists at path.
void LedgerEnsureHeader(const std::string& path, const std::string& header);
// Appends line and a line feed; false when the file cannot be opened or the
// write fails. A file whose last line has no line feed (a writer killed
// mid-append) first gets one, so the torn line cannot join the new row.
bool LedgerAppendLine(const std::string& path, const std::string& line);

// What the export job leaves for the records of one export; empty outside.
struct DeliveryLedgerNote {
    std::string templateText;
    std::string report;
    int32_t sourceTracks = 0;    // session tracks before the fit
    int32_t deliveredTracks = 0;
    int32_t folds = 0;
    int32_t deferred = 0;        // layers the fit could not place
    std::vector<std::pair<std::string, std::vector<int32_t>>> deliveredClips;
    void Clear();
};
extern DeliveryLedgerNote g_deliveryLedgerNote;

// A whole iXML document carrying the recipe element of the events; empty
// when there is no recipe element to carry.
std::string BuildRecipeIXML(const std::vector<SyncEvent>& events, const std::string& description);
