/*
 * Builds the pieces that a print's record stores. WritePrintSession turns a settings snapshot into
 * a nested JSON object, CollectPrintSources walks layers and events into a list of source rows
 * without repeats, and BuildRecipeIXML wraps a recipe element in an XML document. The three do not
 * call one another, and each works from its arguments; only the source rows also draw on the
 * global file resolver. The delivery note is defined and cleared here, but none of the builders
 * reads it: delivery figures reach the session block through the snapshot.
 */
#include "documents/presets/PrintServices.h"

#include "documents/presets/EmbeddedManifest.h"
#include "documents/presets/LedgerStore.h"
#include "model/FileResolver.h"
#include "model/JsonWriter.h"
#include "platform/NumText.h"

#include <cmath>
#include <cstring>
#include <set>

DeliveryLedgerNote g_deliveryLedgerNote;

// Puts each field back to its declared default, so a cleared note equals a new one. A field added
// to the struct needs a line here too, or it carries over into the next export's records.
void DeliveryLedgerNote::Clear()
{
    templateText.clear();
    report.clear();
    sourceTracks = 0;
    deliveredTracks = 0;
    folds = 0;
    deferred = 0;
    deliveredClips.clear();
}

// ---------------------------------------------------------------------------
// [SECTION] session block

static const char* PrintSlotFormatName(int32_t fmt)
{
    switch (fmt) {
    case 0: return "mono";
    case 1: return "stereo";
    case 2: return "5.1";
    case 3: return "7.1";
    // The number is written beside this name, so an unknown format still leaves its raw value in
    // the record.
    default: return "?";
    }
}

// JSON has no notation for NaN or infinity, so such a value goes out as 0. A NaN masterGain is
// thus recorded as 0, not as its default of 1.
static void PrintSessionFloat(JsonWriter& w, const char* key, float v)
{
    w.Key(key);
    w.ValFloat(std::isfinite(v) ? (double)v : 0.0);
}

static void PrintSessionInt(JsonWriter& w, const char* key, int64_t v)
{
    w.Key(key);
    w.ValInt(v);
}

