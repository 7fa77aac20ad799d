// Roads 1 to 5 of the clip loop. The source-native roads ship one file per
// source channel on the seat of its role; the layout roads ship one file per
// seat of a 5.1 or 7.1 delivery track. A layout road writes all its seat
// files before any becomes a row and takes them back at once when one fails,
// so the stereo and mono roads that follow start from a clean folder.
#include "export/aaf/AAFMultichannelRoads.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "casting/SourceAnalysis.h"
#include "export/DeliveryFit.h"
#include "export/ExportBlockStream.h"
#include "export/ExportCleanup.h"
#include "export/ExportJob.h"
#include "export/OfflineRender.h"
#include "export/SourceRegion.h"
#include "export/aaf/AAFLayoutSeats.h"
#include "export/aaf/CompHandles.h"
#include "model/ResultBlock.h"
#include "model/SoundFile.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

// The LFE share of a sub layer spread over a layout (-10 dB).
static constexpr float kMcSubLfeAmount = 0.3162278f;

// A ratio of exactly 1 leaves the samples untouched, so an unshifted clip does not pass through
// the resampler. SincVarispeed works on the vector in place and may change its length, which is
// why callers take the size after this call and scale the head separately.
static void McVarispeed(std::vector<float>& channel, double ratio)
{
    if (ratio != 1.0)
        SincVarispeed(channel, ratio);
}

// The result points into run.clips, so it holds only while that vector is not resized. An index
// outside the vector gives null, which AAFMultichannelRoads turns into a refusal of the clip.
static const ClipSeats* McClipSeats(const AAFExportRun& run, const AAFClipWork& clip)
{
    if (clip.index < 0 || (size_t)clip.index >= run.clips.size())
        return nullptr;
    return &run.clips[(size_t)clip.index];
}


// [SECTION] native legs

std::vector<AAFNativeLeg> AAFNativeLegs(const AAFClipWork& clip, const ClipSeats& seats)
{
    // Legs come out in source channel order and leg.channel indexes the channels read from the
    // file, so both native roads compare the read count with the seat count before they use a leg.
    std::vector<AAFNativeLeg> legs;
    const int32_t n = seats.seats.count;
    if (n == 1) {
        // A one-channel source asks for the centre's targets. Two targets mean it lands as a pair,
        // so channel 0 ships twice, as .L and .R, and McLegGain sets the level. Otherwise it is
        // one leg with the mono suffix, on the first target or, when there is none, on seat 0 of
        // clip.firstTrack.
        const std::vector<AAFSeatTarget> centre = AAFSeatTargets(clip.lane, Downmix::C, true);
        if (centre.size() == 2) {
            legs.push_back({0, centre[0], ".L"});
            legs.push_back({0, centre[1], ".R"});
        } else {
            legs.push_back({0, centre.empty() ? AAFSeatTarget{clip.firstTrack, 0} : centre[0], clip.monoSuffix});
        }
        return legs;
    }
    for (int32_t k = 0; k < n; k++) {
        // The name and role lists may be shorter than the channel count. A missing role becomes
        // -1, and a missing name is replaced by the channel number from 1, so an unnamed channel 2
        // gets the suffix ".3".
        const std::string name = (size_t)k < seats.seats.names.size() ? seats.seats.names[(size_t)k] : std::string();
        const int role = (size_t)k < seats.seats.roles.size() ? (int)seats.seats.roles[(size_t)k] : -1;
        AAFNativeLeg leg;
        leg.channel = k;
        leg.suffix = "." + (name.empty() ? std::to_string(k + 1) : name);
        const std::vector<AAFSeatTarget> targets = AAFSeatTargets(clip.lane, role, false);
        // The lane's target for the role comes first, then the lane's extra track of that seat
        // name, then a place counted from clip.firstTrack. With firstTrack 4 and channel 2, that
        // last case gives track 4, seat 2 when combined and track 6, seat 2 when not.
        if (!targets.empty())
            leg.target = targets[0];
        else if (clip.lane && clip.lane->otherSeatTracks.count(name))
            leg.target = {clip.lane->otherSeatTracks.at(name), 0};
        else
            leg.target = {clip.firstTrack + (clip.combined ? 0 : k), k};
        legs.push_back(leg);
    }
    return legs;
}

// A mono render shipped as a pair of its one channel keeps its level.
static float McLegGain(const AAFClipWork& clip, int32_t seatCount, size_t legs)
{
    return clip.renderMono && seatCount == 1 && legs == 2 ? kAAFMonoPairGain : 1.0f;
}

