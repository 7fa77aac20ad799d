/*
 * Records each delivered file in an on-disk ledger: a JSON record per print, an index row, and
 * rows for its source files. The session and project state is first copied from the globals into a
 * PrintRecordInput, which is then written as JSON and as tab-separated rows. A delivery of several
 * prints can write its shared part once as a session block, which the records then name instead of
 * repeating it. Writers put the JSON file in place before they add rows, and forgetting goes the
 * other way round. The writers and the forgetting hold g_ledgerMutex, and take a LedgerLock on the
 * folder while they touch the lists.
 */
#include "documents/PrintLedger.h"

#include "audio/cache/AudioMixerState.h"
#include "documents/ProjectFile.h"
#include "documents/ShareableFields.h"
#include "documents/presets/EmbeddedManifest.h"
#include "documents/presets/LedgerStore.h"
#include "library/LibraryState.h"
#include "model/AtomicWriteFile.h"
#include "model/Engine.h"
#include "model/FileResolver.h"
#include "model/JsonWriter.h"
#include "model/PictureServices.h"
#include "model/TextCodecs.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "platform/NumText.h"
#include "platform/Seams.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

static std::string LedgerHostNameReal()
{
    // Zero-filled and passed one byte short, so the text is terminated even when the host name is
    // cut off.
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0)
        return std::string();
    return name;
}
// A pointer, so the name's source can be replaced. A null pointer is allowed: the record then gets
// an empty machine name.
std::string (*g_ledgerHostName)() = LedgerHostNameReal;

std::string LedgerNowUTC()
{
    double now = Seams::WallSeconds();
    // The negated test also catches NaN. The upper bound is the last second of the year 9999,
    // which keeps the year at four digits; a time outside the range is written as
    // 1970-01-01T00:00:00Z.
    if (!(now >= 0.0) || now > 253402300799.0)
        now = 0.0;
    const time_t t = (time_t)now;
    struct tm tmv;
    gmtime_r(&t, &tmv);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tmv);
    return buf;
}

// ---------------------------------------------------------------------------
// [SECTION] session and project context

PrintSessionInfo BuildPrintSessionInfo()
{
    PrintSessionInfo s;
    s.scaleType = eng.scaleType;
    s.scaleRoot = eng.scaleRoot;
    s.pitchShiftProb = eng.pitchShiftProb;
    s.freqShiftIntensity = eng.freqShiftIntensity;
    s.reverseProb = eng.reverseProb;
    s.normalizeLUFS = eng.normalizeLUFS;
    s.maxEventDuration = eng.maxEventDuration;
    s.alloyAlgorithm = eng.alloyAlgorithm;
    s.alloyTransferDepth = eng.alloyTransferDepth;
    s.alloyAttackGraft = eng.alloyAttackGraft;
    s.alloyMicroPitch = eng.alloyMicroPitch;
    s.alloyFilterBands = eng.alloyFilterBands;
    s.masterGain = mixer.masterGain;
    s.spatialAmount = ui.exportSpatialAmount;
    s.spatialDiffuse = ui.exportSpatialDiffuse;
    s.spatialTargetLayout = ui.exportWavLayout;
    s.trackLayout = eng.trackLayout;
    // Without a reverb unit the params keep their defaults, while the macro and the sends are
    // still taken from the mixer.
    PrintReverbInfo rv;
    if (mixer.reverbUnit)
        mixer.reverbUnit->params.TryLoad(rv.params);
    rv.macro = mixer.reverbMacro;
    for (int i = 0; i < TrackLayout::kMaxBuses; i++)
        rv.groupSends[i] = mixer.busReverbSend[i];
    s.reverb = rv;
    // The delivery fields are copied from a global note, so that note has to describe the current
    // delivery before this runs.
    s.deliveryTemplate = g_deliveryLedgerNote.templateText;
    s.deliveryReport = g_deliveryLedgerNote.report;
    s.sourceTracks = g_deliveryLedgerNote.sourceTracks;
    s.deliveredTracks = g_deliveryLedgerNote.deliveredTracks;
    s.folds = g_deliveryLedgerNote.folds;
    s.deferred = g_deliveryLedgerNote.deferred;
    // The count limits the reads of mixer.busGain below: -1 gives no gains, and a count above
    // kMaxBuses gives kMaxBuses of them. The reverb sends above are copied for all buses
    // regardless of the count.
    const int buses = eng.trackLayout.busCount < 0 ? 0
                    : (eng.trackLayout.busCount > TrackLayout::kMaxBuses ? TrackLayout::kMaxBuses : eng.trackLayout.busCount);
    for (int i = 0; i < buses; i++)
        s.groupGains.push_back(mixer.busGain[i]);
    for (const SFXLibrary& lib : sfxLib.libraries)
        s.libraryRoots.push_back(lib.folder);
    return s;
}

