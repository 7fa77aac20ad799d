/*
 * Writes a REAPER project for a set of exported clips, along with the multichannel WAV files it
 * refers to. BuildRPPFile makes each clip an item or a member of a join group, has the groups
 * joined by RppJoinWrite, settles fades and regions, and passes the result to RppProjectText. Fade
 * limits have to be applied before overlaps are crossfaded, because the crossfade step fills fades
 * that are still zero and its lengths would otherwise be cut. Files are registered with the
 * cleanup transaction, and the channel files are given up after the project text has been written
 * and closed.
 */
#include "export/interchange/RppWriter.h"

#include "dsp/TruePeak.h"
#include "export/DeliveryWav.h"
#include "export/ExportCleanup.h"
#include "export/ExportRunJournal.h"
#include "export/ExportWriteFailures.h"
#include "export/NeverClip.h"
#include "export/interchange/RppGuidMaker.h"
#include "export/interchange/RppText.h"
#include "model/Engine.h"
#include "model/ResultBlock.h"
#include "model/SoundFile.h"
#include "model/SyncEvent.h"
#include "model/TextCodecs.h"
#include "platform/FileOps.h"
#include "platform/Files.h"
#include "platform/ForkJoin.h"
#include "platform/Seams.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

// The number of jobs from which work is spread over threads, both for joining and for removing
// spent channel files. Values below 2 count as 2, so a single job stays on one worker.
int g_rppJoinParallelMin = 32;

// Cleared when BuildRPPFile starts and filled just before it returns true, so after a failed run
// the counts are the cleared ones and not those of an earlier project.
static thread_local RppWriteCounts t_rppLastCounts;
RppWriteCounts& RppLastCountsForThisThread() { return t_rppLastCounts; }

// Maps a seat of the plan to the channel index in the file, whose order is that of the mask
// stamped by RppJoinWrite. With 6 channels, seat 1 goes to index 2, seat 2 to index 1 and the last
// seat to index 3. Other widths and seats out of range pass through unchanged, so a negative seat
// stays negative and BuildRPPFile can refuse the job.
int RppSeatToWavIndex(int channels, int seat)
{
    static const int k6[6] = {0, 2, 1, 4, 5, 3};
    static const int k8[8] = {0, 2, 1, 4, 5, 6, 7, 3};
    if (channels == 6 && seat >= 0 && seat < 6)
        return k6[seat];
    if (channels == 8 && seat >= 0 && seat < 8)
        return k8[seat];
    return seat;
}

// Names a joined file after its first member by dropping ".wav" and then a last dotted part of one
// to four letters or digits. "Door.L.wav" becomes "Door.wav", while "Door.Center.wav" keeps its
// name because "Center" has six letters.
std::string RppJoinedName(const std::string& firstMember)
{
    std::string name = firstMember;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".wav") == 0)
        name.resize(name.size() - 4);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        const size_t tail = name.size() - dot - 1;
        bool alnum = tail >= 1 && tail <= 4;
        for (size_t i = dot + 1; alnum && i < name.size(); ++i) {
            const char c = name[i];
            alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        }
        if (alnum)
            name.resize(dot);
    }
    return name + ".wav";
}

int RppTimeModeCode(float fps, bool dropFrame)
{
    struct Rate {
        float fps;
        int code;
    };
    // The entries lie further apart than the 0.01 tolerance (23.976 and 24 differ by 0.024), so a
    // rate matches one at most. The code -1 marks the rate whose code depends on drop frame. A
    // rate that matches none, such as 59.94, gets the code of 24.
    static const Rate kRates[] = {{23.976f, 0}, {24.0f, 1}, {25.0f, 2}, {29.97f, -1}, {30.0f, 5}, {50.0f, 8}, {60.0f, 9}};
    for (const Rate& r : kRates)
        if (std::fabs(fps - r.fps) < 0.01f)
            return r.code < 0 ? (dropFrame ? 3 : 4) : r.code;
    return 1;
}