// [SECTION] road 1: source-native fill fan-out

static bool McNativeFill(AAFExportRun& run, AAFClipWork& clip, const ClipSeats& seats)
{
    const ResultBlock& r = *clip.block;
    // The rows of this road are made from the fill chunks, so a fill without chunks has nothing to
    // place and goes on to the next road.
    if (r.procMode != ProcMode::Fill || !run.fillVirtual || clip.audio->fillChunks.empty())
        return false;
    std::vector<std::vector<float>> channels;
    int head = 0, count = 0;
    // Reads the source from its start with no handles, because the chunk rows pick their parts out
    // of one whole file per channel. A failed read returns before a file, a row or the gain has
    // changed, so it needs no rollback.
    if (!ReadMultichannelRegion(r.filepath, 0.0f, kAAFWholeSourceSeconds, 0.0f, 0.0f, run.sampleRate, channels, head,
                                count) ||
        count < 1 || channels.empty() || channels[0].empty())
        return false;
    for (std::vector<float>& ch : channels)
        McVarispeed(ch, clip.ratio);
    // The files hold varispeeded samples while the chunks were laid out against the unscaled
    // source, so the row builder gets the inverse ratio: a ratio of 2 gives a scale of 0.5.
    const double scale = clip.ratio != 1.0 ? 1.0 / clip.ratio : 1.0;

    const std::vector<AAFNativeLeg> legs = AAFNativeLegs(clip, seats);
    clip.gainFactor = McLegGain(clip, seats.seats.count, legs.size());
    // Marks where this road's rows begin, so that a rollback cuts back to here and keeps the rows
    // of earlier clips.
    const size_t rowsBefore = clip.out.table.Rows();
    std::vector<std::string> written;
    // A channel count that differs from the resolved seats clears the flag before the loop. The
    // leg indexes are then not used on the wrong list, and the rollback below runs with nothing
    // written.
    bool done = count == seats.seats.count && (size_t)count == channels.size();
    for (size_t j = 0; done && j < legs.size(); j++) {
        const std::vector<float>& ch = channels[(size_t)legs[j].channel];
        const std::string name = AAFClipFileName(clip, true, legs[j].suffix + ".wav");
        const std::string path = AAFClipFilePath(run, name);
        if (!AAFWriteClipEssence(run, clip, path, ch.data(), (int64_t)ch.size(), 0, nullptr, true)) {
            done = false;
            break;
        }
        written.push_back(path);
        AAFAddChunkRows(run, clip, path, name, (int64_t)ch.size(), legs[j].target, scale);
    }
    if (done)
        return true;
    AAFCutClipRows(clip, rowsBefore);
    // Files without rows would travel in a kept delivery that never names them.
    for (const std::string& path : written)
        AAFForgetClipEssence(clip, path);
    // The pair gain belongs to the legs just dropped. Back at 1 it cannot colour whatever road
    // takes the clip next.
    clip.gainFactor = 1.0f;
    printf("[Export] source-native fill fan-out failed mid-channel - rolled back, falling through\n");
    return false;
}

// [SECTION] road 2: source-native region

static bool McNativeRegion(AAFExportRun& run, AAFClipWork& clip, const ClipSeats& seats)
{
    const ResultBlock& r = *clip.block;
    // This road ships one forward stretch of the source file, so a reversed block, or a mode that
    // does not play the source that way, has to be left to another road.
    if (r.procMode == ProcMode::Fill || r.procMode == ProcMode::Alloy || r.procMode == ProcMode::Scatter ||
        r.reversed)
        return false;
    // Seconds of source asked for on both sides: 0 with handles off, the whole source for a
    // negative length, otherwise the length itself.
    const float handle = !run.handles ? 0.0f : run.handleLength < 0.0f ? kAAFWholeSourceSeconds : run.handleLength;
    std::vector<std::vector<float>> channels;
    int head = 0, count = 0;
    if (!ReadMultichannelRegion(r.filepath, r.sourceOffset, r.sourceDuration, handle, handle, run.sampleRate,
                                channels, head, count) ||
        count < 1 || channels.empty() || channels[0].empty())
        return false;
    for (std::vector<float>& ch : channels)
        McVarispeed(ch, clip.ratio);
    // The reader counts the head at the rate before varispeed. It takes the same ratio as the
    // samples, or the row would start at the wrong place in the file.
    const int64_t headFrames = AAFScaledHead(head, clip.ratio);
    // Checked before the gain is set or a file written, so a refusal leaves the clip as it was.
    // Legs index channels by seat, and a shorter list would be read past its end.
    if (count != seats.seats.count || (size_t)count != channels.size())
        return false;

    const std::vector<AAFNativeLeg> legs = AAFNativeLegs(clip, seats);
    clip.gainFactor = McLegGain(clip, seats.seats.count, legs.size());
    for (const AAFNativeLeg& leg : legs) {
        const std::vector<float>& ch = channels[(size_t)leg.channel];
        const std::string name = AAFClipFileName(clip, false, leg.suffix + ".wav");
        const std::string path = AAFClipFilePath(run, name);
        // A failed leg only loses its row; the writer's reason ends the call
        // at the loop's next check.
        if (AAFWriteClipEssence(run, clip, path, ch.data(), (int64_t)ch.size(), headFrames, nullptr))
            AAFAddClipRow(run, clip, path, name, (int64_t)ch.size(), headFrames, leg.target);
    }
    return true;
}