void FillPrintContext(PrintRecordInput& input)
{
    input.projectPath = ui.projectPath;
    input.projectName = ui.projectPath.empty() ? std::string("Untitled") : Files::StemName(ui.projectPath);
    // Cleared so that an input used for an earlier print does not carry its uuid over.
    input.projectUuid.clear();
    input.videoPath = ui.videoPath;
    input.videoStartTime = PictureOffset();
    input.fps = eng.fps;
}

// ---------------------------------------------------------------------------
// [SECTION] the record

static void PrintResultFileIds(const ResultBlock& b, std::set<std::string>& ids)
{
    // An empty id stands for no file and is left out. The set merges a file used by several layers
    // into one entry.
    for (const std::string* id : {&b.fileId, &b.alloyMid().fileId, &b.alloyHigh().fileId, &b.alloyEnv().fileId})
        if (!id->empty())
            ids.insert(*id);
    for (const ScatterSource& s : b.scatterSources())
        if (!s.fileId.empty())
            ids.insert(s.fileId);
}

// Takes just the pins that sit directly on the event. The shareable form uses CollectEventFileIds
// in its place.
static void PrintEventFileIdsTop(const SyncEvent& e, std::set<std::string>& ids)
{
    if (!e.pinnedFileId.empty())
        ids.insert(e.pinnedFileId);
    for (const std::string& id : e.pinnedFileIds)
        if (!id.empty())
            ids.insert(id);
}

// The members the prints of one delivery share: the session, the events,
// the results and the file references.
static void PrintWriteShared(JsonWriter& w, const PrintRecordInput& in, bool shareable)
{
    // A null events or results pointer is written as an empty array, so both members are present
    // in each document. A null session is different: its members are left out.
    static const std::vector<SyncEvent> s_noEvents;
    static const LayerList s_noResults;
    const std::vector<SyncEvent>& events = in.events ? *in.events : s_noEvents;
    const LayerList& results = in.results ? *in.results : s_noResults;
    const ShareDoc doc = shareable ? ShareDoc::PrintShareable : ShareDoc::PrintFull;
    if (in.session) {
        if (shareable) {
            // The caller's session is const and is still needed with its library folders for the
            // source rows, so the folders are removed from a copy.
            PrintSessionInfo copy = *in.session;
            copy.libraryRoots.clear();
            WritePrintSession(w, copy);
        } else {
            WritePrintSession(w, *in.session);
        }
    }
    w.Key("events");
    w.BeginArray();
    for (const SyncEvent& e : events) {
        w.BeginObject();
        WriteDocumentEvent(w, e, doc);
        w.EndObject();
    }
    w.EndArray();
    w.Key("results");
    w.BeginArray();
    for (const ResultBlock& b : results) {
        w.BeginObject();
        WriteDocumentResult(w, b, doc, false);
        w.EndObject();
    }
    w.EndArray();

    std::set<std::string> ids;
    for (const ResultBlock& b : results)
        PrintResultFileIds(b, ids);
    // The extra ids, such as the banned files that RecordSinglePrint passes, go into the full form
    // only.
    if (shareable) {
        CollectEventFileIds(events, ids);
    } else {
        for (const SyncEvent& e : events)
            PrintEventFileIdsTop(e, ids);
        if (in.extraFileIds)
            for (const std::string& id : *in.extraFileIds)
                if (!id.empty())
                    ids.insert(id);
    }
    if (!ids.empty()) {
        w.Key("fileRefs");
        w.BeginArray();
        // The set is sorted, so the same files are listed in the same order whatever order the
        // events and layers came in.
        for (const std::string& id : ids) {
            FileRef ref;
            // An id the resolver does not know still gets an entry, with an empty path and no hash
            // or size, so the reference itself is not lost.
            const bool known = GetFileResolver().Lookup(id, ref);
            w.BeginObject();
            w.Key("id");
            w.ValStr(id);
            if (known && ref.hash != 0) {
                w.Key("hash");
                // Written as text because a 64-bit value can lose digits in a reader that keeps
                // JSON numbers as doubles, which are exact only up to 53 bits. The size below and
                // the frame count in the record are text for the same reason.
                w.ValStr(Num::CFormat("%016llx", (unsigned long long)ref.hash));
            }
            if (known && ref.size != 0) {
                w.Key("size");
                w.ValStr(std::to_string(ref.size));
            }
            w.Key("path");
            w.ValStr(!known ? std::string() : (shareable ? ExportFileName(ref.path) : ref.path));
            w.EndObject();
        }
        w.EndArray();
    }
}