// Limits the fades of each item by the block it came from. It needs it.block and it.length to be
// set, and it leaves a zero fade on a Fill block so that RppOrderAndCrossfade can still replace it
// with the length of an overlap.
void RppFadesFromBlocks(std::vector<RppItem>& items, const LayerList& blocks)
{
    for (RppItem& it : items) {
        // An item without a block loses its fades here and gets none back later, since the
        // crossfade step skips items whose block is negative.
        if (it.block < 0 || (size_t)it.block >= blocks.size()) {
            it.fadeIn = it.fadeOut = 0.0;
            continue;
        }
        const ResultBlock& B = blocks[(size_t)it.block];
        // A block with xfadeOut gets the same fade-out shape and curve that RppOrderAndCrossfade
        // gives to an overlap.
        it.fadeOutShape = B.xfadeOut ? 5 : 0;
        it.fadeOutCurve = B.xfadeOut ? 0.5 : -1.0;
        const double D = std::max(0.001, (double)B.duration);
        // One fade may take 45 % of the block, so two at this limit take 90 %. The duration is
        // held at 1 ms or more, which keeps the limits above zero for an empty block.
        const double cap = 0.45 * D;
        double ceiling = cap, floorIn = 0.015;
        // For a block with a sync transient the fade-in must not reach past the sync point. With a
        // 1 s block and an audioSyncOffset of 0.01, a requested fade-in of 0.05 is cut to 0.01.
        // The minimum falls from 15 ms to 1.5 ms so that early sync points can be respected too.
        if (B.syncTransient) {
            ceiling = std::min(cap, std::max((double)B.audioSyncOffset, 0.0015));
            floorIn = 0.0015;
        }
        const bool fill = B.procMode == ProcMode::Fill;
        double f = (double)(float)it.fadeIn;
        // NaN fails the comparison with zero, so even on a Fill block it enters this branch and
        // becomes the minimum fade.
        if (!(fill && f <= 0.0)) {
            if (std::isnan(f) || f < floorIn)
                f = floorIn;
            else
                f = std::min(std::max(floorIn, ceiling), f);
        }
        double g = (double)(float)it.fadeOut;
        if (!(fill && g <= 0.0)) {
            if (std::isnan(g) || g < 0.015)
                g = 0.015;
            else
                g = std::min(std::max(cap, 0.015), g);
        }
        // The minimum can exceed the cap on short blocks, so the sum is checked again. With D =
        // 0.02 both fades come out as 0.015, their sum 0.03 is above 0.018, k is 0.6 and each ends
        // at 0.009.
        if (f + g > 0.0 && f + g > 0.9 * D) {
            const double k = 0.9 * D / (f + g);
            f *= k;
            g *= k;
        }
        // The limits above come from the block's duration, and the item may be shorter than its
        // block, so each fade is held to the item's own length as well.
        it.fadeIn = std::min(f, it.length);
        it.fadeOut = std::min(g, it.length);
    }
}

// Position order with NaN after every number.
static bool RppWriterPositionLess(double a, double b)
{
    // Two NaN positions count as equal, which keeps this the strict weak ordering that
    // std::stable_sort requires. With a plain less-than, NaN would be equivalent to every number
    // and the order would no longer be consistent.
    if (std::isnan(a))
        return false;
    if (std::isnan(b))
        return true;
    return a < b;
}

// Sorts by track and then position, which puts the items that may overlap next to each other, and
// compares each item with its direct successor. Only neighbours on one track and from one block
// are crossfaded.
void RppOrderAndCrossfade(std::vector<RppItem>& items)
{
    // Stable, so one session always writes one text.
    std::stable_sort(items.begin(), items.end(), [](const RppItem& a, const RppItem& b) {
        if (a.track != b.track)
            return a.track < b.track;
        return RppWriterPositionLess(a.position, b.position);
    });
    for (size_t i = 0; i + 1 < items.size(); ++i) {
        RppItem& A = items[i];
        RppItem& N = items[i + 1];
        if (A.track != N.track || A.block < 0 || A.block != N.block)
            continue;
        // The length both items share: one at 10.0 with length 2.0, followed by one at 11.5, gives
        // 0.5, and each side that has no fade gets a fade of 0.5 s.
        const double v = A.position + A.length - N.position;
        // Written as a negated comparison so that a NaN overlap is skipped too. The microsecond
        // keeps rounding errors between items that merely touch from becoming fades.
        if (!(v > 0.000001))
            continue;
        if (A.fadeOut <= 0.0) {
            A.fadeOut = v;
            A.fadeOutShape = 5;
            A.fadeOutCurve = 0.5;
        }
        // The fade-in mirrors the fade-out, with the same shape and the curve of opposite sign. A
        // fade that is already set stays as it is, even if it is shorter than the overlap.
        if (N.fadeIn <= 0.0) {
            N.fadeIn = v;
            N.fadeInShape = 5;
            N.fadeInCurve = -0.5;
        }
    }
}

// Makes one region per named event that has at least one item, covering both its items and its own
// time span. An item finds its event through its block's eventIdx, and eventNames runs parallel to
// events but may be shorter, in which case the events beyond its end get no region.
std::vector<RppRegion> RppRegionsFor(const std::vector<RppItem>& items, const LayerList& blocks,
                                     const SyncEvent* events, size_t eventCount, const RPPSessionExtras& extras)
{
    struct Span {
        bool used = false;
        double start = 0.0, end = 0.0;
    };
    std::vector<Span> spans(eventCount);
    for (const RppItem& it : items) {
        if (it.block < 0 || (size_t)it.block >= blocks.size())
            continue;
        const int32_t e = blocks[(size_t)it.block].eventIdx;
        if (e < 0 || (size_t)e >= eventCount)
            continue;
        Span& s = spans[(size_t)e];
        const double end = it.position + it.length;
        if (!s.used) {
            s = {true, it.position, end};
        } else {
            s.start = std::min(s.start, it.position);
            s.end = std::max(s.end, end);
        }
    }
    std::vector<RppRegion> regions;
    for (size_t e = 0; e < eventCount; ++e) {
        if (!spans[e].used || e >= extras.eventNames.size() || extras.eventNames[e].empty())
            continue;
        const SyncEvent& ev = events[e];
        // An event with time 12, syncOffset 0.5 and duration 3 spans 11.5 to 14.5. If its items
        // span 11.4 to 14.0, the region runs from 11.4 to 14.5.
        const double evStart = (double)ev.time - (double)ev.syncOffset;
        const double evEnd = evStart + (double)ev.duration;
        regions.push_back({std::min(spans[e].start, evStart), std::max(spans[e].end, evEnd), extras.eventNames[e]});
    }
    std::stable_sort(regions.begin(), regions.end(),
                     [](const RppRegion& a, const RppRegion& b) { return RppWriterPositionLess(a.start, b.start); });
    // Names are counted in full before any is changed, so the first of several equal names is
    // numbered as well: two regions "Door" become "Door 01" and "Door 02", in order of start, and
    // a name used once stays bare.
    std::map<std::string, int> counts, running;
    for (const RppRegion& r : regions)
        ++counts[r.name];
    for (RppRegion& r : regions) {
        if (counts[r.name] < 2)
            continue;
        char suffix[16];
        // The number is looked up under the bare name, so the suffix may be added only after this
        // lookup.
        snprintf(suffix, sizeof(suffix), " %02d", ++running[r.name]);
        r.name += suffix;
    }
    return regions;
}

