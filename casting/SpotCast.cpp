// Spot casting: a stack of layers, each a different file whose transient lands
// on the event's time. The layer count follows the peak intensity, the layers
// spread around the weight at the sync point, and the search widens step by
// step until a file is found.
#include "casting/CastPass.h"

#include "casting/CastRandom.h"
#include "casting/LayerFades.h"
#include "casting/LayerPlan.h"
#include "casting/ScoreFile.h"
#include "casting/SourceRegion.h"
#include "library/AudioFileInfo.h"
#include "library/MultiMonoAssembly.h"
#include "model/Engine.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

// Casts the layers one after another, and their order matters: each cast layer adds to eventSegs,
// local, toneSum and chosen, which shape the search for the next one. The draws from pass.seed and
// the notes in pass.sessionSegments carry on beyond this event, so adding or removing a draw
// changes later picks.
void CastSpot(Engine& e, CastPass& pass, CastEvent& ce)
{
    const SyncEvent& ev = *ce.event;
    const std::vector<const AudioFileInfo*>& pool = *ce.pool;

    // The wanted count is held between 1 and the cap, then limited by what the peak allows: 6
    // wanted, a cap of 4 and an allowance of 3 give 3.
    int total = std::min(LayerAllowance(ce.peak), std::max(1, std::min(ce.layerCount, ce.layerCap)));
    // With exactLayers the pinned files are the whole stack, so the test below returns without
    // searching.
    if (ce.pinnedCount != 0 && ev.exactLayers)
        total = ce.pinnedCount;
    if (ce.pinnedCount >= total)
        return;

    const float wSync = WeightAtSync(ev);
    const float spread = CastClamp01(ev.spread);
    const bool spreadLayers = total >= 2 && spread > 0.01f;

    // Pinned files and their members never come back as searched layers.
    std::unordered_set<std::string> pinnedPaths;
    for (const std::string& p : ev.pinnedFiles) {
        pinnedPaths.insert(p);
        for (const MultiMonoAssembly::Member& m : MultiMonoAssembly::MembersOf(p))
            pinnedPaths.insert(m.path);
    }

    std::vector<UsedSegment> eventSegs;
    // A private copy of the event's five-band profile. The band energies of the files cast here
    // are added to it, so the event's own profile stays unchanged.
    float local[5];
    std::copy(ce.profile, ce.profile + 5, local);
    float toneSum = 0.0f;
    int chosen = 0;
    const std::vector<KeywordToken> noTokens;

    // Starts after the pinned layers, so track numbers and positions in the weight spread continue
    // from them.
    for (int k = ce.pinnedCount; k < total; k++) {
        float t = wSync;
        // Spreads the layers evenly around wSync, over half of spread. Three layers with spread 1
        // and wSync 0.5 get 0.25, 0.5 and 0.75. total is at least 2 here, so the division is
        // valid.
        if (spreadLayers)
            t = CastClamp01(((float)k / (float)(total - 1) - 0.5f) * spread * 0.5f + wSync);

        if (pool.empty()) {
            AppendSketch(e, ce, "[Sketch] Spot", ProcMode::TransientAligned, k, t);
            continue;
        }
        ResultBlock b = NewCastResult(ce, ProcMode::TransientAligned);
        b.startTime = ce.start;
        b.duration = ev.duration;
        b.weight = t;
        b.track = k;

        float st = t;
        // Only the search weight is shifted, by 0.15 for a draw of 1 at variation 1; the block
        // keeps the planned t as its weight.
        if (ev.pitchVariation >= 0.001f)
            st = CastClamp01(st + ev.pitchVariation * (CastRandom(pass.seed) - 0.5f) * 2.0f * 0.15f);
        const float up = CastClamp01(st + 0.15f);
        const float down = CastClamp01(st - 0.15f);
        const bool anyLocal = std::any_of(local, local + 5, [](float v) { return v > 0.01f; });
        const float* profile = anyLocal ? local : nullptr;
        // Mean tone of the layers cast so far in this loop, or -1 before there is one.
        const float tone = chosen > 0 ? toneSum / (float)chosen : -1.0f;
        const int used = (int)eventSegs.size();

        auto penalise = [&](std::vector<FileCandidate>& c) {
            ApplyReusePenalty(c, eventSegs, pass.sessionSegments, ce.start);
        };
        auto dropEventFiles = [&](std::vector<FileCandidate>& c) { ExcludeEventFiles(c, eventSegs); };
        // The searches with the event's words take the files that match most
        // of them, so the weight narrowing below picks among those.
        CandidateTiers tiers;
        tiers.eventSegments = &eventSegs;
        tiers.pinned = &pinnedPaths;

        std::vector<FileCandidate> c;
        int attempt = 0;
        // Attempts 0 to 2 keep the event's words and loosen the weight: st, then 0.15 to either
        // side, then -1. Attempts 3 to 5 give up the words, profile and tone, and pass the
        // excluded words separately so that those still apply. Each attempt replaces the list of
        // the one before.
        for (; attempt < 6; attempt++) {
            switch (attempt) {
            case 0:
                c = e.FindCandidates(pool, st, ev.duration, ShapeType::Spot, ce.tokens, 16, ce.peak, profile, tone,
                                     chosen, nullptr, &tiers);
                penalise(c);
                break;
            case 1:
                c = e.FindCandidates(pool, up, ev.duration, ShapeType::Spot, ce.tokens, 16, ce.peak, profile, tone,
                                     chosen, nullptr, &tiers);
                // The lower weight is tried only when the higher one finds nothing at all;
                // candidates lost to the penalty do not trigger it.
                if (c.empty())
                    c = e.FindCandidates(pool, down, ev.duration, ShapeType::Spot, ce.tokens, 16, ce.peak, profile,
                                         tone, chosen, nullptr, &tiers);
                penalise(c);
                break;
            case 2:
                c = e.FindCandidates(pool, -1.0f, ev.duration, ShapeType::Spot, ce.tokens, 16, ce.peak, profile, tone,
                                     chosen, nullptr, &tiers);
                penalise(c);
                break;
            case 3:
                c = e.FindCandidates(pool, 0.5f, ev.duration, ShapeType::Spot, noTokens, 16, 0.5f, nullptr, -1.0f, 0,
                                     &ce.excluded);
                penalise(c);
                break;
            case 4:
                // From here the event's own files are removed rather than penalised, so the
                // request grows by the number of segments already noted.
                c = e.FindCandidates(pool, 0.5f, ev.duration, ShapeType::Spot, noTokens, 16 + used, 0.5f, nullptr,
                                     -1.0f, 0, &ce.excluded);
                dropEventFiles(c);
                break;
            default:
                c = e.FindCandidates(pool, -1.0f, ev.duration, ShapeType::Spot, noTokens, 24 + used, 0.5f, nullptr,
                                     -1.0f, 0, &ce.excluded);
                dropEventFiles(c);
                break;
            }
            // Runs after the penalties, so a list they bring down to zero or less counts as empty
            // and the search widens further.
            DropNonPositive(c);
            if (!c.empty())
                break;
        }
        if (!pinnedPaths.empty())
            c.erase(std::remove_if(c.begin(), c.end(),
                                   [&](const FileCandidate& x) { return pinnedPaths.count(x.file->path) != 0; }),
                    c.end());
        if (c.empty())
            continue; // this layer stays empty; the index still advances
        SortCandidates(c);

        // Attempts 0 and 1 are the ones that searched near st. The later ones gave up that weight,
        // so narrowing to it would undo the widening.
        if (attempt <= 1 && !ev.weightAny)
            KeepClosestToWeight(c, st);
        const size_t pick = WeightedCandidate(c, pass.seed);
        const AudioFileInfo& f = *c[pick].file;
        b.name = f.name;
        b.filepath = f.path;
        b.fileId = f.fileId;
        b.srcW = CastClamp01(f.weight);

        const std::string identity = MultiMonoAssembly::SetIdentity(f.path);
        // Gathered before this layer's region is noted below, so it holds earlier uses only.
        const std::vector<UsedSegment> sameSound = SegmentsOf(identity, eventSegs, pass.sessionSegments);
        const SourceRegion region =
            ChooseSourceRegion(f, ev.duration, ShapeType::Spot, 1.0f, pass.seed, nullptr, 0.5f, &sameSound, nullptr);
        b.sourceOffset = region.offset;
        b.sourceDuration = region.length;
        b.audioSyncOffset = region.syncPoint;
        b.syncTransient = true;

        // The transient on the event's time, the layer kept near the event.
        const float d = ev.time - region.syncPoint;
        const float lo = ce.start - 0.12f;
        const float hi = ce.start + ev.duration + 0.12f;
        // A start before lo is moved up and the same amount skipped in the file, which keeps the
        // transient in place. With the event at 5.0, a sync point of 0.4 and ce.start 4.8, d is
        // 4.6 and lo 4.68: the block starts at 4.68, reading 0.08 s further in.
        b.startTime = std::max(d, lo);
        if (d < lo)
            b.sourceOffset += lo - d;
        // The end is measured from d, so a trimmed head shortens the block rather than shifting
        // its end. With a region of 1 s and hi at 5.92 the example above ends at 5.6 and lasts
        // 0.92 s. The 0.1 s minimum overrides hi.
        b.duration = std::max(std::min(hi, d + region.length) - b.startTime, 0.1f);

        SetSearchedLayerFades(b, region.fadeIn, region.fadeOut);
        ApplyPitchVariationSource(b, ev.pitchVariation, pass.seed);

        // Notes the region as chosen, before any trimming at the head, so that later searches and
        // region draws can avoid it.
        NoteUsedRegion(identity, region.offset, region.length, ce.start, f.mmGroup, eventSegs, pass.sessionSegments);
        for (int j = 0; j < 5; j++)
            local[j] += f.bandEnergy[j];
        toneSum += ToneOf(f);
        chosen++;

        b.fmt = CastFormat(ev, b.filepath);
        Engine::ComputeIntensityGain(ev, b);
        // The block is moved away here, so whatever reads or changes it has to come before.
        AppendCastResult(e, std::move(b));
    }
}
