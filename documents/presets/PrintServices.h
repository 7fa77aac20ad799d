#pragma once
// The pieces of print records shared with the rest of provenance: the
// session block, the sources of a print, the ledger's line appends, the note
// the export job leaves for the records it makes, and the recipe iXML
// document of a delivered file.
//
// Stand-in: built whole from what the print records need; the session
// block's and the recipe document's own rules (field by field) are still to
// be checked against the later provenance work.
#include "dsp/ReverbParams.h"
#include "model/TrackLayout.h"
#include "model/SyncEvent.h"

#include <cstdint>
#include <optional>
#include <set>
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

// Writes key as the "session" object of a record.
void WritePrintSession(JsonWriter& w, const char* key, const PrintSessionInfo& info);

// One source file of a print before it is written to sources.tsv.
struct PrintSourceRow {
    std::string fileId;
    std::string hash;
    uint64_t size = 0;
    std::string role;
    std::string library;
    std::string path;
};

// The adding step of a print's sources: one row per (file id, role), none
// for a source with neither id nor path; hash, size and current path come
// from the file registry when it knows the id.
struct CollectPrintSources {
    std::vector<std::string> libraryRoots;
    std::vector<PrintSourceRow> rows;
    std::set<std::string> seen;
    void Add(const std::string& fileId, const std::string& path, const char* role);
};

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
    int32_t sessionTracks = 0;
    int32_t deliveryTracks = 0;
    int32_t folds = 0;
    int32_t notPlaced = 0;
    std::vector<std::pair<std::string, std::vector<int32_t>>> deliveredClips;
    void Clear();
};
extern DeliveryLedgerNote g_deliveryLedgerNote;

// A whole iXML document carrying the recipe element of the events; empty
// when there is no recipe element to carry.
std::string BuildRecipeIXML(const std::vector<SyncEvent>& events, const std::string& description);