// Builds the text in memory and writes no file. The shareable form drops the operator, the
// machine, the project's name and path and the video path, and reduces the output path and file
// references to names. Calling it twice with the same identity, time and hashes gives two texts
// about the same print.
std::string BuildPrintRecordJSON(const PrintIdentity& identity, const PrintRecordInput& in,
                                 const std::string& createdUTC, uint64_t outputHash, uint64_t outputSize,
                                 const std::string& pcmHashText, bool shareable)
{
    JsonWriter w;
    w.BeginObject();
    w.Key("tw_print_version");
    w.ValInt(1);
    w.Key("minReaderVersion");
    w.ValInt(1);
    w.Key("printId");
    w.ValStr(identity.printId);
    w.Key("printToken");
    w.ValStr(identity.printToken);
    w.Key("printRef");
    w.ValStr(identity.printRef);
    w.Key("parentPrintId");
    w.ValStr(in.parentPrintId);
    w.Key("createdUTC");
    w.ValStr(createdUTC);
    w.Key("app");
    w.ValStr("Tarnwell");
    w.Key("appVersion");
    w.ValStr(kAppVersionText);
    w.Key("platform");
    w.ValStr("linux");
    if (!shareable) {
        const char* user = getenv("USER");
        if (!user)
            user = getenv("LOGNAME");
        w.Key("operator");
        w.ValStr(user ? user : "");
        w.Key("machine");
        w.ValStr(g_ledgerHostName ? g_ledgerHostName() : std::string());
    }
    w.Key("operation");
    w.ValStr(in.operation);
    w.Key("outputPath");
    w.ValStr(shareable ? ExportFileName(in.outputPath) : in.outputPath);
    w.Key("outputName");
    w.ValStr(in.outputName);
    w.Key("sampleRate");
    w.ValInt(in.sampleRate);
    w.Key("bitDepth");
    w.ValInt(in.bitDepth);
    w.Key("channels");
    w.ValInt(in.channels);
    w.Key("channelLayout");
    w.ValStr(in.channelLayout);
    w.Key("startTC");
    w.ValFloat(in.startTC);
    // A print without a known t0 passes a value that is not finite. The key is then left out,
    // since JSON has no way to write NaN or infinity.
    if (std::isfinite(in.t0)) {
        w.Key("t0");
        w.ValFloat(in.t0);
    }
    // Written only when true, so a reader has to take a missing key as false.
    if (in.blockEventIdxLocal) {
        w.Key("blockEventIdxLocal");
        w.ValBool(true);
    }
    w.Key("fps");
    w.ValFloat(in.fps);
    w.Key("durationSec");
    w.ValFloat(in.durationSec);
    w.Key("frames");
    w.ValStr(std::to_string(in.frames));
    w.Key("outputSize");
    w.ValStr(std::to_string(outputSize));
    // Zero means that the output could not be hashed, so the key is omitted rather than giving a
    // false hash. The size above is written in any case, as "0" after a failure.
    if (outputHash != 0) {
        w.Key("outputHash");
        w.ValStr(Num::CFormat("%016llx", (unsigned long long)outputHash));
    }
    w.Key("project");
    w.BeginObject();
    w.Key("name");
    w.ValStr(shareable ? std::string() : in.projectName);
    w.Key("uuid");
    w.ValStr(in.projectUuid);
    w.Key("path");
    w.ValStr(shareable ? std::string() : in.projectPath);
    w.Key("savedBy");
    w.ValStr(kAppVersionText);
    w.Key("videoPath");
    w.ValStr(shareable ? std::string() : in.videoPath);
    w.Key("videoStartTime");
    w.ValFloat(in.videoStartTime);
    w.EndObject();
    w.Key("audioFingerprint");
    w.BeginObject();
    w.Key("pcmHash");
    w.ValStr(pcmHashText);
    w.EndObject();
    // A full record may point to the session block kept in the same ledger folder. The shareable
    // text is read away from that folder, so it carries the shared members itself even when a
    // block exists.
    if (!shareable && !in.sessionBlock.empty()) {
        w.Key("sessionBlock");
        w.ValStr(in.sessionBlock);
    } else {
        PrintWriteShared(w, in, shareable);
    }
    if (in.deliveredClips && !in.deliveredClips->empty()) {
        w.Key("deliveredClips");
        w.BeginArray();
        for (const auto& clip : *in.deliveredClips) {
            w.BeginObject();
            w.Key("key");
            w.ValStr(clip.first);
            w.Key("results");
            w.BeginArray();
            for (int32_t r : clip.second)
                w.ArrInt(r);
            w.EndArray();
            w.EndObject();
        }
        w.EndArray();
    }
    w.EndObject();
    // The writer's text may begin with a newline. Just that one character is dropped, and the text
    // is closed with a single newline.
    std::string text = w.out.substr(w.out.empty() || w.out[0] != '\n' ? 0 : 1);
    text += '\n';
    return text;
}

