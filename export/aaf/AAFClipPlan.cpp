/*
 * Plans an AAF export: which result blocks become clips, and which run of consecutive AAF tracks
 * each delivery track gets. AAFPlanClips resets the plan held in the run and then fills it step by
 * step, each step reading what the earlier ones left there. The candidate test and the audio
 * lookup serve both this planning and the clip loop, so the two agree on what a clip is. The
 * functions at the end build the names and paths of the essence files.
 */
#include "export/aaf/AAFClipPlan.h"

#include "audio/cache/CachedAudio.h"
#include "export/ExportWriteFailures.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"
#include "model/TrackLayout.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>

// A negative start, an empty or reversed range, or a NaN bound makes this false, and no block is
// then left out for its position.
bool AAFRangeActive(const AAFExportRun& run)
{
    return run.rangeStart >= 0.0f && run.rangeStart < run.rangeEnd;
}

// Maps each block to the first cache entry and the first fold comp that name it, with -1 for none,
// so that lookups need no search. Has to run again whenever the blocks, the cache or the fold
// comps change, since it stores positions in those lists.
void AAFBuildRenderedIndex(AAFExportRun& run)
{
    const size_t n = run.blocks ? run.blocks->size() : 0;
    AAFRenderedIndex& ix = run.rendered;
    ix.firstCache.assign(n, -1);
    ix.firstCacheWithAudio.assign(n, -1);
    ix.firstFoldComp.assign(n, -1);
    if (run.cache) {
        for (size_t i = 0; i < run.cache->size(); i++) {
            const CachedAudio& ca = (*run.cache)[i];
            if (ca.resultIndex < 0 || (size_t)ca.resultIndex >= n)
                continue;
            // Keeps the earliest entry: if entries 4 and 9 both name block 2, block 2 maps to 4.
            if (ix.firstCache[(size_t)ca.resultIndex] < 0)
                ix.firstCache[(size_t)ca.resultIndex] = (int32_t)i;
            if (ca.frames > 0 && ix.firstCacheWithAudio[(size_t)ca.resultIndex] < 0)
                ix.firstCacheWithAudio[(size_t)ca.resultIndex] = (int32_t)i;
        }
    }
    if (run.foldComps) {
        for (size_t i = 0; i < run.foldComps->size(); i++) {
            const int32_t b = (*run.foldComps)[i].resultIndex;
            if (b < 0 || (size_t)b >= n)
                continue;
            if (ix.firstFoldComp[(size_t)b] < 0)
                ix.firstFoldComp[(size_t)b] = (int32_t)i;
        }
    }
}

// Prefers the block cache, once it is ready, over the fold comps. The pointer leads into the run's
// own lists and holds only while those are not resized. Before the index is built the bounds test
// fails and the result is null.
const CachedAudio* AAFRenderedAudio(const AAFExportRun& run, int b)
{
    const AAFRenderedIndex& ix = run.rendered;
    if (b < 0 || (size_t)b >= ix.firstCache.size())
        return nullptr;
    if (run.cacheReady && run.cache && ix.firstCache[(size_t)b] >= 0)
        return &(*run.cache)[(size_t)ix.firstCache[(size_t)b]];
    if (run.foldComps && ix.firstFoldComp[(size_t)b] >= 0)
        return &(*run.foldComps)[(size_t)ix.firstFoldComp[(size_t)b]];
    return nullptr;
}

// The tests of a candidate that step 3's naming shares.
static bool PlanShippable(const ResultBlock& r)
{
    return !r.filepath.empty() && !r.muted && r.fitRole != 1 && r.fitRole != 3;
}