void WritePrintSession(JsonWriter& w, const PrintSessionInfo& s)
{
    w.Key("session");
    w.BeginObject();
    PrintSessionInt(w, "scaleType", s.scaleType);
    PrintSessionInt(w, "scaleRoot", s.scaleRoot);
    PrintSessionInt(w, "pitchShiftProb", s.pitchShiftProb);
    PrintSessionInt(w, "freqShiftIntensity", s.freqShiftIntensity);
    PrintSessionInt(w, "reverseProb", s.reverseProb);
    w.Key("normalizeLUFS");
    w.ValBool(s.normalizeLUFS);
    PrintSessionFloat(w, "maxEventDuration", s.maxEventDuration);
    PrintSessionInt(w, "alloyAlgorithm", s.alloyAlgorithm);
    PrintSessionFloat(w, "alloyTransferDepth", s.alloyTransferDepth);
    PrintSessionFloat(w, "alloyAttackGraft", s.alloyAttackGraft);
    PrintSessionFloat(w, "alloyMicroPitch", s.alloyMicroPitch);
    PrintSessionInt(w, "alloyFilterBands", s.alloyFilterBands);
    PrintSessionFloat(w, "masterGain", s.masterGain);
    PrintSessionFloat(w, "spatialAmount", s.spatialAmount);
    PrintSessionFloat(w, "spatialDiffuse", s.spatialDiffuse);
    PrintSessionInt(w, "spatialTargetLayout", s.spatialTargetLayout);
    if (!s.groupGains.empty()) {
        w.Key("groupGains");
        w.BeginArray();
        for (float g : s.groupGains)
            w.ArrFloat(g);
        w.EndArray();
    }
    if (!s.libraryRoots.empty()) {
        w.Key("libraryRoots");
        w.BeginArray();
        for (const std::string& r : s.libraryRoots)
            w.ArrStr(r);
        w.EndArray();
    }
    if (s.reverb) {
        const PrintReverbInfo& r = *s.reverb;
        w.Key("reverb");
        w.BeginObject();
        w.Key("enabled");
        w.ValBool(r.params.enabled);
        PrintSessionFloat(w, "size", r.params.size);
        PrintSessionFloat(w, "decay", r.params.decay);
        PrintSessionFloat(w, "damping", r.params.damping);
        PrintSessionFloat(w, "preDelay", r.params.preDelay);
        PrintSessionFloat(w, "diffusion", r.params.diffusion);
        PrintSessionFloat(w, "modulation", r.params.modulation);
        PrintSessionFloat(w, "macro", r.macro);
        // The array has a fixed length of kMaxBuses, so all its entries are written, also those
        // past the layout's bus count.
        w.Key("groupSends");
        w.BeginArray();
        for (float g : r.groupSends)
            w.ArrFloat(g);
        w.EndArray();
        w.EndObject();
    }
    // One of the two texts is enough for the block, and the other is then written as an empty
    // string. The counts alone do not open it: folds = 2 with both texts empty writes no
    // "delivery".
    if (!s.deliveryTemplate.empty() || !s.deliveryReport.empty()) {
        w.Key("delivery");
        w.BeginObject();
        w.Key("template");
        w.ValStr(s.deliveryTemplate);
        PrintSessionInt(w, "sourceTracks", s.sourceTracks);
        PrintSessionInt(w, "deliveredTracks", s.deliveredTracks);
        PrintSessionInt(w, "folds", s.folds);
        PrintSessionInt(w, "deferred", s.deferred);
        w.Key("report");
        w.ValStr(s.deliveryReport);
        w.EndObject();
    }
    if (s.trackLayout) {
        const TrackLayout& t = *s.trackLayout;
        // The count bounds the indexing of busOrder and buses: -1 gives 0 and two empty lists, and
        // kMaxBuses + 3 stops at kMaxBuses. "busCount" below keeps the unclamped number, so it can
        // differ from the length of "groups".
        const int count = t.busCount < 0 ? 0 : (t.busCount > TrackLayout::kMaxBuses ? TrackLayout::kMaxBuses : t.busCount);
        w.Key("trackLayout");
        w.BeginObject();
        PrintSessionInt(w, "busCount", t.busCount);
        PrintSessionInt(w, "nextBusId", t.nextBusId);
        w.Key("busOrder");
        w.BeginArray();
        for (int i = 0; i < count; i++)
            w.ArrFloat(t.busOrder[i]);
        w.EndArray();
        w.Key("shapeHome");
        w.BeginArray();
        for (int32_t h : t.shapeHome)
            w.ArrFloat(h);
        w.EndArray();
        w.Key("groups");
        w.BeginArray();
        // Buses go out by array index, not in the sequence of busOrder, which is recorded
        // separately above.
        for (int i = 0; i < count; i++) {
            const TrackLayout::Bus& b = t.buses[i];
            w.BeginObject();
            w.Key("name");
            // The length is bounded by the array, so a name that fills it without a terminator is
            // not read past its end.
            w.ValStr(std::string(b.name, strnlen(b.name, sizeof(b.name))));
            PrintSessionInt(w, "busId", b.busId);
            PrintSessionInt(w, "colorIdx", b.colorIdx);
            PrintSessionFloat(w, "targetLUFS", b.targetLUFS);
            w.Key("slots");
            w.BeginArray();
            // Clamped like the bus count, because slots is a fixed array too.
            const int slots = b.slotCount < 0 ? 0 : (b.slotCount > TrackLayout::kMaxSlots ? TrackLayout::kMaxSlots : b.slotCount);
            for (int k = 0; k < slots; k++) {
                w.BeginInlineObject();
                PrintSessionInt(w, "n", b.slots[k].n);
                PrintSessionInt(w, "fmt", b.slots[k].fmt);
                w.Key("fmtName");
                w.ValStr(PrintSlotFormatName(b.slots[k].fmt));
                w.EndInlineObject();
            }
            w.EndArray();
            w.EndObject();
        }
        w.EndArray();
        w.EndObject();
    }
    w.EndObject();
}

// ---------------------------------------------------------------------------
// [SECTION] sources

struct PrintSourceSet {
    // Borrowed from the caller. It must be set before the first PrintSourceAdd, which dereferences
    // it for each new row.
    const std::vector<std::string>* libraryRoots = nullptr;
    std::vector<PrintSourceRow> rows;
    // Keys of the rows already added. They are kept apart from rows so that the rows stay in the
    // order they were first met.
    std::set<std::string> seen;
};

