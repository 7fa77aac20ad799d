/*
 * Traces returned clips back to the prints they came from and works out where each print clip sat
 * when it was delivered. Records come from the prints ledger or from the clip file's iXML and are
 * kept on the run by path and clip name; records read from file manifests are then merged by
 * token. Clips are classed by those records, and print clips are matched with a clip of the
 * original delivery or, for merged prints, with pieces rebuilt from the manifest. Each stage reads
 * what the one before left on the run, and clips of one print can share one held record.
 */
#include "conform/reconform/ReconformRun.h"

#include "conform/reconform/ReconformNames.h"
#include "documents/presets/EmbeddedManifest.h"
#include "documents/presets/LedgerLookup.h"
#include "documents/presets/LedgerStore.h"
#include "export/aaf/AAFClipWork.h"
#include "model/SoundFile.h"
#include "model/TextCodecs.h"
#include "platform/Files.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Two events or layers closer than this are one (half a millisecond).
constexpr double kProvenanceSameTime = 0.0005;

// A file that cannot be opened gives an empty string, so the tag searches in
// ReconformReadProvenance find nothing and the clip falls back on the ledger or stays unread.
std::string ProvenanceIXML(const std::string& path)
{
    SoundFileReader file(path);
    return file.sf ? ReadIXMLChunk(file.sf) : std::string();
}

// Matches two leading slashes of either kind. ReconformDeliveryFor does not probe such a recorded
// path on disk, but still looks for its file name near the returned session.
bool ProvenanceIsNetworkPath(const std::string& p)
{
    return p.rfind("//", 0) == 0 || p.rfind("\\\\", 0) == 0;
}

// The id has to be there because run.deliveries is keyed by it: prints without one would all share
// a single delivery entry.
bool ProvenanceIsPrintSession(const ReconformProvenance& p) { return p.aafExport && !p.printId.empty(); }

// The milliseconds of a key ending in "-t" and six or more digits, or -1.
double ProvenanceKeyMilliseconds(const std::string& key)
{
    size_t i = key.size();
    while (i > 0 && key[i - 1] >= '0' && key[i - 1] <= '9')
        i--;
    const size_t digits = key.size() - i;
    // At least six digits are needed, with "-t" right before them: "Hit-t001500" gives 1500, while
    // "Hit-t1500" has four digits and gives -1. The test for i < 2 keeps the two look-backs inside
    // the string.
    if (digits < 6 || i < 2 || key[i - 2] != '-' || key[i - 1] != 't')
        return -1.0;
    // Summed as a double so that a long run of digits cannot overflow an integer.
    double ms = 0.0;
    for (size_t k = i; k < key.size(); k++)
        ms = ms * 10.0 + (key[k] - '0');
    return ms;
}

// Files each clip under its key, a newline and its leg label, so that all legs of one key sort
// together and can be found by the prefix alone. Clips sharing both go into one list, from which
// ProvenancePickPiece chooses. A session without any keyed clip still counts as found.
void ProvenanceIndexDelivery(const AafImportSession& session, ReconformDelivery& delivery)
{
    delivery.found = true;
    delivery.startSeconds = session.startSeconds;
    for (const AafImportClip& c : session.clips) {
        const std::string key = DeliveredClipKey(c.clipName);
        if (!key.empty())
            delivery.clips[key + "\n" + ReconformLegLabel(c.clipName, key)].push_back(c);
    }
}

// A print merged from the manifests inside its files: no ledger record
// names where it was delivered.
bool ProvenanceIsMerged(const ReconformProvenance& p) { return p.fileManifest && p.printId.rfind("file:", 0) == 0; }

// Without a positive rate the value passes through unchanged, which avoids a division by zero.
double ProvenanceSeconds(int64_t v, double rate) { return rate > 0.0 ? (double)v / rate : (double)v; }