// [SECTION] layout roads: shared

void AAFDiscardSeatFiles(AAFClipWork& clip, std::vector<AAFSeatFile>& files)
{
    // Forgetting the files is enough here because the layout roads add rows only in McFinishSeats,
    // after the last seat is written. Clearing the list makes a second call do nothing.
    for (const AAFSeatFile& f : files)
        AAFForgetClipEssence(clip, f.path);
    files.clear();
}

// The delivery track's layout and how its seats land.
struct McLayout {
    Downmix::TargetLayout layout;
    // Must not exceed layout.roles.size(), since the roads index the layout's roles up to this
    // count.
    int32_t seatCount = 0;
    std::vector<Downmix::Role> roles; // the first seatCount roles, for suffixes
    // The lane's width, or 0 when the clip has no lane; it goes to AAFLayoutSeatPosition with the
    // role to find the channel position.
    int32_t width = 0;
};

static int32_t McPosition(const AAFClipWork& clip, const McLayout& lay, int32_t role, int32_t fallback)
{
    return AAFLayoutSeatPosition(clip.combined, lay.width, role, fallback);
}

static bool McWriteSeat(AAFExportRun& run, AAFClipWork& clip, const std::string& suffix,
                        const std::vector<float>& samples, int64_t head, int32_t position, const char* description,
                        std::vector<AAFSeatFile>& files)
{
    const std::string name = AAFClipFileName(clip, false, suffix + ".wav");
    const std::string path = AAFClipFilePath(run, name);
    if (!AAFWriteClipEssence(run, clip, path, samples.data(), (int64_t)samples.size(), head, description))
        return false;
    // The file is listed only once its write has succeeded, so the list names exactly the files
    // that McFinishSeats turns into rows or takes back.
    AAFSeatFile f;
    f.path = path;
    f.name = name;
    f.position = position;
    f.length = (int32_t)samples.size();
    f.head = (int32_t)head;
    files.push_back(std::move(f));
    return true;
}

// Every seat written: one row per file. A road that stopped short takes its
// files back and gives way.
static bool McFinishSeats(AAFExportRun& run, AAFClipWork& clip, bool allWritten,
                          std::vector<AAFSeatFile>& files)
{
    // An empty list counts as a failure too. It happens when no channel found a seat, and
    // reporting success would leave the clip without a row.
    if (!allWritten || files.empty()) {
        AAFDiscardSeatFiles(clip, files);
        return false;
    }
    // On a combined track the seats share firstTrack and differ by channel; otherwise each
    // position is a track of its own. With firstTrack 4, position 2 lands on track 4, channel 2 or
    // on track 6.
    for (const AAFSeatFile& f : files)
        AAFAddClipRow(run, clip, f.path, f.name, f.length, f.head,
                      {clip.firstTrack + (clip.combined ? 0 : f.position), f.position});
    return true;
}

// [SECTION] road 3: scatter field

static bool McRenderScatter(const AAFExportRun& run, const AAFClipWork& clip, const Downmix::TargetLayout& layout,
                            std::vector<std::vector<float>>& seats)
{
    // A renderer set on the run takes the place of the mixer's own and must fill seats in the
    // layout's order, as the caller reads field[s] with the role of seat s.
    if (run.scatterField)
        return run.scatterField(*clip.block, *clip.audio, run.sampleRate, layout, seats);
    // The placement kept with the render, as the layout delivery passes it,
    // so the delivered field is the one the monitor plays.
    const CachedAudio& a = *clip.audio;
    bool ambisonic = false;
    return AudioMixerState::LoadAudioScatterSpace(*clip.block, run.sampleRate, layout, a.scatterCentreX,
                                                  a.scatterCentreY, a.scatterHalfWidth, a.scatterHalfDepth,
                                                  a.elevation, (ScaleType)a.scatterScale, a.scatterRoot, seats,
                                                  ambisonic);
}

