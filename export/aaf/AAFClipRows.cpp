// What every road of the clip loop shares: where a file lands, what it is
// called, how it is written and how its rows are placed.
#include "export/aaf/AAFClipWork.h"

#include "audio/cache/CachedAudio.h"
#include "dsp/TruePeak.h"
#include "export/DeliveryWav.h"
#include "export/ExportCleanup.h"
#include "export/ExportWriteFailures.h"
#include "export/aaf/AAFClipPlan.h"
#include "export/aaf/CompHandles.h"
#include "model/ResultBlock.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

// Turns one clip into essence files and table rows, for whichever road carries it. A road picks
// track and seat from the delivery lane, builds a file name, writes the samples whole or in
// blocks, then adds a row per file or per fill chunk. Files and rows gather in clip.out, so a road
// that gives way can drop them without touching the run. AAFTakeClipOut then moves the result into
// the run's table, plan and essence list, and empties clip.out. Row helpers read the clip's
// placement, level and gainFactor as they stand, so these must be set first.
double AAFVarispeedRatio(const ResultBlock& block)
{
    if (!(std::fabs(block.pitchShift) > 0.01f))
        return 1.0;
    return std::pow(2.0, (double)block.pitchShift / 12.0);
}

// A source sped up by ratio gives fewer frames, so the head shrinks by the same factor: 1001
// frames at ratio 2 become 501. The exact test against 1.0 works because AAFVarispeedRatio returns
// the literal 1.0 for no shift, and a ratio of zero, below zero or NaN also leaves the head as it
// is.
int64_t AAFScaledHead(int64_t head, double ratio)
{
    if (ratio == 1.0 || !(ratio > 0.0))
        return head;
    return Num::ToInt<int>((double)head / ratio + 0.5);
}

int64_t AAFSnapTo(int64_t x, int64_t n)
{
    if (n < 1)
        return x;
    // Adding half a step before cutting down to a multiple gives the nearest one: with n = 2000,
    // 999 goes to 0 and 1000 goes to 2000.
    const int64_t y = x + n / 2;
    return y - (y % n);
}

int64_t AAFSnapFrame(const AAFExportRun& run)
{
    // The negated comparison also turns away a NaN frame length. The 0 returned here means no
    // snapping to both AAFSnapTo and AAFChunkLayout. A frame of 1601.6 samples becomes a step of
    // 1602.
    if (!run.snapToFrames || !(run.frameLength > 0.0))
        return 0;
    const int64_t n = Num::ToInt<int64_t>(run.frameLength + 0.5);
    return n >= 1 ? n : 0;
}

// [SECTION] seat targets

bool AAFLaneIsMono(const LaneOut* lane)
{
    if (!lane)
        return true;
    // A combined lane is one track, so its width decides; otherwise each role has a track of its
    // own and the number of roles decides, an empty list counting as mono.
    if (lane->combined)
        return lane->width < 2;
    return lane->roles.size() < 2;
}

// An empty result means the lane is null or has no place for the role, and the caller must choose
// a fallback. A mono file can get two targets, one for each side of a pair.
std::vector<AAFSeatTarget> AAFSeatTargets(const LaneOut* lane, int role, bool monoSource)
{
    std::vector<AAFSeatTarget> out;
    if (!lane)
        return out;
    const int32_t f = lane->firstTrack;
    const int32_t w = lane->width;
    if (lane->combined) {
        if (monoSource) {
            // On a stereo track the mono file fills both seats. On a track 6 or 8 wide it goes to
            // seat 1 alone, and on other widths to seat 0.
            if (w == 2) {
                out.push_back({f, 0});
                out.push_back({f, 1});
            } else {
                out.push_back({f, (w == 6 || w == 8) ? 1 : 0});
            }
            return out;
        }
        // The role is checked against the width before the cast, so a value outside the track's
        // range never reaches AAFCombinedSeatOf. Role 6 passes on a track 8 wide but not on one 6
        // wide.
        const bool fits = role >= 0 && ((w == 8 && role <= 7) || (w == 6 && role <= 5) || (w == 2 && role <= 1));
        if (fits) {
            const int seat = AAFCombinedSeatOf(w, (Downmix::Role)role);
            if (seat >= 0)
                out.push_back({f, seat});
        }
        return out;
    }
    // On separate tracks the role's position in the list is both the track's distance from
    // firstTrack and the seat. With firstTrack 4 and roles L, R, role R gives track 5, seat 1.
    const std::vector<Downmix::Role>& roles = lane->roles;
    auto find = [&](int r) -> int {
        for (size_t k = 0; k < roles.size(); k++)
            if ((int)roles[k] == r)
                return (int)k;
        return -1;
    };
    if (!monoSource) {
        const int k = find(role);
        if (k >= 0)
            out.push_back({f + k, k});
        return out;
    }
    if (roles.empty()) {
        out.push_back({f, 0});
        return out;
    }
    // A mono file prefers the centre track, then the left and right pair, then the lane's first
    // track. The order matters: a lane holding L, R and C gets one row on C, not a pair.
    const int c = find(Downmix::C);
    if (c >= 0) {
        out.push_back({f + c, c});
        return out;
    }
    const int l = find(Downmix::L), r = find(Downmix::R);
    if (l >= 0 && r >= 0) {
        out.push_back({f + l, l});
        out.push_back({f + r, r});
        return out;
    }
    out.push_back({f, 0});
    return out;
}