static void RppWriterLine(std::string& out, const std::string& text)
{
    out.append("  ");
    out.append(text);
    out.push_back('\n');
}

// Composes the whole project in memory: header lines, region markers, the picture track if there
// is one, then the tracks with their items. Items need a track of zero or more, since it is used
// as an index. The text depends on the order of the calls to guids, so moving a block changes the
// identifiers of what follows.
std::string RppProjectText(const std::vector<RppItem>& items, const std::vector<RppRegion>& regions,
                           const RppProjectLayout& L, const RPPSessionExtras& extras, RppGuidMaker& guids)
{
    static const std::vector<std::string> s_noNames;
    static const std::vector<int32_t> s_noBuses;
    static const AAFMultichannelPlan s_noPlan;
    // A null pointer in the layout reads as an empty list. The static empties give the references
    // something to bind to that outlives the call.
    const std::vector<std::string>& trackNames = L.trackNames ? *L.trackNames : s_noNames;
    const std::vector<int32_t>& trackBuses = L.trackBuses ? *L.trackBuses : s_noBuses;
    const std::vector<std::string>& busNames = L.busNames ? *L.busNames : s_noNames;
    const AAFMultichannelPlan& plan = L.plan ? *L.plan : s_noPlan;
    const int rate = L.sampleRate;

    // Items may lie on tracks beyond the named ones: with five names and an item on track 7, eight
    // tracks are written.
    int32_t trackCount = (int32_t)trackNames.size();
    for (const RppItem& it : items)
        trackCount = std::max(trackCount, it.track + 1);
    std::vector<std::vector<size_t>> perTrack((size_t)trackCount);
    for (size_t i = 0; i < items.size(); ++i)
        perTrack[(size_t)items[i].track].push_back(i);
    for (auto& list : perTrack)
        std::stable_sort(list.begin(), list.end(), [&](size_t a, size_t b) {
            return RppWriterPositionLess(items[a].position, items[b].position);
        });
    std::vector<int32_t> written((size_t)trackCount);
    int32_t masterCh = 2;
    for (int32_t t = 0; t < trackCount; ++t) {
        const auto found = plan.trackChannels.find(t);
        const int32_t n = found != plan.trackChannels.end() ? found->second : 1;
        // Track widths are rounded up to an even number and are at least 2, so 1 channel gives 2,
        // 3 give 4 and 6 stay 6. The master is made as wide as the widest track.
        written[(size_t)t] = std::max(2, (n + 1) / 2 * 2);
        masterCh = std::max(masterCh, written[(size_t)t]);
    }

    std::string out;
    out.reserve(4096 + 700 * items.size());
    out += "<REAPER_PROJECT 0.1 \"7.0/Tarnwell\" " + std::to_string(L.now) + " 0\n";
    RppWriterLine(out, "RIPPLE 0 0");
    RppWriterLine(out, "PANLAW 1");
    const double offset = rate > 0 ? (double)L.startOffset / rate : 0.0;
    RppWriterLine(out, "PROJOFFS " + RppTime(offset, rate) + " 0 0");
    // The rate in whole frames: 23.976 gives 24 and 29.97 gives 30. A rate of zero or less gives
    // 24, matching the code RppTimeModeCode falls back to.
    const int wholeFps = L.fps > 0.0f ? (int)std::lround(L.fps) : 24;
    RppWriterLine(out, "TIMEMODE 1 " + std::to_string(RppTimeModeCode(L.fps, L.dropFrame)) + " -1 " +
                           std::to_string(wholeFps) + " 0 0 -1 0");
    RppWriterLine(out, "SAMPLERATE " + std::to_string(rate) + " 1 0");
    RppWriterLine(out, "TEMPO 120 4 4 0");
    RppWriterLine(out, "MASTER_NCH " + std::to_string(masterCh) + " 2");
    RppWriterLine(out, "MASTER_VOLUME " + RppGain(extras.masterVolume) + " 0 -1 -1 1");

    // A region is a pair of MARKER lines with the same number, counted from 1. The first carries
    // the start, the name and an identifier, the second the end and an empty name.
    for (size_t r = 0; r < regions.size(); ++r) {
        const std::string n = std::to_string(r + 1);
        RppWriterLine(out, "MARKER " + n + " " + RppTime(regions[r].start, rate) + " " + RppQuote(regions[r].name) +
                               " 1 0 1 B " + guids.Next() + " 0");
        RppWriterLine(out, "MARKER " + n + " " + RppTime(regions[r].end, rate) + " \"\" 1");
    }

    int32_t iid = 1;
    if (!extras.videoName.empty())
        RppPictureTrack(out, rate, guids, iid, extras, L.videoFile);

    auto busOf = [&](int32_t t) { return (size_t)t < trackBuses.size() ? trackBuses[(size_t)t] : -1; };
    // Walks the tracks in runs that share a bus and writes a folder track ahead of each run. Buses
    // 0, 0, -1, 1 give a folder with two tracks, a track on its own and a folder with one track. A
    // bus whose tracks are not adjacent gets one folder per run.
    for (int32_t t = 0; t < trackCount;) {
        const int32_t bus = busOf(t);
        int32_t runEnd = t + 1;
        if (bus >= 0) {
            while (runEnd < trackCount && busOf(runEnd) == bus)
                ++runEnd;
            // The folder is made as wide as its widest track, so that it has room for the channels
            // its tracks send to it.
            int32_t ch = 2;
            for (int32_t u = t; u < runEnd; ++u)
                ch = std::max(ch, written[(size_t)u]);
            const size_t k = (size_t)bus;
            const std::string name = k < busNames.size() ? busNames[k] : "Bus " + std::to_string(bus + 1);
            const float vol = k < extras.busGains.size() ? extras.busGains[k] : 1.0f;
            const bool muted = k < extras.busMutes.size() && extras.busMutes[k] != 0;
            const uint32_t color = k < extras.busColors.size() ? extras.busColors[k] : 0;
            RppTrackBlock(out, guids, name, vol, muted, color, 1, 1, ch);
            // Track blocks are left open by RppTrackBlock so that items can be written inside
            // them. A folder has none of its own and is closed at once.
            out += "  >\n";
        }
        for (int32_t u = t; u < runEnd; ++u) {
            const bool hasName = (size_t)u < trackNames.size() && !trackNames[(size_t)u].empty();
            const std::string name = hasName ? trackNames[(size_t)u] : "Track " + std::to_string(u + 1);
            // The last track of a run closes the folder that the bus track opened. Without it, the
            // tracks that follow would end up inside this bus.
            const bool last = bus >= 0 && u == runEnd - 1;
            RppTrackBlock(out, guids, name, 1.0f, false, 0, last ? 2 : 0, last ? -1 : 0, written[(size_t)u]);
            for (size_t i : perTrack[(size_t)u])
                RppItemBlock(out, rate, guids, iid, items[i]);
            out += "  >\n";
        }
        t = runEnd;
    }
    out += ">\n";
    return out;
}