static bool McLayoutScatter(AAFExportRun& run, AAFClipWork& clip, const McLayout& lay)
{
    std::vector<std::vector<float>> field;
    if (!McRenderScatter(run, clip, lay.layout, field) || field.empty())
        return false;
    const size_t frames = (size_t)clip.frames;
    const size_t seats = std::min((size_t)lay.seatCount, field.size());
    std::vector<AAFSeatFile> files;
    bool all = true;
    for (size_t s = 0; s < seats; s++) {
        std::vector<float>& ch = field[s];
        // Cuts or pads the channel to the clip's length, so the seat files of one clip agree in
        // length. The head is 0 below because a scatter field ships without handles.
        ch.resize(frames, 0.0f);
        const int32_t pos = McPosition(clip, lay, (int32_t)lay.layout.roles[s], (int32_t)s);
        if (!McWriteSeat(run, clip, AAFSeatSuffix(lay.roles, (int)s), ch, 0, pos, nullptr, files)) {
            all = false;
            break;
        }
    }
    return McFinishSeats(run, clip, all, files);
}

// [SECTION] road 4: native channels

static void McRenderNative(const AAFExportRun& run, CachedAudio& audio, const ResultBlock& block)
{
    if (run.nativeRender)
        run.nativeRender(audio, block, run.sampleRate);
    else
        AudioMixerState::LoadNativeForExport(audio, block, run.sampleRate);
}

// A render target for the native re-render: only what it reads.
static CachedAudio McNativeTarget(const CachedAudio& from, int64_t frames)
{
    // The native channel lists start empty, so AAFHasNativeChannels tells afterwards whether the
    // render filled them. frames is narrowed to 32 bits, which is why McNativeHandles refuses
    // longer totals beforehand.
    CachedAudio a;
    a.frames = (int32_t)frames;
    a.fillChunks = from.fillChunks;
    a.chunkCount = from.chunkCount;
    a.chunks = from.chunks;
    return a;
}

// Frames of a source file over its rate, seconds; 0 when it cannot be opened.
static double McSourceSeconds(const std::string& path)
{
    SoundFileReader f(path);
    // The zero result makes the tail computed in McNativeHandles negative, and its clamp turns
    // that into no tail handle, while a head handle stays possible.
    if (!f.sf || f.info.samplerate <= 0 || f.info.frames <= 0)
        return 0.0;
    return (double)f.info.frames / (double)f.info.samplerate;
}

// The roles a comp's handles come in: its channel count's layout order.
static std::vector<Downmix::Role> McHandleRoles(size_t channels)
{
    // Seven channels take the 5.1 order, so the seventh gets no role. Counts of 0, 1 and 3 to 5
    // give the centre alone, and just the first channel, if there is one, can be seated.
    if (channels >= 8)
        return Downmix::GetTarget(Downmix::kTarget71).roles;
    if (channels >= 6)
        return Downmix::GetTarget(Downmix::kTarget51).roles;
    if (channels == 2)
        return {Downmix::L, Downmix::R};
    return {Downmix::C};
}

// The first member folded into comp i, -1 when none.
static int McFirstMember(const LayerList& blocks, int i)
{
    for (size_t b = 0; b < blocks.size(); b++)
        if (blocks[b].fitRole == 1 && blocks[b].fitComp == i)
            return (int)b;
    return -1;
}

// Head and tail handle per layout seat; empty vectors for none.
struct McSeatHandles {
    int64_t head = 0, tail = 0;
    std::vector<std::vector<float>> headBySeat, tailBySeat;

