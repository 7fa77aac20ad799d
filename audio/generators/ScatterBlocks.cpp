// Scatter layers from the simulation: slices of the source files, the choice
// of source, slice and pitch per particle, the hits of each layer, and the
// recovery of seeds that older documents stored without their top bit.
#include "audio/generators/ScatterSim.h"
#include "audio/generators/ScatterSlices.h"

#include "casting/AudioEvents.h"
#include "model/Engine.h"
#include "platform/FloatOrder.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

using Scatter::Clamp01;

constexpr double kTwoPi = 6.283185307179586;

// Radius of a Box-Muller normal draw; callers multiply it by the cosine of a random angle. The
// constant is the formula's value at 1e-12, which keeps the logarithm away from zero.
double Radius(double u) { return u < 1e-12 ? 7.4338443776996765 : std::sqrt(-2.0 * std::log(u)); }

} // namespace

// An unreadable or empty file gives 0, which BuildScatterSlices skips as too short.
float ScatterSourceSeconds(const std::string& path)
{
    Engine::ClipHeader h;
    if (path.empty() || !Engine::ReadClipHeaderCached(path, h) || h.sampleRate < 1 || h.frames <= 0)
        return 0.0f;
    return (float)((double)h.frames / (double)h.sampleRate);
}

// Cuts each source at its detected events first, at most 64 of them, and adds evenly spaced cuts
// when fewer than 8 came out. Skipped files still use up their index, so a slice's source always
// points into the list passed in.
std::vector<Scatter::Slice> BuildScatterSlices(const std::vector<ScatterSliceSrc>& sources, float length)
{
    // NaN is caught apart because std::clamp would let it through.
    const float L = std::isnan(length) ? 0.02f : std::clamp(length, 0.02f, 4.0f);
    std::vector<Scatter::Slice> out;
    for (size_t e = 0; e < sources.size(); e++) {
        const ScatterSliceSrc& src = sources[e];
        const float dur = src.duration;
        if (!(dur > 0.02f) || !std::isfinite(dur))
            continue;
        const std::vector<AudioEventRegion> regions = DetectAudioEvents(src.path, dur);
        int made = 0;
        for (size_t ri = 0; ri < regions.size() && made < 64; ri++) {
            const AudioEventRegion& r = regions[ri];
            const float d = r.end - r.start;
            if (!(d >= 0.015f))
                continue;
            const float next = ri + 1 < regions.size() ? regions[ri + 1].start : dur;
            // A short event is extended towards the next one, up to L. With L = 0.5, an event from
            // 1.0 to 1.2 followed by one at 1.4 gets 0.4 seconds.
            float len = d >= L ? L : std::min(std::max(next - r.start, d), L);
            len = std::max(len, 0.015f);
            out.push_back({(int32_t)e, r.start, len, src.weight});
            made++;
        }
        // A short peak: a hit shorter than a slice. A file of nothing but
        // such hits is not cut evenly, where most cuts would land on silence.
        bool allShortPeaks = !regions.empty();
        for (const AudioEventRegion& r : regions)
            if (!r.transient || !(r.end - r.start < L))
                allShortPeaks = false;
        if (made > 7 || allShortPeaks)
            continue;
        const float u = std::min(dur, L);
        const float step = std::max(0.025f, u / 2.0f);
        // Capped before the cast to int. A file of 3 seconds with L = 1 has a step of 0.5 and so 6
        // cuts, which the next lines raise to 8; 256 is the most.
        int c = (int)std::min(dur / step, 1e6f);
        if (c < 9)
            c = std::max(c, 8);
        c = std::min(c, 256);
        // A file hardly longer than the slice would give the same cut over and over, so it gets
        // one, or none if events already gave some.
        if (dur - u < 0.005f)
            c = made == 0 ? 1 : 0;
        // Each start sits in the middle of its share of the room left: for 3 seconds, u = 1 and 8
        // cuts they run from 0.125 to 1.875, so no cut passes the end.
        for (int k = 0; k < c; k++)
            out.push_back({(int32_t)e, std::max(0.0f, ((float)k + 0.5f) * (dur - u) / (float)c), u, src.weight});
    }
    return out;
}

