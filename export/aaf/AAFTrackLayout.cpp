// [SECTION] rows and positions
// [SECTION] silent seats
// [SECTION] layout log
// [SECTION] markers
// [SECTION] reverb returns
// [SECTION] recording the essence
// [SECTION] never-clip lift
// [SECTION] the phase
#include "export/aaf/AAFTrackLayout.h"

#include "audio/cache/AudioMixerState.h"
#include "dsp/ReverbParams.h"
#include "export/DeliveryWav.h"
#include "export/ExportCleanup.h"
#include "export/ExportWriteFailures.h"
#include "export/NeverClip.h"
#include "export/ReverbStem.h"
#include "export/aaf/AAFClipPlan.h"
#include "export/aaf/AAFClipWork.h"
#include "model/Engine.h"
#include "model/SyncEvent.h"
#include "platform/NumConv.h"
#include "platform/NumText.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <utility>

// [SECTION] rows and positions

// The optional columns are read as 0, no automation and gain 1 when short;
// appended rows need them aligned with the required ones first.
static void TlPadOptionalColumns(AAFClipTable& t)
{
    // Columns only grow here, never shrink. Without this, a table of five rows with an empty
    // fadeIns would take the fade of an appended sixth row at index 0, giving it to the first
    // clip.
    const size_t rows = t.Rows();
    if (t.fadeIns.size() < rows) t.fadeIns.resize(rows, 0);
    if (t.fadeOuts.size() < rows) t.fadeOuts.resize(rows, 0);
    if (t.automation.size() < rows) t.automation.resize(rows);
    if (t.gains.size() < rows) t.gains.resize(rows, 1.0f);
}

// Keys and seats one per row, so appended rows can append theirs.
static void TlPadPlan(AAFMultichannelPlan& plan, size_t rows)
{
    // A key of -1 means no group: the lift joins no rows through it. Unlike the column padding,
    // this resize also cuts entries beyond rows, so both vectors end exactly at the row count.
    plan.groupKeys.resize(rows, -1);
    plan.seats.resize(rows, 0);
}

// One value for each column of the clip table. The defaults describe a clip that plays its file
// from the first sample with no fades and unchanged gain; the reverb rows rely on them.
struct TlRow {
    std::string path, name;
    int64_t start = 0, length = 0, sourceOffset = 0, fileLength = 0;
    int32_t track = 0;
    int32_t fadeIn = 0, fadeOut = 0;
    AAFClipAutomation automation;
    float gain = 1.0f;
};

// Padding comes first, while the new row is in no column yet, so every push lands at the same
// index. The multichannel plan is not touched: a caller whose row belongs to a group must push its
// key and seat itself.
static void TlAppendRow(AAFClipTable& t, const TlRow& r)
{
    TlPadOptionalColumns(t);
    t.files.push_back(r.path);
    t.clipNames.push_back(r.name);
    t.starts.push_back(r.start);
    t.lengths.push_back(r.length);
    t.sourceOffsets.push_back(r.sourceOffset);
    t.fileLengths.push_back(r.fileLength);
    t.tracks.push_back(r.track);
    t.fadeIns.push_back(r.fadeIn);
    t.fadeOuts.push_back(r.fadeOut);
    t.automation.push_back(r.automation);
    t.gains.push_back(r.gain);
}

// Markers and returns land on whole frames exactly as the clips do.
static int64_t TlSnapToFrame(const AAFExportRun& run, int64_t p)
{
    return AAFSnapTo(p, AAFSnapFrame(run));
}

// Used on the failing exits, where the normal recording step is never reached. Paths shared by
// several rows are handed over once per row.
static void TlRecordAll(const AAFClipTable& t)
{
    if (!g_exportCleanup)
        return;
    for (const std::string& p : t.files)
        g_exportCleanup->TrackFile(p);
}

// The linear search keeps the list free of duplicates and in the order the files were first noted.
static void TlNoteEssence(AAFExportRun& run, const std::string& path)
{
    if (std::find(run.essencePaths.begin(), run.essencePaths.end(), path) == run.essencePaths.end())
        run.essencePaths.push_back(path);
}

