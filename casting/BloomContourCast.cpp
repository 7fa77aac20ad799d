// Bloom and Contour casting: a stack of overlapping layers that follow the
// event's two curves. Louder stretches get more layers at once (the slots of
// the layer plan); where the weight moves between light and heavy, each slot
// changes from one file to another with crossfades (its pieces). One palette
// of files per event keeps every layer on a different file.
#include "casting/BloomContourCast.h"

#include "casting/CastPass.h"
#include "casting/CastRandom.h"
#include "casting/LayerFades.h"
#include "casting/LayerPlan.h"
#include "casting/ScoreFile.h"
#include "casting/SourceRegion.h"
#include "library/AudioFileInfo.h"
#include "library/MultiMonoAssembly.h"
#include "model/Engine.h"
#include "model/ShellServices.h"

#include <algorithm>
#include <cmath>

namespace {

// Caps the layers one event casts here. Both loops of CastBloomContour test it, since a single
// slot may split into several pieces. Pinned layers are not counted.
constexpr int kMaxLayers = 32;


} // namespace

// Stretches the range 0.1..0.9 over 0..1: a file weight of 0.3 gives 0.25, and anything at or
// beyond the ends is held at 0 or 1.
float PaletteWeight(const AudioFileInfo& file) { return CastClamp01((file.weight - 0.1f) / 0.8f); }

// Samples the curves at the middle of each sixteenth of a..b, so for 0..1 the first sample lies at
// 1/32. The curves are read at positions 0..255, hence the factor 255.
void LayerLoudnessProfile(const SyncEvent& ev, float w, float a, float b, float out[16])
{
    float top = 0.0f;
    for (int i = 0; i < 16; i++) {
        const float f = CastClamp01(a + ((float)i + 0.5f) / 16.0f * (b - a));
        const float wt = CastClamp01(CurveAt(ev.weight, 255.0f * f) + ev.weightOffset);
        const float it = CurveAt(ev.intensity, 255.0f * f) * ev.intensityScale;
        const float d = w - wt;
        // A stray of 0.2 in weight keeps about 82% of the intensity. From about 0.77 on the floor
        // of 0.05 holds, so a stretch far from w still counts a little.
        out[i] = it * std::max(0.05f, std::exp(-5.0f * d * d));
        top = std::max(top, out[i]);
    }
    // A stretch with next to no intensity stays unscaled, which also avoids dividing by zero.
    if (top > 1e-8f)
        for (int i = 0; i < 16; i++)
            out[i] /= top;
}

// Copies the levels, so the list must be final by now. The engine, pass and event are kept as
// pointers and must outlive the palette.
BloomPalette::BloomPalette(Engine& e, CastPass& p, const CastEvent& c, const std::vector<float>& levelList)
    : engine(&e), pass(&p), ce(&c), levels(levelList), levelFiles(levelList.size())
{
    // The band sums start from the event's own profile. AddPaletteSound then adds each new file's
    // bands, so later searches lean towards what the palette already holds.
    std::copy(c.profile, c.profile + 5, bandSums);
}