namespace Scatter {

// Turns impacts into playable hits in stages: loudness, a weight value per particle, a source per
// particle, then slice, pitch and position per hit. The result depends on the seed and on the
// exact order of random draws. LegacySeedTrial compares it with stored hits, so an added, removed
// or reordered draw can stop old documents from matching.
std::vector<ScatterHit> ToHits(const Sim& sim, const std::vector<Slice>& slices)
{
    std::vector<ScatterHit> hits;
    const std::vector<Impact>& imp = sim.impacts;
    if (imp.empty() || slices.empty())
        return hits;
    const Controls& ctl = sim.controls;

    // Tables: slices per source with their mean weight, impacts per id.
    int S = 0;
    for (const Slice& s : slices)
        S = std::max(S, s.source + 1);
    std::vector<std::vector<int>> bySource((size_t)S);
    std::vector<double> meanW((size_t)S, 0.0);
    for (size_t i = 0; i < slices.size(); i++) {
        if (slices[i].source < 0)
            continue;
        bySource[(size_t)slices[i].source].push_back((int)i);
        meanW[(size_t)slices[i].source] += slices[i].weight;
    }
    for (int s = 0; s < S; s++)
        if (!bySource[(size_t)s].empty())
            meanW[(size_t)s] /= (double)bySource[(size_t)s].size();
    uint32_t maxId = 0;
    // Parent ids are included because assign is indexed by them below, even when the parent has no
    // impact of its own.
    for (const Impact& m : imp)
        maxId = std::max({maxId, m.id, m.parentId});
    const size_t ids = (size_t)maxId + 1;
    std::vector<int> count(ids, 0);
    for (const Impact& m : imp)
        count[m.id]++;

    // Loudness against the 95th percentile of whole particles' energies.
    std::vector<float> level(imp.size());
    bool anyWhole = false;
    for (const Impact& m : imp)
        anyWhole = anyWhole || !m.fragment;
    std::vector<float> pool;
    pool.reserve(imp.size());
    for (size_t i = 0; i < imp.size(); i++) {
        level[i] = std::sqrt(imp[i].heft) * imp[i].speed;
        // Fragments join the pool only when there are no whole particles, so the pool is never
        // empty here.
        if (!anyWhole || !imp[i].fragment)
            pool.push_back(level[i]);
    }
    // NaN needs a fixed place in the order, as a plain less-than would break the rules of
    // std::sort.
    std::sort(pool.begin(), pool.end(), Num::LessNanLast<float>);
    // With 101 levels this picks index 95. The floor on the next line prevents division by zero
    // when all is silent.
    float p95 = pool[(size_t)std::floor((double)(pool.size() - 1) * 0.95)];
    p95 = std::max(p95, 1e-6f);
    for (float& e : level)
        e = e / p95;

    const float W = Clamp01(ctl.meanWeight);
    const float A = std::min(std::max(ctl.stereoWidth, 0.0f) * 1.6f, 1.0f);
    // Two separate streams: g2 serves the weight values and the shuffle, g3 the sources, slices,
    // pitches and variation per hit. A change to the draws of g2 leaves the sequence of g3 alone.
    Rng g2 = Rng::Mix64(((uint64_t)ctl.seed * 0x19919ull) ^ 0x3c6ef372ull);
    Rng g3 = Rng::Mix64(((uint64_t)ctl.seed * 0x1eefull) ^ 0xa5a5a5a5ull);

    std::vector<size_t> order;
    order.reserve(imp.size());
    // Impacts below 0.003 of the reference, about 50 dB down, make no hit. They still count as
    // contacts in count.
    for (size_t i = 0; i < imp.size(); i++)
        if (level[i] >= 0.003f)
            order.push_back(i);
    // Stable, so impacts at the same time keep the simulation's order and the draws stay
    // repeatable.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return imp[a].time < imp[b].time; });

    // A value per particle: where on the weight axis its sound should lie.
    std::vector<float> value(ids, 0.0f);
    std::vector<uint8_t> hasValue(ids, 0);
    std::vector<size_t> firsts;
    for (size_t idx : order) {
        const Impact& m = imp[idx];
        if (hasValue[m.id])
            continue;
        const float base = sim.swarm ? 0.5f : std::min(level[idx], 1.0f);
        const double z = g2.Normal();
        // Smaller and louder particles lie higher. Size 0.1 adds about 0.138, so with W = 0.5,
        // full level and z = 0 the value is about 0.678. Only a particle's first audible impact
        // sets it.
        value[m.id] = Clamp01(std::log(std::max(m.size, 0.001f)) * (-0.06f) + W + base * 0.04f + (float)(z * 0.03));
        hasValue[m.id] = 1;
        firsts.push_back(idx);
    }
    // A Fisher-Yates shuffle, so the balancing of sources below does not follow time. The
    // remainder keeps j in range should the product round up to i + 1.
    for (size_t i = firsts.size(); i-- > 1;) {
        const size_t j = (size_t)std::floor(g2.Next() * (double)(i + 1)) % (i + 1);
        std::swap(firsts[i], firsts[j]);
    }

    // A source per particle, by how well its weight suits the particle's,
    // steered so each source gets about the share its affinity expects.
    std::vector<int> sourceOf(ids, -1);
    std::vector<double> expected((size_t)S, 0.0), assigned((size_t)S, 0.0), a((size_t)S, 0.0), b((size_t)S, 0.0);
    for (size_t idx : firsts) {
        const uint32_t id = imp[idx].id;
        const double cnt = (double)std::max(count[id], 1);
        double sumA = 0.0, sumB = 0.0;
        for (int s = 0; s < S; s++) {
            if (bySource[(size_t)s].empty())
                continue;
            const double d = (meanW[(size_t)s] - (double)value[id]) / 0.3;
            // A perfect match scores 1.25 and a gap of 0.3 about 0.62. The added 0.25 leaves even
            // a badly matched source a chance.
            a[(size_t)s] = std::exp(-(d * d)) + 0.25;
            // A source behind its expected share is favoured and one ahead held back, measured in
            // contacts of this particle. The clamp limits the factor to between about 0.14 and
            // 7.4.
            b[(size_t)s] = a[(size_t)s] *
                           std::exp(std::clamp(0.6 * (expected[(size_t)s] - assigned[(size_t)s]) / cnt, -2.0, 2.0));
            sumA += a[(size_t)s];
            sumB += b[(size_t)s];
        }
        // Raised only after the scores are taken, so the steering looks at earlier particles
        // alone.
        if (sumA > 0.0)
            for (int s = 0; s < S; s++)
                if (!bySource[(size_t)s].empty())
                    expected[(size_t)s] += a[(size_t)s] * cnt / sumA;
        // A weighted draw: with scores 1 and 3, a draw of 0.5 starts at 2, leaves 1 after the
        // first source and falls below zero at the second. If rounding leaves a rest after the
        // last, lastPositive is taken.
        double rem = g3.Next() * sumB;
        int chosen = -1, lastPositive = -1;
        for (int s = 0; s < S; s++) {
            if (bySource[(size_t)s].empty())
                continue;
            if (b[(size_t)s] > 0.0)
                lastPositive = s;
            rem -= b[(size_t)s];
            if (rem <= 0.0) {
                chosen = s;
                break;
            }
        }
        if (chosen < 0)
            chosen = lastPositive >= 0 ? lastPositive : 0;
        assigned[(size_t)chosen] += cnt;
        sourceOf[id] = chosen;
    }

    // Hits in time order. A particle keeps its slice and pitch on every
    // contact; a fragment sounds above its parent.
    struct Assign {
        int slice = -1;
        float pitch = 0.0f;
        bool set = false;
    };
    std::vector<Assign> assign(ids);
    std::vector<std::vector<int>> recent((size_t)S);
    // Spread of the variation per hit, in semitones for pitch and decibels for gain; a swarm
    // varies more.
    const double sigmaP = sim.swarm ? 0.35 : 0.1;
    const double sigmaG = sim.swarm ? 1.5 : 1.0;
    const double maxRate = std::clamp((double)ctl.maxRate, 0.0, 1000.0);
    const double D = std::max((double)ctl.duration, 0.01);
    hits.reserve(std::min(order.size(), kMaxHits));
    for (size_t idx : order) {
        // The order is by time, so the limit drops the latest hits.
        if (hits.size() >= kMaxHits)
            break;
        const Impact& m = imp[idx];
        Assign& as = assign[m.id];
        if (!as.set) {
            // Parent id 0 means none. A parent that has not sounded yet gives no pitch to build
            // on, so the fragment then draws its own like a whole particle.
            const Assign* parent = m.parentId != 0 && assign[m.parentId].set ? &assign[m.parentId] : nullptr;
            const float v = hasValue[m.id] ? value[m.id] : W;
            const int src = sourceOf[m.id] >= 0 ? sourceOf[m.id] : 0;
            if (src >= S || bySource[(size_t)src].empty())
                continue;
            const std::vector<int>& list = bySource[(size_t)src];
            const size_t n = list.size();
            std::vector<int>& rec = recent[(size_t)src];
            size_t j = (size_t)std::floor(g3.Next() * (double)n) % n;
            // Redraws up to 8 times to avoid a slice this source used recently, then accepts the
            // repeat so the loop always ends.
            for (int r = 0; r < 8 && std::find(rec.begin(), rec.end(), (int)j) != rec.end(); r++)
                j = (size_t)std::floor(g3.Next() * (double)n) % n;
            rec.push_back((int)j);
            // At most n - 1 slices are remembered, so at least one is always free: 2 for a source
            // with three slices, none for a source with one.
            const size_t keep = n < 2 ? 0 : std::min(n - 1, (size_t)10);
            if (rec.size() > keep)
                rec.erase(rec.begin(), rec.begin() + (ptrdiff_t)(rec.size() - keep));
            double pv = 0.0;
            if (ctl.pitchRange > 0.01f)
                pv = (double)ctl.pitchRange * (2.0 * g3.Next() - 1.0);
            // Replaces the pitch drawn above with one about 2 to 4 semitones over the parent's.
            // The earlier draw is still used up, so having a parent does not skip it.
            if (parent)
                pv = (double)parent->pitch + 2.0 + 2.0 * g3.Next();
            const Slice& sl = slices[(size_t)list[j]];
            // Fits the slice to the particle: a value 0.1 above the slice's weight raises it by
            // 0.8 semitones, up to 3 either way.
            const float d = std::clamp((v - sl.weight) * 8.0f, -3.0f, 3.0f);
            as.slice = list[j];
            as.pitch = (float)(pv + (double)d);
            as.set = true;
        }
        const Slice& sl = slices[(size_t)as.slice];
        // Drawn as separate variables to fix their order, which the operands of one expression
        // would not guarantee.
        const double u1 = g3.Next(), u2 = g3.Next(), u3 = g3.Next(), u4 = g3.Next();
        const float e = level[idx];
        ScatterHit h;
        h.time = m.time;
        h.sliceStart = sl.start;
        h.sliceLen = sl.length;
        h.rate = (float)std::pow(2.0, ((double)as.pitch + sigmaP * Radius(u1) * std::cos(kTwoPi * u2)) / 12.0);
        h.gain = (float)(std::pow(10.0, sigmaG * Radius(u3) * std::cos(kTwoPi * u4) / 20.0) *
                         (double)std::min(e, 2.0f));
        const float X = 4.0f * (m.x - 5.0f);
        const float Xe = 4.0f * (m.xEnd - 5.0f);
        float panE;
        if (m.depth > 0.0f) {
            // With depth, pan follows the angle to the hit: X = 10 at depth 10 gives 0.707 of A.
            // Without depth it is linear in x, and the position fields are zeroed.
            h.pan = std::clamp(A * X / std::hypot(X, m.depth), -1.0f, 1.0f);
            panE = std::clamp(A * Xe / std::hypot(Xe, m.depth), -1.0f, 1.0f);
            h.depth = m.depth;
            h.lateral = X;
            h.lateralEnd = Xe;
            h.height = 4.0f * std::max(m.height, 0.0f);
        } else {
            h.pan = std::clamp((m.x / 5.0f - 1.0f) * A, -1.0f, 1.0f);
            panE = std::clamp((m.xEnd / 5.0f - 1.0f) * A, -1.0f, 1.0f);
            h.depth = h.lateral = h.lateralEnd = h.height = 0.0f;
        }
        // -9 lies outside the pan range and marks a hit that does not move.
        h.panEnd = std::fabs(panE - h.pan) > 0.001f ? panE : -9.0f;
        h.source = (uint16_t)sl.source;
        h.attackTime = 0.0f;
        const double r = DensityAt(ctl.density, (double)m.time / D) * maxRate;
        h.densityDuck = 1.0f;
        if (r > 30.0) {
            // Above 30 hits a second the gain eases down on a logarithmic scale, reaching half at
            // 400. At about 110 a second q is 0.5 and the factor 0.75.
            const float q = Clamp01((std::log((float)r) - 3.4011974f) / 2.5902672f);
            h.densityDuck = 1.0f - 0.5f * q * q * (3.0f - 2.0f * q);
        }
        hits.push_back(h);
    }
    return hits;
}

} // namespace Scatter