    void Assign(const McLayout& lay, const std::vector<Downmix::Role>& roles,
                const std::vector<std::vector<float>>& heads, const std::vector<std::vector<float>>& tails)
    {
        // Both lists are sized to the layout first, so a seat that no role reaches stays empty and
        // Head and Tail give null for it.
        headBySeat.assign((size_t)lay.seatCount, {});
        tailBySeat.assign((size_t)lay.seatCount, {});
        for (size_t c = 0; c < roles.size(); c++) {
            const int32_t s = AAFLayoutSeatOfRole(lay.layout, lay.seatCount, roles[c]);
            // The first role that fills a seat keeps it; a later channel that maps to the same
            // seat is passed over.
            if (s < 0 || !headBySeat[(size_t)s].empty() || !tailBySeat[(size_t)s].empty())
                continue;
            // A head or tail shorter than the stated length is dropped, because the join reads the
            // full count from the pointer it is given.
            if (c < heads.size() && (int64_t)heads[c].size() >= head)
                headBySeat[(size_t)s] = heads[c];
            if (c < tails.size() && (int64_t)tails[c].size() >= tail)
                tailBySeat[(size_t)s] = tails[c];
        }
    }
    const float* Head(int32_t s) const
    {
        // The pointer stays valid until the next Assign. Null means this seat has no head, though
        // the head length still holds for the whole clip.
        return s >= 0 && (size_t)s < headBySeat.size() && !headBySeat[(size_t)s].empty()
                   ? headBySeat[(size_t)s].data() : nullptr;
    }
    const float* Tail(int32_t s) const
    {
        return s >= 0 && (size_t)s < tailBySeat.size() && !tailBySeat[(size_t)s].empty()
                   ? tailBySeat[(size_t)s].data() : nullptr;
    }
};

// The block re-rendered with the handles its source allows around it,
// accepted only when its body is the one already rendered.
static bool McNativeHandles(const AAFExportRun& run, const AAFClipWork& clip, const McLayout& lay, bool routed,
                            const std::vector<Downmix::Role>& renderRoles,
                            const std::vector<std::vector<float>>& body, McSeatHandles& out)
{
    const ResultBlock& r = *clip.block;
    const double rate = (double)run.sampleRate;
    const double frames = (double)clip.frames;
    const double duration = McSourceSeconds(r.filepath);
    // A negative length means as much as the source has. The huge number loses to the source's own
    // limits in the two lines below. With an offset of 0.5 s, a handle of 2 s and a rate of 48000,
    // the head becomes 0.5 s, or 24000 frames.
    const double handle = run.handleLength < 0.0f ? 1e300 : (double)run.handleLength;
    const double headSec = std::max(0.0, std::min((double)r.sourceOffset, handle));
    const double tailSec = std::max(0.0, std::min(duration - ((double)r.sourceOffset + frames / rate), handle));
    const int64_t head = (int64_t)std::floor(headSec * rate);
    const int64_t tail = (int64_t)std::floor(tailSec * rate);
    // Gives up when neither side has a whole frame, or when source and render lengths differ by
    // two frames or more, since a stretched block cannot be widened by moving its source edges.
    // The negated comparison also refuses a NaN.
    if ((head < 1 && tail < 1) || !(std::fabs((double)r.sourceDuration - frames / rate) < 2.0 / rate))
        return false;
    // The widened render's length is held in 32 bits, so a longer total is refused before it is
    // narrowed.
    const int64_t total = head + tail + clip.frames;
    if (total > INT32_MAX)
        return false;

    ResultBlock copy = r;
    // Moves the start back by exactly the floored head, so the old body should begin at frame head
    // of the new render.
    copy.sourceOffset = (float)((double)r.sourceOffset - (double)head / rate);
    copy.sourceDuration = copy.duration = (float)((double)total / rate);
    CachedAudio wide = McNativeTarget(*clip.audio, total);
    McRenderNative(run, wide, copy);
    if (!AAFHasNativeChannels(wide) || wide.nativeChannels.size() != renderRoles.size())
        return false;
    std::vector<std::vector<float>> routedWide;
    const std::vector<std::vector<float>>* channels = &wide.nativeChannels;
    // The body was routed to the layout's seats before this call, so the wide render takes the
    // same routing before the two are compared.
    if (routed) {
        AAFRouteNativeChannels(wide.nativeChannels, renderRoles, lay.layout, lay.seatCount, routedWide);
        channels = &routedWide;
    }
    // The render may come out differently with more source around it. Handles from such a render
    // would not join the body already held, so they are dropped.
    if (!AAFHandleBodyMatches(body, *channels, head, clip.frames, tail))
        return false;
    const std::vector<Downmix::Role>& seatRoles = routed ? lay.roles : renderRoles;
    std::vector<std::vector<float>> heads, tails;
    // With a head of 480, a body of 48000 and a tail of 240, the head is frames 0 to 479 and the
    // tail starts at frame 48480.
    for (const std::vector<float>& ch : *channels) {
        heads.emplace_back(ch.begin(), ch.begin() + head);
        tails.emplace_back(ch.begin() + head + clip.frames, ch.end());
    }
    // Nothing is put in out before this point. A refusal leaves the caller's handles empty, and
    // the caller can ignore the result and ship the body alone.
    out.head = head;
    out.tail = tail;
    out.Assign(lay, seatRoles, heads, tails);
    return true;
}

