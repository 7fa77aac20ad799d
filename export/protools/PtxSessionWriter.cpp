/*
 * Builds a Pro Tools session from an edit plan by loading templates and changing them in memory
 * until they hold the plan's tracks, files, clips and markers. BuildPTXFile checks the input, then
 * drives one SwRun through a fixed order: tracks, audio files, clip groups, markers, start and
 * creator, location, save. The order matters because Tracks fills trackName and AudioFiles fills
 * frames and fileIndex, which PlaceGroup reads, and the names gathered on the way go to Relocate
 * at the end. LayOutGroup does the sample arithmetic for trims, fades and crossfades without
 * touching the session. The first failure or cancellation ends the run with its reason in note.
 */
#include "export/protools/PtxSessionWriter.h"

#include "export/ExportCleanup.h"
#include "export/ExportJob.h"
#include "export/ExportProgress.h"
#include "export/protools/PtxAddTrack.h"
#include "export/protools/PtxAudioFile.h"
#include "export/protools/PtxClipEQ.h"
#include "export/protools/PtxClipGain.h"
#include "export/protools/PtxFile.h"
#include "export/protools/PtxLocation.h"
#include "export/protools/PtxMarkers.h"
#include "export/protools/PtxPalette.h"
#include "export/protools/PtxPlace.h"
#include "export/protools/PtxSampleRate.h"
#include "export/protools/PtxSessionStart.h"
#include "export/protools/PtxSubClip.h"
#include "export/protools/PtxTemplates.h"
#include "model/Timecode.h"
#include "platform/Seams.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <utility>