bool AAFClipCandidate(const AAFExportRun& run, int b)
{
    if (!run.blocks || b < 0 || (size_t)b >= run.blocks->size())
        return false;
    const ResultBlock& r = (*run.blocks)[(size_t)b];
    if (!PlanShippable(r) || (run.foldCompsSetAside && r.fitRole == 2))
        return false;
    // Blocks that merely touch the range are out: for a range of 2 to 5 s, a block from 1 to 2 s
    // fails the second test and one starting at 5 s the first.
    if (AAFRangeActive(run) && !(r.startTime < run.rangeEnd && r.startTime + r.duration > run.rangeStart))
        return false;
    // A block whose event index is out of range has no event to mute it and passes.
    if (run.events && r.eventIdx >= 0 && (size_t)r.eventIdx < run.events->size() &&
        (*run.events)[(size_t)r.eventIdx].muted)
        return false;
    return true;
}

// A candidate that also has rendered frames. The clip loop tests the two apart, because it reports
// a candidate without audio as a failure.
bool AAFPlannedClip(const AAFExportRun& run, int b)
{
    if (!AAFClipCandidate(run, b))
        return false;
    const CachedAudio* audio = AAFRenderedAudio(run, b);
    return audio && audio->frames > 0;
}

void AAFSetNameAt(std::vector<std::string>& names, int track, const std::string& name)
{
    if (track < 0)
        return;
    // Tracks skipped over get empty names until they are set.
    if ((size_t)track >= names.size())
        names.resize((size_t)track + 1);
    names[(size_t)track] = name;
}

// snprintf into 64 bytes may end inside a UTF-8 character; drop its head.
static std::string PlanCutName(const char* text)
{
    std::string s(text);
    size_t end = s.size();
    size_t i = end;
    // Steps back over continuation bytes to the lead byte of the last character, whose value tells
    // how many bytes it needs. A lone 0xC3 at the end needs 2 and has 1, so it goes; 0xC3 0xA9 is
    // complete and stays.
    while (i > 0 && ((unsigned char)s[i - 1] & 0xC0) == 0x80)
        i--;
    if (i > 0) {
        unsigned char lead = (unsigned char)s[i - 1];
        size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (need > 1 && end - (i - 1) < need)
            s.resize(i - 1);
    }
    return s;
}

static int PlanFormatChannels(int fmt)
{
    static const int kChannels[4] = {1, 2, 6, 8};
    return kChannels[std::clamp(fmt, 0, 3)];
}

// Step 2: the layout's delivery tracks, their widths, formats and names.
static void PlanLayoutTracks(AAFExportRun& run)
{
    const TrackLayout* L = run.layout;
    if (!L)
        return;
    int first[TrackLayout::kMaxBuses];
    L->FirstTracks(first);
    // The counts are clamped to the array sizes because they index the fixed arrays of the layout.
    const int busCount = std::clamp(L->busCount, 0, (int)TrackLayout::kMaxBuses);
    for (int b = 0; b < busCount; b++) {
        const TrackLayout::Bus& bus = L->buses[b];
        const int slots = std::clamp(bus.slotCount, 0, (int)TrackLayout::kMaxSlots);
        if (slots < 1 || bus.tracks == 0)
            continue;
        const int count = L->BusTracks(b);
        // strnlen stops at the end of the array, so a name that fills it without a terminator is
        // still read correctly.
        const std::string busName(bus.name, strnlen(bus.name, sizeof(bus.name)));
        for (int t = 0; t < count; t++) {
            // Finds the slot that holds track t of the bus. With slots of 2 and 3 tracks, t = 3
            // falls in the second slot, whose first track is 2.
            int g = -1, groupFirst = 0, at = 0;
            for (int s = 0; s < slots; s++) {
                const int n = bus.slots[s].n;
                if (n <= 0)
                    continue;
                if (t < at + n) {
                    g = s;
                    groupFirst = at;
                    break;
                }
                at += n;
            }
            if (g < 0)
                break;
            const TrackLayout::Slot& slot = bus.slots[g];
            const int fmt = std::clamp(slot.fmt, 0, 3);
            const std::string label(slot.label, strnlen(slot.label, sizeof(slot.label)));
            char name[64];
            // Labelled slots number their tracks from 1 within the slot, the others within the
            // whole bus. In that example, a bus "FX" gives "FX Close 2" with the label "Close" and
            // "FX 04" without one.
            if (!label.empty())
                snprintf(name, sizeof(name), "%s %s %d", busName.c_str(), label.c_str(), t + 1 - groupFirst);
            else
                snprintf(name, sizeof(name), "%s %02d", busName.c_str(), t + 1);
            const int track = first[b] + t;
            run.layoutWidth[track] = PlanFormatChannels(fmt);
            run.layoutFormat[track] = fmt;
            run.deliveryNames[track] = PlanCutName(name);
        }
    }
}