// With an id the path takes no part in the key: three layers that share one primary id give one
// row, and the same id used as a pin gives a second. The first call for a key decides the row.
static void PrintSourceAdd(PrintSourceSet& set, const std::string& fileId, const std::string& path, const char* role)
{
    // With neither id nor path there is nothing to record, as for a blank alloy source.
    if (fileId.empty() && path.empty())
        return;
    // An id-less key opens with the separator, so it never meets one led by
    // an id; its path keeps two unregistered files apart.
    const std::string key = fileId.empty() ? '\x1f' + std::string(role) + '\x1f' + path : fileId + '\x1f' + role;
    if (!set.seen.insert(key).second)
        return;
    PrintSourceRow row;
    row.fileId = fileId;
    row.role = role;
    row.path = path;
    FileRef ref;
    // A hash of 0 means the resolver has no content key, so the text stays empty instead of
    // showing sixteen zeros; a hash of 42 reads "000000000000002a". The size is taken either way.
    if (!fileId.empty() && GetFileResolver().Lookup(fileId, ref)) {
        if (ref.hash != 0)
            row.hash = Num::CFormat("%016llx", (unsigned long long)ref.hash);
        row.size = ref.size;
        if (!ref.path.empty())
            row.path = ref.path;
    }
    // Must follow the lookup, so that the library is judged by the resolver's path and not by the
    // one the layer or event remembered.
    row.library = LedgerLibraryNameFor(row.path, *set.libraryRoots);
    set.rows.push_back(std::move(row));
}

std::vector<PrintSourceRow> CollectPrintSources(const LayerList& results,
                                                const std::vector<SyncEvent>& events,
                                                const std::vector<std::string>& libraryRoots)
{
    PrintSourceSet set;
    set.libraryRoots = &libraryRoots;
    for (const ResultBlock& b : results) {
        PrintSourceAdd(set, b.fileId, b.filepath, "primary");
        // The alloy and scatter accessors are called only once the mode has been checked. The
        // primary row above is added for every mode.
        if (b.procMode == ProcMode::Alloy) {
            PrintSourceAdd(set, b.alloyMid().fileId, b.alloyMid().filepath, "alloyMid");
            PrintSourceAdd(set, b.alloyHigh().fileId, b.alloyHigh().filepath, "alloyHigh");
            PrintSourceAdd(set, b.alloyEnv().fileId, b.alloyEnv().filepath, "alloyEnv");
        } else if (b.procMode == ProcMode::Scatter) {
            for (const ScatterSource& s : b.scatterSources())
                PrintSourceAdd(set, s.fileId, s.filepath, "scatter");
        }
    }
    // A named constant lets both arms of the conditional below be references, so no id string is
    // copied.
    static const std::string s_noId;
    for (const SyncEvent& e : events) {
        const std::string clip(e.pinnedFile, strnlen(e.pinnedFile, sizeof(e.pinnedFile)));
        // The single clip counts only while the event is flagged as pinned; the list below is
        // taken whatever the flag says.
        if (e.pinned && !clip.empty())
            PrintSourceAdd(set, e.pinnedFileId, clip, "pin");
        // The id list may be shorter than the file list. With three files and one id, the last two
        // are treated as unregistered and told apart by path.
        for (size_t i = 0; i < e.pinnedFiles.size(); i++)
            PrintSourceAdd(set, i < e.pinnedFileIds.size() ? e.pinnedFileIds[i] : s_noId, e.pinnedFiles[i], "pin");
    }
    // A member of a local object is not moved on return by itself; without std::move the whole
    // list would be copied.
    return std::move(set.rows);
}

// ---------------------------------------------------------------------------
// [SECTION] recipe iXML document

static std::string PrintXmlEscape(const std::string& s)
{
    // One pass over the input, so the ampersand that opens an inserted entity is not escaped
    // again. The five characters are ASCII, so the bytes of multi-byte UTF-8 characters pass
    // through unchanged.
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string BuildRecipeIXML(const std::vector<SyncEvent>& events, const std::string& description)
{
    const std::string element = BuildRecipeElement(events);
    if (element.empty())
        return std::string();
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BWFXML>\n"
                    "  <IXML_VERSION>1.5</IXML_VERSION>\n"
                    "  <PROJECT>Tarnwell</PROJECT>\n"
                    "  <USER>\n"
                    "    <Description>";
    x += PrintXmlEscape(description);
    x += "</Description>\n"
         "    <Designer>Tarnwell</Designer>\n"
         "  </USER>\n"
         "  ";
    // Inserted as it is, since it is markup already; escaping it like the description would turn
    // its tags into plain text.
    x += element;
    x += "\n</BWFXML>\n";
    return x;
}