// The delivered piece the returned clip plays, among the pieces that share
// its name (a fill delivered as one file and a clip per chunk): the one
// whose span of the file holds the returned clip's, else the one it shares
// the most of its file with, then the one it moved least from. A piece's
// own offset into the file is never taken for a move. Without a known
// offset, the nearest in time.
const AafImportClip& ProvenancePickPiece(const std::vector<AafImportClip>& pieces, const AafImportClip& clip,
                                         double sessionStart, double printOffset)
{
    // A lone piece is taken without any test, even when its span does not overlap the returned
    // clip's.
    if (pieces.size() == 1)
        return pieces.front();
    const double rs = ProvenanceSeconds(clip.sourceOffset, clip.rate);
    const double re = rs + ProvenanceSeconds(clip.length, clip.rate);
    const double rStart = ProvenanceSeconds(clip.start, clip.rate) - sessionStart;
    size_t best = 0;
    bool bestHolds = false;
    double bestShared = -1.0, bestMove = 0.0;
    for (size_t k = 0; k < pieces.size(); k++) {
        const AafImportClip& d = pieces[k];
        const double ds = ProvenanceSeconds(d.sourceOffset, d.rate);
        const double de = ds + ProvenanceSeconds(d.length, d.rate);
        const double dStart = ProvenanceSeconds(d.start, d.rate) - printOffset;
        // Half a sample of slack at the returned clip's rate, so that rounding between two rates
        // does not make a piece miss a span it really holds.
        const double half = 0.5 / (clip.rate > 0.0 ? clip.rate : 48000.0);
        const bool known = clip.sourceOffsetKnown;
        const bool holds = known && rs >= ds - half && re <= de + half;
        const double shared = known ? std::max(0.0, std::min(re, de) - std::max(rs, ds)) : 0.0;
        // With a known offset this compares where the file's first sample would fall, not where
        // the clips start. A piece delivered at 10 s from 4 s into the file and returned at 12 s
        // from 5 s in gives (12 - 5) - (10 - 4) = 1 s of move, where the bare starts would give 2
        // s.
        const double move = std::fabs(known ? (rStart - rs) - (dStart - ds) : rStart - dStart);
        // The first piece is always taken, and the strict comparisons keep the earlier one on a
        // tie. When the offset is unknown, holds is false and shared is 0 for every piece, so the
        // move alone decides.
        const bool better = k == 0 || (holds != bestHolds ? holds
                                       : shared != bestShared ? shared > bestShared
                                                              : move < bestMove);
        if (better) {
            best = k;
            bestHolds = holds;
            bestShared = shared;
            bestMove = move;
        }
    }
    return pieces[best];
}

// The layer of a merged print a returned clip plays: the one whose start
// (to the millisecond) its name ends in, the one its name names when
// several start there; -1 when none.
int32_t ProvenanceManifestLayer(const ReconformProvenance& p, const std::string& key)
{
    const double ms = ProvenanceKeyMilliseconds(key);
    if (ms < 0.0)
        return -1;
    int32_t found = -1;
    for (size_t k = 0; k < p.results.size(); k++) {
        const ResultBlock& r = p.results[k];
        const double start = ((double)r.startTime + (double)r.deconOffset) * 1000.0;
        // The start is rounded as a whole: 1.2 s plus a deconOffset of 0.05 s matches a key ending
        // in "-t001250". A start that is not finite is passed over before it reaches the rounding.
        if (!std::isfinite(start) || (double)Num::RoundToInt<int64_t>(start) != ms)
            continue;
        const std::string stem = Files::StemName(r.filepath);
        // The underscore before and the " ~" after pin the whole name, so "Hit" does not match a
        // key holding "_Hit2 ~". A layer named this way wins at once; otherwise the first layer
        // with the right start is returned after the loop.
        const bool named = (!r.name.empty() && key.find("_" + r.name + " ~") != std::string::npos) ||
                           (!stem.empty() && key.find("_" + stem + " ~") != std::string::npos);
        if (named)
            return (int32_t)k;
        if (found < 0)
            found = (int32_t)k;
    }
    return found;
}