// The clip's name up to its last ".", the whole name without one.
static std::string SwBaseName(const std::string& name)
{
    // The last dot decides, so "take.01.wav" gives "take.01" and ".wav" gives an empty name.
    const size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

namespace Ptx {

// When set, it runs at each checkpoint before the cancel flag is read, so a hook that raises the
// flag stops the export at that same checkpoint.
std::function<void(Checkpoint)> g_cancelCheckSeam;

// One set per thread, so exports on different threads don't mix their figures. BuildPTXFile resets
// it on entry, so it has to be read on the exporting thread before that thread's next export.
static thread_local WriterTimes t_writerTimes;
WriterTimes& WriterTimesForThisThread() { return t_writerTimes; }

const char* WriterTimeName(WriterTimes::Kind kind)
{
    // Indexed by Kind, so the order here must follow the enum. A kind added there without a name
    // here would come back as a null pointer, not as an empty string.
    static const char* const s_names[WriterTimes::kKinds] = {"templates", "sample rate", "tracks", "files",
                                                             "clips",     "clip gain",   "clip EQ", "placement",
                                                             "markers",   "start and creator", "location", "save"};
    return kind >= 0 && kind < WriterTimes::kKinds ? s_names[kind] : "";
}

int32_t SessionRateCode(float fps, bool dropFrame)
{
    // The tolerance absorbs float rounding and exact ratios such as 24000/1001, yet stays far
    // below the 0.024 between 23.976 and 24, so no rate matches two codes.
    auto near = [fps](double rate) { return std::fabs((double)fps - rate) <= 0.001; };
    if (dropFrame)
        return near(29.97) ? 5 : 0;
    if (near(23.976))
        return 9;
    if (near(24.0))
        return 1;
    if (near(25.0))
        return 2;
    if (near(29.97))
        return 3;
    if (near(30.0))
        return 7;
    return 0;
}

// Lays out the clips of one track channel so that none overlap except in a crossfade. On failure
// it returns the clips finished so far together with the reason, so callers must check failure and
// not just clips.
GroupLayout LayOutGroup(std::vector<size_t> rows, const GroupRows& in)
{
    GroupLayout out;
    std::string& failure = out.failure;
    // Clips with equal starts keep row order, which makes the result repeatable: the lower row
    // keeps its place and the other one gives way.
    std::stable_sort(rows.begin(), rows.end(), [&](size_t a, size_t b) {
        return in.starts[a] != in.starts[b] ? in.starts[a] < in.starts[b] : a < b;
    });

    // Pass 1: each clip's span once the session start and earlier clips took
    // their share, and the crossfade it makes into the next.
    struct Kept {
        size_t row;
        int64_t p, L, s, fadeIn, fadeOut, cross;
    };
    std::vector<Kept> kept;
    int64_t cursor = 0, pending = 0;
    for (size_t k = 0; k < rows.size(); k++) {
        const size_t i = rows[k];
        int64_t p = in.starts[i] - in.start;
        // The part before the session start is cut off and the source moves on by as much. With
        // the start at 1000, a clip at 900 of length 500 and source offset 20 becomes position 0,
        // length 400, source 120.
        const int64_t before = std::min<int64_t>(p, 0);
        int64_t L = in.lengths[i] + before;
        int64_t s = in.sourceOffsets[i] - before;
        p = std::max<int64_t>(p, 0);
        if (L <= 0)
            continue;
        // A missing or non-positive fade counts as none. Each fade is held to half the clip, so a
        // fade-in and a fade-out cannot meet: 80 samples wanted on a clip of 100 become 50.
        auto fadeOf = [&](const std::vector<int32_t>& v) {
            return i < v.size() && v[i] > 0 ? std::min<int64_t>(L / 2, v[i]) : 0;
        };
        int64_t fadeIn = fadeOf(in.fadeIns), fadeOut = fadeOf(in.fadeOuts);
        // An overlap without a crossfade is settled in favour of the earlier clip. If that one
        // ends at 100 and this one runs from 0 for 150, this one keeps its last 50 samples, placed
        // at 100. One lying wholly under the earlier clip is dropped. With a crossfade pending the
        // overlap must stay, since pass 2 places the cut inside it.
        if (p < cursor && pending == 0) {
            const int64_t d = cursor - p;
            L -= d;
            s += d;
            p = cursor;
            if (L <= 0) {
                pending = 0;
                continue;
            }
            fadeIn = std::min(fadeIn, L / 2);
            fadeOut = std::min(fadeOut, L / 2);
        }
        // The samples at the clip's head already taken by its fade-in or by the crossfade from the
        // clip before. An incoming crossfade replaces the fade-in.
        int64_t head = fadeIn;
        if (pending != 0) {
            fadeIn = 0;
            head = pending;
        }
        int64_t cross = 0;
        if (k + 1 < rows.size()) {
            const size_t j = rows[k + 1];
            const int64_t nextStart = in.starts[j] - in.start;
            const int64_t nextLength = in.lengths[j];
            // A crossfade needs the next clip to start strictly inside this one and to end after
            // it. A next clip with the same start, or one contained in this clip, is trimmed or
            // dropped on its own turn instead.
            if (nextStart > p && nextStart < p + L && nextStart + nextLength > p + L) {
                // Limited to what the head leaves free. A clip of 100 with a fade-in of 30 whose
                // successor starts at 10 overlaps by 90 but crossfades over 70.
                cross = std::max<int64_t>(0, std::min({L - head, p + L - nextStart, nextLength}));
                // A crossfade of one sample would halve to nothing, so it is dropped, and the next
                // clip is then trimmed like any other overlap.
                if (cross >= 2)
                    fadeOut = 0;
                else
                    cross = 0;
            }
        }
        kept.push_back(Kept{i, p, L, s, fadeIn, fadeOut, cross});
        cursor = p + L;
        pending = cross;
    }

    // Pass 2: each crossfade centred on a cut, the later clip starting half
    // of it later in time and in its file; then the file's own bounds.
    int64_t shift = 0;
    for (size_t m = 0; m < kept.size(); m++) {
        // Worked case: clip A runs 0 to 100 and clip B 80 to 180, so cross is 20 and the cut falls
        // at 90. A is shortened to 90. B gets shift 10: it starts at 90, reads 10 samples later in
        // its file and is 90 long.
        const Kept& e = kept[m];
        LaidClip c;
        c.row = e.row;
        c.position = e.p + shift;
        c.source = e.s + shift;
        c.length = e.L - shift;
        // A non-zero shift means the previous clip set a cut, so its cross is the one coming in.
        // It has to be read before shift is cleared for this clip's own cut.
        const int64_t crossIn = shift != 0 ? kept[m - 1].cross : 0;
        shift = 0;
        int64_t cut = 0;
        if (e.cross > 0 && m + 1 < kept.size()) {
            cut = kept[m + 1].p + e.cross / 2;
            c.length = cut - c.position;
            shift = e.cross / 2;
        }
        c.name = SwBaseName(in.clipNames[e.row]);
        // Only a clip squeezed between two crossfades whose cuts cross comes
        // out empty here; leaving it out would leave the crossfade before
        // it pointing at the clip after it.
        if (c.length <= 0) {
            failure = "clip " + c.name + " is shorter than its crossfades";
            return out;
        }
        // A row without a frame count has 0 frames, so the check below refuses it.
        const int64_t frames = e.row < in.frames.size() ? in.frames[e.row] : 0;
        if (c.source < 0 || c.source >= frames) {
            failure = "clip " + c.name + " starts outside its file";
            return out;
        }
        bool crossOut = false;
        // A plain clip running past its file is shortened: source 900 and length 200 in a file of
        // 1000 frames gives length 100 and pastEnd 100. Before a crossfade that isn't possible,
        // since the clip has to reach the cut. The failed clip never enters clips, so its overrun
        // is returned in separate fields.
        if (c.source + c.length > frames) {
            c.pastEnd = c.source + c.length - frames;
            if (cut > 0) {
                failure = "clip " + c.name + " ends before its crossfade";
                out.failureName = c.name;
                out.failurePastEnd = c.pastEnd;
                return out;
            }
            c.length = frames - c.source;
        } else if (cut > 0) {
            crossOut = true;
            // The crossfade goes on reading this file after the cut, so half its length must exist
            // there too.
            if (c.source + c.length + e.cross / 2 > frames) {
                failure = "clip " + c.name + " ends before its crossfade";
                return out;
            }
        }
        // The later clip is heard before the cut as well, so its file must hold half the crossfade
        // ahead of the clip's source. This fails when the planned source offset was negative.
        if (crossIn != 0 && c.source < crossIn / 2) {
            failure = "clip " + c.name + " starts after its crossfade";
            return out;
        }
        // The free span is what no crossfade covers. An odd crossfade of 21 lies 10 before its cut
        // and 11 after, so the part after the cut is the total less the half, not simply the half.
        const int64_t freeStart = crossIn != 0 ? c.position + (crossIn - crossIn / 2) : c.position;
        const int64_t freeEnd = crossOut ? cut - e.cross / 2 : c.position + c.length;
        if (freeEnd - freeStart < 0) {
            failure = "clip " + c.name + " is shorter than its crossfades";
            return out;
        }
        // Fades are fitted again because the cut or the file's end may have shortened the clip
        // since pass 1. In the case of 70 above, the crossfade begins at 10, so the fade-in of 30
        // shrinks to 10.
        c.fadeIn = crossIn != 0 ? 0 : std::max<int64_t>(0, std::min(freeEnd - c.position, e.fadeIn));
        // The fade-out gets what remains after the fade-in or the incoming crossfade. A clip cut
        // down to 300 with a fade-in of 200 keeps at most 100 for its fade-out.
        c.fadeOut = crossOut ? 0
                             : std::max<int64_t>(0, std::min(c.position + c.length -
                                                                 std::max(c.position + c.fadeIn, freeStart),
                                                             e.fadeOut));
        if (crossOut) {
            c.cut = cut;
            c.crossfade = e.cross;
        }
        out.clips.push_back(std::move(c));
    }
    return out;
}

} // namespace Ptx

namespace {

// Adds the scope's time to its kind.
struct SwTimed {
    Ptx::WriterTimes::Kind kind;
    double from = Seams::MonoSeconds();
    explicit SwTimed(Ptx::WriterTimes::Kind k) : kind(k) {}
    // Runs on every way out of the scope, so steps that fail are counted too.
    ~SwTimed()
    {
        Ptx::WriterTimes& t = Ptx::WriterTimesForThisThread();
        t.calls[kind]++;
        t.ms[kind] += (Seams::MonoSeconds() - from) * 1000.0;
    }
};

// Everything one call works with.
struct SwRun {
    // The references are filled by position in BuildPTXFile, in the order declared here. Several
    // neighbours share a type, such as starts, lengths and sourceOffsets, so swapping two of them
    // would still compile and mix up the plan.
    const std::string& path;
    const PTXSessionOptions& options;
    const std::vector<std::string>& files;
    const std::vector<std::string>& clipNames;
    const std::vector<int64_t>& starts;
    const std::vector<int64_t>& lengths;
    const std::vector<int64_t>& sourceOffsets;
    const std::vector<int32_t>& tracks;
    const std::vector<std::string>& trackNames;
    const std::vector<int32_t>& trackBuses;
    const std::vector<std::string>& busNames;
    int32_t sampleRate;
    const std::vector<int32_t>& fadeIns;
    const std::vector<int32_t>& fadeOuts;
    const std::vector<AAFClipAutomation>& automation;
    const std::vector<float>& gains;
    const std::vector<AAFMarker>& markers;
    const AAFMultichannelPlan& plan;
    int64_t start;
    float fps;
    bool dropFrame;
    std::string& note;

    Ptx::File session{}, trackTemplate{}, parts{}, markerTemplate{};
    std::mt19937 rng{};
    uint32_t stamp = 0;
    Ptx::Location location{};
    std::set<std::string> givenNames{}; // tracks and folders
    std::set<std::string> markerNames{};
    std::map<int32_t, std::string> trackName{};
    std::map<std::string, int64_t> frames{};      // per essence path
    std::map<std::string, uint32_t> fileIndex{}; // per essence path

    // A failed operation: its subject and the session's error text.
    bool Fail(const std::string& subject)
    {
        note = subject + ": " + session.error;
        return false;
    }
    // For failures found by this code itself, where session.error has nothing to say.
    bool Refuse(const std::string& text)
    {
        note = text;
        return false;
    }
    bool Cancelled(Ptx::Checkpoint at)
    {
        if (Ptx::g_cancelCheckSeam)
            Ptx::g_cancelCheckSeam(at);
        if (!g_exportCancel.load())
            return false;
        note = "cancelled";
        return true;
    }
    int32_t BusOf(int32_t t) const
    {
        return t >= 0 && (size_t)t < trackBuses.size() ? trackBuses[(size_t)t] : -1;
    }
    std::optional<int16_t> BusColour(int32_t b) const
    {
        if (b < 0 || (size_t)b >= options.busColours.size() || options.busColours[(size_t)b] == 0)
            return std::nullopt;
        return Ptx::PaletteIndex((uint32_t)options.busColours[(size_t)b]);
    }
    std::string Unique(const std::string& wanted)
    {
        // Tracks and folders share one set of names, and folders are named before their tracks. A
        // track called "Dialog" inside a folder "Dialog" therefore becomes "Dialog 2". The number
        // is added after the cut, so a repeated name can run past the limit.
        const std::string cut = Ptx::Utf8Cut(wanted, 200);
        std::string name = cut;
        for (int k = 2; givenNames.count(name); k++)
            name = cut + " " + std::to_string(k);
        givenNames.insert(name);
        return name;
    }

    bool Tracks();
    bool AddOneTrack(int32_t t, const std::string& folder);
    bool AudioFiles();
    bool Groups();
    bool PlaceGroup(int32_t track, int32_t channel, bool combined, const std::vector<size_t>& rows);
    bool Markers(int64_t& leftOut);
    bool StartAndCreator();
    bool RelocateAndSave();
};

bool SwRun::Tracks()
{
    // Tracks without a clip of positive length are not created. The set puts the rest in track
    // number order.
    std::set<int32_t> set;
    for (size_t i = 0; i < files.size(); i++)
        if (lengths[i] > 0)
            set.insert(tracks[i]);
    std::set<int32_t> folders;
    for (int32_t t : set) {
        // Already added together with an earlier track of the same bus.
        if (trackName.count(t))
            continue;
        const int32_t b = BusOf(t);
        if (b < 0 || folders.count(b)) {
            if (!AddOneTrack(t, ""))
                return false;
            continue;
        }
        folders.insert(b);
        const std::string wanted =
            (size_t)b < busNames.size() && !busNames[(size_t)b].empty() ? busNames[(size_t)b]
                                                                         : "Bus " + std::to_string((int64_t)b + 1);
        const std::string folder = Unique(wanted);
        bool added;
        {
            const SwTimed timed(Ptx::WriterTimes::Track);
            added = Ptx::AddTrack(session, trackTemplate, "Folder 1", folder, "", BusColour(b), rng, stamp);
        }
        if (!added)
            return Fail("folder " + folder);
        // All tracks of the bus follow their folder at once. With tracks 0 and 2 on one bus and
        // track 1 on none, the order of adding is folder, 0, 2, 1.
        for (int32_t u : set)
            if (!trackName.count(u) && BusOf(u) == b && !AddOneTrack(u, folder))
                return false;
    }
    return true;
}

bool SwRun::AddOneTrack(int32_t t, const std::string& folder)
{
    // The donor is the template track to copy, chosen by channel count; a track absent from
    // trackChannels takes "Audio 1". The number in a donor's name is not its channel count: eight
    // channels take "Audio 12".
    const char* donor = "Audio 1";
    const auto channels = plan.trackChannels.find(t);
    if (channels != plan.trackChannels.end()) {
        switch (channels->second) {
        case 1: donor = "Audio 1"; break;
        case 2: donor = "Audio 2"; break;
        case 6: donor = "Audio 6"; break;
        case 8: donor = "Audio 12"; break;
        default:
            return Refuse("a " + std::to_string(channels->second) + "-channel track has no Pro Tools template");
        }
    }
    const std::string wanted = t >= 0 && (size_t)t < trackNames.size() && !trackNames[(size_t)t].empty()
                                   ? trackNames[(size_t)t]
                                   : "Audio " + std::to_string((int64_t)t + 1);
    const std::string name = Unique(wanted);
    // PlaceGroup finds the track in the session by this name, so it must be the unique one and not
    // the name asked for.
    trackName[t] = name;
    if (Cancelled(Ptx::Checkpoint::Track))
        return false;
    const SwTimed timed(Ptx::WriterTimes::Track);
    if (!Ptx::AddTrack(session, trackTemplate, donor, name, folder, BusColour(BusOf(t)), rng, stamp))
        return Fail("track " + name);
    return true;
}

bool SwRun::AudioFiles()
{
    for (size_t i = 0; i < files.size(); i++) {
        // Several clips can share a file, which is added once, at its first clip of positive
        // length.
        if (lengths[i] <= 0 || fileIndex.count(files[i]))
            continue;
        // The essence lies under its temporary name until the delivery is kept.
        const std::string readFrom = ExportCurrentPath(files[i]);
        frames[files[i]] = Ptx::WavFrameCount(readFrom);
        if (Cancelled(Ptx::Checkpoint::File))
            return false;
        uint32_t wholeClip = 0;
        const SwTimed timed(Ptx::WriterTimes::File);
        if (!Ptx::AddAudioFile(session, files[i], rng, wholeClip, nullptr, &parts, &location, true, &readFrom))
            return Fail("file " + clipNames[i]);
        const size_t slash = files[i].find_last_of("/\\");
        const std::string name = slash == std::string::npos ? files[i] : files[i].substr(slash + 1);
        // PlaceGroup refers to files by index, which is looked up by the bare name once the file
        // is in the session.
        const int index = Ptx::FileIndexOf(session, name);
        if (index < 0)
            return Refuse("file " + name + " not found after adding it");
        fileIndex[files[i]] = (uint32_t)index;
    }
    return true;
}

bool SwRun::Groups()
{
    // Overlaps are settled per track and channel, so clips in different channels of one
    // multichannel track never trim each other. Tracks without a channel plan use channel 0.
    std::map<std::pair<int32_t, int32_t>, std::vector<size_t>> groups;
    for (size_t i = 0; i < files.size(); i++) {
        if (lengths[i] <= 0)
            continue;
        const bool combined = plan.trackChannels.count(tracks[i]) != 0;
        const int32_t channel = combined && i < plan.seats.size() ? plan.seats[i] : 0;
        groups[{tracks[i], channel}].push_back(i);
    }
    for (const auto& [key, rows] : groups)
        if (!PlaceGroup(key.first, key.second, plan.trackChannels.count(key.first) != 0, rows))
            return false;
    return true;
}

bool SwRun::PlaceGroup(int32_t track, int32_t channel, bool combined, const std::vector<size_t>& rows)
{
    // Sized for the whole plan because LayOutGroup looks frames up by row number. Rows of other
    // groups stay 0 and are not read.
    std::vector<int64_t> rowFrames(files.size(), 0);
    for (size_t i : rows)
        rowFrames[i] = frames[files[i]];
    const Ptx::GroupRows in{starts, lengths, sourceOffsets, fadeIns, fadeOuts, clipNames, rowFrames, start};
    const Ptx::GroupLayout laid = Ptx::LayOutGroup(rows, in);

    std::vector<Ptx::PlaceItem> items;
    for (const Ptx::LaidClip& c : laid.clips) {
        const size_t i = c.row;
        if (c.pastEnd > 0)
            printf("[PTX] %s: %lld samples past its file's end, ended there\n", c.name.c_str(), (long long)c.pastEnd);
        if (Cancelled(Ptx::Checkpoint::Clip))
            return false;
        uint32_t clip = 0;
        bool done;
        {
            const SwTimed timed(Ptx::WriterTimes::Clip);
            done = Ptx::AddSubClip(session, fileIndex[files[i]], (uint64_t)c.source, (uint64_t)c.length, c.name, rng,
                                   clip, nullptr, &parts);
        }
        if (!done)
            return Fail("clip " + c.name);
        // Where the plan put the clip, negative if that was before the session start. It shows how
        // much the layout took off the front: planned at 80 with length 100 and laid at 90, the
        // gain line gets 10 as the offset and 90 as the rest.
        const int64_t placedAt = starts[i] - start;
        const std::vector<Ptx::GainPoint> points =
            PtxGainLine(i < gains.size() ? gains[i] : 1.0f, i < automation.size() ? &automation[i] : nullptr,
                        lengths[i], c.position - placedAt, placedAt + lengths[i] - c.position);
        if (!points.empty()) {
            const SwTimed timed(Ptx::WriterTimes::Gain);
            if (!Ptx::SetClipGain(session, clip, (uint64_t)c.source, points))
                return Fail("gain of " + c.name);
        }
        // The block number sits above the low 20 bits of the group key: 3145733 is 3 * 1048576 +
        // 5, so block 3. Without a key the block is -1, and the clip gets neither EQ nor a block
        // colour.
        const int64_t key = i < plan.groupKeys.size() ? plan.groupKeys[i] : -1;
        const int64_t block = key >= 0 ? key >> 20 : -1;
        if (block >= 0 && (size_t)block < options.clipEQ.size() && options.clipEQ[(size_t)block].Active()) {
            const SwTimed timed(Ptx::WriterTimes::EQ);
            if (!Ptx::SetClipEQ(session, clip, PtxClipEQ(options.clipEQ[(size_t)block], sampleRate), rng, nullptr,
                                &parts))
                return Fail("EQ of " + c.name);
        }
        int16_t colour = -2;
        if (block >= 0 && (size_t)block < options.blockColours.size() && options.blockColours[(size_t)block] != 0)
            colour = Ptx::PaletteIndex((uint32_t)options.blockColours[(size_t)block]);

        if (c.fadeIn > 0)
            items.push_back(Ptx::PlaceItem{1, 0, (uint64_t)c.position, 0, c.fadeIn, -2, 1});
        // Items go in by time: fade-in, clip, then the crossfade or fade-out at its end. The
        // earlier clip of a pair adds the crossfade, at the cut, and the later clip has no fade-in
        // of its own, so the crossfade is added once.
        items.push_back(Ptx::PlaceItem{0, clip, (uint64_t)c.position, 0, 0, colour, 0});
        if (c.crossfade > 0)
            items.push_back(Ptx::PlaceItem{3, 0, (uint64_t)c.cut, c.crossfade / 2, c.crossfade, -2, 1});
        else if (c.fadeOut > 0)
            items.push_back(Ptx::PlaceItem{2, 0, (uint64_t)(c.position + c.length), 0, c.fadeOut, -2, 2});
    }
    if (laid.failurePastEnd > 0)
        printf("[PTX] %s: %lld samples past its file's end, ended there\n", laid.failureName.c_str(),
               (long long)laid.failurePastEnd);
    // Checked after the loop, so clips laid out before the failure are already in the session.
    // That does no harm because a refused session is never saved.
    if (!laid.failure.empty())
        return Refuse(laid.failure);
    // Happens when all the group's clips end before the session start. Their track stays in the
    // session, empty.
    if (items.empty())
        return true;
    if (Cancelled(Ptx::Checkpoint::Channel))
        return false;
    const std::string& name = trackName[track];
    // Channels count from 1 here, so seat 0 becomes 1, and 0 marks a track that isn't
    // multichannel.
    const uint32_t on = combined ? (uint32_t)channel + 1 : 0;
    const SwTimed timed(Ptx::WriterTimes::Place);
    if (!Ptx::PlaceOn(session, name, on, items, nullptr, &parts))
        return Fail("clips on " + name + (combined ? " channel " + std::to_string(on) : std::string()));
    return true;
}

bool SwRun::Markers(int64_t& leftOut)
{
    leftOut = 0;
    if (markers.empty())
        return true;
    const SwTimed timed(Ptx::WriterTimes::Markers);
    if (!Ptx::LoadShippedTemplate(markerTemplate, options.templatesFolder + "/", Ptx::kMarkersTemplate))
        return Refuse(Ptx::TemplatesRefusal(options.templatesFolder + "/"));
    std::vector<Ptx::Marker> kept;
    for (const AAFMarker& m : markers) {
        const int64_t at = m.position - start;
        if (at < 0) {
            leftOut++;
            continue;
        }
        // The number counts the markers kept so far in plan order, before sorting, so an unnamed
        // marker after two kept ones is "Marker 3" wherever it lies in time.
        const std::string name =
            m.name.empty() ? "Marker " + std::to_string(kept.size() + 1) : Ptx::Utf8Cut(m.name, 255);
        kept.push_back(Ptx::Marker{at, name});
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Ptx::Marker& a, const Ptx::Marker& b) { return a.position < b.position; });
    for (const Ptx::Marker& m : kept)
        markerNames.insert(m.name);
    if (!Ptx::AddMarkers(session, markerTemplate, kept, rng))
        return Fail("markers");
    return true;
}

bool SwRun::StartAndCreator()
{
    const SwTimed timed(Ptx::WriterTimes::Start);
    const Timecode::Rate rate = Timecode::RateFromFps(fps, dropFrame);
    const double seconds = (double)start / (double)sampleRate;
    const double perSecond = rate.fractional ? rate.nominal * 1000.0 : (double)rate.nominal;
    // Fractional rates run at nominal * 1000 / 1001. At 48000 Hz and 29.97 fps, a start of
    // 172972800 samples is 3603.6 seconds, and 3603.6 * 30000 / 1001 gives frame 108000.
    const double frame = std::round(seconds * perSecond / (rate.fractional ? 1001.0 : 1.0));
    // Put as a negated range test so that a NaN is refused too, before the cast to an integer.
    if (!(frame >= 0.0 && frame <= (double)0x7FFFFFFF))
        return Refuse("the start timecode is out of range");
    if (!Ptx::SetSessionStart(session, Ptx::SessionRateCode(fps, dropFrame), dropFrame, (uint32_t)frame))
        return Fail("session start");
    if (!Ptx::SetCreator(session, "Tarnwell", options.version.empty() ? std::string("1") : options.version,
                         "MacOS"))
        return Fail("created by");
    return true;
}

bool SwRun::RelocateAndSave()
{
    // Every name that may stay in the session.
    std::set<std::string> names = givenNames;
    names.insert(markerNames.begin(), markerNames.end());
    names.insert(trackNames.begin(), trackNames.end());
    for (const auto& [track, name] : trackName)
        names.insert(name);
    for (const std::string& c : clipNames) {
        // Clips are added under the base name, and the full name is kept beside it.
        names.insert(c);
        names.insert(SwBaseName(c));
    }
    {
        const SwTimed timed(Ptx::WriterTimes::Relocate);
        if (!Ptx::Relocate(session, location, rng, stamp, nullptr, &names))
            return Fail("location");
    }
    const SwTimed timed(Ptx::WriterTimes::Save);

    // Inside an export the session goes under the transaction's temporary
    // name, which the keep renames to path.
    std::string target = path;
    // The claim comes before Save, so a target that cannot be claimed ends the export before the
    // session is written.
    if (g_exportCleanup) {
        target = ExportPartialPath(path);
        if (!ExportClaimPartial(path, Ptx::SavePartialPath(target)))
            return Refuse("cannot create " + path);
    }
    if (!session.Save(target)) {
        note = session.error;
        return false;
    }
    Ptx::WriterTimesForThisThread().sessionBytes = session.bytes.size();
    return true;
}

} // namespace

