#pragma once
// The working state of one planning run and its provenance steps: what each
// returned clip's audio was made from, which clips belong to a print
// delivered as an editor session, and where each such clip sat in that
// delivery. Everything here is local to one run on the reconform job's
// thread; the ledger lookups do their own locking.
#include "conform/reconform/AafImportSession.h"
#include "conform/reconform/ReconformAudio.h"
#include "conform/reconform/ReconformPlan.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The classes of returned clips.
enum : int32_t {
    kReconformPlainClip = 0,  // placed as a clip item
    kReconformHostPiece = 1,  // a piece the mixing host made (edit, fade)
    kReconformPrintClip = 2,  // a clip of a print delivered as an editor session
    kReconformReverbStem = 3, // left out
};

// The folder walk that looks for a moved delivery visits at most this many
// entries, at depths 0 to kReconformDeliveryWalkDepth below the folder.
constexpr size_t kReconformDeliveryWalkCap = 50000;
constexpr int kReconformDeliveryWalkDepth = 2;

// A provenance as the run holds it: one read-only copy per print, shared by
// every returned clip that names it (a film's return names one print from
// thousands of clips). Made from a provenance value, or from another
// reference to share its copy.
struct ReconformProvenanceRef {
    std::shared_ptr<const ReconformProvenance> held;
    ReconformProvenanceRef() = default;
    ReconformProvenanceRef(ReconformProvenance p) : held(std::make_shared<const ReconformProvenance>(std::move(p))) {}
    ReconformProvenanceRef(std::shared_ptr<const ReconformProvenance> p) : held(std::move(p)) {}
    const ReconformProvenance& operator*() const { return *held; }
    const ReconformProvenance* operator->() const { return held.get(); }
};

// A print's delivered editor session, indexed for the look-up of its clips.
struct ReconformDelivery {
    bool found = false; // a session was read for the print
    // clip key + "\n" + leg label -> every clip so named, in clip order: the
    // pieces of one layer (a fill's chunks) share their name
    std::map<std::string, std::vector<AafImportClip>> clips;
    double startSeconds = 0.0; // the print offset
};

// What the provenance steps found for one print clip (class 2 primary), for
// the audio comparison that follows.
struct ReconformPrintClip {
    std::string clipKey;        // DeliveredClipKey of the clip's name
    std::string legLabel;
    bool hasDelivered = false;  // the delivered clip was found
    AafImportClip delivered;
    // The file whose audio stands for the returned clip: its own, or the
    // delivered file when its own gave none; empty when neither does.
    std::string returnedPath;
    // The returned clip had no audio of its own: the delivered file's stands
    // in, so a match says where the session put it, not that audio agreed.
    bool linked = false;
    // The returned clip stands on the delivered file and its session gave no
    // offset into a file: it plays from the delivered clip's offset.
    bool playsDeliveredOffset = false;
    bool compare = false;       // both audios are there at one rate
};

struct ReconformRun {
    const AafImportSession* session = nullptr;
    const ReconformSessionLoader* loader = nullptr;
    ReconformPlan plan;
    ReconformAudio audio;

    std::map<std::string, ReconformProvenanceRef> provenance; // by ReturnedClipKey
    std::vector<int32_t> primary;   // per clip: the first clip of its multichannel group (itself when none)
    std::vector<int32_t> clipClass; // per clip; set on primaries only
    std::vector<uint8_t> used;      // per clip: taken by a print item, a reverb stem or a host piece
    std::map<std::string, ReconformDelivery> deliveries; // by printId; empty when none was read
    std::map<int32_t, Anchor> anchors;                   // by clip index, print clips only
    std::map<int32_t, ReconformPrintClip> printClips;    // by clip index, print clips only
    std::map<int32_t, Merge> merges;                     // by clip index: clips grown over host pieces
    std::map<int32_t, std::vector<int32_t>> attachments; // by clip index: host pieces, in attaching order
    std::set<int32_t> unplaced;                          // print clips whose print position cannot be read

    // The walk's cap; tests lower it.
    size_t walkCap = kReconformDeliveryWalkCap;
};

// The clip's path, a zero byte, its clip name.
std::string ReturnedClipKey(const AafImportClip& clip);
// The clip's provenance, or null when it has none (no path and name, a host piece).
const ReconformProvenance* ReconformProvenanceOf(const ReconformRun& run, const AafImportClip& clip);

// Sets session, loader, sessionStart and the per-clip tables; the audio
// reader's notes go to the plan's warnings.
void ReconformStartRun(ReconformRun& run, const AafImportSession& session, const ReconformSessionLoader& loader);
// A provenance per returned clip key, from the file's iXML and the ledger.
void ReconformReadProvenance(ReconformRun& run);
// One provenance per print token for editor sessions whose per-clip files
// each embed the manifest of the whole print.
void ReconformMergeByToken(ReconformRun& run);
// The class of every primary; reverb stems counted and marked used.
void ReconformClassifyClips(ReconformRun& run);
// The delivered session of a print (looked for once per printId), or null
// when none was found or read; warnings go to the plan.
const ReconformDelivery* ReconformDeliveryFor(ReconformRun& run, const ReconformProvenance& provenance);
// The anchor (rate, printPos, note) and the comparison inputs of every print clip.
void ReconformLocatePrintClips(ReconformRun& run);
// The four steps above, in order.
void ReconformTraceProvenance(ReconformRun& run);

// Every compared print clip located in its delivered file: exactly, by
// correlation forward or reversed, or left to its edges with a note.
void ReconformMatchPrintClips(ReconformRun& run);
// Every host piece attached to the clip it came from or kept with a report
// line; clips grown over their pieces get a Merge with the fades measured.
void ReconformAttachHostPieces(ReconformRun& run);

// The moves of print clips located reversed (from their audible span) or
// only by their edges; a print position still unknown leaves the move at 0
// with a warning.
void ReconformFinishMoves(ReconformRun& run);
// One event's layer moves in groups that moved together, one placement each.
std::vector<ReconformPlacement> ReconformGroupPlacements(int32_t eventIndex, const std::vector<ReconformLayerMove>& moves,
                                                         const ReconformProvenance& provenance);
// One print item per print with print clips: the layers each clip carries,
// their placements, the counters and a report line per clip.
void ReconformAddPrintItems(ReconformRun& run);

// One clip item per returned clip not used otherwise, folding the other
// channels of a multichannel clip and clips of one identity into it.
void ReconformAddClipItems(ReconformRun& run);
// FNV-1a over the events' shapes, times, durations, intensity scales and
// intensity curves: what tells two returned clips of one recipe apart.
uint64_t ReconformEventsSignature(const std::vector<SyncEvent>& events);
// "printId@start" or "sig%016llx@start"; empty when the provenance has neither.
std::string ClipIdentityKey(const AafImportClip& clip, const ReconformProvenance& provenance);

// The path of a file named fileName in folder or up to depth levels below it
// (depth 0 is the folder's own entries), first in walk order; empty when none.
// Stops after cap entries, setting *capped. Links to folders are not followed.
std::string ReconformFindInTree(const std::string& folder, const std::string& fileName, int depth, size_t cap,
                                bool* capped);
// Seconds to samples, halves away from zero.
int64_t ReconformSamples(double seconds, double rate);
// The BWF time reference of a file (samples from midnight) and its rate;
// false when it has none.
bool ReconformTimeReference(const std::string& path, int64_t& reference, int& rate);