// Where a merged print's layer was delivered, as the pieces its session
// would have held, on the print's timeline at rate: a fill's chunks as the
// fill road lays them; any other layer as one clip whose offset into its
// file comes from the file's time stamp (the session's start standing for
// the delivery's, which cancels out of the move). None when the file has
// no usable stamp.
std::vector<AafImportClip> ProvenanceManifestPieces(const ResultBlock& r, const AafImportClip& clip, int64_t rate,
                                                    int64_t fileFrames, double sessionStart)
{
    std::vector<AafImportClip> pieces;
    AafImportClip piece;
    piece.path = clip.path;
    piece.clipName = clip.clipName;
    piece.rate = (double)rate;
    const int64_t frames = Num::RoundToInt<int64_t>((double)rate * (double)r.duration);
    // A fill gives one piece per row of the chunk layout, all sharing the clip's path and name,
    // which is why the caller still has to pick among them. This road needs no time stamp.
    if (r.procMode == ProcMode::Fill && !r.fillChunks.empty()) {
        std::vector<CachedAudio::FillChunk> chunks;
        for (const ResultBlock::FillChunkInfo& c : r.fillChunks)
            chunks.push_back({c.s, c.l, c.x});
        const double ratio = AAFVarispeedRatio(r);
        const int64_t p0 = Num::ToInt<int64_t>((double)rate * (double)r.startTime);
        for (const AAFChunkRow& row :
             AAFChunkLayout(chunks, p0, frames, fileFrames, ratio != 1.0 ? 1.0 / ratio : 1.0, 0)) {
            piece.start = row.start;
            piece.length = row.length;
            piece.sourceOffset = row.offset;
            pieces.push_back(piece);
        }
        return pieces;
    }
    int64_t reference = 0;
    int fileRate = 0;
    // The stamp counts samples at the file's own rate, so it can only be combined with the other
    // counts when that rate is the one used here.
    if (!ReconformTimeReference(clip.path, reference, fileRate) || fileRate != rate)
        return pieces;
    piece.start = Num::ToInt<int64_t>((double)rate * ((double)r.startTime + (double)r.deconOffset));
    piece.length = frames;
    // At 48000, a layer starting at 2 s in a session starting at 3600 s lies at sample 96000 +
    // 172800000. With a file stamped 172848000 the offset is 48000: the layer begins one second
    // into its file.
    piece.sourceOffset = piece.start + ReconformSamples(sessionStart, (double)rate) - reference;
    // An offset outside the file cannot be the layer's place. Returning no pieces makes the caller
    // fall back on the layer's start alone.
    if (piece.sourceOffset < 0 || piece.sourceOffset > fileFrames)
        return pieces;
    pieces.push_back(piece);
    return pieces;
}

} // namespace

std::string ReturnedClipKey(const AafImportClip& clip)
{
    // The zero byte keeps the two parts apart, so "ab" with "c" and "a" with "bc" stay different
    // keys. Both parts are needed because the ledger is asked with the path and the clip name
    // together.
    std::string key = clip.path;
    key.push_back('\0');
    key += clip.clipName;
    return key;
}

// Null for clips that ReconformReadProvenance leaves out: host pieces and clips with neither path
// nor name. The pointer belongs to the run's record, and ReconformMergeByToken may replace that
// record, so do not hold one across the merge.
const ReconformProvenance* ReconformProvenanceOf(const ReconformRun& run, const AafImportClip& clip)
{
    auto it = run.provenance.find(ReturnedClipKey(clip));
    return it == run.provenance.end() ? nullptr : it->second.held.get();
}

int64_t ReconformSamples(double seconds, double rate) { return Num::RoundToInt<int64_t>(seconds * rate); }

// Reads the broadcast chunk's time reference, in samples at the file's rate. On failure it returns
// false and leaves both outputs as they were.
bool ReconformTimeReference(const std::string& path, int64_t& reference, int& rate)
{
    SoundFileReader file(path);
    if (!file.sf)
        return false;
    SF_BROADCAST_INFO bext;
    std::memset(&bext, 0, sizeof bext);
    if (sf_command(file.sf, SFC_GET_BROADCAST_INFO, &bext, sizeof bext) != SF_TRUE)
        return false;
    const uint64_t v = ((uint64_t)bext.time_reference_high << 32) | (uint64_t)bext.time_reference_low;
    // The two 32-bit halves can make a value above INT64_MAX, which would turn negative in the
    // cast, so it counts as no stamp.
    if (v > (uint64_t)INT64_MAX)
        return false;
    reference = (int64_t)v;
    rate = file.info.samplerate;
    return true;
}

// The run keeps bare pointers to the session and the loader, so both must outlive it. The audio's
// notes point at the warnings inside the run's own plan, so the run must also stay where it is
// while audio is being read.
void ReconformStartRun(ReconformRun& run, const AafImportSession& session, const ReconformSessionLoader& loader)
{
    run.session = &session;
    run.loader = &loader;
    run.plan.sessionStart = session.startSeconds;
    run.audio.notes = &run.plan.warnings;
    const size_t n = session.clips.size();
    run.primary.assign(n, 0);
    run.clipClass.assign(n, kReconformPlainClip);
    run.used.assign(n, 0);
    // Each clip of a group points at the group's first clip, and a clip with a negative group
    // points at itself: groups 7, 7, -1, 7 give primaries 0, 0, 2, 0. Later passes work on a clip
    // only where its primary is its own index.
    std::map<int64_t, int32_t> firstOfGroup;
    for (size_t i = 0; i < n; i++) {
        const int64_t g = session.clips[i].group;
        run.primary[i] = g >= 0 ? firstOfGroup.try_emplace(g, (int32_t)i).first->second : (int32_t)i;
    }
}