// A path with its links resolved as far as it exists, or as written.
static std::string RppWriterResolved(const std::filesystem::path& p)
{
    std::error_code ec;
    const std::filesystem::path r = std::filesystem::weakly_canonical(p, ec);
    return ec ? p.lexically_normal().string() : r.string();
}

// Gives the bare movie name when the movie lies beside the project, so the two can be moved
// together, and an absolute path otherwise. Without a videoPath the name is returned as it is.
std::string RppVideoFileText(const std::string& rppPath, const RPPSessionExtras& extras)
{
    if (extras.videoPath.empty())
        return extras.videoName;
    std::error_code ec;
    std::filesystem::path movie = std::filesystem::absolute(extras.videoPath, ec);
    if (ec)
        movie = extras.videoPath;
    std::filesystem::path project = std::filesystem::absolute(rppPath, ec);
    if (ec)
        project = rppPath;
    // The folders are compared with their links resolved, so a project folder reached through a
    // link still counts as the same one. The movie's own file name is compared as written.
    const bool beside = movie.filename().string() == extras.videoName &&
                        RppWriterResolved(movie.parent_path()) == RppWriterResolved(project.parent_path());
    return beside ? extras.videoName : movie.lexically_normal().string();
}

namespace {

struct RppJoinMember {
    // The index in the joined file, after RppSeatToWavIndex, and not the seat of the plan.
    int channel = 0;
    size_t clip = 0;
};

bool RppJoinHasAllQuotes(const std::string& s)
{
    return s.find('"') != std::string::npos && s.find('\'') != std::string::npos &&
           s.find('`') != std::string::npos;
}

// The frames a RIFF file's header promises: its data chunk's size over the
// fmt chunk's block size. libsndfile trims its count to the bytes present, so
// a channel file cut short would otherwise join as a shorter file. -1 when
// the header cannot say (not RIFF, RF64 sizes, no data chunk).
int64_t RppJoinAnnouncedFrames(const std::string& path)
{
    FileOps::File f;
    if (!FileOps::Open(f, path, O_RDONLY))
        return -1;
    int64_t frames = -1;
    unsigned char head[12];
    uint32_t blockAlign = 0;
    if (FileOps::Read(f, head, 12) == 12 && memcmp(head, "RIFF", 4) == 0 && memcmp(head + 8, "WAVE", 4) == 0) {
        int64_t at = 12;
        // Visits at most 64 chunks, which bounds the work on a damaged file. If the data chunk
        // lies further on, the answer stays -1.
        for (int guard = 0; guard < 64; ++guard) {
            unsigned char ch[24];
            if (FileOps::Seek(f, at, SEEK_SET) != at || FileOps::Read(f, ch, 8) != 8)
                break;
            const uint32_t size = (uint32_t)ch[4] | (uint32_t)ch[5] << 8 | (uint32_t)ch[6] << 16 | (uint32_t)ch[7] << 24;
            if (memcmp(ch, "fmt ", 4) == 0 && size >= 16 && FileOps::Read(f, ch + 8, 16) == 16)
                blockAlign = (uint32_t)ch[8 + 12] | (uint32_t)ch[8 + 13] << 8;
            if (memcmp(ch, "data", 4) == 0) {
                // The fmt chunk has to come before the data chunk, or the block size is still zero
                // here and the count stays unknown. The division drops an incomplete last frame.
                if (blockAlign > 0 && size != 0xFFFFFFFFu)
                    frames = (int64_t)(size / blockAlign);
                break;
            }
            // Chunks are padded to an even size: one of 5 bytes takes 8 + 5 + 1 = 14. The sum is
            // made in 64 bits, so a size near 4 GB does not wrap.
            at += 8 + (int64_t)size + (size & 1);
        }
    }
    FileOps::Close(f);
    return frames;
}

// Reads every member into its file channel and writes the joined file, a
// block at a time: once for the file's true peak (its never-clip level),
// once for the writing, so a joined file of a long source never has its
// channels in memory. The bytes are those of the whole-buffer writer over
// the channels padded with silence to the longest. False with the run's
// reason noted.
bool RppJoinWrite(const std::string& joinedPath, const std::vector<RppJoinMember>& members,
                  const std::vector<std::string>& clipPaths, const std::vector<std::string>& clipFiles,
                  int32_t sampleRate)
{
    // The members must be sorted by channel, not empty and without negative channels. Members on
    // channels 0 and 2 make a file of three channels, whose channel 1 has no source and is written
    // as silence.
    const int channelCount = members.back().channel + 1;
    // A channel named twice holds the last member's file.
    std::vector<int> source((size_t)channelCount, -1);
    std::vector<std::unique_ptr<SoundFileReader>> readers(members.size());
    std::vector<int64_t> lengths(members.size(), 0);
    double start = 0.0;
    std::string description, ixml;
    // Starting at 1 means that members without any frames still give a file with one frame of
    // silence.
    int64_t longest = 1;
    for (size_t m = 0; m < members.size(); ++m) {
        const RppJoinMember& mem = members[m];
        const std::string& name = clipFiles[mem.clip];
        const std::string path = ExportCurrentPath(clipPaths[mem.clip]);
        readers[m] = std::make_unique<SoundFileReader>(path);
        const SoundFileReader& reader = *readers[m];
        if (!reader.sf || reader.info.channels != 1) {
            NoteExportFailReason("a channel file could not be read back for joining (" + name + ")");
            return false;
        }
        // Description, start time and iXML come from the first member alone, the one on the lowest
        // channel.
        if (m == 0) {
            SF_BROADCAST_INFO bext{};
            if (sf_command(reader.sf, SFC_GET_BROADCAST_INFO, &bext, sizeof(bext)) == SF_TRUE) {
                // The field need not end in a zero byte when it is full, hence the bounded length.
                description.assign(bext.description, strnlen(bext.description, sizeof(bext.description)));
                // The time reference is a 64-bit sample count stored in two halves. A count of
                // 172800000 at 48000 gives a start of 3600 s.
                const uint64_t ref = ((uint64_t)bext.time_reference_high << 32) | bext.time_reference_low;
                const int fileRate = reader.info.samplerate > 0 ? reader.info.samplerate : sampleRate;
                start = fileRate > 0 ? (double)ref / fileRate : 0.0;
            }
            ixml = ReadIXMLChunk(reader.sf);
        }
        // A header promising more frames than the file holds is a file cut short.
        const int64_t header = RppJoinAnnouncedFrames(path);
        const int64_t announced = std::max<int64_t>(0, reader.info.frames);
        // An unknown count is -1 and can never exceed the real one, so files whose header cannot
        // say pass this check.
        if (header > announced) {
            NoteExportFailReason("a channel file was cut short (" + name + ")");
            return false;
        }
        lengths[m] = announced;
        source[(size_t)mem.channel] = (int)m;
    }
    // Lengths are taken through source, so a member replaced by a later one on the same channel
    // does not stretch the file.
    for (int c = 0; c < channelCount; c++)
        if (source[(size_t)c] >= 0)
            longest = std::max(longest, lengths[(size_t)source[(size_t)c]]);
    std::vector<std::vector<float>> scratch((size_t)channelCount, std::vector<float>((size_t)kWavStreamBlock));
    bool shortRead = false;
    std::string shortName;
    // Supplies one block to both passes. It reads on from where each reader stands, so blocks have
    // to be asked for in order from 0. With first 512, count 488 and a channel of 600 frames, 88
    // frames are read and the other 400 become silence.
    auto fill = [&](int64_t first, int64_t count, float* const* planes) {
        for (int c = 0; c < channelCount; c++) {
            float* out = planes[c];
            const int m = source[(size_t)c];
            int64_t have = 0;
            if (m >= 0 && first < lengths[(size_t)m]) {
                const int64_t want = std::min(count, lengths[(size_t)m] - first);
                have = sf_readf_float(readers[(size_t)m]->sf, out, want);
                if (have < want) {
                    shortRead = true;
                    shortName = clipFiles[members[(size_t)m].clip];
                    have = std::max<int64_t>(have, 0);
                }
            }
            std::fill(out + have, out + count, 0.0f);
        }
        return !shortRead;
    };
    // The measuring pass leaves the readers at their ends, so they go back to the start before the
    // writing pass. A failed seek matters only for a file that has frames.
    auto rewind = [&]() {
        for (size_t m = 0; m < readers.size(); m++)
            if (sf_seek(readers[m]->sf, 0, SEEK_SET) != 0 && lengths[m] > 0) {
                shortRead = true;
                shortName = clipFiles[members[m].clip];
            }
    };
    TruePeak::Stream meter;
    meter.Begin(channelCount, true);
    // Only a level past full scale changes the file.
    meter.level = 1.0f;
    std::vector<float*> planes((size_t)channelCount);
    for (int c = 0; c < channelCount; c++)
        planes[(size_t)c] = scratch[(size_t)c].data();
    for (int64_t at = 0; at < longest && !shortRead; at += kWavStreamBlock) {
        const int64_t n = std::min<int64_t>(kWavStreamBlock, longest - at);
        if (fill(at, n, planes.data()))
            meter.Add(planes.data(), n);
    }
    rewind();
    // One check covers both a read that fell short while measuring and a seek that failed in
    // rewind. Past this point the file is written with the measured peak.
    if (shortRead) {
        NoteExportFailReason("a channel file was cut short (" + shortName + ")");
        return false;
    }
    const float peak = meter.Finish();
    // The masks have one bit per channel, six in 0x3F and eight in 0x63F. Other widths get 0,
    // which names no speaker positions, and need no stamp.
    const uint32_t mask = channelCount == 6 ? 0x3Fu : channelCount == 8 ? 0x63Fu : 0u;
    const bool stamp = channelCount == 6 || channelCount == 8;
    // The mask failures counted on this thread, which writes the file.
    const int maskFailures = WavMaskFailuresForThisThread();
    if (!WriteBWFMultiStreamed(joinedPath, channelCount, longest, peak, fill, mask, sampleRate, start,
                               description.empty() ? nullptr : description.c_str(), false, stamp,
                               ixml.empty() ? nullptr : ixml.c_str())) {
        if (shortRead)
            NoteExportFailReason("a channel file was cut short (" + shortName + ")");
        return false;
    }
    // A 5.1 or 7.1 file without its mask plays in the wrong seats: the
    // delivery is not made rather than shipped so.
    if (stamp && WavMaskFailuresForThisThread() != maskFailures) {
        const size_t slash = joinedPath.find_last_of('/');
        NoteExportFailReason("the channel layout of a joined file could not be written (" +
                             (slash == std::string::npos ? joinedPath : joinedPath.substr(slash + 1)) + ")");
        return false;
    }
    return true;
}

// One joined file to write: its name, its members, and what became of it.
struct RppJoinJob {
    std::string path;
    std::vector<RppJoinMember> members;
    // False when the lowest channel is negative. Workers skip such a job, and BuildRPPFile returns
    // false when it reaches it.
    bool valid = true;
    bool written = false;
    std::string reason;
};

} // namespace

