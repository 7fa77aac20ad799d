/*
 * Finds the print record behind a delivered sound file and turns it into a RenderManifest.
 * LedgerManifestForFile tries one key after another and moves on only while no index row has been
 * found. A sidecar near the file is the last resort: importing from it only feeds the index, which
 * is then searched again. If more than one row is left at the end, the lookup fails. The one
 * remaining row names a record file, which LookupRecordToManifest reads, completes with its shared
 * session block and converts; block indices are made local there before the event times are
 * rebased.
 */
#include "documents/presets/LedgerLookup.h"

#include "documents/EventFields.h"
#include "documents/ShareableFields.h"
#include "documents/presets/EmbeddedManifest.h"
#include "documents/presets/LedgerStore.h"
#include "model/AtomicWriteFile.h"
#include "model/FileResolver.h"
#include "model/JsonValue.h"
#include "model/KnownLocations.h"
#include "model/SoundFile.h"
#include "platform/Files.h"
#include "platform/NumText.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

// Records and sidecars are read whole; far past any real one.
static constexpr uint64_t kLedgerLookupReadCap = 256ull << 20;

// Sixteen lower-case digits with leading zeros, so 255 gives "00000000000000ff".
// LedgerFindByOutputHash formats its key the same way, and hashes are compared as text, so the two
// formats must stay equal.
static std::string LookupHex(uint64_t v)
{
    return Num::CFormat("%016llx", (unsigned long long)v);
}

// Truncates toward zero and clamps: 2.9 gives 2, -2.9 gives -2, 3e9 gives INT32_MAX and NaN gives
// 0. Casting an out-of-range double straight to an integer would be undefined behaviour.
static int32_t LookupTruncInt(double v)
{
    // The lower limit is one below INT32_MIN because -2147483648.5 still truncates to a value that
    // fits.
    if (!(v == v) || v >= 2147483648.0 || v <= -2147483649.0)
        return v > 0 ? INT32_MAX : (v < 0 ? INT32_MIN : 0);
    return (int32_t)v;
}

// ---------------------------------------------------------------------------
// [SECTION] block event indices

void LedgerLocalBlockIdx(const std::vector<SyncEvent>& events, LayerList& results)
{
    // The distinct session indices in ascending order; the rank of an index in this list is what
    // gets mapped to an event position. Negative indices belong to no event and stay as they are.
    std::vector<int32_t> u;
    for (const ResultBlock& b : results)
        if (b.eventIdx >= 0)
            u.push_back(b.eventIdx);
    std::sort(u.begin(), u.end());
    u.erase(std::unique(u.begin(), u.end()), u.end());
    const int m = (int)u.size(), n = (int)events.size();
    // With more distinct indices than events no one-to-one mapping exists, so the results are left
    // untouched.
    if (m == 0 || m > n)
        return;
    std::vector<int32_t> to(u.size());
    // Equal counts need no guess: the k-th smallest session index is the k-th event.
    if (m == n) {
        for (int k = 0; k < m; k++)
            to[k] = k;
    } else {
        // Some events produced no blocks, so each index is matched by time, in order. With event
        // times 0, 4, 8, no sync offsets, and indices 5 and 9 whose first blocks start at 4 and 8,
        // index 5 goes to position 1 and index 9 to position 2.
        int prev = -1;
        for (int j = 0; j < m; j++) {
            double g = 1e30;
            for (const ResultBlock& b : results)
                if (b.eventIdx == u[j] && b.startTime < g)
                    g = b.startTime;
            int choice = -1;
            double best = 1e30;
            // The upper bound leaves one event for each index still to be placed, and starting
            // after prev keeps the mapping strictly increasing. With n = 3 and m = 2, the first
            // index may take position 0 or 1 but not 2.
            for (int p = prev + 1; p <= n - m + j; p++) {
                // Event and block times must share one time base here, which is why
                // LookupRecordToManifest calls this before it subtracts t0 from the events.
                const double cost = std::fabs((double)events[p].time - events[p].syncOffset - g);
                if (cost < best) {
                    best = cost;
                    choice = p;
                }
            }
            // No cost was below the limit, as happens with a NaN time; the next free position is
            // still within bounds.
            if (choice < 0)
                choice = prev + 1;
            to[j] = choice;
            prev = choice;
        }
    }
    for (ResultBlock& b : results) {
        if (b.eventIdx < 0)
            continue;
        auto it = std::lower_bound(u.begin(), u.end(), b.eventIdx);
        if (it != u.end() && *it == b.eventIdx)
            b.eventIdx = to[(size_t)(it - u.begin())];
    }
}