// Whether road 4 takes the clip: a fold comp with native channels, or a
// block of a source of three or more channels whose native channels are
// held or can be rendered. native receives the channels and roles to use.
static bool McNativeApplies(const AAFExportRun& run, const AAFClipWork& clip, bool& comp, CachedAudio& rendered,
                            const CachedAudio*& native)
{
    const ResultBlock& r = *clip.block;
    // A comp is taken with the channels it holds and is not rendered again. One without native
    // channels goes through the tests below like a plain block.
    comp = r.fitRole == 2 && AAFHasNativeChannels(*clip.audio);
    if (comp) {
        native = clip.audio;
        return true;
    }
    if (r.procMode == ProcMode::Alloy || r.procMode == ProcMode::Scatter || r.sourceMissing ||
        SourceChannelCount(r.filepath) < 3)
        return false;
    if (AAFHasNativeChannels(*clip.audio)) {
        native = clip.audio;
        return true;
    }
    // The render goes into the caller's object because native points into it on return; rendered
    // has to outlive every use of native.
    rendered = McNativeTarget(*clip.audio, clip.frames);
    McRenderNative(run, rendered, r);
    if (!AAFHasNativeChannels(rendered))
        return false;
    // A fresh render must match the clip frame for frame. Channels already held are not checked
    // here, so McLayoutNative pads a short one itself.
    for (const std::vector<float>& ch : rendered.nativeChannels)
        if ((int64_t)ch.size() != clip.frames)
            return false;
    native = &rendered;
    return true;
}

// -1: road 4 does not apply; else whether it shipped the clip.
static int McLayoutNative(AAFExportRun& run, AAFClipWork& clip, const McLayout& lay)
{
    const ResultBlock& r = *clip.block;
    bool comp = false;
    CachedAudio rendered;
    const CachedAudio* native = nullptr;
    // The -1 lets the seat matrix try the clip. Once this road applies, a failed write gives 0
    // instead, and the matrix is not tried.
    if (!McNativeApplies(run, clip, comp, rendered, native))
        return -1;

    std::vector<Downmix::Role> roles = native->nativeRoles;
    const std::vector<std::vector<float>>* channels = &native->nativeChannels;
    std::vector<std::vector<float>> routedChannels;
    bool routed = false;
    McSeatHandles handles;
    if (!comp) {
        bool own = true;
        const AAFSourceSeats source = run.resolveSeats ? run.resolveSeats(r.filepath) : AAFSourceSeats();
        const std::vector<Downmix::Role> renderRoles = AAFLayoutNativeRoles(native->nativeRoles, source, own);
        // When the render's roles do not fit the layout, its channels are mixed onto the seats,
        // and channels and roles are switched together since the write loop pairs them by index.
        if (!AAFNativeFitsLayout(renderRoles, own, lay.layout, lay.seatCount)) {
            AAFRouteNativeChannels(native->nativeChannels, renderRoles, lay.layout, lay.seatCount, routedChannels);
            channels = &routedChannels;
            roles = lay.roles;
            routed = true;
        } else {
            roles = renderRoles;
        }
        // Wider source edges add audio at the ends without changing the body only for forward,
        // unpitched playback, so other blocks ship without handles. The result is ignored because
        // a refusal leaves both lengths at 0.
        if (run.handles && run.handleLength != 0.0f && !r.reversed && std::fabs(r.pitchShift) <= 0.01f &&
            (r.procMode == ProcMode::Plain || r.procMode == ProcMode::TransientAligned))
            McNativeHandles(run, clip, lay, routed, renderRoles, *channels, handles);
    } else if (run.handles && run.mixer && run.blocks) {
        // The comp's first member decides whether the handles carry the sub layer's LFE share; a
        // comp with no member in the list gets none.
        float lfe = 0.0f;
        const int first = McFirstMember(*run.blocks, clip.index);
        if (first >= 0 && PlanWidthConversion((*run.blocks)[(size_t)first], clip.layoutFormat).subLayer)
            lfe = kMcSubLfeAmount;
        const CompHandles ch = BuildCompHandles(*run.blocks, clip.index, *clip.audio, *run.mixer, run.sampleRate,
                                                run.handleLength, lfe, &run.rendered.firstCacheWithAudio);
        // Negative counts become 0, as both are used below as sample counts and as an offset into
        // the file.
        handles.head = std::max<int32_t>(ch.headFrames, 0);
        handles.tail = std::max<int32_t>(ch.tailFrames, 0);
        const size_t n = std::max(ch.head.size(), ch.tail.size());
        handles.Assign(lay, McHandleRoles(n), ch.head, ch.tail);
    }

    std::vector<AAFSeatFile> files;
    bool all = true;
    for (size_t k = 0; k < channels->size() && k < roles.size(); k++) {
        // A role the layout lacks falls back to the channel's own index, and a channel whose index
        // lies beyond the seats is left out of the delivery.
        int32_t s = AAFLayoutSeatOfRole(lay.layout, lay.seatCount, roles[k]);
        if (s < 0)
            s = (int32_t)k;
        if (s >= lay.seatCount)
            continue;
        const std::vector<float>& ch = (*channels)[k];
        const int64_t body = std::min<int64_t>(clip.frames, (int64_t)ch.size());
        std::vector<float> file = AAFJoinHandles(handles.Head(s), handles.head, ch.data(), body, handles.Tail(s),
                                                 handles.tail);
        // The silence goes between body and tail, so the tail still starts at the clip's end. With
        // a head of 100, a body of 900 and a clip of 1000 frames, 100 zeros go in at index 1000.
        // This counts on the join putting handles.head frames first, even for a seat without a
        // head.
        if (body < clip.frames) {
            // A short channel keeps the seat's length: silence where it ends.
            file.insert(file.begin() + handles.head + body, (size_t)(clip.frames - body), 0.0f);
        }
        const int32_t pos = McPosition(clip, lay, (int32_t)roles[k], s);
        if (!McWriteSeat(run, clip, AAFSeatSuffix(roles, (int)k), file, handles.head, pos, nullptr, files)) {
            all = false;
            break;
        }
    }
    return McFinishSeats(run, clip, all, files) ? 1 : 0;
}