// [SECTION] silent seats

// The silent file's name: the first row's name without ".wav" and without a
// seat suffix (a short last dot part with no space), then the seat's label.
static std::string TlSilentBase(const std::string& clipName)
{
    // With "Door.L.wav" the extension goes first, leaving "Door.L"; the last part is one character
    // with no space, so the result is "Door". A name such as "Take 1. Final mix" keeps its tail
    // because of the space.
    std::string base = clipName;
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".wav") == 0)
        base.resize(base.size() - 4);
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos) {
        const size_t tail = base.size() - dot - 1;
        if (tail <= kAAFSeatNameMax && base.find(' ', dot + 1) == std::string::npos)
            base.resize(dot);
    }
    return base;
}

// When ok is false the call stopped early and files is still 0, as the count is set only at the
// end.
struct TlSilentResult {
    bool ok = true;
    int files = 0;             // distinct silent files written
    bool claimedTwice = false; // some seat had more than one row
};

// Gathers the rows of each multichannel clip, counts which seats they claim, and appends a row of
// silence for each unclaimed seat. The groups are built before anything is appended, so new rows
// never join the set being walked. Files written before a failure stay on disk for the export
// cleanup to deal with.
static TlSilentResult TlSilentSeats(AAFExportRun& run)
{
    TlSilentResult res;
    AAFClipTable& t = run.table;
    AAFMultichannelPlan& plan = run.multichannel;
    TlPadPlan(plan, t.Rows());

    // Rows are grouped by track and key, so keyless rows on one multichannel track fall into a
    // single group under -1. Indices are pushed in ascending order, which makes the front one the
    // group's lowest row.
    std::map<std::pair<int32_t, int64_t>, std::vector<size_t>> groups;
    for (size_t i = 0; i < t.Rows(); i++)
        if (plan.trackChannels.count(t.tracks[i]))
            groups[{t.tracks[i], plan.groupKeys[i]}].push_back(i);

    std::map<std::pair<std::string, int32_t>, std::string> written; // (first row's file, seat) -> silent file
    std::set<std::string> distinct;
    for (const auto& [id, rows] : groups) {
        const int32_t k = plan.trackChannels[id.first];
        if (k <= 0)
            continue;
        // Kept as an index, not a reference: the appends below can reallocate the columns.
        const size_t f = rows.front();
        std::vector<int> claims((size_t)k, 0);
        for (size_t r : rows) {
            // A seat outside 0 to k-1 claims nothing. With k = 2 and two rows both on seat 0, the
            // double claim is flagged for the log and seat 1 still gets its silent file.
            const int32_t s = plan.seats[r];
            if (s >= 0 && s < k && ++claims[(size_t)s] > 1)
                res.claimedTwice = true;
        }
        for (int32_t s = 0; s < k; s++) {
            if (claims[(size_t)s] > 0)
                continue;
            std::string path, name;
            // Clips cut from the same file share one silent file per seat, so a file used by ten
            // incomplete clips costs one write per missing seat, not ten. The name is then
            // recovered from the stored path.
            const auto reuse = written.find({t.files[f], s});
            if (reuse != written.end()) {
                path = reuse->second;
                const size_t slash = path.rfind('/');
                name = slash == std::string::npos ? path : path.substr(slash + 1);
            } else {
                const std::string base = TlSilentBase(t.clipNames[f]);
                const std::string label = AAFCombinedSeatName(k, s);
                name = base + "." + label + ".wav";
                path = run.audioFilesDir + "/" + name;
                // The table already holds the clips' own files and the silent ones appended so
                // far, so a clash with either is seen. For base "Door", label "R" and seat 1, the
                // second choice is "Door.R-1.wav".
                if (std::find(t.files.begin(), t.files.end(), path) != t.files.end()) {
                    name = base + "." + label + "-" + std::to_string(s) + ".wav";
                    path = run.audioFilesDir + "/" + name;
                }
                // At least one frame is written, even when the first row's file length is 0.
                const int64_t frames = std::max<int64_t>(t.fileLengths[f], 1);
                // The time in seconds at which the file's first sample, handle included, would
                // sit. A clip at sample 96000 with offset 48000 at 48 kHz gives 1.0; a handle
                // reaching back before zero is held at 0.
                const double start = std::max((double)(t.starts[f] - t.sourceOffsets[f]) / run.sampleRate, 0.0);
                // A silent seat carries no recipe.
                g_exportClipRecipeIXML = nullptr;
                bool ok = false;
                if (frames <= INT_MAX) {
                    // Streamed zeros: a seat as long as an hour-long handle
                    // file never takes its length in memory.
                    const WavBlockFill zeros = [](int64_t, int64_t count, float* const* planes) {
                        std::fill(planes[0], planes[0] + count, 0.0f);
                        return true;
                    };
                    ok = WriteBWFMonoStreamed(path, frames, 0.0f, zeros, run.sampleRate, start,
                                              "Tarnwell silent seat", nullptr);
                } else {
                    NoteExportFailReason("a silent seat file would exceed the WAV 4 GB limit");
                }
                // The path is tracked separately because its row is not in the table yet, and a
                // partly written file must be covered by the cleanup too.
                if (!ok) {
                    NoteExportFailReason("could not write the silent seat file " + name);
                    TlRecordAll(t);
                    if (g_exportCleanup)
                        g_exportCleanup->TrackFile(path);
                    printf("[Export] AAF: aborting - %s\n", g_exportFailReason.c_str());
                    res.ok = false;
                    return res;
                }
                written[{t.files[f], s}] = path;
                distinct.insert(path);
                TlNoteEssence(run, path);
            }
            // The silent clip copies the placement, fades, automation and gain of the group's
            // first row, so it covers exactly the same stretch of the track.
            TlRow row;
            row.path = path;
            row.name = name;
            row.start = t.starts[f];
            row.length = t.lengths[f];
            row.sourceOffset = t.sourceOffsets[f];
            row.fileLength = t.fileLengths[f];
            row.track = t.tracks[f];
            // The optional columns may still be shorter than f here, so they must be padded before
            // they are read below.
            TlPadOptionalColumns(t);
            row.fadeIn = t.fadeIns[f];
            row.fadeOut = t.fadeOuts[f];
            row.automation = t.automation[f];
            row.gain = t.gains[f];
            TlAppendRow(t, row);
            // The group's own key goes with the silent row, so the lift later treats it as part of
            // the same clip and changes its gain together with the others.
            plan.groupKeys.push_back(id.second);
            plan.seats.push_back(s);
        }
    }
    res.files = (int)distinct.size();
    return res;
}