// ---------------------------------------------------------------------------
// [SECTION] sidecars

std::vector<std::string> LedgerCutSidecarRecords(const std::string& text)
{
    std::vector<std::string> out;
    // The array is cut by scanning characters, not by parsing, so each record keeps its exact text
    // and can be written to the ledger unchanged.
    const size_t key = text.find("\"records\"");
    if (key == std::string::npos)
        return out;
    const size_t open = text.find('[', key + 9);
    if (open == std::string::npos)
        return out;
    // Braces and brackets inside a JSON string must not count, so the scan tracks whether it is in
    // a string and whether the last character was an escaping backslash.
    bool inText = false, escaped = false;
    int depth = 0;
    size_t start = 0;
    for (size_t i = open + 1; i < text.size(); i++) {
        const char c = text[i];
        if (inText) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inText = false;
            continue;
        }
        if (c == '"') {
            inText = true;
        } else if (c == '{') {
            if (depth == 0)
                start = i;
            depth++;
        } else if (c == '}') {
            // Only the brace that closes the outermost object ends a record: in {"a":{"b":1}} the
            // depth runs 1, 2, 1 and the second closing brace cuts the text. A record broken off
            // at the end of the text never gets here and is dropped.
            if (depth == 1) {
                out.push_back(text.substr(start, i - start + 1));
                depth = 0;
            } else if (depth > 0) {
                depth--;
            }
        } else if (c == ']' && depth == 0) {
            // Arrays inside a record sit at depth 1 or more, so a bracket at depth 0 can only
            // close the records array itself.
            break;
        }
    }
    return out;
}