namespace {

// The prints ledger's answers of one run. A film's return names one print
// from thousands of clips: each record is read once, and each print is held
// once (twice at most, with and without its token flag).
struct ProvenanceLedger {
    struct TokenHit {
        bool cacheable = false; // the token alone decides the answer
        bool ok = false;        // a record with events
        std::string operation;
        std::shared_ptr<const ReconformProvenance> print;
    };
    std::map<std::string, TokenHit> byToken;
    std::map<std::string, std::shared_ptr<const ReconformProvenance>> flagged; // by printId, foundWithoutToken set

    // The ledger's print for the clip: false when it has none with events.
    bool Find(const std::string& path, const std::string& hint, std::shared_ptr<const ReconformProvenance>& print,
              std::string& operation)
    {
        const std::string token = ExtractPrintTokenFromName(hint);
        // An entry that is not cacheable is passed over here, so the ledger is asked again with
        // this clip's path. Keeping the entry still saves repeating the index lookup for its
        // token.
        auto known = token.empty() ? byToken.end() : byToken.find(token);
        if (known != byToken.end() && known->second.cacheable) {
            print = known->second.print;
            operation = known->second.operation;
            return known->second.ok;
        }
        RenderManifest ledger;
        // A record without events counts as not found, although its operation is still handed
        // back.
        const bool ok = LedgerManifestForFile(path, ledger, hint) && !ledger.events.empty();
        if (ok) {
            ReconformProvenance p;
            ReconformFromLedger(p, ledger);
            print = std::make_shared<const ReconformProvenance>(std::move(p));
        } else {
            print.reset();
        }
        operation = ledger.operation;
        if (!token.empty() && known == byToken.end()) {
            // One index row for the token, whose record was read: every clip
            // naming it gets that record, whatever its file.
            const std::vector<PrintIndexRow> rows = ok ? LedgerFindByToken(token) : std::vector<PrintIndexRow>();
            TokenHit& hit = byToken[token];
            // A miss is not cacheable, because the lookup also goes by path and another file with
            // the same token may still be found. Several rows for a token, or a row with another
            // print id, likewise leave the answer depending on the file.
            hit.cacheable = ok && rows.size() == 1 && rows[0].printId == ledger.printId;
            hit.ok = ok;
            hit.operation = operation;
            hit.print = print;
        }
        return ok;
    }

    // The print with foundWithoutToken set, one copy per print.
    std::shared_ptr<const ReconformProvenance> Flagged(const std::shared_ptr<const ReconformProvenance>& print)
    {
        // The shared record is const and other clips may use it without the flag, so the flag goes
        // on a copy. The map slot starts out null and is filled on first use.
        std::shared_ptr<const ReconformProvenance>& f = flagged[print->printId];
        if (!f) {
            ReconformProvenance p = *print;
            p.foundWithoutToken = true;
            f = std::make_shared<const ReconformProvenance>(std::move(p));
        }
        return f;
    }
};

} // namespace