// Tries ever wider searches until one leaves a candidate, then draws one of those by weight. The
// result is only a proposal: until AddPaletteSound takes it, the palette does not know it.
const AudioFileInfo* BloomPalette::PickPaletteFile(float w, float length, float intensity, int lastStage)
{
    const SyncEvent& ev = *ce->event;
    const std::vector<const AudioFileInfo*>& pool = *ce->pool;
    const bool anyBand = std::any_of(bandSums, bandSums + 5, [](float v) { return v > 0.01f; });
    const float* profile = anyBand ? bandSums : nullptr;
    const float tone = paletteCount > 0 ? toneSum / (float)paletteCount : -1.0f;
    // A full pitch variation moves the wanted weight by at most 0.15 for a draw in 0..1. A w of -1
    // is left alone, or "any weight" would turn into a real target.
    if (w >= 0.0f && ev.pitchVariation >= 0.001f)
        w = std::clamp(w + ev.pitchVariation * (2.0f * CastRandom(pass->seed) - 1.0f) * 0.15f, 0.0f, 1.0f);
    lastStage = std::clamp(lastStage, 0, 5);
    const std::vector<KeywordToken> none;
    // The last two searches take out the event's own files only after FindCandidates has cut its
    // list to the count. The extra room keeps those files from using up the list: with 3 files
    // held, stage 4 asks for 22.
    const int e2 = 2 * (int)eventFiles.size();

    // Keeps files within 0.22 of w on the palette scale: w = 0.5 keeps 0.28..0.72. A negative or
    // NaN w filters nothing.
    auto bandFilter = [&](std::vector<FileCandidate>& c) {
        if (!(w >= 0.0f))
            return;
        c.erase(std::remove_if(c.begin(), c.end(),
                               [&](const FileCandidate& x) {
                                   return !x.file || std::fabs(PaletteWeight(*x.file) - w) > 0.22f;
                               }),
                c.end());
    };
    auto penalise = [&](std::vector<FileCandidate>& c) {
        ApplyReusePenalty(c, eventFiles, pass->sessionSegments, ce->start);
    };
    // The searches with the event's words take the files that match most of
    // them; the band and closeness filters then pick among those.
    CandidateTiers tiers;
    // Lets FindCandidates pass over files and groups the event already holds when it picks the
    // best keyword tier. Otherwise it could list a tier with nothing new in it.
    tiers.eventSegments = &eventFiles;
    // A plain search drops the band profile, the tone and the tiers. Excluded words are handed
    // over either way, so even the widest search keeps them out.
    auto find = [&](float target, const std::vector<KeywordToken>& tokens, int count, float inten, bool plain) {
        return plain ? engine->FindCandidates(pool, target, length, ev.shape, tokens, count, inten, nullptr, -1.0f, 0,
                                              &ce->excluded)
                     : engine->FindCandidates(pool, target, length, ev.shape, tokens, count, inten, profile, tone,
                                              paletteCount, &ce->excluded, &tiers);
    };
    // With words to match, the search lets go of the weight (any weight,
    // still the words) before it lets go of the words.
    const bool words = HasPositiveWord(ce->tokens);
    // Swaps searches 2 and 3 when there are words to match: stage 2 runs search 3, and stage 3
    // runs search 2. Other stages map to themselves.
    auto searchOf = [words](int stage) { return words && (stage == 2 || stage == 3) ? 5 - stage : stage; };

    std::vector<FileCandidate> c;
    int stage = 0;
    int search = 0;
    for (; stage <= lastStage; stage++) {
        search = searchOf(stage);
        switch (search) {
        case 0:
            c = find(w, ce->tokens, 16, intensity, false);
            bandFilter(c);
            penalise(c);
            break;
        case 1:
            // Aims 0.15 above w, and 0.15 below only when that finds nothing. The band filter
            // still measures from w itself, so the shifted target changes the ranking but not the
            // range allowed.
            c = find(std::clamp(w + 0.15f, 0.0f, 1.0f), ce->tokens, 16, intensity, false);
            if (c.empty())
                c = find(std::clamp(w - 0.15f, 0.0f, 1.0f), ce->tokens, 16, intensity, false);
            bandFilter(c);
            penalise(c);
            break;
        case 2:
            c = find(w, none, 16, intensity, false);
            penalise(c);
            break;
        case 3:
            c = find(-1.0f, ce->tokens, 16, intensity, false);
            penalise(c);
            break;
        case 4:
            c = find(0.5f, none, 16 + e2, 0.5f, true);
            ExcludeEventFiles(c, eventFiles);
            break;
        default:
            c = find(-1.0f, none, 24 + e2, 0.5f, true);
            ExcludeEventFiles(c, eventFiles);
            break;
        }
        // Must come before the test for an empty list: a stage whose candidates have all lost
        // their score counts as having found nothing, and the search widens.
        DropNonPositive(c);
        if (!c.empty())
            break;
    }
    if (c.empty())
        return nullptr;
    // The scores may have changed since FindCandidates put the list in order, so it is sorted
    // again before the choice.
    SortCandidates(c);
    // Searches 3 and 5 asked for any weight, and narrowing their finds to w would undo that.
    // Callers pass -1 for w just when weightAny is set, which is skipped here too.
    if (!ev.weightAny && search != 3 && search != 5)
        KeepClosestToWeight(c, w);
    const size_t pick = WeightedCandidate(c, pass->seed);
    // AddPaletteSound stores this as the new sound's stage, so it must be called before the next
    // pick. It holds the stage, not the swapped search number.
    lastPickStage = stage;
    return c[pick].file;
}