// [SECTION] road 5: seat matrix

// The render's channels, frames long each; a streamed block is produced
// from its pages, a short channel padded with silence.
static void McRenderedChannels(const AAFClipWork& clip, int rate, std::vector<float>& left, std::vector<float>& right)
{
    const CachedAudio& a = *clip.audio;
    const size_t n = (size_t)clip.frames;
    // Filled with silence up front, so a stream that ends early or a short channel leaves zeros
    // behind it. An empty right tells the matrix that the clip is mono.
    left.assign(n, 0.0f);
    right.clear();
    if (clip.holdsStereo)
        right.assign(n, 0.0f);
    if (a.streamed) {
        ExportBlockStream s(a, rate, false);
        // Windows are copied until the clip is full. The last one is cut to the frames left, and
        // an empty window ends the loop so that it cannot spin.
        for (int64_t f = 0; f < (int64_t)n;) {
            const int got = s.Window(f);
            if (got <= 0)
                break;
            const int take = (int)std::min<int64_t>(got, (int64_t)n - f);
            std::copy_n(s.left, take, left.data() + f);
            if (s.right && clip.holdsStereo)
                std::copy_n(s.right, take, right.data() + f);
            f += take;
        }
        return;
    }
    std::copy_n(a.left.begin(), std::min(n, a.left.size()), left.begin());
    if (clip.holdsStereo)
        std::copy_n(a.right.begin(), std::min(n, a.right.size()), right.begin());
}