// Runs one simulation for all layers of an event and deals its hits back to them. It sorts the
// caller's vector by lane, and since source numbers follow that order, the order decides which
// layer gets which hits.
bool Engine::ReSimulateScatterBlocks(const SyncEvent& ev, std::vector<ResultBlock*>& blocks)
{
    if (blocks.empty())
        return false;
    std::stable_sort(blocks.begin(), blocks.end(),
                     [](const ResultBlock* a, const ResultBlock* b) { return a->scatterLane() < b->scatterLane(); });

    for (ResultBlock* b : blocks) {
        if (b->scatterSources().empty())
            continue;
        // Existing slices are kept while their length still matches, so the files are read again
        // only after a change of length.
        if (!b->scatterSlices().empty() && !(std::fabs(b->scatterSliceLen() - ev.scatterLength) > 1e-4f))
            continue;
        const float w = b->srcW >= 0.0f ? b->srcW : b->weight;
        // Maps weights from 0.1 to 0.9 onto 0 to 1, so 0.3 becomes 0.25.
        const float w0 = Clamp01((w - 0.1f) / 0.8f);
        std::vector<ScatterSliceSrc> srcs(b->scatterSources().size());
        for (size_t k = 0; k < srcs.size(); k++)
            srcs[k].weight = w0;
        // Weights edited per source live on in the old slices.
        for (const Scatter::Slice& s : b->scatterSlices())
            if (s.source >= 0 && (size_t)s.source < srcs.size())
                srcs[(size_t)s.source].weight = s.weight;
        for (size_t k = 0; k < srcs.size(); k++) {
            srcs[k].path = b->scatterSources()[k].filepath;
            srcs[k].duration = ScatterSourceSeconds(srcs[k].path);
        }
        ResultBlock::ScatterParts& sc = b->scatterParts.Edit();
        // Must come after the loop that reads the old slices, as this overwrites the weights
        // stored in them.
        sc.slices = BuildScatterSlices(srcs, ev.scatterLength);
        sc.sliceLen = ev.scatterLength;
    }

    std::vector<Scatter::Slice> combined;
    std::vector<int> bases(blocks.size(), 0);
    int base = 0;
    for (size_t i = 0; i < blocks.size(); i++) {
        const ResultBlock& b = *blocks[i];
        // Layers with 2 and 3 sources get bases 0 and 2, so the combined list numbers them 0 to 4.
        // Slices are copied by value, which leaves each layer's own numbering alone.
        bases[i] = base;
        const int n = (int)b.scatterSources().size();
        for (Scatter::Slice s : b.scatterSlices()) {
            if (s.source < 0 || s.source >= n)
                continue; // a stored slice outside the layer's sources is never used
            s.source += base;
            combined.push_back(s);
        }
        base += n;
    }
    if (combined.empty())
        return false;

    Scatter::Sim sim(ScatterControlsOf(ev, Scatter::MeanWeight(ev)));
    sim.RunToEnd();
    const std::vector<ScatterHit> hits = Scatter::ToHits(sim, combined);

    float endT = ev.duration;
    for (const ScatterHit& h : hits) {
        // A hit that moves sideways is given 30 percent more time: one at 2.0 seconds with length
        // 0.5 and rate 2 ends at 2.25, or 2.325 if it moves.
        const float s = h.depth > 0.0f && std::fabs(h.lateralEnd - h.lateral) > 0.001f ? 1.3f : 1.0f;
        endT = std::max(endT, h.time + h.sliceLen / std::max(h.rate, 1.0f) * s);
    }
    // The tail may pass the event's end by at most 5 seconds. All layers get this same length.
    const float length = std::min(ev.duration + 5.0f, endT + 0.02f);
    for (size_t i = 0; i < blocks.size(); i++) {
        ResultBlock& b = *blocks[i];
        const int lo = bases[i];
        const int hi = lo + (int)b.scatterSources().size();
        b.startTime = ev.time - ev.syncOffset;
        ResultBlock::ScatterParts& sc = b.scatterParts.Edit();
        sc.attack = std::clamp(ev.scatterAttack, 0, 2);
        sc.hits.clear();
        for (const ScatterHit& h : hits)
            if ((int)h.source >= lo && (int)h.source < hi) {
                sc.hits.push_back(h);
                // Back to the layer's own numbering: source 3 in a layer with base 2 becomes 1.
                sc.hits.back().source = (uint16_t)(h.source - lo);
            }
        b.duration = b.sourceDuration = length;
        if (b.scatterSources().size() == 1) {
            b.name = b.scatterSources()[0].name;
        } else {
            const size_t n = b.scatterHits().size();
            b.name = "Scatter, " + std::to_string(n) + (n == 1 ? " hit" : " hits");
        }
    }
    return true;
}