std::string LedgerImportRelPath(const std::string& printId, const std::string& createdUTC)
{
    // The id and time come from a file found beside a delivery: they name a
    // path inside the ledger, so only a real print id and digits pass.
    if (printId.size() != 32)
        return std::string();
    for (char c : printId)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::string();
    std::string rel = LedgerRecordRelPath(printId, createdUTC);
    // LedgerRecordRelPath falls back to this folder when the time is too short or lacks its dash.
    // Past this test createdUTC has at least seven characters, which the substr calls below rely
    // on.
    if (rel.compare(0, 16, "records/unknown/") == 0)
        return rel;
    const std::string year = createdUTC.substr(0, 4), month = createdUTC.substr(5, 2);
    auto digits = [](const std::string& s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // LedgerRecordRelPath does not check for digits, so a year such as "20x4" would become a
    // folder name; it is filed under unknown instead.
    if (!digits(year) || !digits(month))
        return "records/unknown/00/" + printId + ".json";
    return rel;
}

// The strict size test refuses a file named just ".twprints.json", with nothing before the
// extension.
static bool LookupIsSidecarName(const std::string& name)
{
    static const char kExt[] = ".twprints.json";
    const size_t n = sizeof(kExt) - 1;
    return name.size() > n && name.compare(name.size() - n, n, kExt) == 0;
}

// True when a record was imported or was in the ledger already.
static bool LookupImportFromSidecar(const std::string& path, const std::string& token, const std::string& outHashText,
                                    const std::string& pcmText)
{
    // Without a token or a hash there is nothing to compare a record with.
    if (token.empty() && outHashText.empty() && pcmText.empty())
        return false;
    namespace fs = std::filesystem;
    const std::string folder = Files::DirName(path);
    // The file's own folder is searched first, then its parent, then an "Audio Files" folder
    // beside the file. The order matters, since the first sidecar with a matching record decides
    // the outcome.
    const std::string folders[3] = {folder, Files::DirName(folder), Files::Join(folder, "Audio Files")};
    std::vector<std::string> sidecars;
    for (const std::string& dir : folders) {
        if (dir.empty() || !Files::IsDirectory(dir))
            continue;
        std::vector<std::string> here;
        std::error_code ec;
        // The error_code forms keep an unreadable folder from throwing; the walk just ends with
        // the names gathered so far.
        fs::directory_iterator it(dir, ec), end;
        while (!ec && it != end) {
            const std::string name = it->path().filename().string();
            if (LookupIsSidecarName(name))
                here.push_back(it->path().string());
            it.increment(ec);
        }
        // Directory order is unspecified; sorting makes the choice between several sidecars
        // repeatable.
        std::sort(here.begin(), here.end());
        sidecars.insert(sidecars.end(), here.begin(), here.end());
    }
    for (const std::string& sidecar : sidecars) {
        std::string text;
        if (!Files::ReadFile(sidecar, text, kLedgerLookupReadCap))
            continue;
        const std::vector<std::string> records = LedgerCutSidecarRecords(text);
        if (records.empty())
            continue;
        int matches = 0;
        std::string printId, created, recordText;
        for (const std::string& r : records) {
            const JsonValue rec = ParseJsonDocument(r);
            if (!rec.IsObject())
                continue;
            const JsonValue& tok = rec["printToken"];
            const JsonValue& oh = rec["outputHash"];
            const JsonValue& ph = rec["audioFingerprint"]["pcmHash"];
            // One equal key is enough. An empty key is skipped, or it would match records whose
            // field is empty too.
            const bool match = (!token.empty() && tok.IsString() && tok.text == token) ||
                               (!outHashText.empty() && oh.IsString() && oh.text == outHashText) ||
                               (!pcmText.empty() && ph.IsString() && ph.text == pcmText);
            if (!match)
                continue;
            // Later matches overwrite the fields of earlier ones, which does no harm because they
            // are used only when there is exactly one match.
            matches++;
            printId = rec["printId"].IsString() ? rec["printId"].text : std::string();
            created = rec["createdUTC"].IsString() ? rec["createdUTC"].text : std::string();
            recordText = r;
        }
        if (matches == 0)
            continue;
        const std::string name = Files::BaseName(sidecar);
        if (matches > 1) {
            printf("[Ledger] sidecar %s: %d records match - ambiguous, not guessing\n", name.c_str(), matches);
            return false;
        }
        if (printId.empty())
            return false;
        // An unreadable index is rebuilt once and read again. If that fails too, rows is empty and
        // the import goes ahead.
        std::vector<PrintIndexRow> rows;
        if (!LedgerLoadIndex(rows) && LedgerRebuildIndex() >= 0)
            LedgerLoadIndex(rows);
        // The print is known already: nothing is written, and the caller repeats its searches.
        for (const PrintIndexRow& row : rows)
            if (row.printId == printId)
                return true;
        const std::string dir = LedgerDir();
        if (dir.empty())
            return false;
        const std::string rel = LedgerImportRelPath(printId, created);
        if (rel.empty()) {
            printf("[Ledger] sidecar %s: print id is not valid - not imported\n", name.c_str());
            return false;
        }
        const std::string recordPath = dir + "/" + rel;
        // A record file already at this path is kept as it is; the rebuild below then brings it
        // into the index.
        if (!Files::Exists(recordPath)) {
            Files::MakeDirs(Files::DirName(recordPath));
            if (!AtomicWriteFile(recordPath, recordText)) {
                printf("[Ledger] sidecar import write failed: %s\n", recordPath.c_str());
                return false;
            }
        }
        // This must follow the write, because the rebuild takes its rows from the record files on
        // disk and the caller's next search reads the rebuilt index.
        LedgerRebuildIndex();
        printf("[Ledger] imported print %s from sidecar %s\n", printId.c_str(), name.c_str());
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// [SECTION] record to manifest

// The rows of a search whose record lies under the records folder; the others
// are skipped as if the index did not hold them.
static std::vector<PrintIndexRow> LookupRowsInside(std::vector<PrintIndexRow> rows)
{
    std::vector<PrintIndexRow> kept;
    kept.reserve(rows.size());
    for (PrintIndexRow& r : rows) {
        if (LedgerRelPathInside(r.recordPath, "records/"))
            kept.push_back(std::move(r));
        else
            printf("[Ledger] index row %s skipped: its record path is outside the records folder\n",
                   r.printId.c_str());
    }
    return kept;
}

static bool LookupRecordToManifest(const PrintIndexRow& row, RenderManifest& manifest)
{
    // Returns true only when the record yields at least one result block. On false the manifest
    // may already hold events and other fields, so a caller must not use it then.
    std::string text;
    JsonValue rec;
    if (Files::ReadFile(LedgerDir() + "/" + row.recordPath, text, kLedgerLookupReadCap))
        rec = ParseJsonDocument(text);
    // Frees the record's text, which can be large, before the events and results are built.
    std::string().swap(text);
    if (!rec.IsObject()) {
        printf("[Ledger] index row found but its record is unreadable (%s)\n", row.recordPath.c_str());
        return false;
    }
    // The clips of one delivered session are looked up one after another:
    // their shared block is read once.
    static thread_local LedgerBlockCache s_blocks;
    // Has to run before events, results, fileRefs or session are read: a record that names a
    // session block gets those four members from it.
    if (!LedgerTakeSessionBlock(rec, &s_blocks)) {
        printf("[Ledger] index row found but its session block is unreadable (%s)\n", row.recordPath.c_str());
        return false;
    }
    // The resolver must know the file ids before ResolveExportedPaths looks up the paths of events
    // and results.
    RegisterExportedFileRefs(rec["fileRefs"]);
    const PathMap asStored = DocumentPathMap(ShareDoc::PrintFull);
    for (const JsonValue& item : rec["events"].items) {
        SyncEvent e;
        ReadEventFields(e, item, asStored, false, kNoShapeLimit);
        manifest.events.push_back(std::move(e));
    }
    for (const JsonValue& item : rec["results"].items) {
        ResultBlock b; // takes the next uid
        ReadResultFields(b, item, asStored);
        manifest.results.push_back(std::move(b));
    }
    manifest.operation = rec["operation"].IsString() ? rec["operation"].text : std::string();
    // Records marked local already index their own event list; mapping them a second time could
    // move blocks to other events.
    const bool local = rec["blockEventIdxLocal"].IsBool() && rec["blockEventIdxLocal"].boolean;
    if (!local && (manifest.operation == "bounce" || manifest.operation == "variation") && !manifest.events.empty() &&
        !manifest.results.empty())
        LedgerLocalBlockIdx(manifest.events, manifest.results);
    ResolveLegacyTransients(manifest.events, manifest.results);
    ResolveExportedPaths(manifest.events, &manifest.results);

    const JsonValue& t0v = rec["t0"];
    double t0 = 0.0;
    if (t0v.IsNumber() && std::isfinite(t0v.number)) {
        // Narrowed to float like the event times, so an event stored at exactly t0 lands on 0 and
        // not on a rounding remainder.
        t0 = (float)t0v.number;
    } else {
        // Without a stored t0 the print starts at its earliest unmuted block, deconOffset
        // included: blocks at 12 with offset -0.5 and at 14 with offset 0 give 11.5. If every
        // block is muted, the earliest plain start time counts, and with no blocks t0 is 0.
        t0 = 1e30;
        for (const ResultBlock& b : manifest.results)
            if (!b.muted)
                t0 = std::min(t0, (double)b.startTime + b.deconOffset);
        if (t0 > 1e29)
            for (const ResultBlock& b : manifest.results)
                t0 = std::min(t0, (double)b.startTime);
        if (t0 > 1e29)
            t0 = 0.0;
    }
    manifest.t0 = t0;
    // Event times become relative to the print's start, so with t0 at 11.5 an event at 12.25 moves
    // to 0.75. Results keep their stored times, and "export_aaf" events keep theirs.
    if (manifest.operation != "export_aaf")
        for (SyncEvent& e : manifest.events)
            e.time = (float)(e.time - t0);

    manifest.printId = rec["printId"].IsString() ? rec["printId"].text : std::string();
    manifest.appVersion = rec["appVersion"].IsString() ? rec["appVersion"].text : std::string();
    manifest.outputPath = rec["outputPath"].IsString() ? rec["outputPath"].text : std::string();
    for (const JsonValue& clip : rec["deliveredClips"].items) {
        const std::string key = clip["key"].IsString() ? clip["key"].text : std::string();
        if (key.empty())
            continue;
        std::vector<int32_t> list;
        // An entry that is not a number becomes -1 instead of being left out, so the others keep
        // their positions.
        for (const JsonValue& r : clip["results"].items)
            list.push_back(r.IsNumber() ? LookupTruncInt(r.number) : -1);
        manifest.deliveredClips[key] = std::move(list);
    }
    const JsonValue& layout = rec["session"]["trackLayout"];
    for (const JsonValue& g : layout["groups"].items) {
        RenderManifest::OriginBus bus;
        bus.busId = g["busId"].IsNumber() ? LookupTruncInt(g["busId"].number) : -1;
        bus.name = g["name"].IsString() ? g["name"].text : std::string();
        bus.targetLUFS = g["targetLUFS"].IsNumber() ? (float)g["targetLUFS"].number : -24.0f;
        for (const JsonValue& s : g["slots"].items) {
            int32_t fmt = s["fmt"].IsNumber() ? LookupTruncInt(s["fmt"].number) : 0;
            const std::string fmtName = s["fmtName"].IsString() ? s["fmtName"].text : std::string();
            // A known format name overrides the number in "fmt"; the number counts only when the
            // name is missing or is none of these four.
            if (fmtName == "mono") fmt = 0;
            else if (fmtName == "stereo") fmt = 1;
            else if (fmtName == "5.1") fmt = 2;
            else if (fmtName == "7.1") fmt = 3;
            const int32_t count = s["n"].IsNumber() ? LookupTruncInt(s["n"].number) : 0;
            if (count > 0 && fmt >= 0 && fmt <= 3)
                bus.slots.push_back({fmt, count});
        }
        // A bus without a name or with a negative id is dropped together with its slots.
        if (bus.busId >= 0 && !bus.name.empty())
            manifest.originBuses.push_back(std::move(bus));
    }
    for (const JsonValue& h : layout["shapeHome"].items)
        manifest.shapeHome.push_back(h.IsNumber() ? LookupTruncInt(h.number) : -1);
    manifest.version = 1;
    manifest.hasResults = !manifest.results.empty();
    if (manifest.hasResults)
        printf("[Ledger] recovered %s from the ledger - %d block(s), %d event(s)\n", row.printToken.c_str(),
               (int)manifest.results.size(), (int)manifest.events.size());
    return manifest.hasResults;
}

// ---------------------------------------------------------------------------
// [SECTION] the lookup chain

static std::string LookupTokenFromBext(const std::string& path)
{
    // Reads a print token from the broadcast extension; empty when the file cannot be opened, has
    // no such chunk or holds no token.
    SF_INFO info{};
    SNDFILE* f = OpenSoundFile(path, info);
    if (!f)
        return std::string();
    SF_BROADCAST_INFO bext;
    std::memset(&bext, 0, sizeof(bext));
    const bool have = sf_command(f, SFC_GET_BROADCAST_INFO, &bext, sizeof(bext)) == SF_TRUE;
    sf_close(f);
    if (!have)
        return std::string();
    // The fixed-size text fields may be filled to the last byte with no terminator, so strnlen
    // bounds each read.
    const std::string ref(bext.originator_reference, strnlen(bext.originator_reference, 32));
    // The reference holds the token without its tilde: "TW0123ABCD-7" becomes "~TW0123ABCD", the
    // eleven-character form used by the index.
    if (ref.size() >= 10 && ref.compare(0, 2, "TW") == 0)
        return "~TW" + ref.substr(2, std::min<size_t>(ref.size() - 2, 8));
    const std::string history(bext.coding_history, strnlen(bext.coding_history, 256));
    return ExtractPrintTokenFromName(history);
}

bool LedgerManifestForFile(const std::string& path, RenderManifest& manifest, const std::string& hint)
{
    if (path.empty() && hint.empty())
        return false;
    std::vector<PrintIndexRow> rows;
    std::string token;
    if (!hint.empty()) {
        token = ExtractPrintTokenFromName(hint);
        if (!token.empty())
            rows = LookupRowsInside(LedgerFindByToken(token));
    }
    bool fingerprintOK = false;
    uint64_t hash = 0, size = 0;
    std::string pcmText;
    if (!path.empty()) {
        // The hint found nothing, so its token is replaced by the one in the file name, even if
        // that is empty.
        if (rows.empty()) {
            token = ExtractPrintTokenFromName(Files::BaseName(path));
            if (!token.empty())
                rows = LookupRowsInside(LedgerFindByToken(token));
        }
        if (rows.empty()) {
            const std::string candidate = LookupTokenFromBext(path);
            // The earlier token is replaced only when the file supplies one; otherwise the name's
            // token stays available for the sidecar search.
            if (!candidate.empty()) {
                token = candidate;
                rows = LookupRowsInside(LedgerFindByToken(token));
            }
        }
        // Computed even when rows were found, since the hash also settles a tie between several
        // rows below.
        fingerprintOK = ComputeFileFingerprint(path, hash, size);
        if (rows.empty() && fingerprintOK)
            rows = LookupRowsInside(LedgerFindByOutputHash(hash));
        if (rows.empty()) {
            // Decodes the whole file, so it runs only after the cheaper keys have failed. Zero
            // means no hash could be made.
            const uint64_t pcm = ComputePcmHash(path);
            if (pcm != 0) {
                pcmText = LookupHex(pcm);
                rows = LookupRowsInside(LedgerFindByPcmHash(pcmText));
            }
        }
        if (rows.empty()) {
            const std::string outHashText = fingerprintOK && hash != 0 ? LookupHex(hash) : std::string();
            if (LookupImportFromSidecar(path, token, outHashText, pcmText)) {
                // The import reports only that the print is in the ledger; the row itself comes
                // from repeating the searches in the same order.
                if (!token.empty())
                    rows = LookupRowsInside(LedgerFindByToken(token));
                if (rows.empty() && fingerprintOK)
                    rows = LookupRowsInside(LedgerFindByOutputHash(hash));
                if (rows.empty() && !pcmText.empty())
                    rows = LookupRowsInside(LedgerFindByPcmHash(pcmText));
            }
        }
    }
    if (rows.empty())
        return false;
    // Several prints can share a token. If exactly one of them has this file's content hash, that
    // one is taken.
    if (rows.size() >= 2 && fingerprintOK) {
        const std::string want = LookupHex(hash);
        const PrintIndexRow* only = nullptr;
        int count = 0;
        for (const PrintIndexRow& r : rows)
            if (r.outputHash == want) {
                only = &r;
                count++;
            }
        if (count == 1) {
            // The row is copied first because only points into rows, whose elements assign
            // replaces.
            PrintIndexRow keep = *only;
            rows.assign(1, keep);
        }
    }
    if (rows.size() >= 2) {
        printf("[Ledger] %d prints match %s - ambiguous, not guessing\n", (int)rows.size(), token.c_str());
        return false;
    }
    return LookupRecordToManifest(rows[0], manifest);
}