// [SECTION] layout log

static void TlLogLayout(const AAFExportRun& run, const TlSilentResult& silent)
{
    const AAFClipTable& t = run.table;
    bool pastFile = false;
    // One sample of overrun is tolerated: with offset 0 and a file of 48000, a length of 48001
    // passes and 48002 is flagged. The result only marks the log line; the export continues.
    for (size_t i = 0; i < t.Rows(); i++)
        if (t.sourceOffsets[i] < 0 || t.sourceOffsets[i] + t.lengths[i] > t.fileLengths[i] + 1)
            pastFile = true;
    printf("[AAF] tracklay: %d track(s), %d combined; %d silent seat file(s)%s%s\n", (int)run.trackNames.size(),
           (int)run.multichannel.trackChannels.size(), silent.files,
           silent.claimedTwice ? "  ** SEAT CLAIMED TWICE **" : "", pastFile ? "  ** CLIP PAST ITS FILE **" : "");
}

// [SECTION] markers

static void TlMarkers(AAFExportRun& run)
{
    if (!run.markers || !run.events)
        return;
    // With no user shapes the count is 0, so every index fails the range test below and the
    // built-in shape name is used.
    const size_t shapes = run.userShapes ? run.userShapes->size() : 0;
    for (const SyncEvent& ev : *run.events) {
        AAFMarker m;
        if (ev.userShapeIdx >= 0 && (size_t)ev.userShapeIdx < shapes) {
            const UserShape& us = (*run.userShapes)[(size_t)ev.userShapeIdx];
            // The length is bounded by the array, since a name that fills it completely has no
            // terminator.
            m.name.assign(us.name, strnlen(us.name, sizeof(us.name)));
        } else {
            m.name = ShapeName(ev.shape);
        }
        // The parts are joined by commas, such as "Impact,1.5,metal"; without keywords the second
        // comma is left out too.
        m.name += Num::CFormat(",%.1f", (double)ev.duration);
        const size_t kw = strnlen(ev.keywords, sizeof(ev.keywords));
        if (kw > 0)
            m.name += "," + std::string(ev.keywords, kw);
        // The product is taken in single precision, as the event time is
        // stored: at most about 16 samples off at an hour, far below a frame.
        const float at = (float)run.sampleRate * ev.time;
        // The session start is added before snapping, so the marker lands on the frame grid of the
        // final timeline and not on one counted from the event's own zero.
        m.position = TlSnapToFrame(run, Num::ToI64(at) + run.startSamples);
        run.markerList.push_back(m);
    }
}