// Keeps the first target only, so a caller that wants a mono file on both sides of a pair must use
// AAFSeatTargets itself. The fallback also covers a clip without a lane.
AAFSeatTarget AAFDefaultTarget(const AAFClipWork& clip, int channel, bool monoSource)
{
    const std::vector<AAFSeatTarget> targets = AAFSeatTargets(clip.lane, channel, monoSource);
    if (!targets.empty())
        return targets[0];
    return {clip.firstTrack + (clip.combined ? 0 : channel), channel};
}

std::string AAFSeatSuffix(const std::vector<Downmix::Role>& roles, int k)
{
    static const char* const kSuffixes[12] = {".L",  ".R",  ".C",   ".LFE", ".Ls",  ".Rs",
                                              ".Lrs", ".Rrs", ".Ltf", ".Rtf", ".Ltr", ".Rtr"};
    // With a single role there is nothing to tell apart, so the name stays bare. k is a position
    // in roles, while the suffix table is indexed by the role's value, so the table must keep the
    // enum's order. An unlisted role at k = 2 gives ".3".
    if (roles.size() <= 1)
        return std::string();
    if (k >= 0 && (size_t)k < roles.size()) {
        const int role = (int)roles[(size_t)k];
        if (role >= 0 && role < 12)
            return kSuffixes[role];
    }
    return "." + std::to_string(k + 1);
}

// [SECTION] names and files

std::string AAFClipFileName(const AAFClipWork& clip, bool native, const std::string& suffix)
{
    return AAFEssenceFileName(clip.busLabel, clip.index, native, clip.baseName, suffix);
}

std::string AAFClipFilePath(const AAFExportRun& run, const std::string& fileName)
{
    if (run.audioFilesDir.empty())
        return AAFEssencePath(run.sessionDir, fileName);
    return run.audioFilesDir + "/" + fileName;
}

// The essence file's time reference (its head frames before the clip's
// time); false, with the reason noted, when it is too long for one file.
static bool AAFClipEssenceTime(const AAFExportRun& run, const AAFClipWork& clip, int64_t frames,
                               int64_t headFrames, bool sourceTime, double& t)
{
    // The upper bound keeps the cast to int in AAFWriteClipEssence from overflowing.
    if (frames <= 0 || frames > INT_MAX) {
        NoteExportFailReason("essence of '" + (clip.block ? clip.block->name : std::string()) +
                             "' is too long for one file");
        return false;
    }
    // The head frames play before the clip, so the file starts that much earlier: a clip at 3600 s
    // with 48000 head frames at 48 kHz is stamped 3599 s. A head reaching back past zero is
    // stamped 0.
    t = (sourceTime ? clip.sourceTimeRef : clip.timeRef) - (double)headFrames / (double)run.sampleRate;
    if (!(t > 0.0))
        t = 0.0;
    return true;
}

bool AAFWriteClipEssence(AAFExportRun& run, AAFClipWork& clip, const std::string& path, const float* samples,
                         int64_t frames, int64_t headFrames, const char* description, bool sourceTime)
{
    double t = 0.0;
    if (!AAFClipEssenceTime(run, clip, frames, headFrames, sourceTime, t))
        return false;
    if (!WriteBWFClipMonoWith(path, samples, (int)frames, run.sampleRate, t, description, clip.eq, clip.recipeIXML))
        return false;
    // The path is listed only after a successful write, and once even when the same file is
    // written again. The run's list gets it in AAFTakeClipOut.
    std::vector<std::string>& written = clip.out.written;
    if (std::find(written.begin(), written.end(), path) == written.end())
        written.push_back(path);
    return true;
}