// Holds the results lock throughout, since the gathered pointers lead straight into results. The
// generation count rises only when the blocks were really simulated again.
bool Engine::ReSimulateScatter(int eventIndex)
{
    std::lock_guard<std::recursive_mutex> lock(resultsMutex);
    if (eventIndex < 0 || eventIndex >= (int)events.size())
        return false;
    std::vector<ResultBlock*> blocks;
    for (ResultBlock& r : results)
        if (r.eventIdx == eventIndex && r.procMode == ProcMode::Scatter && !r.scatterSources().empty())
            blocks.push_back(&r);
    if (!ReSimulateScatterBlocks(events[(size_t)eventIndex], blocks))
        return false;
    resultsGen++;
    return true;
}

namespace {

// Re-simulates copies with the trial seed and compares them with the stored
// blocks: hits by count, source and time, or, with no stored hits, lengths.
bool LegacySeedTrial(const SyncEvent& ev, uint32_t seed, const std::vector<const ResultBlock*>& blocks,
                     bool anyHits)
{
    if (blocks.empty())
        return true;
    SyncEvent trial = ev;
    trial.scatterSeed = seed;
    LayerList copies;
    copies.reserve(blocks.size());
    // The trial overwrites slices, hits and durations, so it works on copies. Pointers are taken
    // in a second loop, when the list no longer grows.
    for (const ResultBlock* b : blocks)
        copies.push_back(*b);
    std::vector<ResultBlock*> ptrs;
    for (ResultBlock& c : copies)
        ptrs.push_back(&c);
    if (!Engine::ReSimulateScatterBlocks(trial, ptrs))
        return false;
    // The trial sorts only the pointers, so copies[k] still belongs to blocks[k].
    for (size_t k = 0; k < blocks.size(); k++) {
        const ResultBlock& was = *blocks[k];
        const ResultBlock& now = copies[k];
        if (!anyHits) {
            if (!(std::fabs(now.duration - was.duration) <= 1e-4f))
                return false;
            continue;
        }
        if (now.scatterHits().size() != was.scatterHits().size())
            return false;
        for (size_t h = 0; h < now.scatterHits().size(); h++)
            if (now.scatterHits()[h].source != was.scatterHits()[h].source ||
                !(std::fabs(now.scatterHits()[h].time - was.scatterHits()[h].time) <= 1e-4f))
                return false;
    }
    return true;
}

} // namespace