// [SECTION] reverb returns

static void TlReverbReturns(AAFExportRun& run)
{
    // Written as a negated comparison so that a NaN length is turned away as well.
    if (!run.reverbReturns || !(run.sessionLength > 0.0f) || !run.mixer)
        return;
    const AudioMixerState& mixer = *run.mixer;
    ReverbParams params;
    if (mixer.reverbUnit)
        params = mixer.reverbUnit->params.Load();
    if (!params.enabled)
        return;
    // In seconds: a range from 10 to 25 renders a span of 15 starting at 10, while a full export
    // starts at 0 and spans the session.
    const bool ranged = AAFRangeActive(run);
    const double start = ranged ? (double)run.rangeStart : 0.0;
    const double span = ranged ? (double)run.rangeEnd - (double)run.rangeStart : (double)run.sessionLength;
    std::vector<float> left, right;
    if (!RenderReverbStem(mixer, params, run.sampleRate, span, start, left, right, nullptr) || left.empty())
        return;

    AAFClipTable& t = run.table;
    int32_t r = 0;
    // The returns go on the first track above the highest one in use, or on track 0 when the table
    // is empty.
    for (int32_t tr : t.tracks)
        r = std::max(r, tr + 1);
    const int64_t position = TlSnapToFrame(run, Num::ToI64((double)run.sampleRate * start) + run.startSamples);
    const int64_t frames = (int64_t)left.size();
    // The WAV time reference is not snapped, unlike the clip position. A start of 10 s with
    // 172800000 start samples at 48 kHz gives 3610 s.
    const double timeRef = start + (double)run.startSamples / run.sampleRate;
    // The right side is written with the left side's frame count, so it must hold at least that
    // many samples.
    if (right.size() < left.size())
        right.resize(left.size(), 0.0f);
    const std::string leftPath = run.audioFilesDir + "/Reverb.L.wav";
    const std::string rightPath = run.audioFilesDir + "/Reverb.R.wav";
    g_exportClipRecipeIXML = nullptr;
    // The writer takes the count as an int. When it does not fit, neither side is written and the
    // cast is never reached.
    const bool fits = frames <= INT_MAX;
    const bool leftOk = fits && WriteBWFClipMono(leftPath, left.data(), (int)frames, run.sampleRate, timeRef, "Reverb L");
    const bool rightOk =
        fits && WriteBWFClipMono(rightPath, right.data(), (int)frames, run.sampleRate, timeRef, "Reverb R");
    if (!fits)
        NoteExportFailReason("the reverb return would exceed the WAV 4 GB limit");
    // One two-channel track needs both files. If only one side could be written, it becomes a
    // plain mono track instead.
    const bool combined = leftOk && rightOk && (run.reaper || run.multichannelTracks);

    AAFMultichannelPlan& plan = run.multichannel;
    // Both sides share this key, and it is always positive, so the lift keeps left and right at
    // one level. With 3 blocks it is 4 << 20, or 4194304.
    const int64_t key = ((int64_t)(run.blocks ? run.blocks->size() : 0) + 1) << 20;
    if (combined) {
        // Must run before the rows are appended, so that the two keys and seats pushed below line
        // up with them.
        TlPadPlan(plan, t.Rows());
        plan.trackChannels[r] = 2;
        plan.enabled = true;
    }
    for (int side = 0; side < 2; side++) {
        if (!(side == 0 ? leftOk : rightOk))
            continue;
        TlRow row;
        row.path = side == 0 ? leftPath : rightPath;
        row.name = side == 0 ? "Reverb.L.wav" : "Reverb.R.wav";
        row.start = position;
        row.length = frames;
        row.fileLength = frames;
        // Left, or either side of a combined pair, goes on r; only a separate right side goes on r
        // + 1, even when the left one failed.
        row.track = side == 0 || combined ? r : r + 1;
        TlAppendRow(t, row);
        TlNoteEssence(run, row.path);
        if (combined) {
            plan.groupKeys.push_back(key);
            plan.seats.push_back(side);
        }
    }

    const size_t wanted = (size_t)r + (combined ? 1 : 2);
    if (run.trackNames.size() < wanted)
        run.trackNames.resize(wanted);
    if (combined) {
        run.trackNames[(size_t)r] = "Reverb";
    } else {
        if (leftOk) run.trackNames[(size_t)r] = "Reverb.L";
        if (rightOk) run.trackNames[(size_t)r + 1] = "Reverb.R";
    }
}