// One file is one palette entry, however many levels use it. A file already held is only listed
// under the new level too, and its bands and tone are not counted twice.
int BloomPalette::AddPaletteSound(int level, const AudioFileInfo* file)
{
    // A failed pick arrives here as null, so callers can pass PickPaletteFile's result straight
    // on.
    if (!file || level < 0 || (size_t)level >= levels.size())
        return -1;
    std::vector<int>& mine = levelFiles[(size_t)level];
    for (size_t k = 0; k < palette.size(); k++)
        if (palette[k].file == file) {
            if (std::find(mine.begin(), mine.end(), (int)k) == mine.end())
                mine.push_back((int)k);
            return (int)k;
        }
    const SyncEvent& ev = *ce->event;
    PaletteSound s;
    s.file = file;
    s.weight = ev.weightAny ? levels[(size_t)level] : PaletteWeight(*file);
    s.level = level;
    s.stage = lastPickStage;
    palette.push_back(s);
    const int index = (int)palette.size() - 1;
    mine.push_back(index);
    UsedSegment u;
    // The identity and group let UsedByEvent recognise the file later, also through another file
    // of its group.
    u.identity = MultiMonoAssembly::SetIdentity(file->path);
    u.time = ce->start;
    u.groupKey = file->mmGroup;
    eventFiles.push_back(std::move(u));
    for (int k = 0; k < 5; k++)
        bandSums[k] += file->bandEnergy[k];
    toneSum += ToneOf(*file);
    paletteCount++;
    return index;
}

namespace {

// What every piece of one slot shares.
struct SlotCast {
    // Shifts which of a level's files SoundFor tries first, and sets the row within a lane.
    int depth = 0;
    ProcMode procMode = ProcMode::Plain;
    float centreIntensity = 0.0f;
    // Seconds, before CastPiece lengthens them. They shape the slot's outer ends; inner joins use
    // crossfades.
    float curveIn = 0.0f, curveOut = 0.0f;
    bool holdsPeak = false;
};

// The state of one event's casting. CastPiece adds to it with each layer, so every piece sees what
// earlier ones used, and the order of slots decides who gets a file first.
struct BloomCast {
    Engine& e;
    CastPass& pass;
    const CastEvent& ce;
    const SyncEvent& ev;
    const PlanCurves& pc;
    BloomPalette& pal;
    std::vector<UsedSegment> eventRegions;
    // Any sound in here is taken: SoundFor gives each palette file to at most one layer of the
    // event.
    std::vector<Placement> placements;
    int layersCast = 0;

    bool Placed(int sound) const
    {
        return std::any_of(placements.begin(), placements.end(), [sound](const Placement& p) { return p.sound == sound; });
    }

    // A palette sound for a piece of level that no layer of the event plays
    // yet, picking a new file when the level's are all placed; -1 for none.
    int SoundFor(int level, const SlotCast& slot, float length)
    {
        const std::vector<int>& files = pal.levelFiles[(size_t)level];
        if (files.empty())
            return -1;
        for (size_t t = 0; t < files.size(); t++) {
            // Starts at a different file per depth: with 3 files, depth 4 tries 1, 2, then 0.
            const int k = files[((size_t)slot.depth + t) % files.size()];
            if (!Placed(k))
                return k;
        }
        const float w = ev.weightAny ? -1.0f : pal.levels[(size_t)level];
        // Limits how far an extra file may be searched for: to stage 2 without words, and to 1 or
        // 2 with them, depending on how the level's first file was found. With words to match,
        // stage 2 still keeps the words.
        const int floor = ce.tokens.empty() ? 2 : 1;
        const int stage = std::max(floor, std::min(pal.palette[(size_t)files[0]].stage, 2));
        int k = pal.AddPaletteSound(level, pal.PickPaletteFile(w, length, slot.centreIntensity, stage));
        // Only a slot of depth 0 widens the search to the end. Deeper ones go without a layer
        // instead.
        if (k < 0 && slot.depth == 0)
            k = pal.AddPaletteSound(level, pal.PickPaletteFile(w, length, slot.centreIntensity, 5));
        // The pick may be a file another level already placed, so it is checked again.
        return k < 0 || Placed(k) ? -1 : k;
    }