// Runs produce over the whole range twice, in rising order: once to measure the peak, once to
// write. Both passes must yield the same samples, or the peak handed to the writer would not match
// the file. produce must fill count frames of out or return false.
bool AAFWriteClipEssenceStreamed(AAFExportRun& run, AAFClipWork& clip, const std::string& path, int64_t frames,
                                 int64_t headFrames, const char* description, bool sourceTime,
                                 const std::function<bool(int64_t first, int64_t count, float* out)>& produce)
{
    double t = 0.0;
    if (!AAFClipEssenceTime(run, clip, frames, headFrames, sourceTime, t))
        return false;
    // The level is taken from the samples as they will be written: after
    // the clip's EQ, run from the file's first sample each time.
    std::vector<float> block((size_t)kWavStreamBlock);
    DeconEQ::StreamFilter eq;
    if (clip.eq.Active())
        eq.Begin(clip.eq, (double)run.sampleRate);
    TruePeak::Stream meter;
    meter.Begin(1, true);
    // Only a level past full scale changes the file.
    meter.level = 1.0f;
    // The last block may be short: n is cut to what remains, so produce is not asked for frames
    // past the end.
    for (int64_t at = 0; at < frames; at += kWavStreamBlock) {
        const int64_t n = std::min<int64_t>(kWavStreamBlock, frames - at);
        // A failed read here leaves before the writer is called, so the first pass creates no
        // file.
        if (!produce(at, n, block.data())) {
            NoteExportFailReason("the source of '" + (clip.block ? clip.block->name : std::string()) +
                                 "' could not be read to its end");
            return false;
        }
        eq.Process(block.data(), n);
        const float* plane = block.data();
        meter.Add(&plane, n);
    }
    const float peak = meter.Finish();
    // The filter carries state from block to block. Starting anew keeps the end of the first pass
    // from ringing into the file's opening samples and makes the second pass match the measured
    // one.
    eq = DeconEQ::StreamFilter();
    if (clip.eq.Active())
        eq.Begin(clip.eq, (double)run.sampleRate);
    const WavBlockFill fill = [&](int64_t first, int64_t count, float* const* planes) {
        if (!produce(first, count, planes[0]))
            return false;
        eq.Process(planes[0], count);
        return true;
    };
    if (!WriteBWFMonoStreamed(path, frames, peak, fill, run.sampleRate, t, description, clip.recipeIXML)) {
        NoteExportFailReason("the source of '" + (clip.block ? clip.block->name : std::string()) +
                             "' could not be read to its end");
        return false;
    }
    std::vector<std::string>& written = clip.out.written;
    if (std::find(written.begin(), written.end(), path) == written.end())
        written.push_back(path);
    return true;
}

// The path must leave clip.out.written as well as the disk, or AAFTakeClipOut would still list it
// as delivered essence. Rows that name the file are not touched here.
void AAFForgetClipEssence(AAFClipWork& clip, const std::string& path)
{
    if (g_exportCleanup)
        g_exportCleanup->Discard(path);
    std::vector<std::string>& written = clip.out.written;
    written.erase(std::remove(written.begin(), written.end(), path), written.end());
}

void AAFDiscardClipEssence(AAFExportRun&, AAFClipWork& clip, const std::string& path)
{
    AAFForgetClipEssence(clip, path);
    printf("[Export] AAF: removed '%s' - its partner file could not be written\n", path.c_str());
}

// [SECTION] rows

static void AAFPushRow(AAFClipWork& clip, const std::string& path, const std::string& name, int64_t start,
                       int64_t length, int64_t offset, int64_t fileLength, AAFSeatTarget target, int32_t fadeIn,
                       int32_t fadeOut, const AAFClipAutomation& automation, int64_t groupKey)
{
    // The row number is read before the push. Resizing the side vectors to it pads missing entries
    // with key -1, which marks a row in no group, and seat 0, so the new key and seat land at the
    // same index as the row.
    AAFClipOut& out = clip.out;
    AAFClipTable& t = out.table;
    const size_t row = t.Rows();
    t.files.push_back(path);
    t.clipNames.push_back(name);
    t.starts.push_back(start);
    t.lengths.push_back(length);
    t.sourceOffsets.push_back(offset);
    t.fileLengths.push_back(fileLength);
    t.tracks.push_back(target.track);
    t.fadeIns.push_back(fadeIn);
    t.fadeOuts.push_back(fadeOut);
    t.automation.push_back(automation);
    t.gains.push_back(clip.level * clip.gainFactor);
    out.groupKeys.resize(row, -1);
    out.seats.resize(row, 0);
    out.groupKeys.push_back(groupKey);
    out.seats.push_back(target.seat);
    out.rowNames.push_back(name);
}