// ---------------------------------------------------------------------------
// [SECTION] recording

// The hashes of the bytes at path; zeros when it cannot be read.
static void LedgerHashFile(const std::string& path, uint64_t& outHash, uint64_t& outSize, std::string& pcmText)
{
    outHash = 0;
    outSize = 0;
    pcmText.clear();
    if (path.empty())
        return;
    // The outputs are reset after a failure, so a half-done read cannot leave a hash without its
    // size. The PCM hash is tried separately, and its text stays empty when it comes back as 0.
    if (!ComputeFileFingerprint(path, outHash, outSize)) {
        outHash = 0;
        outSize = 0;
    }
    const uint64_t pcm = ComputePcmHash(path);
    if (pcm != 0)
        pcmText = Num::CFormat("%016llx", (unsigned long long)pcm);
}

// Takes the time and the hashes ahead of the record. LedgerRecordPrint, when given the result,
// uses them instead of reading outputPath, so bytesPath may be another place where the same bytes
// lie. False means that there is no ledger folder and nothing was hashed.
bool LedgerFingerprintPrint(const std::string& bytesPath, PrintFingerprint& out)
{
    out = PrintFingerprint();
    if (LedgerDir().empty())
        return false;
    out.createdUTC = LedgerNowUTC();
    LedgerHashFile(bytesPath, out.outputHash, out.outputSize, out.pcmHashText);
    return true;
}

// The source rows of one print (or session block), in one write so another
// process's row cannot land between them.
static void LedgerAppendSources(const std::string& sourcesPath, const std::string& printId,
                                const std::vector<PrintSourceRow>& sources)
{
    std::string lines;
    for (const PrintSourceRow& r : sources) {
        // The newline goes between rows, so the text handed on has none at its end.
        if (!lines.empty())
            lines += '\n';
        // The columns must stay in the order of kLedgerSourcesHeader, with the id first:
        // LedgerForgetPrints finds a row by its leading id and tab.
        lines += TsvEscape(printId) + '\t' + TsvEscape(r.fileId) + '\t' + TsvEscape(r.hash) + '\t' +
                 std::to_string(r.size) + '\t' + TsvEscape(r.role) + '\t' + TsvEscape(r.library) + '\t' +
                 TsvEscape(r.path);
    }
    if (!lines.empty())
        LedgerAppendLine(sourcesPath, lines);
}