// [SECTION] recording the essence

static void TlRecordEssence(const AAFExportRun& run)
{
    if (!g_exportCleanup)
        return;
    // The set hands each shared file over once. By now the table also holds the silent seats and
    // the reverb returns.
    const std::set<std::string> paths(run.table.files.begin(), run.table.files.end());
    for (const std::string& p : paths)
        g_exportCleanup->TrackFile(p);
}

// [SECTION] never-clip lift

static int32_t TlFind(std::vector<int32_t>& parent, int32_t x)
{
    // Each step points a row at its grandparent, which shortens later searches. From 3 in the
    // chain 3, 2, 1, 0, row 3 is relinked to 1 and the search then reaches 0.
    while (parent[(size_t)x] != x) {
        parent[(size_t)x] = parent[(size_t)parent[(size_t)x]];
        x = parent[(size_t)x];
    }
    return x;
}

// Links the two roots, not the rows themselves, so everything already joined to either row comes
// along.
static void TlJoin(std::vector<int32_t>& parent, int32_t a, int32_t b)
{
    a = TlFind(parent, a);
    b = TlFind(parent, b);
    if (a == b)
        return;
    // The lower root stays, so a component's root is its lowest row.
    if (a < b)
        parent[(size_t)b] = a;
    else
        parent[(size_t)a] = b;
}

// Each row is joined to the first row with its file and to the first with its key, and the links
// carry over. Files a, b, a, c with keys 5, 5 give 0, 0, 0, 3: row 1 joins by key, row 2 by file,
// and row 3 stays alone.
std::vector<int32_t> AAFLiftComponents(const std::vector<std::string>& files, const std::vector<int64_t>& groupKeys)
{
    const int32_t rows = (int32_t)files.size();
    std::vector<int32_t> parent((size_t)rows);
    for (int32_t i = 0; i < rows; i++)
        parent[(size_t)i] = i;
    std::map<std::string, int32_t> firstOfFile;
    std::map<int64_t, int32_t> firstOfKey;
    for (int32_t i = 0; i < rows; i++) {
        const auto byFile = firstOfFile.emplace(files[(size_t)i], i);
        if (!byFile.second)
            TlJoin(parent, i, byFile.first->second);
        const int64_t key = (size_t)i < groupKeys.size() ? groupKeys[(size_t)i] : -1;
        if (key >= 0) {
            const auto byKey = firstOfKey.emplace(key, i);
            if (!byKey.second)
                TlJoin(parent, i, byKey.first->second);
        }
    }
    // A row may still point at an intermediate one, so each entry is resolved to its final root
    // before the vector is returned.
    for (int32_t i = 0; i < rows; i++)
        parent[(size_t)i] = TlFind(parent, i);
    return parent;
}