// Gives each distinct pair of path and clip name one record. The ledger's print wins when it was
// an "export_aaf" or when the file has no manifest with events; next comes the file's manifest,
// then its recipe. When none applies, the record keeps its default source, unread.
void ReconformReadProvenance(ReconformRun& run)
{
    ProvenanceLedger ledger;
    for (const AafImportClip& clip : run.session->clips) {
        if (clip.path.empty() && clip.clipName.empty())
            continue;
        if (ReconformIsHostPiece(clip.clipName))
            continue;
        const std::string key = ReturnedClipKey(clip);
        if (run.provenance.count(key))
            continue;
        std::shared_ptr<const ReconformProvenance> print;
        std::string operation;
        // With no file, only the clip's name can lead to a record, so a print found this way is
        // always flagged as found without a token. Failing that, the source is 3, none, and not
        // unread, because there was no file to read.
        if (clip.path.empty()) {
            if (ledger.Find(std::string(), clip.clipName, print, operation)) {
                run.provenance.emplace(key, ledger.Flagged(print));
            } else {
                ReconformProvenance p;
                p.source = 3;
                run.provenance.emplace(key, std::move(p));
            }
            continue;
        }
        const bool ledgerOk = ledger.Find(clip.path, clip.clipName, print, operation);
        const bool fileToken = !ExtractPrintTokenFromName(Files::BaseName(clip.path)).empty();
        // The ledger knows the whole editor session a clip file was
        // delivered in; the file's own manifest knows only its print. Its
        // iXML is read only when it can change the answer.
        if (ledgerOk && operation == "export_aaf" && fileToken) {
            run.provenance.emplace(key, print);
            continue;
        }
        const std::string ixml = ProvenanceIXML(clip.path);
        std::vector<SyncEvent> recipe;
        const bool recipeOk = ixml.find("<TARNWELL_RECIPE>") != std::string::npos && ParseRecipeFromIXML(ixml, recipe);
        RenderManifest file;
        const bool fileOk = ixml.find("<TARNWELL_MANIFEST") != std::string::npos &&
                            ParseManifestFromIXML(ixml, file) && !file.events.empty();
        if (ledgerOk && (!fileOk || operation == "export_aaf")) {
            // The flag is set only when the file has neither a manifest with events nor a token in
            // its own name; either of those ties the file to a print by itself.
            run.provenance.emplace(key, !fileOk && !fileToken ? ledger.Flagged(print) : print);
            continue;
        }
        ReconformProvenance p;
        if (fileOk) {
            p.source = 0;
            p.events = std::move(file.events);
            p.results = std::move(file.results);
            // A start no float holds is none.
            p.t0 = std::fabs(Num::Finite(file.t0)) <= FLT_MAX ? (float)Num::Finite(file.t0) : 0.0f;
            p.printId = file.printId;
            p.fileManifest = true;
        } else if (recipeOk) {
            p.source = 1;
            p.events = std::move(recipe);
        }
        run.provenance.emplace(key, std::move(p));
    }
}

// Each file's manifest holds only its own print, so records whose clip names carry the same token
// are joined into one. Clips without a token or a delivered clip key keep their own record. The
// merged record gets aafExport and a print id, which is what lets ReconformClassifyClips see it as
// a print session.
void ReconformMergeByToken(ReconformRun& run)
{
    std::map<std::string, ReconformProvenance> merged;
    std::map<std::string, std::vector<std::string>> keysOf;
    for (const AafImportClip& clip : run.session->clips) {
        const std::string key = ReturnedClipKey(clip);
        auto pit = run.provenance.find(key);
        if (pit == run.provenance.end() || !pit->second->fileManifest)
            continue;
        const std::string token = ExtractPrintTokenFromName(clip.clipName);
        if (token.empty() || DeliveredClipKey(clip.clipName).empty())
            continue;
        std::vector<std::string>& keys = keysOf[token];
        // A key met again holds the same provenance: merging it twice adds nothing.
        if (std::find(keys.begin(), keys.end(), key) != keys.end())
            continue;
        keys.push_back(key);
        auto [mit, fresh] = merged.try_emplace(token);
        ReconformProvenance& m = mit->second;
        if (fresh) {
            m.source = 0;
            m.aafExport = true;
            m.fileManifest = true;
            m.printId = "file:" + token;
            m.outputPath = run.session->path;
        }
        const ReconformProvenance& p = *pit->second;
        for (size_t k = 0; k < p.events.size(); k++) {
            SyncEvent e = p.events[k];
            // Event times count from their own print's start, and the merged print's t0 stays 0,
            // so the start is added: an event at 1.5 s in a print starting at 10 s becomes 11.5 s.
            // Without this, events of different files could not be compared.
            e.time += p.t0;
            int32_t at = -1;
            for (size_t j = 0; j < m.events.size() && at < 0; j++) {
                const SyncEvent& o = m.events[j];
                if (o.shape == e.shape && std::fabs((double)o.time - e.time) < kProvenanceSameTime &&
                    std::fabs((double)o.duration - e.duration) < kProvenanceSameTime)
                    at = (int32_t)j;
            }
            if (at < 0) {
                at = (int32_t)m.events.size();
                m.events.push_back(e);
            }
            for (const ResultBlock& r : p.results) {
                // A layer's eventIdx points into its own file's events and has to be rewritten to
                // the merged index: if event 0 of this file landed at index 3, its layers get 3.
                // Layers that point at no event of their file are dropped.
                if (r.eventIdx != (int32_t)k)
                    continue;
                bool same = false;
                // Files of one print can list the same layer. The same path with a start within
                // half a millisecond is kept once.
                for (size_t j = 0; j < m.results.size() && !same; j++)
                    same = m.results[j].filepath == r.filepath &&
                           std::fabs((double)m.results[j].startTime - r.startTime) < kProvenanceSameTime;
                if (!same) {
                    m.results.push_back(r);
                    m.results.back().eventIdx = at;
                }
            }
        }
    }
    // One copy of each merged print, shared by all its clips.
    for (const auto& [token, keys] : keysOf) {
        // Moving out of merged is fine because each token is visited once, and every token in
        // keysOf has its merged record: both are filled past the same checks.
        const ReconformProvenanceRef print(std::move(merged[token]));
        for (const std::string& key : keys)
            run.provenance[key] = print;
    }
}