// A file of 48000 frames with a head of 1000 leaves at most 47000 for the clip. A head longer than
// the file gives length 0, which places no clip.
void AAFAddClipRow(AAFExportRun&, AAFClipWork& clip, const std::string& path, const std::string& name,
                   int64_t fileLength, int64_t headFrames, AAFSeatTarget target)
{
    // A length rounded up to a whole frame, or a source shorter than the
    // render, must not reach past the file's end: no reader has those frames.
    const int64_t length = std::min(clip.length, std::max<int64_t>(fileLength - headFrames, 0));
    AAFPushRow(clip, path, name, clip.start, length, headFrames, fileLength, target, clip.fadeIn, clip.fadeOut,
               clip.automation, clip.groupKey);
}

// A caller notes the table's row count before it starts adding and passes it here to go back.
// Columns only shrink; one already at or below rows is left alone.
void AAFCutClipRows(AAFClipWork& clip, size_t rows)
{
    AAFClipTable& t = clip.out.table;
    auto cut = [rows](auto& v) {
        if (v.size() > rows)
            v.resize(rows);
    };
    cut(t.files);
    cut(t.clipNames);
    cut(t.starts);
    cut(t.lengths);
    cut(t.sourceOffsets);
    cut(t.fileLengths);
    cut(t.tracks);
    cut(t.fadeIns);
    cut(t.fadeOuts);
    cut(t.automation);
    cut(t.gains);
    cut(clip.out.groupKeys);
    cut(clip.out.seats);
}

void AAFTakeClipOut(AAFExportRun& run, AAFClipWork& clip)
{
    AAFClipOut& out = clip.out;
    AAFClipTable& t = run.table;
    AAFMultichannelPlan& plan = run.multichannel;
    // The plan's vectors follow the rows even where another writer left them short.
    if (out.table.Rows() > 0) {
        // This must come before the columns are appended: t.Rows() still counts only the earlier
        // rows, so the new keys and seats start at this clip's first row.
        plan.groupKeys.resize(t.Rows(), -1);
        plan.seats.resize(t.Rows(), 0);
        plan.groupKeys.insert(plan.groupKeys.end(), out.groupKeys.begin(), out.groupKeys.end());
        plan.seats.insert(plan.seats.end(), out.seats.begin(), out.seats.end());
    }
    auto append = [](auto& to, auto& from) {
        to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    };
    append(t.files, out.table.files);
    append(t.clipNames, out.table.clipNames);
    append(t.starts, out.table.starts);
    append(t.lengths, out.table.lengths);
    append(t.sourceOffsets, out.table.sourceOffsets);
    append(t.fileLengths, out.table.fileLengths);
    append(t.tracks, out.table.tracks);
    append(t.fadeIns, out.table.fadeIns);
    append(t.fadeOuts, out.table.fadeOuts);
    append(t.automation, out.table.automation);
    append(t.gains, out.table.gains);
    for (const std::string& name : out.rowNames)
        NoteDeliveredClip(name, clip.index);
    // Rows and clips may share a file, so essenceSeen admits each path once while essencePaths
    // keeps the order of first use. The set takes its copy before the string is moved.
    for (std::string& path : out.written)
        if (run.essenceSeen.insert(path).second)
            run.essencePaths.push_back(std::move(path));
    // The columns have been moved from; a fresh value lets the clip be used again without merging
    // anything twice.
    out = AAFClipOut{};
}

// Halves away from zero, as every chunk position is rounded.
static int64_t AAFChunkRound(double v)
{
    return Num::RoundToInt<int64_t>(v);
}