    void CastPiece(const SlotCast& slot, const SlotPieces& sp, size_t j)
    {
        const Piece& piece = sp.pieces[j];
        const size_t m = sp.pieces.size();
        const bool first = j == 0, last = j + 1 == m;
        const float xIn = first ? 0.0f : sp.xfade[j - 1];
        const float xOut = last ? 0.0f : sp.xfade[j];
        // Each side of a join reaches half the crossfade over it. Pieces 0..2 and 2..5 with a 0.4
        // s crossfade sound over 0..2.2 and 1.8..5.
        const float spanStart = piece.start - xIn / 2.0f;
        const float spanEnd = piece.end + xOut / 2.0f;
        const float layerLen = spanEnd - spanStart;
        // Skips layers under 80 ms, and also a NaN length, which would pass a plain "less than"
        // test.
        if (!(layerLen >= 0.08f))
            return;

        ResultBlock b = NewCastResult(ce, slot.procMode);
        b.startTime = ce.start + spanStart;
        b.duration = layerLen;
        b.weight = pal.levels[(size_t)piece.level];
        // layersCast grows only in Finish, so a skipped piece leaves no gap in the tracks.
        b.track = ce.pinnedCount + layersCast;
        // Sixteen rows per lane: lane 2 at depth 3 gives 35. Depths past 15 share the lane's last
        // row, so they cannot run into the next lane.
        b.packRow = (int16_t)(16 * sp.lane[j] + std::min(slot.depth, 15));

        if (ce.pool->empty()) {
            b.name = "[Sketch] Wash";
            b.sketch = true;
            b.fadeIn = first ? std::max(0.04f, slot.curveIn) : xIn;
            b.fadeOut = last ? std::max(0.06f, slot.curveOut) : xOut;
            b.xfadeOut = !last;
            Finish(b);
            return;
        }
        const int sound = SoundFor(piece.level, slot, layerLen);
        if (sound < 0)
            return;
        // Taken only after SoundFor, which may grow the palette and move its entries.
        const PaletteSound& ps = pal.palette[(size_t)sound];
        const AudioFileInfo& f = *ps.file;
        const float mc = Engine::MaterialContinuity(f);
        b.name = f.name;
        b.filepath = f.path;
        b.fileId = f.fileId;
        b.srcW = CastClamp01(f.weight);
        b.continuity = mc;

        // Only the last piece may ring on past its span: 0.18 to 0.43 of its length by continuity,
        // at most 0.8 s.
        const float tail = last ? std::min(0.8f, (0.25f * mc + 0.18f) * layerLen) : 0.0f;
        const float requested = layerLen + tail;
        const std::string identity = MultiMonoAssembly::SetIdentity(f.path);
        const std::vector<UsedSegment> used = SegmentsOf(identity, eventRegions, pass.sessionSegments);
        float profile[16];
        LayerLoudnessProfile(ev, ps.weight, CastClamp01(spanStart / pc.dur), CastClamp01(spanEnd / pc.dur), profile);
        const SourceRegion region = ChooseSourceRegion(f, requested, ev.shape, ev.intensityScale, pass.seed,
                                                       &ev.intensity, pc.peakPos, &used, profile);
        b.sourceOffset = region.offset;
        b.sourceDuration = region.length;
        b.audioSyncOffset = region.syncPoint;
        ApplyPitchVariationSource(b, ev.pitchVariation, pass.seed);
        // A shift of +12 semitones halves the time the source sounds, and -12 doubles it.
        const float sounding = std::fabs(b.pitchVarShift) > 0.01f
                                   ? b.sourceDuration / std::pow(2.0f, b.pitchVarShift / 12.0f)
                                   : b.sourceDuration;

        const float k = 1.5f * mc + 2.0f;
        // The last piece may fall 10% short, as it only fades out. The others must reach the end
        // of their crossfade to within 10 ms.
        const float need = last ? 0.9f * layerLen : layerLen - 0.01f;
        if (g_extendShortSources.load(std::memory_order_relaxed) && need > sounding) {
            // Too short to fill the layer: loop the whole file instead.
            b.procMode = ProcMode::Fill;
            b.fillLoop = f.duration < 2.0f;
            b.sourceOffset = 0.0f;
            b.sourceDuration = f.duration;
            b.startTime = ce.start + spanStart;
            b.duration = layerLen;
            b.fillChunks.clear();
            const float fi = std::max(0.2f * mc + 0.04f, k * slot.curveIn);
            const float fo = std::max(0.2f * mc + 0.06f, k * slot.curveOut);
            b.fadeIn = first ? fi : xIn;
            b.fadeOut = last ? fo : xOut;
            b.xfadeOut = !last;
        } else {
            b.duration = std::min(requested, sounding);
            float contentIn = 0.0f, contentOut = 0.0f;
            Engine::ComputeContentAwareFades(ev, ce.start, f, ps.weight, b.startTime, b.duration, contentIn,
                                             contentOut);
            // Reached only with the extension of short sources off. The layer slides so that its
            // sync point meets the event's peak, but stays in its span: for a span 0..10, a 4 s
            // source, a peak at 7 and a sync point at 1, it starts at 6. A slot of several pieces
            // is left alone, since moving one would break its crossfades.
            if (m == 1 && slot.holdsPeak && 0.9f * layerLen > sounding) {
                const float s = ce.start + spanStart;
                const float t = ce.start + ev.duration * pc.peakPos - b.audioSyncOffset;
                b.startTime = std::clamp(t, s, std::max(s, s + layerLen - b.duration));
            }
            const float fi = std::max(contentIn, k * slot.curveIn);
            const float fo = std::max(contentOut, k * slot.curveOut);
            b.fadeIn = first ? fi : xIn;
            // A region that ends before the span does fades out on its own
            // rather than crossfading into silence.
            b.xfadeOut = !last && b.startTime + b.duration >= ce.start + spanEnd - 0.01f;
            b.fadeOut = b.xfadeOut ? xOut : fo;
        }
        // Plain fades give way so that fades and crossfades fit the budget.
        const float budget = (0.8f + 0.12f * mc) * b.duration;
        const float plain = (first ? b.fadeIn : 0.0f) + (b.xfadeOut ? 0.0f : b.fadeOut);
        const float cross = (first ? 0.0f : b.fadeIn) + (b.xfadeOut ? b.fadeOut : 0.0f);
        if (plain > 0.0f && plain + cross > budget) {
            // Crossfades keep their length because the neighbour's fade has to match. With a
            // budget of 3.2 s, a crossfade of 1 s and plain fades of 3 s, the plain ones shrink to
            // 2.2 s.
            const float s = std::max(0.0f, budget - cross) / plain;
            if (first)
                b.fadeIn *= s;
            if (!b.xfadeOut)
                b.fadeOut *= s;
        }

        // Recorded for the event and the pass, so that later region choices from this file know of
        // it.
        NoteUsedRegion(identity, region.offset, region.length, ce.start, f.mmGroup, eventRegions, pass.sessionSegments);
        placements.push_back({sound, b.startTime - ce.start, b.startTime - ce.start + b.duration});
        Finish(b);
    }