// Step 3: tracks no layout named take their first candidate's bus and row.
static void PlanOtherTrackNames(AAFExportRun& run)
{
    const LayerList& blocks = *run.blocks;
    for (size_t b = 0; b < blocks.size(); b++) {
        const ResultBlock& r = blocks[b];
        // The count test lets layout names, and then the first block on a track, win. Range and
        // event mutes are not tested here, so a block that is no clip can still name its track.
        if (!PlanShippable(r) || run.deliveryNames.count(r.track))
            continue;
        const bool hasBus = run.busNames && r.group >= 0 && (size_t)r.group < run.busNames->size();
        // Widened to 64 bits before adding 1, so that the largest track number cannot overflow.
        run.deliveryNames[r.track] = (hasBus ? (*run.busNames)[(size_t)r.group] : std::string("Track")) + " " +
                                     std::to_string((int64_t)r.groupTrack + 1);
    }
}

static void PlanAddOnce(std::vector<std::string>& list, const std::string& name)
{
    if (std::find(list.begin(), list.end(), name) == list.end())
        list.push_back(name);
}

// Tells whether a block may be laid out by the channels of its source file instead of as plain
// mono or stereo. With fillVirtual set, a Fill block qualifies once its rendered audio holds
// native channels; otherwise Fill, Alloy, Scatter and reversed blocks do not.
static bool PlanResolves(const AAFExportRun& run, const ResultBlock& r, int b)
{
    if (run.fillVirtual && r.procMode == ProcMode::Fill) {
        const CachedAudio* audio = AAFRenderedAudio(run, b);
        return audio && !audio->nativeChannels.empty();
    }
    if (r.procMode == ProcMode::Fill || r.procMode == ProcMode::Alloy || r.procMode == ProcMode::Scatter)
        return false;
    return !r.reversed;
}