static bool McLayoutMatrix(AAFExportRun& run, AAFClipWork& clip, const McLayout& lay)
{
    const ResultBlock& r = *clip.block;
    std::vector<float> left, right;
    int64_t head = 0;
    bool read = false;
    // Handles need a re-read of the source, which works only when one forward region of it makes
    // the clip. Fills, alloys, scatters, fold comps and reversed blocks use their finished render
    // without handles.
    if (run.handles && r.procMode != ProcMode::Fill && r.procMode != ProcMode::Alloy &&
        r.procMode != ProcMode::Scatter && r.fitRole != 2 && !r.reversed) {
        const float handle = run.handleLength < 0.0f ? kAAFWholeSourceSeconds : run.handleLength;
        int h = 0;
        bool ok = false;
        if (clip.holdsStereo) {
            bool isStereo = false;
            ok = ReadStereoRegion(r.filepath, r.sourceOffset, r.sourceDuration, handle, handle, run.sampleRate, left,
                                  right, h, isStereo);
            // A mono file in a stereo clip feeds both sides. The copy is made before varispeed, so
            // both sides get the same treatment.
            if (ok && (!isStereo || right.empty()))
                right = left;
        } else {
            ok = ReadMonoRegion(r.filepath, r.sourceOffset, r.sourceDuration, handle, handle, run.sampleRate, left,
                                h);
        }
        if (ok && !left.empty()) {
            McVarispeed(left, clip.ratio);
            if (!right.empty())
                McVarispeed(right, clip.ratio);
            head = AAFScaledHead(h, clip.ratio);
            read = true;
        } else {
            // Counts a clip that wanted handles but could not be read from its source; it ships
            // from the cached render below.
            g_exportCacheFallbackClips.fetch_add(1);
        }
    }
    if (!read) {
        McRenderedChannels(clip, run.sampleRate, left, right);
        head = 0;
    }
    const bool stereo = !right.empty() && clip.holdsStereo;
    // The mix loop runs over the left channel's length and reads right at the same index, so right
    // must be at least as long.
    if (stereo && right.size() < left.size())
        right.resize(left.size(), 0.0f);

    const float lfe = PlanWidthConversion(r, clip.layoutFormat).subLayer ? kMcSubLfeAmount : 0.0f;
    const std::vector<std::vector<float>> rows = BuildBlockSeatMatrix(*clip.audio, stereo, lay.layout, lfe);
    std::vector<AAFSeatFile> files;
    std::vector<float> seat(left.size());
    bool all = true;
    for (int32_t s = 0; s < lay.seatCount; s++) {
        // Row 0 holds the left channel's gain for each seat and row 1 the right's; a missing entry
        // counts as 0. A seat with no gain is still written, as silence, so the layout's set of
        // files stays whole.
        const float gl = !rows.empty() && (size_t)s < rows[0].size() ? rows[0][(size_t)s] : 0.0f;
        const float gr = stereo && rows.size() >= 2 && (size_t)s < rows[1].size() ? rows[1][(size_t)s] : 0.0f;
        // With gains of 0.5 and 0.25, samples of 0.8 and 0.4 give 0.4 + 0.1 = 0.5. In a mono clip
        // gr is 0, and that test keeps the loop from indexing the empty right channel.
        for (size_t f = 0; f < seat.size(); f++) {
            float v = 0.0f;
            if (gl != 0.0f)
                v += gl * left[f];
            if (gr != 0.0f)
                v += gr * right[f];
            seat[f] = v;
        }
        const int32_t pos = McPosition(clip, lay, (int32_t)lay.layout.roles[(size_t)s], s);
        if (!McWriteSeat(run, clip, AAFSeatSuffix(lay.roles, s), seat, head, pos, nullptr, files)) {
            all = false;
            break;
        }
    }
    return McFinishSeats(run, clip, all, files);
}

// [SECTION] the roads in order

bool AAFMultichannelRoads(AAFExportRun& run, AAFClipWork& clip)
{
    // The roads read block and audio without further null checks and turn frames into vector
    // sizes, so this test has to come first.
    if (!clip.block || !clip.audio || clip.frames <= 0)
        return false;
    // A source-channel delivery does not reach the layout roads: when both native roads refuse,
    // the caller gets false.
    if (run.sourceChannels) {
        const ClipSeats* seats = McClipSeats(run, clip);
        if (!seats || !seats->seatsResolved || seats->seats.count < 1)
            return false;
        if (McNativeFill(run, clip, *seats))
            return true;
        return McNativeRegion(run, clip, *seats);
    }
    McLayout lay;
    if (!AAFLayoutOfFormat(clip.layoutFormat, lay.layout, lay.seatCount))
        return false;
    // Copies the first seatCount roles, so the layout must hold at least that many.
    lay.roles.assign(lay.layout.roles.begin(), lay.layout.roles.begin() + lay.seatCount);
    lay.width = clip.lane ? clip.lane->width : 0;
    // A scatter that cannot be rendered or written has taken its files back by now, so the roads
    // below start with nothing left over from it.
    if (clip.block->procMode == ProcMode::Scatter && McLayoutScatter(run, clip, lay))
        return true;
    const int native = McLayoutNative(run, clip, lay);
    // 1 and 0 both end here, 0 handing the clip back to the caller; -1 goes on to the matrix,
    // which builds the seats from the left and right channels.
    if (native >= 0)
        return native == 1;
    return McLayoutMatrix(run, clip, lay);
}
