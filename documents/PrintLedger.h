#pragma once
// Recording a delivered file in the prints ledger: its record (what was
// delivered, by whom, when, from which project, settings, events, layers and
// source files), the index row and the source rows. A record is written once
// and never changed; a print that cannot be recorded prints its reason and
// gives an empty print id, and the caller goes on.
#include "documents/PrintIdentity.h"
#include "documents/presets/PrintServices.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Everything a record needs besides the identity and the hashes. The lists
// are not owned; a null list counts as empty.
struct PrintRecordInput {
    std::string operation;
    std::string outputPath;
    std::string outputName;
    int32_t sampleRate = 48000;
    int32_t bitDepth = 24;
    int32_t channels = 2;
    std::string channelLayout = "stereo";
    float startTC = 0.0f;
    float fps = 0.0f;
    float durationSec = 0.0f;
    float t0 = std::numeric_limits<float>::quiet_NaN();
    bool blockEventIdxLocal = false;
    int64_t frames = 0;
    std::string parentPrintId;
    std::string projectName;
    std::string projectUuid;
    std::string projectPath;
    std::string videoPath;
    float videoStartTime = 0.0f;
    const std::vector<SyncEvent>* events = nullptr;
    const LayerList* results = nullptr;
    const std::vector<std::string>* extraFileIds = nullptr;
    const PrintSessionInfo* session = nullptr;
    const std::vector<std::pair<std::string, std::vector<int32_t>>>* deliveredClips = nullptr;
    // A session block of the ledger (LedgerWriteSessionBlock): the full
    // record names it in place of the session, events, results and file
    // references it holds, and lists no source rows of its own. Empty: the
    // record holds them itself.
    std::string sessionBlock;
};

// The machine's name for the records; tests replace it.
extern std::string (*g_ledgerHostName)();

// The session settings, mixer, delivery note and library roots now.
PrintSessionInfo BuildPrintSessionInfo();
// The project and picture fields of input from the open session.
void FillPrintContext(PrintRecordInput& input);
// Now in UTC, "%Y-%m-%dT%H:%M:%SZ" (through the wall-clock seam).
std::string LedgerNowUTC();

// The record text, full (ledger) or shareable (sidecar: no operator,
// machine, library roots or folders).
std::string BuildPrintRecordJSON(const PrintIdentity& identity, const PrintRecordInput& input,
                                 const std::string& createdUTC, uint64_t outputHash, uint64_t outputSize,
                                 const std::string& pcmHashText, bool shareable);

// A print's time and the fingerprint of its file, taken before the file is
// under its name: a delivery writes its prints sidecar before it keeps the
// files, and the ledger records the same facts once they are in place.
struct PrintFingerprint {
    std::string createdUTC;
    uint64_t outputHash = 0, outputSize = 0;
    std::string pcmHashText;
};
// Now, with the fingerprint of the bytes at bytesPath (the file's temporary;
// zero hashes when it cannot be read). False when the ledger has no folder,
// so nothing will be recorded.
bool LedgerFingerprintPrint(const std::string& bytesPath, PrintFingerprint& out);

// Writes what the prints of one delivery share (input's session, events,
// results and file references, in the full form) once as a session block
// named by blockId (an id minted for it, as a print's) and lists its source
// rows under that id. Its path under the ledger folder, for
// PrintRecordInput::sessionBlock; empty when it could not be written (the
// records then hold those members themselves).
std::string LedgerWriteSessionBlock(const PrintRecordInput& input, const std::string& blockId,
                                    const std::string& createdUTC);

// Records one print; its print id, or empty when nothing was recorded.
// shareableText, when given, receives the shareable record. taken, when
// given, holds the time and hashes to record (the file is not read).
std::string LedgerRecordPrint(const PrintIdentity& identity, const PrintRecordInput& input,
                              std::string* shareableText = nullptr, const PrintFingerprint* taken = nullptr);

// Takes a print recorded before its file was kept back out of the ledger
// (its rows and its record, or a session block of that id), when the keep
// did not happen. True when nothing of it is left, including when it was
// never there.
bool LedgerForgetPrint(const std::string& printId, const std::string& createdUTC);
// The same for many (print id, creation time) at once, reading each list once.
bool LedgerForgetPrints(const std::vector<std::pair<std::string, std::string>>& prints);

// Records a bounce or variation file. The results' event indices are
// renumbered to positions among keptEvents (ascending); results of other
// events are left out. Empty when the path is empty or the identity invalid.
// channelLayout names the layout written ("5.1", "AmbiX"...); null: "stereo"
// or "mono" by the channel count.
std::string RecordSinglePrint(const PrintIdentity& identity, const std::string& outputPath, const char* operation,
                              const std::vector<SyncEvent>& events, const LayerList& results,
                              int sampleRate, int channels, int bitDepth, double durationSec,
                              const std::string& parentPrintId, float t0, const std::set<int>& keptEvents,
                              const char* channelLayout = nullptr);