// Step 4: which blocks are clips and what their tracks need.
static void PlanSeatInventory(AAFExportRun& run)
{
    const LayerList& blocks = *run.blocks;
    // Deliveries reuse few sources many times; each file is opened once.
    std::unordered_map<std::string, AAFSourceSeats> seatsByPath;
    // Creates an empty need for each layout track, so that it gets its AAF tracks even when no
    // clip lies on it.
    for (const auto& [track, width] : run.layoutWidth)
        run.needs[track];
    for (size_t b = 0; b < blocks.size(); b++) {
        if (!AAFPlannedClip(run, (int)b))
            continue;
        const ResultBlock& r = blocks[b];
        ClipSeats& cs = run.clips[b];
        cs.used = true;
        LaneNeed& need = run.needs[r.track];
        if (run.sourceChannels && PlanResolves(run, r, (int)b) && run.resolveSeats) {
            auto it = seatsByPath.find(r.filepath);
            // A failed lookup is kept as well, so a file that yields no seats is not asked for
            // again.
            if (it == seatsByPath.end())
                it = seatsByPath.emplace(r.filepath, run.resolveSeats(r.filepath)).first;
            cs.seats = it->second;
            cs.seatsResolved = cs.seats.count > 0;
        }
        // Without source seats the block's own format decides: format 0 needs a mono seat, any
        // other a front pair.
        if (!cs.seatsResolved) {
            cs.stereo = r.fmt != 0;
            if (cs.stereo)
                need.frontPair = true;
            else
                need.mono = true;
            continue;
        }
        const AAFSourceSeats& s = cs.seats;
        // A single channel counts as mono, whatever role the file gives it.
        if (s.count == 1) {
            need.mono = true;
            continue;
        }
        for (int c = 0; c < s.count; c++) {
            // The role and name lists may be shorter than the channel count; channels past their
            // end count as Other with the name "ch".
            const Downmix::Role role = (size_t)c < s.roles.size() ? s.roles[(size_t)c] : Downmix::Other;
            const std::string name = (size_t)c < s.names.size() ? s.names[(size_t)c] : std::string("ch");
            switch (role) {
            case Downmix::L: case Downmix::R: need.frontPair = true; break;
            case Downmix::C: need.centre = true; break;
            case Downmix::LFE: need.lfe = true; break;
            case Downmix::Ls: case Downmix::Rs: need.surroundPair = true; break;
            case Downmix::Lrs: case Downmix::Rrs: need.rearPair = true; break;
            case Downmix::Ltf: case Downmix::Rtf: case Downmix::Ltr: case Downmix::Rtr:
                // Under a lane plan, height channels become separate tracks listed by name,
                // because a combined track is planned no wider than 8 channels. Otherwise they
                // join the standard roles.
                if (run.lanePlan)
                    PlanAddOnce(need.otherSeats, name);
                else if (std::find(need.heightRoles.begin(), need.heightRoles.end(), role) == need.heightRoles.end())
                    need.heightRoles.push_back(role);
                break;
            default: PlanAddOnce(need.otherSeats, name); break;
            }
        }
    }
}

static void PlanWidthRoles(std::vector<bool>& has, int width)
{
    // A width of 1 means the centre seat, not the first role. Wider tracks take the first roles in
    // enum order, so width 6 marks roles 0 to 5.
    if (width == 1) {
        has[Downmix::C] = true;
        return;
    }
    for (int r = 0; r < std::min(width, 12); r++)
        has[(size_t)r] = true;
}