// The wording follows the count: 1 gives "1 clip needs" and "it plays", 3 gives "3 clips need" and
// "they play".
std::string AAFLiftTooLoudNote(int count)
{
    char text[128];
    std::snprintf(text, sizeof(text), "%d clip%s need%s more clip gain than an AAF carries (+28 dB), so %s quieter there",
                  count, count == 1 ? "" : "s", count == 1 ? "s" : "", count == 1 ? "it plays" : "they play");
    return text;
}

// Settles one write gain for each component, then divides the clip gains by it so playback level
// is unchanged. It needs the complete table, as a row added later would miss its correction.
static bool TlLift(AAFExportRun& run)
{
    // Read from the calling thread's lift run. If a path is listed more than once, its last entry
    // counts.
    std::map<std::string, float> lowered;
    for (const auto& e : LiftRunForThisThread().files)
        lowered[e.first] = e.second;
    bool any = false;
    for (const auto& e : lowered)
        if (e.second < 1.0f)
            any = true;
    AAFClipTable& t = run.table;
    if (!any || t.Rows() == 0)
        return true;

    const std::vector<int32_t> root = AAFLiftComponents(t.files, run.multichannel.groupKeys);
    std::map<int32_t, std::vector<std::pair<std::string, float>>> members; // by root, ascending
    for (size_t i = 0; i < t.Rows(); i++) {
        // A file the lift run does not list takes part at gain 1, so it can still be brought down
        // with the rest of its component.
        const auto g = lowered.find(t.files[i]);
        members[root[i]].push_back({t.files[i], g == lowered.end() ? 1.0f : g->second});
    }
    std::map<int32_t, float> common;
    bool allOk = true;
    // Every component is handled even after one fails; the failure is reported once, after the
    // loop.
    for (const auto& [r, list] : members) {
        bool ok = true;
        common[r] = ExportLiftUnify(list, ok);
        allOk = allOk && ok;
    }
    if (!allOk) {
        NoteExportFailReason("a clip could not be written below full scale");
        return false;
    }

    int raised = 0, tooLoud = 0;
    for (size_t n = 0; n < t.Rows() && n < t.gains.size(); n++) {
        const float g = common[root[n]];
        if (!(g < 1.0f))
            continue;
        // A file written at 0.5 turns a clip gain of 1.0 into 2.0, and the product stays 1.0.
        t.gains[n] = t.gains[n] / g;
        raised++;
        // A gain of 25 is about 27.96 dB, the +28 dB named in the note.
        if (t.gains[n] > 25.0f)
            tooLoud++;
    }
    printf("[Export] never clips: %d clip file(s) written lower, their clip gain raised to match\n", raised);
    if (!run.reaper && tooLoud > 0)
        ExportLiftNoteAdd(AAFLiftTooLoudNote(tooLoud));
    return true;
}

// [SECTION] the phase

bool AAFTrackLayout(AAFExportRun& run)
{
    AAFClipTable& t = run.table;
    const size_t rows = t.Rows();
    // Later steps index these columns by row without checking, so unequal lengths must stop here.
    // The optional columns are left out of the test because they may be short.
    if (t.clipNames.size() != rows || t.starts.size() != rows || t.lengths.size() != rows ||
        t.sourceOffsets.size() != rows || t.fileLengths.size() != rows || t.tracks.size() != rows) {
        NoteExportFailReason("the clip table's columns disagree");
        TlRecordAll(t);
        return false;
    }
    // The order matters. Silent seats come first so the log can count them, and the log runs
    // before the returns are appended. Recording precedes the lift so that a failed lift still
    // leaves every file tracked, and the lift is last because it needs all rows and keys.
    const TlSilentResult silent = TlSilentSeats(run);
    if (!silent.ok)
        return false;
    TlLogLayout(run, silent);
    TlMarkers(run);
    TlReverbReturns(run);
    TlRecordEssence(run);
    return TlLift(run);
}