static std::vector<PrintSourceRow> LedgerSourcesOf(const PrintRecordInput& in)
{
    static const LayerList s_noSourceResults;
    static const std::vector<SyncEvent> s_noSourceEvents;
    static const std::vector<std::string> s_noSourceRoots;
    return CollectPrintSources(in.results ? *in.results : s_noSourceResults, in.events ? *in.events : s_noSourceEvents,
                               in.session ? in.session->libraryRoots : s_noSourceRoots);
}

// Writes the full shared part of a delivery under blockId and returns the file's path relative to
// the ledger folder, or an empty string on failure. The source rows carry the block's id in the
// place of a print id, so they are listed once for the whole delivery.
std::string LedgerWriteSessionBlock(const PrintRecordInput& in, const std::string& blockId,
                                    const std::string& createdUTC)
{
    // The same length as a print id. LedgerForgetPrints skips ids of other lengths, so such a
    // block could not be taken back.
    if (blockId.size() != 32)
        return std::string();
    std::lock_guard<std::mutex> mutexHold(g_ledgerMutex);
    const std::string dir = LedgerDir();
    if (dir.empty())
        return std::string();
    const std::string rel = LedgerSessionRelPath(blockId, createdUTC);
    const std::string path = dir + "/" + rel;
    std::error_code ec;
    std::filesystem::create_directories(Files::DirName(path), ec);
    JsonWriter w;
    w.BeginObject();
    w.Key("tw_print_session_block");
    w.ValInt(1);
    w.Key("blockId");
    w.ValStr(blockId);
    w.Key("createdUTC");
    w.ValStr(createdUTC);
    PrintWriteShared(w, in, false);
    w.EndObject();
    std::string text = w.out.substr(w.out.empty() || w.out[0] != '\n' ? 0 : 1);
    text += '\n';
    // A folder error from above is acted on here, and the write is then not tried. Returning at
    // this point leaves no source rows for a block that does not exist.
    if (ec || !AtomicWriteFile(path, text)) {
        printf("[Ledger] session block write FAILED: %s\n", path.c_str());
        return std::string();
    }
    // Taken only now because the block has a file of its own, while the lists below are shared by
    // all prints.
    LedgerLock lock(dir);
    const std::string sourcesPath = dir + "/sources.tsv";
    LedgerEnsureHeader(dir + "/index.tsv", kLedgerIndexHeader);
    LedgerEnsureHeader(sourcesPath, kLedgerSourcesHeader);
    const std::vector<PrintSourceRow> sources = LedgerSourcesOf(in);
    LedgerAppendSources(sourcesPath, blockId, sources);
    printf("[Ledger] session block %s - %d sources \xe2\x86\x92 %s\n", blockId.c_str(), (int)sources.size(),
           rel.c_str());
    return rel;
}