// Step 5: every delivery track in number order becomes its AAF tracks.
static void PlanDeliveryTracks(AAFExportRun& run)
{
    // The next free AAF track number. It runs on across delivery tracks, so the AAF tracks of each
    // one lie together without gaps.
    int32_t counter = 0;
    for (const auto& [track, N] : run.needs) {
        const std::string& name = run.deliveryNames[track];
        auto lw = run.layoutWidth.find(track);
        const bool hasWidth = lw != run.layoutWidth.end();
        const int layoutW = hasWidth ? lw->second : 0;
        LaneOut out;
        out.firstTrack = counter;
        std::vector<bool> has(12, false);
        bool standard = true;

        // When source channels are not delivered, the layout's width alone decides the standard
        // seats, and what the clips need is not consulted for them.
        if (hasWidth && !run.sourceChannels) {
            if (layoutW == 1) {
                has[Downmix::C] = true;
            } else if (layoutW >= 2 && layoutW <= 8 && run.lanePlan) {
                out.combined = true;
                out.width = layoutW;
            } else if (layoutW == 2) {
                has[Downmix::L] = has[Downmix::R] = true;
            } else {
                for (int r = 0; r < std::min(std::max(layoutW, 0), 12); r++)
                    has[(size_t)r] = true;
            }
        } else {
            const bool cls = N.centre || N.lfe || N.surroundPair;
            // The smallest of the widths 1, 2, 6 and 8 that seats what the clips need. A centre
            // alone already asks for 6, and rear channels raise it to 8.
            const int S = cls ? (N.rearPair ? 8 : 6) : N.rearPair ? 8 : N.frontPair ? 2 : 1;
            int used = S;
            // The wider of layout and need wins, rounded up to one of those widths: layout 2 with
            // need 6 gives 6, and layout 7 with need 1 gives 6 too, since 8 starts above 7.
            if (hasWidth)
                used = (layoutW > 7 || S > 7) ? 8 : (layoutW > 5 || S > 5) ? 6 : (layoutW >= 2 || S >= 2) ? 2 : 1;
            const bool anyStandard =
                N.mono || N.frontPair || N.centre || N.lfe || N.surroundPair || N.rearPair || !N.heightRoles.empty();
            // A track outside the layout whose clips have only named extra seats gets no standard
            // seats, just the tracks added for those seats below.
            if (!hasWidth && !anyStandard && !N.otherSeats.empty()) {
                standard = false;
            } else if (used >= 2 && run.lanePlan) {
                out.combined = true;
                out.width = used;
            } else {
                if (N.frontPair) has[Downmix::L] = has[Downmix::R] = true;
                if (N.centre) has[Downmix::C] = true;
                if (N.lfe) has[Downmix::LFE] = true;
                if (N.surroundPair) has[Downmix::Ls] = has[Downmix::Rs] = true;
                if (N.rearPair) has[Downmix::Lrs] = has[Downmix::Rrs] = true;
                for (Downmix::Role h : N.heightRoles)
                    if ((int)h >= 0 && (int)h < 12)
                        has[(size_t)h] = true;
                // The seats of the layout are added even when no clip needs them.
                if (hasWidth)
                    PlanWidthRoles(has, layoutW);
                // Mono clips need a centre seat of their own only when the track has neither a
                // centre nor a full front pair.
                if (N.mono && !has[Downmix::C] && !(has[Downmix::L] && has[Downmix::R]))
                    has[Downmix::C] = true;
            }
        }

        // A combined track uses one AAF track number for all its channels; its width is recorded
        // under that number.
        if (out.combined) {
            AAFSetNameAt(run.trackNames, counter, name);
            run.multichannel.trackChannels[counter] = out.width;
            counter++;
        } else if (standard) {
            for (int r = 0; r < 12; r++)
                if (has[(size_t)r])
                    out.roles.push_back((Downmix::Role)r);
            if (out.roles.empty())
                out.roles.push_back(Downmix::C);
            for (Downmix::Role r : out.roles) {
                AAFSetNameAt(run.trackNames, counter,
                             out.roles.size() == 1 ? name : name + "." + AAFRoleSeatName(r));
                counter++;
            }
        }
        // Extra seats follow the standard ones, beside a combined track as well. A combined track
        // at 4 with two extra seats uses 4, 5 and 6, a count of 3, and the next delivery track
        // starts at 7.
        for (const std::string& seat : N.otherSeats) {
            if (out.otherSeatTracks.count(seat))
                continue;
            out.otherSeatTracks[seat] = counter;
            AAFSetNameAt(run.trackNames, counter, name + "." + seat);
            counter++;
        }
        out.trackCount = counter - out.firstTrack;
        run.firstTrack[track] = out.firstTrack;
        run.lanes[track] = std::move(out);
    }
    bool anyCombined = !run.multichannel.trackChannels.empty();
    run.multichannel.enabled = anyCombined && run.lanePlan;
}