void ReconformClassifyClips(ReconformRun& run)
{
    const std::vector<AafImportClip>& clips = run.session->clips;
    // A reverb stem's name counts only if some clip came from a print session. Otherwise a clip
    // that happens to be named that way stays a plain clip.
    bool anyPrintSession = false;
    for (const auto& [key, p] : run.provenance)
        anyPrintSession = anyPrintSession || ProvenanceIsPrintSession(*p);
    for (size_t i = 0; i < clips.size(); i++) {
        // Only the first clip of a group gets a class. The others keep the plain class from
        // ReconformStartRun, so read a member's class through its primary.
        if (run.primary[i] != (int32_t)i)
            continue;
        const std::string& name = clips[i].clipName;
        const ReconformProvenance* p = ReconformProvenanceOf(run, clips[i]);
        int32_t cls = kReconformPlainClip;
        if (ReconformIsHostPiece(name))
            cls = kReconformHostPiece;
        else if (p && ProvenanceIsPrintSession(*p))
            cls = ReconformIsReverbStemName(name) ? kReconformReverbStem : kReconformPrintClip;
        else if (anyPrintSession && ReconformIsReverbStemName(name))
            cls = kReconformReverbStem;
        run.clipClass[i] = cls;
        if (cls != kReconformReverbStem)
            continue;
        run.plan.reverbStemsSkipped++;
        // The primary is the lowest index of its group, so scanning from i reaches every member.
        // All of them are marked used, while the count goes up once per group.
        for (size_t j = i; j < clips.size(); j++)
            if (run.primary[j] == (int32_t)i)
                run.used[j] = 1;
    }
}

// Returns the first entry of any kind whose name equals fileName exactly. An empty result means no
// match, a walk ended by an error, or the cap; capped is set only for the last.
std::string ReconformFindInTree(const std::string& folder, const std::string& fileName, int depth, size_t cap,
                                bool* capped)
{
    if (capped)
        *capped = false;
    std::error_code ec;
    // Links to folders are not followed: a loop would never end and a link
    // may lead anywhere on the machine.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    size_t visited = 0;
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (++visited > cap) {
            if (capped)
                *capped = true;
            return {};
        }
        if (it->path().filename().native() == fileName)
            return it->path().string();
        std::error_code sec;
        // Entries directly in the folder have depth 0, so a depth of 0 looks at those alone and a
        // depth of 2 covers three levels.
        if (it.depth() >= depth && it->is_directory(sec))
            it.disable_recursion_pending();
    }
    return {};
}