// Tries the seed without its top bit, then with it, and writes the second only if it reproduces
// the stored blocks. If neither does, the seed stays as it was. An early return leaves the flag
// set, so the event can be tried again later.
void Engine::ResolveLegacyScatterSeed(SyncEvent& ev, const std::vector<const ResultBlock*>& blocks,
                                      bool slicesOptional)
{
    if (!ev.legacyScatterSeed || ev.shape != ShapeType::Scatter || blocks.empty())
        return;
    bool anyHits = false;
    for (const ResultBlock* b : blocks) {
        if (b->scatterSources().empty())
            return;
        // Without matching slices the trial would cut the files anew, so the caller must allow
        // that explicitly.
        if (!slicesOptional &&
            (b->scatterSlices().empty() || !(std::fabs(b->scatterSliceLen() - ev.scatterLength) <= 1e-4f)))
            return;
        anyHits = anyHits || !b->scatterHits().empty();
    }
    const uint32_t low = ev.scatterSeed & 0x7fffffffu;
    if (!LegacySeedTrial(ev, low, blocks, anyHits)) {
        // A low part of 5 becomes 2147483653.
        const uint32_t high = low | 0x80000000u;
        if (LegacySeedTrial(ev, high, blocks, anyHits))
            ev.scatterSeed = high;
    }
    // Cleared whatever the outcome, so the trials run once per event.
    ev.legacyScatterSeed = false;
}

void Engine::ResolveLegacyScatterSeeds(std::vector<SyncEvent>& events, const LayerList& results,
                                       bool slicesOptional)
{
    for (size_t i = 0; i < events.size(); i++) {
        SyncEvent& ev = events[i];
        if (!ev.legacyScatterSeed || ev.shape != ShapeType::Scatter)
            continue;
        std::vector<const ResultBlock*> blocks;
        // A block belongs to the event whose place in the list equals its eventIdx, so both lists
        // must come from the same document state.
        for (const ResultBlock& r : results)
            if (r.eventIdx == (int32_t)i && r.procMode == ProcMode::Scatter && !r.scatterSources().empty())
                blocks.push_back(&r);
        ResolveLegacyScatterSeed(ev, blocks, slicesOptional);
    }
}