uint32_t Ptx::SessionStamp(double unixSeconds)
{
    // The constant is the number of seconds from 1904 to 1970. The sum keeps its low 32 bits.
    uint32_t stamp = (uint32_t)((uint64_t)(int64_t)std::floor(unixSeconds) + 2082844800ull);
    // Every identifier the writer makes starts with the stamp, and none may
    // hold the block marker: at a second whose stamp holds it, no track could
    // be added and the session would fail. The first second from now whose
    // four bytes are all free of it.
    for (int i = 3; i >= 0; i--) {
        const int shift = 8 * i;
        if (((stamp >> shift) & 0xFFu) != kMarker)
            continue;
        // Raising a byte clears those below it, as a carry would: with marker M, the bytes 12 M 34
        // 56 become 12 M+1 00 00. Going from the top byte down gives the earliest such second. M
        // must be neither 0 nor 0xFF, or the result could hold it again or overflow its byte.
        const uint32_t below = shift == 0 ? 0u : (uint32_t(1) << shift) - 1;
        stamp = (stamp & ~below & ~(0xFFu << shift)) | ((uint32_t)(kMarker + 1) << shift);
    }
    return stamp;
}

bool BuildPTXFile(const std::string& path, const PTXSessionOptions& options, const std::vector<std::string>& files,
                  const std::vector<std::string>& clipNames, const std::vector<int64_t>& starts,
                  const std::vector<int64_t>& lengths, const std::vector<int64_t>& sourceOffsets,
                  const std::vector<int32_t>& tracks, const std::vector<std::string>& trackNames,
                  const std::vector<int32_t>& trackBuses, const std::vector<std::string>& busNames, int32_t sampleRate,
                  const std::vector<int32_t>& fadeIns, const std::vector<int32_t>& fadeOuts,
                  const std::vector<AAFClipAutomation>& automation, const std::vector<float>& gains,
                  const std::vector<AAFMarker>& markers, const AAFMultichannelPlan& plan, int64_t start, float fps,
                  bool dropFrame, std::string& note)
{
    note.clear();
    Ptx::WriterTimesForThisThread() = Ptx::WriterTimes{};
    // 1. Inputs.
    const size_t n = files.size();
    // Only these lists must cover every file. Fades, gains, automation and seats may be shorter,
    // since each is checked where it is read and falls back to no fade, unity gain, no automation
    // or channel 0.
    if (starts.size() < n || lengths.size() < n || sourceOffsets.size() < n || tracks.size() < n ||
        clipNames.size() < n) {
        note = "the clip plan is incomplete";
        return false;
    }
    if (sampleRate != 44100 && sampleRate != 48000 && sampleRate != 96000 && sampleRate != 192000) {
        note = "Pro Tools sessions are written at 44.1, 48, 96 and 192 kHz for now";
        return false;
    }
    if (Ptx::SessionRateCode(fps, dropFrame) == 0) {
        note = "Pro Tools sessions are written at 23.976, 24, 25, 29.97 (drop or not) and 30 fps for now";
        return false;
    }

    SwRun run{path,     options,  files,    clipNames, starts,     lengths, sourceOffsets, tracks, trackNames,
              trackBuses, busNames, sampleRate, fadeIns, fadeOuts, automation, gains, markers, plan,
              start,    fps,      dropFrame, note};

    // 2. Templates. A failed session is thrown away whole, so no operation
    // needs to keep a copy to put back.
    const std::string folder = options.templatesFolder + "/";
    {
        const SwTimed timed(Ptx::WriterTimes::Templates);
        if (!Ptx::LoadShippedTemplate(run.session, folder, Ptx::kSessionTemplate) ||
            !Ptx::LoadShippedTemplate(run.trackTemplate, folder, Ptx::kTracksTemplate) ||
            !Ptx::LoadShippedTemplate(run.parts, folder, Ptx::kPartsTemplate))
            return run.Refuse(Ptx::TemplatesRefusal(folder));
    }
    run.session.atomic = false;

    // 3. Rate.
    {
        const SwTimed timed(Ptx::WriterTimes::Rate);
        if (!Ptx::SetSampleRate(run.session, (uint32_t)sampleRate))
            return run.Fail("sample rate");
    }

    // 4. One generator for every new identifier, and the 1904-based stamp.
    uint32_t seed = 0;
    // A short read from the system's random source falls back to the standard library's, so the
    // seed is never left at its initial 0 for that reason.
    if (Seams::RandomBytes(&seed, sizeof seed) != sizeof seed)
        seed = std::random_device{}();
    run.rng.seed(seed);
    run.stamp = Ptx::SessionStamp(Seams::WallSeconds());

    // 5. Where the session will live.
    if (!Ptx::MacLocation(path, run.location, note))
        return false;

    // 6-9. Tracks, files, clips and their placement.
    if (!run.Tracks() || !run.AudioFiles() || !run.Groups())
        return false;

    // 10. Markers.
    int64_t leftOut = 0;
    if (!run.Markers(leftOut))
        return false;

    // 11-14.
    if (!run.StartAndCreator() || !run.RelocateAndSave())
        return false;

    // 15.
    if (leftOut > 0)
        g_exportPTXNote = std::to_string(leftOut) + (leftOut == 1 ? " marker is" : " markers are") +
                          " before the Pro Tools session's start, so not in it";
    // Markers left out do not fail the export. They are reported through g_exportPTXNote, which is
    // set only once the session has been saved.
    return true;
}