// The answer is kept per print id, failures included: a failed entry stays with found false, so
// later clips of the print get null without another search or a repeated warning. Every null
// return leaves the caller to do without a delivered session.
const ReconformDelivery* ReconformDeliveryFor(ReconformRun& run, const ReconformProvenance& provenance)
{
    auto [it, fresh] = run.deliveries.try_emplace(provenance.printId);
    ReconformDelivery& delivery = it->second;
    if (!fresh)
        return delivery.found ? &delivery : nullptr;
    // Merged from the files' own manifests, the print names no delivery: the
    // returned session is not its own delivery, and reading it as one would
    // find every clip unmoved.
    if (ProvenanceIsMerged(provenance)) {
        run.plan.warnings.push_back("no prints ledger record for " + provenance.printId.substr(5) +
                                    " - placed by the manifests in its files");
        return nullptr;
    }

    const AafImportSession& session = *run.session;
    const std::string& out = provenance.outputPath;
    std::error_code ec;
    std::string path;
    // Tests the directory entry itself, not what a link points at, so a link whose target is gone
    // still counts as the path and is left for the loader to refuse.
    if (!out.empty() && !ProvenanceIsNetworkPath(out) && fs::exists(fs::symlink_status(out, ec)))
        path = out;
    const std::string name = Files::BaseName(out);
    if (path.empty() && !session.path.empty() && !name.empty()) {
        const std::string here = Files::DirName(session.path);
        // The returned session's own folder comes first, then its parent. In each, the name
        // directly inside is tried before the slower walk. A walk stopped by the cap does not end
        // the search, but the warning is given once only.
        const std::string folders[2] = {here, Files::DirName(here)};
        bool warned = false;
        for (int f = 0; f < 2; f++) {
            const std::string& folder = folders[f];
            // "/" and "." are their own parents.
            if (folder.empty() || (f == 1 && folder == folders[0]) || !Files::IsDirectory(folder))
                continue;
            const std::string beside = Files::Join(folder, name);
            if (fs::exists(fs::symlink_status(beside, ec))) {
                path = beside;
                break;
            }
            bool capped = false;
            path = ReconformFindInTree(folder, name, kReconformDeliveryWalkDepth, run.walkCap, &capped);
            if (capped && !warned) {
                run.plan.warnings.push_back("the search for the original delivery stopped after " +
                                            std::to_string(run.walkCap) + " entries in \"" + folder + "\"");
                warned = true;
            }
            if (!path.empty())
                break;
        }
    }

    if (path.empty()) {
        run.plan.warnings.push_back("the original delivery was not found (" + (out.empty() ? "no path recorded" : out) +
                                    ") - moves measured from clip edges");
        return nullptr;
    }
    // Compares the files behind the two paths, so another spelling or a link still matches. The
    // session already in memory is then indexed instead of being loaded a second time.
    if (!session.path.empty() && fs::equivalent(path, session.path, ec)) {
        ProvenanceIndexDelivery(session, delivery);
        return &delivery;
    }
    AafImportSession read;
    if (*run.loader && (*run.loader)(path, read)) {
        ProvenanceIndexDelivery(read, delivery);
        return &delivery;
    }
    run.plan.warnings.push_back("the original delivery could not be read (" + path +
                                ") - moves measured from clip edges");
    return nullptr;
}