// Each chunk starts its crossfade early, over the end of the one before. At scale 1 and no snap,
// two chunks of 1000 frames, the second with x = 100, start at p0 and p0 + 900 and cover 1900
// frames.
std::vector<AAFChunkRow> AAFChunkLayout(const std::vector<CachedAudio::FillChunk>& chunks, int64_t p0,
                                        int64_t blockFrames, int64_t fileLength, double chunkScale, int64_t snap)
{
    // Empty chunks are dropped first, so that first and last refer to chunks that really play,
    // while row.chunk keeps the index in the full list.
    std::vector<size_t> live;
    for (size_t c = 0; c < chunks.size(); c++)
        if (chunks[c].l > 0)
            live.push_back(c);
    auto snapped = [&](int64_t x) { return snap >= 1 ? AAFSnapTo(x, snap) : x; };
    // Start and duration are snapped apart, so the end is a multiple of snap too. The last row
    // takes its length from this end, which absorbs the rounding of the rows before it.
    const int64_t end = snapped(p0) + snapped(blockFrames);
    p0 = snapped(p0);
    std::vector<AAFChunkRow> rows;
    int64_t a = 0; // scaled frames the earlier chunks cover
    for (size_t j = 0; j < live.size(); j++) {
        const CachedAudio::FillChunk& ch = chunks[live[j]];
        const bool first = j == 0, last = j + 1 == live.size();
        AAFChunkRow row;
        row.chunk = live[j];
        row.scaled = AAFChunkRound((double)ch.l * chunkScale);
        const int64_t xc = AAFChunkRound((double)ch.x * chunkScale);
        const int64_t sc = AAFChunkRound((double)ch.s * chunkScale);
        row.lead = first ? 0 : xc;
        row.covered = a;
        row.start = snapped(p0 + a - row.lead);
        row.length = last ? end - row.start : snapped(row.scaled);
        // The offset is pulled back so the row ends inside the file: with 5000 frames in the file
        // and a length of 1000, a source position of 4500 becomes 4000.
        row.offset = std::min(std::max(fileLength - row.length, (int64_t)0), sc);
        rows.push_back(row);
        a += row.scaled - row.lead;
    }
    return rows;
}

void AAFAddChunkRows(AAFExportRun& run, AAFClipWork& clip, const std::string& path, const std::string& name,
                     int64_t fileLength, AAFSeatTarget target, double chunkScale)
{
    if (!clip.audio || !clip.block)
        return;
    const int64_t b = clip.frames;
    // The start is worked out anew, unsnapped, since AAFChunkLayout does the snapping and adds up
    // chunk positions from its own p0.
    const int64_t p0 = run.startSamples + Num::ToInt<int64_t>((double)run.sampleRate * (double)clip.block->startTime);
    const std::vector<AAFChunkRow> rows =
        AAFChunkLayout(clip.audio->fillChunks, p0, b, fileLength, chunkScale, AAFSnapFrame(run));
    for (size_t j = 0; j < rows.size(); j++) {
        const AAFChunkRow& row = rows[j];
        const bool first = j == 0, last = j + 1 == rows.size();
        AAFClipAutomation autom = clip.automation;
        if (clip.automation.present && b > 0) {
            const float* f = clip.automation.factors;
            for (int k = 0; k < AAFClipAutomation::kPoints; k++) {
                // The clip's curve spans all b frames, so each chunk resamples its own part of it.
                // With b = 1900, a chunk with covered 1000, lead 100 and scaled 1000 reads from
                // 900/1900 to the end; its first point falls at 29.84, between factors 29 and 30.
                double q = ((double)(row.covered - row.lead) + (double)k / 63.0 * (double)row.scaled) / (double)b;
                q = std::clamp(q, 0.0, 1.0) * 63.0;
                // The cap at 62 keeps f[i + 1] within the curve at its very end: there q is 63,
                // frac is 1 and the last factor is taken whole.
                const int i = std::min((int)std::floor(q), 62);
                const double frac = q - (double)i;
                autom.factors[k] = (float)((double)f[i] + ((double)f[i + 1] - (double)f[i]) * frac);
            }
            autom.present = true;
        }
        // Only the outer edges carry the clip's fades. Adding the chunk index to the key groups
        // the files of one chunk across channels but keeps different chunks apart; the shift of 20
        // bits leaves room for 1048576 chunks per block.
        AAFPushRow(clip, path, name, row.start, row.length, row.offset, fileLength, target, first ? clip.fadeIn : 0,
                   last ? clip.fadeOut : 0, autom, clip.groupKey + (int64_t)row.chunk);
    }
}

std::vector<float> AAFJoinHandles(const float* head, int64_t headFrames, const float* body, int64_t bodyFrames,
                                  const float* tail, int64_t tailFrames)
{
    headFrames = std::max<int64_t>(headFrames, 0);
    bodyFrames = std::max<int64_t>(bodyFrames, 0);
    tailFrames = std::max<int64_t>(tailFrames, 0);
    // The buffer starts as silence and each part is copied only when its pointer is set, so a null
    // part keeps its frames and those after it stay in place. Negative counts are taken as 0.
    std::vector<float> out((size_t)(headFrames + bodyFrames + tailFrames), 0.0f);
    if (head && headFrames > 0)
        std::memcpy(out.data(), head, (size_t)headFrames * sizeof(float));
    if (body && bodyFrames > 0)
        std::memcpy(out.data() + headFrames, body, (size_t)bodyFrames * sizeof(float));
    if (tail && tailFrames > 0)
        std::memcpy(out.data() + headFrames + bodyFrames, tail, (size_t)tailFrames * sizeof(float));
    return out;
}