    // The last step for every layer, sketches included. It moves the block into the results, so
    // the caller must not read it afterwards.
    void Finish(ResultBlock& b)
    {
        b.fmt = CastFormat(ev, b.filepath);
        Engine::ComputeIntensityGain(ev, b);
        // Keeps a layer faintly audible where the event's intensity drops to nothing.
        for (float& g : b.intGain)
            g = std::max(g, 0.03f);
        AppendCastResult(e, std::move(b));
        layersCast++;
    }
};

} // namespace

// Plans the slots and weight levels, picks one file per level, turns the levels into runs over
// time, then cuts each slot at those runs and casts the pieces. The order matters: which levels
// stay active depends on the weights of the files really found.
void CastBloomContour(Engine& e, CastPass& pass, CastEvent& ce)
{
    const SyncEvent& ev = *ce.event;
    const PlanCurves pc = PlanCurvesOf(ev);
    // Pinned layers use up part of the plan: 6 layers wanted, 4 allowed and 1 pinned leave 3 to
    // cast.
    const int n = std::min(ce.layerCount, LayerAllowance(pc.peak)) - ce.pinnedCount;
    if (n <= 0) {
        e.resultCount.store((int32_t)e.results.size());
        return;
    }
    const std::vector<ClipSlot> slots = PlanLayerSlots(ev, pc, n);
    std::vector<float> levels = FindWeightLevels(ev, pc);
    if (!ev.weightAny && levels.size() >= 2)
        AddBridgeLevels(pc, levels);

    // Built after the bridge levels are added, as it copies the list and sizes levelFiles to
    // match.
    BloomPalette pal(e, pass, ce, levels);
    std::vector<PathRun> runs;
    std::vector<float> active;
    if (ce.pool->empty()) {
        // Without files there is nothing to tell levels apart, so one run of level 0 covers all
        // 256 curve points.
        runs.push_back({0, 0, 256});
        active = levels;
    } else {
        // One file per level, searched for over the level's longest run at
        // its mean intensity.
        const std::vector<PathRun> levelRuns = BuildPathRuns(pc, levels);
        for (size_t l = 0; l < levels.size(); l++) {
            int longest = 0, count = 0;
            double sum = 0.0;
            for (const PathRun& r : levelRuns) {
                if (r.level != (int)l)
                    continue;
                longest = std::max(longest, r.end - r.first);
                for (int i = r.first; i < r.end; i++)
                    sum += pc.I[i];
                count += r.end - r.first;
            }
            // One second longer than the longest run, but no longer than the event. A level with
            // no run is searched for over the whole event, at its peak intensity.
            const float length = longest > 0 ? std::min((float)longest * pc.dt + 1.0f, pc.dur) : pc.dur;
            const float intensity = count > 0 ? (float)(sum / count) : pc.peak;
            const float w = ev.weightAny ? -1.0f : levels[l];
            pal.AddPaletteSound((int)l, pal.PickPaletteFile(w, length, intensity, 5));
        }
        // Stays -1 for a level that found no file.
        std::vector<float> firstWeight(levels.size(), -1.0f);
        for (size_t l = 0; l < levels.size(); l++)
            if (!pal.levelFiles[l].empty())
                firstWeight[l] = pal.palette[(size_t)pal.levelFiles[l][0]].weight;
        ActiveLevels(pc, levels, firstWeight, active, runs);
        // A level switched off for a file near an earlier level's leaves its
        // file to that level. With words to match, the event's picks keep to
        // the files matching most of them, and a file held but never placed
        // would push a later piece off the words.
        if (HasPositiveWord(ce.tokens))
            for (size_t l = 0; l < levels.size(); l++) {
                if (active[l] != kLevelOff || pal.levelFiles[l].empty())
                    continue;
                for (size_t k = 0; k < l; k++) {
                    if (active[k] == kLevelOff || !(std::fabs(firstWeight[k] - firstWeight[l]) < 0.05f))
                        continue;
                    // Added behind the level's own files, so SoundFor reaches them before it
                    // searches for a new one.
                    std::vector<int>& to = pal.levelFiles[k];
                    for (int sound : pal.levelFiles[l])
                        if (std::find(to.begin(), to.end(), sound) == to.end())
                            to.push_back(sound);
                    break;
                }
            }
    }
    if (!ev.weightAny && runs.size() >= 2)
        AddBridgeRuns(pc, runs, active);
    // Worked out last, once the bridge runs have settled the list of runs.
    const std::vector<float> runXfade = RunCrossfades(pc, runs, active, levels);

    BloomCast cast{e, pass, ce, ev, pc, pal, {}, {}, 0};
    for (size_t s = 0; s < slots.size() && cast.layersCast < kMaxLayers; s++) {
        const ClipSlot& slot = slots[s];
        float from = 0.0f, to = 0.0f;
        if (!JitterSlotSpan(slot, ev.duration, pass.seed, from, to))
            continue;
        SlotCast sc;
        sc.depth = SlotDepth(slots, s);
        // The first two slots play plainly, the rest aligned to transients. CastPiece may still
        // replace either mode with Fill for a short source.
        sc.procMode = s < 2 ? ProcMode::Plain : ProcMode::TransientAligned;
        sc.centreIntensity = CurveAt(ev.intensity, 255.0f * slot.centre) * ev.intensityScale;
        Engine::ComputeCurveFades(ev, from, to, slot.threshold, (to - from) * ev.duration, sc.curveIn, sc.curveOut);
        sc.holdsPeak = pc.peakPos >= from && pc.peakPos <= to;
        const SlotPieces sp =
            SplitSlotIntoPieces(pc, from * ev.duration, to * ev.duration, runs, active, runXfade);
        // Tests the cap again, because one slot can add several layers.
        for (size_t j = 0; j < sp.pieces.size() && cast.layersCast < kMaxLayers; j++)
            cast.CastPiece(sc, sp, j);
    }
    e.resultCount.store((int32_t)e.results.size());
}