// Prepares an Anchor and a ReconformPrintClip for each primary print clip: the rate to count in,
// the delivered piece, whether the two can be compared and the place on the print's timeline. No
// move is measured here; the anchor's kind and move keep their defaults.
void ReconformLocatePrintClips(ReconformRun& run)
{
    const std::vector<AafImportClip>& clips = run.session->clips;
    for (size_t i = 0; i < clips.size(); i++) {
        if (run.primary[i] != (int32_t)i || run.clipClass[i] != kReconformPrintClip)
            continue;
        const AafImportClip& clip = clips[i];
        const ReconformProvenance* p = ReconformProvenanceOf(run, clip);
        if (!p)
            continue;
        Anchor a;
        ReconformPrintClip pc;
        // Only the headers here: the samples are read when the clip is
        // compared, a few at a time.
        const ReconformAudioHead& returned = run.audio.Head(clip.path);
        // Every sample count in the anchor is at this rate. The file's header decides first, then
        // a session rate of at least 8000, then 48000.
        if (returned.usable)
            a.rate = (int32_t)std::min<uint32_t>(returned.rate, INT32_MAX);
        else
            a.rate = clip.rate >= 8000.0 ? Num::ClampToInt<int32_t>(std::round(clip.rate), 8000, INT32_MAX) : 48000;
        pc.clipKey = DeliveredClipKey(clip.clipName);
        pc.legLabel = ReconformLegLabel(clip.clipName, pc.clipKey);

        const ReconformDelivery* delivery = ReconformDeliveryFor(run, *p);
        double printOffset = delivery ? delivery->startSeconds : 0.0;
        if (delivery && !pc.clipKey.empty()) {
            auto d = delivery->clips.find(pc.clipKey + "\n" + pc.legLabel);
            if (d == delivery->clips.end()) {
                const std::string prefix = pc.clipKey + "\n";
                // When the exact leg is missing, any leg of the same key will do. lower_bound
                // gives the first key not below the prefix, which may belong to another clip:
                // looking for "Hit" can land on "Hit2", so the prefix is checked again.
                d = delivery->clips.lower_bound(prefix);
                if (d != delivery->clips.end() && d->first.compare(0, prefix.size(), prefix) != 0)
                    d = delivery->clips.end();
            }
            if (d != delivery->clips.end() && !d->second.empty()) {
                pc.hasDelivered = true;
                pc.delivered = ProvenancePickPiece(d->second, clip, run.plan.sessionStart, printOffset);
            }
        }
        int64_t layerStart = -1; // a merged print's layer start, samples
        // The header must be usable because rebuilding the pieces needs the file's length and
        // rate. layerStart is kept even when no piece results, since it still gives the print
        // place further down.
        if (!delivery && ProvenanceIsMerged(*p) && returned.usable) {
            const int32_t layer = ProvenanceManifestLayer(*p, pc.clipKey);
            if (layer >= 0) {
                const ResultBlock& r = p->results[(size_t)layer];
                layerStart = ReconformSamples((double)r.startTime + (double)r.deconOffset, (double)a.rate);
                const std::vector<AafImportClip> pieces =
                    ProvenanceManifestPieces(r, clip, a.rate, returned.frames, run.plan.sessionStart);
                if (!pieces.empty()) {
                    pc.hasDelivered = true;
                    pc.delivered = ProvenancePickPiece(pieces, clip, run.plan.sessionStart, 0.0);
                    printOffset = 0.0;
                }
            }
        }

        // The returned head is read again after this second Head call, so Head has to keep earlier
        // references valid.
        const ReconformAudioHead* delivered = pc.hasDelivered ? &run.audio.Head(pc.delivered.path) : nullptr;
        const bool deliveredAudio = delivered && delivered->usable;
        pc.returnedPath = returned.usable ? clip.path : std::string();
        if (!pc.hasDelivered) {
            a.note = layerStart >= 0 ? "no time stamp in its file - measured from its edges"
                                     : "its delivered clip is not in the original delivery";
        } else {
            uint32_t returnedRate = returned.rate;
            // The returned file cannot be read but the delivered one can, so the delivered file is
            // used for both sides. The rates are then equal, and the checks below leave this note
            // in place.
            if (!returned.usable && deliveredAudio) {
                a.note = "(linked to the delivered file) ";
                pc.returnedPath = pc.delivered.path;
                returnedRate = delivered->rate;
                pc.linked = true;
                pc.playsDeliveredOffset = !clip.sourceOffsetKnown;
                // The samples compared are the delivered file's: counted at
                // the session's own rate they would land elsewhere in it.
                if (delivered->rate > 0)
                    a.rate = (int32_t)std::min<uint32_t>(delivered->rate, INT32_MAX);
            }
            // The first reason that holds is the one noted. Samples are compared only when both
            // sides have audio at the same rate.
            if (pc.returnedPath.empty())
                a.note = "no audio for it";
            else if (!deliveredAudio)
                a.note = "the delivered file is gone";
            else if (returnedRate != delivered->rate)
                a.note = "the sample rates differ";
            else
                pc.compare = true;
        }

        if (pc.hasDelivered) {
            const double start = pc.delivered.rate > 0.0
                                     ? (double)pc.delivered.start * a.rate / pc.delivered.rate
                                     : (double)pc.delivered.start;
            // The delivered start is converted to the anchor's rate before the delivery's start is
            // taken off. A clip at 441000 in a 44100 session becomes 480000 at 48000; with a
            // delivery starting at 2 s, the print place is 480000 - 96000 = 384000.
            a.printPos = Num::RoundToInt<int64_t>(start) - ReconformSamples(printOffset, a.rate);
        } else if (layerStart >= 0) {
            a.printPos = layerStart;
        } else {
            // The last resort is the time in the clip's key: "-t001500" at 48000 gives sample
            // 72000. A key without one leaves printPos at -1, unknown.
            const double ms = ProvenanceKeyMilliseconds(pc.clipKey);
            if (ms >= 0.0)
                a.printPos = Num::RoundToInt<int64_t>(ms * a.rate / 1000.0);
        }
        run.anchors[(int32_t)i] = a;
        run.printClips[(int32_t)i] = std::move(pc);
    }
}

// Keep this order: merging works on the records just read, classing relies on the ids and flags
// that merging sets, and locating visits only clips classed as print clips. ReconformStartRun must
// have sized the per-clip vectors beforehand.
void ReconformTraceProvenance(ReconformRun& run)
{
    ReconformReadProvenance(run);
    ReconformMergeByToken(run);
    ReconformClassifyClips(run);
    ReconformLocatePrintClips(run);
}