// Writes the record file first and then its rows, and returns the print id, or an empty string
// when no record was written. With taken, the output file is not opened at all. On failure
// shareableText is left as it was.
std::string LedgerRecordPrint(const PrintIdentity& identity, const PrintRecordInput& in, std::string* shareableText,
                              const PrintFingerprint* taken)
{
    if (identity.printId.size() != 32) {
        printf("[Ledger] refusing to record: invalid print identity\n");
        return std::string();
    }
    std::lock_guard<std::mutex> mutexHold(g_ledgerMutex);
    const std::string dir = LedgerDir();
    if (dir.empty()) {
        printf("[Ledger] no app data dir - print not recorded\n");
        return std::string();
    }
    // The time is part of what the record's path is made from, so the same text must be given to
    // LedgerForgetPrints to find the file again.
    const std::string created = taken ? taken->createdUTC : LedgerNowUTC();
    const std::string rel = LedgerRecordRelPath(identity.printId, created);
    const std::string recordPath = dir + "/" + rel;
    std::error_code ec;
    std::filesystem::create_directories(Files::DirName(recordPath), ec);
    // The second test catches a path that exists but is not a folder, which need not show up in
    // ec.
    if (ec || !Files::IsDirectory(Files::DirName(recordPath))) {
        printf("[Ledger] cannot create records dir: %s\n", ec ? ec.message().c_str() : "not a folder");
        return std::string();
    }
    uint64_t outHash = 0, outSize = 0;
    std::string pcmText;
    if (taken) {
        outHash = taken->outputHash;
        outSize = taken->outputSize;
        pcmText = taken->pcmHashText;
    } else {
        LedgerHashFile(in.outputPath, outHash, outSize, pcmText);
    }
    const std::string full = BuildPrintRecordJSON(identity, in, created, outHash, outSize, pcmText, false);
    // On failure the function leaves before any row is added, so the index never gains a row here
    // whose record was not written.
    if (!AtomicWriteFile(recordPath, full)) {
        printf("[Ledger] record write FAILED: %s\n", recordPath.c_str());
        return std::string();
    }
    // Filled as soon as the record is on disk, so the caller has it even if the index append below
    // fails.
    if (shareableText)
        *shareableText = BuildPrintRecordJSON(identity, in, created, outHash, outSize, pcmText, true);

    LedgerLock lock(dir);
    const std::string indexPath = dir + "/index.tsv";
    const std::string sourcesPath = dir + "/sources.tsv";
    LedgerEnsureHeader(indexPath, kLedgerIndexHeader);
    LedgerEnsureHeader(sourcesPath, kLedgerSourcesHeader);

    PrintIndexRow row;
    row.printId = identity.printId;
    row.printToken = identity.printToken;
    row.createdUTC = created;
    row.operation = in.operation;
    row.outputName = in.outputName;
    row.outputPath = in.outputPath;
    row.durationSec = in.durationSec;
    row.startTC = in.startTC;
    row.sampleRate = in.sampleRate;
    row.channels = in.channels;
    row.channelLayout = in.channelLayout;
    row.projectName = in.projectName;
    row.projectUuid = in.projectUuid;
    row.parentPrintId = in.parentPrintId;
    row.outputHash = outHash != 0 ? Num::CFormat("%016llx", (unsigned long long)outHash) : std::string();
    row.pcmHash = pcmText;
    row.recordPath = rel;
    // A failed append is only reported and the print still counts as recorded, since the record
    // file holds all that the row was built from.
    if (!LedgerAppendLine(indexPath, LedgerIndexLine(row)))
        printf("[Ledger] index append failed (record is safe; rebuild will heal)\n");

    // A record naming a session block has its sources listed with the block.
    const std::vector<PrintSourceRow> sources =
        in.sessionBlock.empty() ? LedgerSourcesOf(in) : std::vector<PrintSourceRow>();
    LedgerAppendSources(sourcesPath, identity.printId, sources);
    printf("[Ledger] recorded %s (%s) - %d sources \xe2\x86\x92 %s\n", identity.printToken.c_str(), in.operation.c_str(),
           (int)sources.size(), rel.c_str());
    return identity.printId;
}

// Removes the rows and files of many prints and goes on after an error, so one bad file does not
// keep the others. True means that nothing usable was left behind: files already gone count as
// removed, and without a ledger folder there is nothing to do.
bool LedgerForgetPrints(const std::vector<std::pair<std::string, std::string>>& prints)
{
    std::set<std::string> leads;
    // The tab is part of the key, so only a whole first column matches and not an id that merely
    // begins a longer one. Ids of another length are skipped here and in the file loop below.
    for (const auto& p : prints)
        if (p.first.size() == 32)
            leads.insert(TsvEscape(p.first) + '\t');
    // With no usable id the answer depends on the request: an empty list is done, a list of
    // nothing but malformed ids has failed.
    if (leads.empty())
        return prints.empty();
    std::lock_guard<std::mutex> mutexHold(g_ledgerMutex);
    const std::string dir = LedgerDir();
    if (dir.empty())
        return true;
    LedgerLock lock(dir);
    bool ok = true;
    // The rows first: a row left without its record is skipped by every
    // lookup, a record left without its row would come back at a rebuild.
    // One pass over each list for all of them.
    for (const char* name : {"index.tsv", "sources.tsv"}) {
        const std::string path = dir + "/" + name;
        std::string text;
        if (!Files::Exists(path))
            continue;
        // The limit is 4 GiB. A list that cannot be read is left as it is and makes the result
        // false, while the other list and the files are still handled.
        if (!Files::ReadFile(path, text, 4ull << 30)) {
            ok = false;
            continue;
        }
        std::string kept;
        kept.reserve(text.size());
        bool dropped = false;
        for (size_t at = 0; at < text.size();) {
            // For "id1\tx\nid2\ty" the first line ends at 5 with its tab at 3, so "id1\t" is
            // looked up and the next line starts at 6. The last line has no newline: end becomes
            // the size, 11, and append stops at the end of the text by itself.
            const size_t end = std::min(text.find('\n', at), text.size());
            const size_t tab = text.find('\t', at);
            // In a line without a tab the search finds one in a later line or none, so tab is not
            // below end and the line is kept.
            if (tab < end && leads.count(text.substr(at, tab + 1 - at)))
                dropped = true;
            else
                kept.append(text, at, end + 1 - at);
            at = end + 1;
        }
        // A list in which no row matched is not written again.
        if (dropped && !AtomicWriteFile(path, kept))
            ok = false;
    }
    // A delivery's session block goes by an id of its own, forgotten as its
    // prints are.
    for (const auto& p : prints) {
        if (p.first.size() != 32)
            continue;
        bool gone = true;
        // An id names a record or a session block, and the caller need not say which: both paths
        // are tried, and a missing file (ENOENT) is no failure.
        for (const std::string& rel : {LedgerRecordRelPath(p.first, p.second), LedgerSessionRelPath(p.first, p.second)}) {
            const std::string path = dir + "/" + rel;
            if (std::remove(path.c_str()) != 0 && errno != ENOENT)
                gone = false;
        }
        if (!gone) {
            printf("[Ledger] could not take back print %s\n", p.first.c_str());
            ok = false;
        }
    }
    return ok;
}