// Step 6: the bus of every AAF track, for the REAPER and Pro Tools writers.
static void PlanTrackBuses(AAFExportRun& run)
{
    std::map<int32_t, int32_t> busOf;
    if (const TrackLayout* L = run.layout) {
        int first[TrackLayout::kMaxBuses];
        L->FirstTracks(first);
        const int busCount = std::clamp(L->busCount, 0, (int)TrackLayout::kMaxBuses);
        for (int b = 0; b < busCount; b++) {
            const int count = L->BusTracks(b);
            // emplace keeps the first entry for a track, so the bus from the layout wins over the
            // group of a block added afterwards.
            for (int t = 0; t < count; t++)
                busOf.emplace(first[b] + t, b);
        }
    }
    for (const ResultBlock& r : *run.blocks)
        busOf.emplace(r.track, r.group);

    run.trackBus.assign(run.trackNames.size(), -1);
    // Each delivery track owns its AAF tracks up to the next one's first.
    std::vector<std::pair<int32_t, int32_t>> starts; // first AAF track, delivery track
    // Delivery tracks without AAF tracks are left out, since they own no entries to fill.
    for (const auto& [track, out] : run.lanes)
        if (out.trackCount > 0)
            starts.emplace_back(out.firstTrack, track);
    std::sort(starts.begin(), starts.end());
    for (size_t i = 0; i < starts.size(); i++) {
        auto it = busOf.find(starts[i].second);
        if (it == busOf.end())
            continue;
        // With starts at 0 and 3 among 5 AAF tracks, the first delivery track owns 0 to 2 and the
        // last one runs to the end, 3 and 4. Tracks whose bus is unknown keep -1.
        const size_t end = i + 1 < starts.size() ? (size_t)starts[i + 1].first : run.trackBus.size();
        for (size_t t = (size_t)starts[i].first; t < end && t < run.trackBus.size(); t++)
            run.trackBus[t] = it->second;
    }
}

// Builds the whole plan anew, so it can run again on the same run. The order of the steps matters:
// layout names must stand before block names fill the gaps, and the seat needs must be complete
// before track numbers are given out.
void AAFPlanClips(AAFExportRun& run)
{
    // Static because the run keeps pointing at this list after the call returns.
    static const LayerList s_noBlocks;
    if (!run.blocks)
        run.blocks = &s_noBlocks;
    run.clips.assign(run.blocks->size(), ClipSeats{});
    run.deliveryNames.clear();
    run.layoutWidth.clear();
    run.layoutFormat.clear();
    run.needs.clear();
    run.lanes.clear();
    run.firstTrack.clear();
    run.trackNames.clear();
    run.multichannel.trackChannels.clear();
    run.multichannel.enabled = false;
    run.trackBus.clear();
    // Set before steps 4 and 5, which both choose their track layout by it.
    run.lanePlan = run.reaper || run.multichannelTracks;

    // Comes first because the seat inventory looks up rendered audio through this index.
    AAFBuildRenderedIndex(run);
    PlanLayoutTracks(run);
    PlanOtherTrackNames(run);
    PlanSeatInventory(run);
    PlanDeliveryTracks(run);
    if (run.reaper || run.ptx)
        PlanTrackBuses(run);
}

// [SECTION] essence names

std::string AAFClipBaseName(const ResultBlock& block, const std::string& printToken)
{
    // Added in double and rounded to whole milliseconds: a start of 1.5 s with an offset of 0.25 s
    // gives "-t000001750".
    const int64_t ms = Num::RoundToInt<int64_t>(((double)block.startTime + (double)block.deconOffset) * 1000.0);
    char t[32];
    snprintf(t, sizeof(t), "-t%09lld", (long long)ms);
    return SanitizePathComponent(block.name, 120) + " " + printToken + t;
}

std::string AAFBusLabel(const ResultBlock& block, const std::vector<std::string>& busNames)
{
    // A block whose group has no bus name falls back to "T", so its first track is labelled "T1".
    std::string label = block.group >= 0 && (size_t)block.group < busNames.size()
                            ? SanitizePathComponent(busNames[(size_t)block.group], 40)
                            : std::string("T");
    return label + std::to_string((int64_t)block.groupTrack + 1);
}

std::string AAFEssenceFileName(const std::string& busLabel, int blockIndex, bool source, const std::string& clipBase,
                               const std::string& suffix)
{
    char idx[24];
    // The block index keeps two blocks with the same name and start time apart. Label "FX2" and
    // index 7 give "FX2_007_", followed by "src_" for source essence; indexes above 999 simply
    // take more digits.
    snprintf(idx, sizeof(idx), "_%03d_", blockIndex);
    return busLabel + idx + (source ? "src_" : "") + clipBase + suffix;
}

std::string AAFEssencePath(const std::string& sessionDir, const std::string& fileName)
{
    return sessionDir + "/Audio Files/" + fileName;
}