// The clip lists run in parallel and clipPaths sets their count, so the file, position, length,
// source offset, track and fade lists must be at least as long. Gains, automation, group keys and
// seats may be shorter and have defaults. The project file is opened only after all joins have
// succeeded, and any failure returns false.
bool BuildRPPFile(const std::string& rppPath, const std::string& essenceDir,
                  const std::vector<std::string>& clipPaths, const std::vector<std::string>& clipFiles,
                  const std::vector<int64_t>& clipPositions, const std::vector<int64_t>& clipLengths,
                  const std::vector<int64_t>& clipSourceOffsets, const std::vector<int32_t>& clipTracks,
                  const std::vector<std::string>& trackNames, const std::vector<int32_t>& trackBuses,
                  const std::vector<std::string>& busNames, int32_t sampleRate,
                  const std::vector<int32_t>& clipFadeIns, const std::vector<int32_t>& clipFadeOuts,
                  const std::vector<AAFClipAutomation>& clipAutomation, const std::vector<float>& clipGains,
                  const AAFMultichannelPlan& plan, const LayerList& blocks,
                  const std::vector<SyncEvent>* events, bool writeRegions, int64_t startOffset, float fps,
                  bool dropFrame, const RPPSessionExtras& extras, ExportCleanup& cleanup)
{
    (void)events;
    t_rppLastCounts = {};
    // Writers below register their files with the published transaction.
    struct PublishCleanup {
        // Set before the constructor body runs, so it holds the pointer from before this call. The
        // destructor puts it back on every return path.
        ExportCleanup* previous = g_exportCleanup;
        explicit PublishCleanup(ExportCleanup& c) { g_exportCleanup = &c; }
        ~PublishCleanup() { g_exportCleanup = previous; }
    } publish(cleanup);

    const double rate = sampleRate > 0 ? (double)sampleRate : 1.0;
    const size_t clipCount = clipPaths.size();
    auto itemOf = [&](size_t i, const std::string& fileName) {
        RppItem it;
        it.track = clipTracks[i];
        // A clip at sample 172848000 with a startOffset of 172800000 lies 48000 samples into the
        // project, which is 1.0 s at 48000.
        it.position = (double)(clipPositions[i] - startOffset) / rate;
        it.length = (double)clipLengths[i] / rate;
        it.sourceOffset = (double)clipSourceOffsets[i] / rate;
        it.file = "Audio Files/" + fileName;
        it.name = RppStem(fileName);
        it.fadeIn = (double)clipFadeIns[i] / rate;
        it.fadeOut = (double)clipFadeOuts[i] / rate;
        it.gain = i < clipGains.size() ? clipGains[i] : 1.0f;
        if (i < clipAutomation.size())
            it.automation = clipAutomation[i];
        if (i < plan.groupKeys.size() && plan.groupKeys[i] >= 0) {
            // The block index sits above the low 20 bits of the group key: 3145730 is 3 * 1048576
            // + 2 and belongs to block 3. A negative key means no block.
            const int64_t b = plan.groupKeys[i] >> 20;
            if (b < (int64_t)blocks.size()) {
                it.block = (int32_t)b;
                if ((size_t)b < extras.blockColors.size())
                    it.color = extras.blockColors[(size_t)b];
            }
        }
        return it;
    };

    std::vector<RppItem> items;
    std::map<int64_t, std::vector<size_t>> groups;
    for (size_t i = 0; i < clipCount; ++i) {
        if (plan.trackChannels.count(clipTracks[i]) && i < plan.groupKeys.size())
            groups[plan.groupKeys[i]].push_back(i);
        else
            items.push_back(itemOf(i, clipFiles[i]));
    }

    std::map<std::string, std::string> joinCache;
    // A set, because one channel file may feed several joined files and should be dropped once.
    std::set<std::string> joinedSources;
    const double joinStart = Seams::MonoSeconds();
    // The joined files are named and placed in group order, then written on
    // workers (each reads only its own channel files) and taken over in that
    // order: the first failure in it ends the writer, as one join after
    // another would.
    std::vector<RppJoinJob> jobs;
    for (const auto& [key, clips] : groups) {
        const auto found = plan.trackChannels.find(clipTracks[clips[0]]);
        const int channels = found != plan.trackChannels.end() ? found->second : 1;
        std::vector<RppJoinMember> members;
        for (size_t c : clips) {
            const int seat = c < plan.seats.size() ? plan.seats[c] : 0;
            members.push_back({RppSeatToWavIndex(channels, seat), c});
        }
        // With the members in channel order, the same sources give the same joinKey however the
        // clips were listed. The first member then lends the joined file its name and the item its
        // position, fades and gain.
        std::sort(members.begin(), members.end(), [](const RppJoinMember& a, const RppJoinMember& b) {
            return a.channel != b.channel ? a.channel < b.channel : a.clip < b.clip;
        });
        // A lone clip on channel 0 is used directly. A lone clip on another channel still goes
        // through a join, since that is what puts it on its channel.
        if (members.size() == 1 && members[0].channel == 0) {
            items.push_back(itemOf(members[0].clip, clipFiles[members[0].clip]));
            continue;
        }
        std::string joinKey;
        for (const RppJoinMember& m : members)
            joinKey += std::to_string(m.channel) + ":" + clipPaths[m.clip] + "\n";
        std::string joinedName;
        // Groups with the same files on the same channels share one joined file, and each still
        // gets an item of its own.
        const auto cached = joinCache.find(joinKey);
        if (cached != joinCache.end()) {
            joinedName = cached->second;
        } else {
            joinedName = RppJoinedName(clipFiles[members[0].clip]);
            RppJoinJob job;
            job.path = essenceDir + "/" + joinedName;
            job.valid = members[0].channel >= 0;
            job.members = members;
            jobs.push_back(std::move(job));
            // No later group is looked at, since the run fails at this job anyway. The jobs
            // already listed before it are still carried out.
            if (!jobs.back().valid)
                break;
            joinCache[joinKey] = joinedName;
        }
        items.push_back(itemOf(members[0].clip, joinedName));
    }
    std::atomic<size_t> nextJob{0};
    std::atomic<bool> joinFailed{false};
    const int32_t liftRole = LiftRoleForThisThread();
    // 40 jobs on 16 hardware threads get six workers. Below the threshold a single worker takes
    // the jobs one after another.
    const size_t workers = jobs.size() >= (size_t)std::max(g_rppJoinParallelMin, 2)
                               ? std::min<size_t>(std::min(Seams::HardwareThreads(), 6u), jobs.size())
                               : 1;
    ForkJoin(std::max<size_t>(workers, 1), [&](size_t k) {
        // A worker levels the joined files as the writer's thread does.
        const int32_t savedRole = LiftRoleForThisThread();
        if (k != 0)
            LiftRoleForThisThread() = liftRole;
        // The shared counter hands each index to one worker, so no two of them write to the same
        // job.
        for (size_t j; (j = nextJob.fetch_add(1)) < jobs.size();) {
            RppJoinJob& job = jobs[j];
            if (!job.valid || joinFailed.load())
                continue;
            ExportFailReasonScope failures;
            job.written = RppJoinWrite(job.path, job.members, clipPaths, clipFiles, sampleRate);
            // The reason travels in the job so that the loop after ForkJoin can note reasons in
            // group order, whichever worker finished first.
            job.reason = std::move(failures.reason);
            if (!job.written)
                joinFailed.store(true);
        }
        if (k != 0)
            LiftRoleForThisThread() = savedRole;
    });
    // The workers are done by now, so the cleanup and joinedSources are filled from one thread and
    // need no lock.
    for (RppJoinJob& job : jobs) {
        if (!job.valid)
            return false;
        NoteExportFailReason(job.reason);
        if (!job.written)
            return false;
        cleanup.TrackFile(job.path);
        for (const RppJoinMember& m : job.members)
            joinedSources.insert(clipPaths[m.clip]);
    }
    const double joinMs = (Seams::MonoSeconds() - joinStart) * 1000.0;

    for (const RppItem& it : items) {
        if (RppJoinHasAllQuotes(it.file)) {
            // No quoting keeps such a path intact, so the project would name
            // a file that does not exist.
            NoteExportFailReason("a file name holds all three quote characters (" + it.file.substr(12) + ")");
            return false;
        }
    }

    RppFadesFromBlocks(items, blocks);
    RppOrderAndCrossfade(items);
    std::vector<RppRegion> regions;
    if (writeRegions)
    {
        const auto& sessionEvents = eng.events; // const: reading marks nothing for undo
        regions = RppRegionsFor(items, blocks, sessionEvents.data(), sessionEvents.size(), extras);
    }

    RppProjectLayout layout;
    layout.trackNames = &trackNames;
    layout.trackBuses = &trackBuses;
    layout.busNames = &busNames;
    layout.plan = &plan;
    layout.sampleRate = sampleRate;
    layout.startOffset = startOffset;
    layout.fps = fps;
    layout.dropFrame = dropFrame;
    if (!extras.videoName.empty())
        layout.videoFile = RppVideoFileText(rppPath, extras);
    // The platform's calendar clock, as every other delivered file takes its
    // date from, so a run with the clock pinned writes one text.
    const double now = Seams::WallSeconds();
    // The bounds are checked before the cast because converting NaN or a value outside the range
    // of int64_t is undefined. Such a clock reading is written as 0.
    layout.now = std::isfinite(now) && now >= 0.0 && now < 9.0e15 ? (int64_t)now : 0;
    RppGuidMaker guids;
    const std::string text = RppProjectText(items, regions, layout, extras, guids);

    FileOps::File f;
    if (!ExportOpenPartial(rppPath, f)) {
        NoteExportFailReason(DescribeWriteFailure(rppPath, "the REAPER project could not be created"));
        return false;
    }
    const bool written = FileOps::Write(f, text.data(), text.size());
    // Closed even when the write failed, so the file is not left open, and its result counts
    // because an error may first show on closing.
    const bool closed = ExportClosePartial(f);
    if (!written || !closed) {
        // The temporary goes with the transaction's rollback.
        NoteExportFailReason(DescribeWriteFailure(rppPath, "the REAPER project was cut short mid-write"));
        return false;
    }
    // The rename onto the project's name is the transaction's keep; when
    // that step fails for this file, the run gives this writer's reason.
    cleanup.NameSaveFailure(rppPath, "the REAPER project could not be saved");

    // The channel files' names go only when the run keeps its files: they
    // may still hold the earlier delivery's files, which the keep removes.
    // Inside an export run their own bytes are spent once joined (the run
    // is kept or undone whole): the temporaries go now, most of them before
    // they ever reach the disk. A writer on its own puts them in place when
    // its project cannot be.
    const std::vector<std::string> spent(joinedSources.begin(), joinedSources.end());
    if (g_exportRun) {
        // Removing a file whose bytes are on their way to the disk waits for
        // them: thousands of removals go on a few threads.
        std::atomic<size_t> nextSpent{0};
        const size_t removers =
            spent.size() >= (size_t)std::max(g_rppJoinParallelMin, 2) ? std::min<size_t>(Seams::HardwareThreads(), 8) : 1;
        ForkJoin(std::max<size_t>(removers, 1), [&](size_t) {
            for (size_t j; (j = nextSpent.fetch_add(1)) < spent.size();)
                cleanup.Discard(spent[j]);
        });
    }
    for (const std::string& src : spent)
        cleanup.DropAtKeep(src);

    // Counted as in RppProjectText, so bus folders and the picture track are not part of the
    // reported number.
    int32_t trackCount = (int32_t)trackNames.size();
    for (const RppItem& it : items)
        trackCount = std::max(trackCount, it.track + 1);
    // The joined count is that of distinct files, so it can be lower than the number of items that
    // use one.
    t_rppLastCounts = {(int)items.size(), trackCount, (int)regions.size(), (int)joinCache.size(), joinMs};
    printf("[RPP] wrote '%s' (%d items, %d tracks, %d regions, %d joined files)\n", rppPath.c_str(),
           t_rppLastCounts.items, t_rppLastCounts.tracks, t_rppLastCounts.regions, t_rppLastCounts.joined);
    return true;
}