bool LedgerForgetPrint(const std::string& printId, const std::string& createdUTC)
{
    if (printId.size() != 32)
        return false;
    return LedgerForgetPrints({{printId, createdUTC}});
}

// Records one file from the current session without a session block. The input holds pointers to
// locals and to the caller's events, which is sound because LedgerRecordPrint has finished with
// them when it returns.
std::string RecordSinglePrint(const PrintIdentity& identity, const std::string& outputPath, const char* operation,
                              const std::vector<SyncEvent>& events, const LayerList& results,
                              int sampleRate, int channels, int bitDepth, double durationSec,
                              const std::string& parentPrintId, float t0, const std::set<int>& keptEvents,
                              const char* channelLayout)
{
    if (outputPath.empty() || identity.printId.size() != 32)
        return std::string();
    // A set runs in ascending order, so kept events 7, 2 and 5 are handed on as 2, 5, 7.
    const std::vector<int32_t> kept(keptEvents.begin(), keptEvents.end());
    // An empty kept set keeps no results (RemapBlockEventIdx would keep all).
    LayerList remapped;
    if (!kept.empty())
        remapped = RemapBlockEventIdx(results, kept);
    const PrintSessionInfo session = BuildPrintSessionInfo();
    PrintRecordInput in;
    FillPrintContext(in);
    in.operation = operation ? operation : "";
    in.outputPath = outputPath;
    in.outputName = Files::StemName(outputPath);
    in.sampleRate = sampleRate;
    in.bitDepth = bitDepth;
    in.channels = channels;
    // Without a given layout only the channel count is looked at: 1 gives "mono", any higher count
    // "stereo", so a caller with a wider file has to pass the name itself.
    in.channelLayout = channelLayout ? channelLayout : (channels > 1 ? "stereo" : "mono");
    in.durationSec = (float)durationSec;
    const double frames = (double)sampleRate * durationSec;
    // 48000 Hz for 2.5 s gives 120000 frames, and a fraction is cut off. The bounds keep the value
    // inside int64_t, where the cast is defined; NaN fails them and gives 0.
    in.frames = (frames > 0.0 && frames < 9.2e18) ? (int64_t)frames : 0;
    in.parentPrintId = parentPrintId;
    in.t0 = t0;
    in.blockEventIdxLocal = true;
    in.events = &events;
    in.results = &remapped;
    std::vector<std::string> banned;
    {
        // Copied under the lock, so the record works from its own list and banMutex is not held
        // during the hashing and file writes.
        std::lock_guard<std::mutex> ban(eng.banMutex);
        banned = eng.bannedFileIds;
    }
    in.extraFileIds = &banned;
    in.session = &session;
    // No fingerprint is passed, so the file is hashed at outputPath now and has to be there in its
    // final form.
    return LedgerRecordPrint(identity, in, nullptr);
}
