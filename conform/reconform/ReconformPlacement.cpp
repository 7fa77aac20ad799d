// The last half of the planning run: moves of print clips that audio could
// not settle, the layers each print clip carries, those layers grouped per
// event by how far they moved, and the print items with their report.
#include "conform/reconform/AudioMatch.h"
#include "conform/reconform/HostPieces.h"
#include "conform/reconform/ReconformNames.h"
#include "conform/reconform/ReconformRun.h"

#include "documents/presets/EmbeddedManifest.h"
#include "model/SoundFile.h"
#include "model/TextCodecs.h"
#include "platform/FloatOrder.h"
#include "platform/Files.h"
#include "platform/NumText.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Two layers closer than this in a variation's manifest are one.
constexpr double kPlacementSameLayer = 0.0005;
// A layer starting this close to a clip's print start is carried by it.
constexpr double kPlacementNearStart = 0.0015;

// A sum of sample positions from a corrupt session can pass int64's range;
// it is worked in 128 bits and held at the ends.
int64_t PlacementClamp(__int128 v)
{
    if (v > (__int128)INT64_MAX)
        return INT64_MAX;
    if (v < (__int128)INT64_MIN)
        return INT64_MIN;
    return (int64_t)v;
}

// Both parts are widened to double before the add, so the sum is not rounded to a narrower type
// ahead of the millisecond comparisons made with it.
double PlacementLayerStart(const ResultBlock& r) { return (double)r.startTime + (double)r.deconOffset; }

// Whether the clip key names the layer's source file: "_" + stem + " ~" or " +".
bool PlacementKeyNames(const std::string& key, const ResultBlock& r)
{
    // An empty stem is refused because the search would shrink to "_ ~" or "_ +", which says
    // nothing about this layer.
    const std::string stem = Files::StemName(r.filepath);
    if (stem.empty())
        return false;
    // The underscore and the blank with its sign fence the stem in: "Hit" is found in "A_Hit ~1"
    // but not in "A_Hit2 ~1".
    return key.find("_" + stem + " ~") != std::string::npos || key.find("_" + stem + " +") != std::string::npos;
}

// A key of a variation: " +" and digits only up to its last " ~".
bool PlacementIsVariationKey(const std::string& key)
{
    const size_t tilde = key.rfind(" ~");
    if (tilde == std::string::npos)
        return false;
    // The search runs backwards from the tilde, so an earlier " +" in the name does not count. In
    // "A_Hit +12 ~1" the characters between are "12"; with none between, the key is refused.
    const size_t plus = key.rfind(" +", tilde);
    if (plus == std::string::npos || plus + 2 >= tilde)
        return false;
    for (size_t i = plus + 2; i < tilde; i++)
        if (key[i] < '0' || key[i] > '9')
            return false;
    return true;
}

// The clip's span on the timeline at rate, from the session's zero, widened
// over the audible parts of the host pieces attached to it.
void PlacementAudibleSpan(ReconformRun& run, int32_t index, int64_t rate, int64_t& earliest, int64_t& latest)
{
    const AafImportClip& c = run.session->clips[(size_t)index];
    const int64_t start = AudioMatch::ToCompareRate(c.start, c.rate, rate);
    const int64_t end = AudioMatch::AddClamped(start, AudioMatch::ToCompareRate(c.length, c.rate, rate));
    earliest = start;
    latest = end;
    auto at = run.attachments.find(index);
    if (at == run.attachments.end())
        return;
    // A piece starting before the clip can only move the front edge, and one starting at or after
    // its end only the back edge. A piece starting inside the clip changes neither.
    for (int32_t p : at->second) {
        const AafImportClip& pc = run.session->clips[(size_t)p];
        const ReconformPcm* pcm = run.audio.Get(pc.path);
        // AudibleSpan counts in the file's own samples, so a file at another rate would give
        // offsets that cannot be added to positions at this one.
        if (!pcm || (int64_t)pcm->rate != rate)
            continue;
        const int64_t pStart = AudioMatch::ToCompareRate(pc.start, pc.rate, rate);
        // This is where sample 0 of the piece's file would lie on the timeline. A piece at 1000
        // with source offset 200 gives 800, and audio first heard at file sample 240 then puts the
        // edge at 1040.
        const int64_t filePos = AudioMatch::SubClamped(pStart, AudioMatch::ToCompareRate(pc.sourceOffset, pc.rate, rate));
        int64_t first = 0, last = 0;
        if (!HostPieces::AudibleSpan({pcm->samples.data(), (int64_t)pcm->samples.size()}, first, last))
            continue;
        if (pStart < start)
            earliest = std::min(earliest, AudioMatch::AddClamped(filePos, first));
        if (pStart >= end)
            latest = std::max(latest, AudioMatch::AddClamped(filePos, last));
    }
}

// The layers of provenance a variation's delivered file was rendered from,
// matched through its own manifest; empty when it has none.
std::vector<int32_t> PlacementVariationLayers(const std::string& path, const ReconformProvenance& provenance)
{
    std::vector<int32_t> layers;
    if (path.empty())
        return layers;
    std::string ixml;
    {
        SoundFileReader file(path);
        if (file.sf)
            ixml = ReadIXMLChunk(file.sf);
    }
    RenderManifest manifest;
    if (ixml.find("<TARNWELL_MANIFEST") == std::string::npos || !ParseManifestFromIXML(ixml, manifest))
        return layers;
    // Two manifest entries can match the same provenance layer; the set lets its index into the
    // list once.
    std::set<int32_t> taken;
    for (const ResultBlock& m : manifest.results) {
        for (size_t k = 0; k < provenance.results.size(); k++) {
            const ResultBlock& r = provenance.results[k];
            // Paths must be equal and starts less than half a millisecond apart. The negated
            // comparison also turns away a NaN start, whose difference compares false.
            if (r.filepath != m.filepath || !(std::fabs((double)r.startTime - m.startTime) < kPlacementSameLayer))
                continue;
            if (taken.insert((int32_t)k).second)
                layers.push_back((int32_t)k);
            // The first matching layer ends the search even when it was already taken, so a
            // repeated manifest entry does not claim a later, similar layer.
            break;
        }
    }
    return layers;
}

} // namespace

// Fills in the moves that still depend on the clip's edges: kind 0, measured from its head, and
// kind 3, reversed audio. Other kinds keep the move matching gave them. It reads run.attachments,
// so host pieces must be attached first, and ReconformAddPrintItems later relies on both the moves
// and run.unplaced.
void ReconformFinishMoves(ReconformRun& run)
{
    for (auto& [index, a] : run.anchors) {
        if (a.kind != 0 && a.kind != 3)
            continue;
        const int64_t rate = a.rate > 0 ? a.rate : 48000;
        const int64_t zero = ReconformSamples(run.plan.sessionStart, (double)rate);
        int64_t earliest = 0, latest = 0;
        PlacementAudibleSpan(run, index, rate, earliest, latest);
        // The span is now plain numbers, so the pieces' audio can be dropped before the next
        // anchor loads its own.
        run.audio.ForgetAll();
        if (a.kind == 3) {
            // Reversed audio is mirrored, so both edges enter the sum instead of the head alone.
            // With a span of 48000 to 96000, usedEnd 48000, printPos 24000 and the other terms
            // zero, the move is 144000 - 48000 - 24000 = 72000 samples. The cast on the first term
            // carries the whole sum in 128 bits.
            a.move = PlacementClamp((__int128)earliest + latest + a.deliveredOffset - a.usedEnd - a.returnedZero - a.lag -
                                    a.printPos - zero);
            continue;
        }
        auto pc = run.printClips.find(index);
        const std::string key = pc == run.printClips.end() ? DeliveredClipKey(run.session->clips[(size_t)index].clipName)
                                                           : pc->second.clipKey;
        // A negative printPos means the print's start is unknown. The earliest start among the
        // layers the key names stands in for it; without provenance the list is empty and the
        // position stays unknown.
        if (a.printPos < 0) {
            const ReconformProvenance* p = ReconformProvenanceOf(run, run.session->clips[(size_t)index]);
            bool any = false;
            double first = 0.0;
            static const LayerList s_noLayers;
            for (const ResultBlock& r : p ? p->results : s_noLayers) {
                if (!PlacementKeyNames(key, r))
                    continue;
                const double s = PlacementLayerStart(r);
                // A NaN taken as the first start would stay there, since no later start compares
                // less than it.
                if (!std::isfinite(s))
                    continue;
                if (!any || s < first)
                    first = s;
                any = true;
            }
            if (any)
                a.printPos = ReconformSamples(first, (double)rate);
        }
        if (a.printPos < 0) {
            // Nothing is put where it cannot be placed: the session's own
            // events stay as they are, and missing ones are not made.
            a.move = 0;
            run.unplaced.insert(index);
            run.plan.warnings.push_back("where \"" + key + "\" started cannot be read - its events are left as they are");
            continue;
        }
        // Both the print's start and the session's zero come off the audible head. At 48000 with a
        // session starting at one hour, a head at 172896000 and a printPos of 48000 leave
        // 172896000 - 48000 - 172800000 = 48000, one second later.
        a.move = PlacementClamp((__int128)earliest - a.printPos - zero);
    }
}

// Splits one event's layer moves into placements, one for each cluster of nearly equal moves.
// Every layer index in moves must already lie within provenance.results, because it is used there
// unchecked. Empty moves give no placements.
std::vector<ReconformPlacement> ReconformGroupPlacements(int32_t eventIndex, const std::vector<ReconformLayerMove>& moves,
                                                         const ReconformProvenance& provenance)
{
    std::vector<ReconformLayerMove> sorted = moves;
    // Stable, so equal moves keep the order their clips were processed in.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ReconformLayerMove& a, const ReconformLayerMove& b) { return Num::LessNanLast(a.move, b.move); });
    // The groups hold pointers into sorted, which must not be changed or resized from here on.
    std::vector<std::vector<const ReconformLayerMove*>> groups;
    for (const ReconformLayerMove& m : sorted) {
        if (!groups.empty()) {
            const ReconformLayerMove& first = *groups.back().front();
            // Each move is measured against the group's first, not its neighbour, so a chain of
            // small steps cannot stretch a group. With a tolerance of 0.002, moves of 0, 0.0015
            // and 0.003 make two groups: the third is near the second but too far from the first.
            if (m.move - first.move <= std::max(m.tolerance, first.tolerance)) {
                groups.back().push_back(&m);
                continue;
            }
        }
        groups.push_back({&m});
    }

    // Only layers with a source file count towards the event being complete; one without a file
    // could not be listed in layerFiles.
    int32_t withFile = 0;
    for (const ResultBlock& r : provenance.results)
        if (r.eventIdx == eventIndex && !r.filepath.empty())
            withFile++;

    std::vector<ReconformPlacement> out;
    for (const auto& g : groups) {
        ReconformPlacement p;
        p.eventIndex = eventIndex;
        // The middle move of the sorted group is used, the upper of the two middle ones for an
        // even count, so one outlying layer does not pull the placement as an average would.
        p.move = (float)g[g.size() / 2]->move;
        p.track = g.front()->track;
        std::set<int32_t> layers;
        for (const ReconformLayerMove* m : g)
            layers.insert(m->layer);
        // layerFiles stays empty when a single group holds at least as many layers as the event
        // has with files. An event with three such layers, two of them returned, gets those two
        // files listed; with several groups, each lists its own.
        if (!(groups.size() == 1 && (int32_t)layers.size() >= withFile)) {
            for (int32_t l : layers) {
                const std::string& f = provenance.results[(size_t)l].filepath;
                if (!f.empty() && std::find(p.layerFiles.begin(), p.layerFiles.end(), f) == p.layerFiles.end())
                    p.layerFiles.push_back(f);
            }
        }
        out.push_back(std::move(p));
    }
    return out;
}

// Builds one item for each print among the returned clips, in three passes: clips are gathered by
// print id, each clip's layers are found and given its move, then the moves are grouped per event
// into placements. ReconformFinishMoves must have run, as the moves and run.unplaced are taken as
// final here. It also marks the clips as used and adds to the plan's counters, warnings and
// report.
void ReconformAddPrintItems(ReconformRun& run)
{
    ReconformPlan& plan = run.plan;
    const std::vector<AafImportClip>& clips = run.session->clips;
    // The class 2 primaries of every print, prints in first-met order.
    std::vector<std::string> order;
    // The map sorts by print id, so the separate order list is what keeps items in the order their
    // prints were first met.
    std::map<std::string, std::vector<int32_t>> primaries;
    for (size_t i = 0; i < clips.size(); i++) {
        if (run.primary[i] != (int32_t)i || run.clipClass[i] != kReconformPrintClip)
            continue;
        const ReconformProvenance* p = ReconformProvenanceOf(run, clips[i]);
        if (!p)
            continue;
        auto [it, fresh] = primaries.try_emplace(p->printId);
        if (fresh)
            order.push_back(p->printId);
        it->second.push_back((int32_t)i);
    }

    for (const std::string& printId : order) {
        const std::vector<int32_t>& members = primaries[printId];
        ReconformItem item;
        item.kind = 1;
        item.clip = clips[(size_t)members.front()];
        // The dereference rests on the gathering loop above, which admits a clip only when its
        // provenance was found.
        item.provenance = *ReconformProvenanceOf(run, item.clip);
        const ReconformProvenance& prov = item.provenance;
        std::map<int32_t, std::vector<ReconformLayerMove>> moves;
        std::set<int32_t> unplacedEvents; // carried only by clips that cannot be placed
        int32_t counted = 0;

        for (int32_t index : members) {
            const AafImportClip& clip = clips[(size_t)index];
            const ReconformProvenance& own = *ReconformProvenanceOf(run, clip);
            auto at = run.anchors.find(index);
            const Anchor a = at == run.anchors.end() ? Anchor() : at->second;
            // This fallback must equal the one in ReconformFinishMoves: a.move is counted in
            // samples at that rate, and dividing by another would scale the move in seconds.
            const double rate = a.rate > 0 ? (double)a.rate : 48000.0;
            const bool startKnown = a.printPos >= 0;
            const double printStart = startKnown ? (double)a.printPos / rate : 0.0;

            auto pcIt = run.printClips.find(index);
            const ReconformPrintClip* pc = pcIt == run.printClips.end() ? nullptr : &pcIt->second;
            const std::string key = pc ? pc->clipKey : DeliveredClipKey(clip.clipName);
            const std::string leg = pc ? pc->legLabel : ReconformLegLabel(clip.clipName, key);

            std::vector<int32_t> layers;
            bool approximate = false;
            auto exact = own.deliveredClips.find(key);
            // Layers are looked for in order of certainty: the list recorded under the clip key,
            // then the manifest inside a variation's file, then names and start times. The last
            // two can mark the list approximate.
            if (!key.empty() && exact != own.deliveredClips.end()) {
                layers = exact->second;
            } else if (PlacementIsVariationKey(key)) {
                // The delivered file is preferred as the source of the manifest; the returned
                // clip's own file is read only when no delivered path is known.
                const std::string path =
                    pc && pc->hasDelivered && !pc->delivered.path.empty() ? pc->delivered.path : clip.path;
                layers = PlacementVariationLayers(path, own);
                approximate = layers.empty();
            } else {
                for (size_t k = 0; k < own.results.size(); k++) {
                    const ResultBlock& r = own.results[k];
                    if (!PlacementKeyNames(key, r))
                        continue;
                    // With a known start, the name alone is not enough. For a print starting at
                    // 2.000 s, a named layer at 2.001 is kept and one at 2.002 is not. With an
                    // unknown start, every named layer is kept.
                    if (startKnown && !(std::fabs(PlacementLayerStart(r) - printStart) <= kPlacementNearStart))
                        continue;
                    layers.push_back((int32_t)k);
                }
                // When no named layer fits, whatever starts at the print's start is taken,
                // whichever file it uses.
                if (layers.empty() && startKnown) {
                    for (size_t k = 0; k < own.results.size(); k++)
                        if (std::fabs(PlacementLayerStart(own.results[k]) - printStart) <= kPlacementNearStart)
                            layers.push_back((int32_t)k);
                }
                // Only a single candidate is unambiguous here; none or several leave the list
                // marked approximate.
                approximate = layers.size() != 1;
            }

            // A clip with no audio of its own "matches" the delivered file
            // standing in for it wherever its session put it: that is a
            // placement from the session's times (a text's have no source
            // offsets, so a head trim reads as a move), not audio agreeing.
            const bool fromTimes = a.kind == 1 && pc && pc->linked;
            if (approximate)
                plan.approximateLists++;
            // Each clip raises one of the three counters. A kind 1 clip placed from session times
            // is counted with the edge measurements, as no audio was compared for it.
            if (a.kind == 1 && !fromTimes)
                plan.movesExact++;
            else if (a.kind == 2 || a.kind == 3)
                plan.movesCorrelated++;
            else
                plan.movesFromEdges++;

            const char* method = fromTimes ? (pc->playsDeliveredOffset ? "placed from the session text's times"
                                                                       : "placed from the AAF's times")
                                 : a.kind == 1 ? "audio matched exactly"
                                 : a.kind == 2 ? "processed audio located by correlation"
                                 : a.kind == 3 ? "reversed audio located by correlation"
                                               : "measured from its edges";
            char score[32] = "";
            if (a.kind == 2 || a.kind == 3)
                Num::CFormatTo(score, sizeof score, " (%.2f)", a.score);
            char line[640];
            Num::CFormatTo(line, sizeof line, "%s%s on \"%s\": %s%s, moved %+.5f s, carries %d layer(s)%s%s%s",
                           key.c_str(), leg.c_str(), clip.trackName.c_str(), method, score, (double)a.move / rate,
                           (int)layers.size(), approximate ? " (list approximate)" : "", a.note.empty() ? "" : " - ",
                           a.note.c_str());
            plan.report.push_back(line);

            if (layers.empty()) {
                plan.warnings.push_back("no layers identified for returned clip \"" + key + "\"");
            } else if (run.unplaced.count(index)) {
                // Indexes come from the clip's own provenance but are looked up in the item's,
                // which is the first member's, so they are checked against that list's size.
                for (int32_t l : layers)
                    if (l >= 0 && (size_t)l < prov.results.size())
                        unplacedEvents.insert(prov.results[(size_t)l].eventIdx);
            } else {
                // The tolerance follows how finely the move was measured. At 48000, an exact match
                // allows half a sample, about 0.00001 s, so exact moves one sample apart stay
                // separate; correlation allows two samples, reversed audio 1 ms and edges 2 ms.
                const double tolerance = a.kind == 3 ? 0.001 : a.kind == 1 ? 0.5 / rate : a.kind == 2 ? 2.0 / rate : 0.002;
                for (int32_t l : layers) {
                    if (l < 0 || (size_t)l >= prov.results.size())
                        continue;
                    const int32_t e = prov.results[(size_t)l].eventIdx;
                    if (e < 0 || (size_t)e >= prov.events.size())
                        continue;
                    ReconformLayerMove m;
                    m.layer = l;
                    m.move = (double)a.move / rate;
                    m.anchored = a.found;
                    m.tolerance = tolerance;
                    m.track = clip.trackName;
                    // The pieces of one layer (a fill's chunks) are one
                    // layer, placed by the piece that moved least.
                    std::vector<ReconformLayerMove>& list = moves[e];
                    auto same = std::find_if(list.begin(), list.end(),
                                             [&](const ReconformLayerMove& o) { return o.layer == l; });
                    // The comparison ignores direction: pieces moved by 0.5 s and -0.2 s leave
                    // -0.2 s. On a tie the earlier piece stays.
                    if (same == list.end())
                        list.push_back(std::move(m));
                    else if (std::fabs(m.move) < std::fabs(same->move))
                        *same = std::move(m);
                }
            }

            // Every channel file sharing this primary is marked as used, the primary included. The
            // scan begins at the primary, so it sees only clips at or after it.
            for (size_t j = (size_t)index; j < clips.size(); j++) {
                if (run.primary[j] == index) {
                    run.used[j] = 1;
                    counted++;
                }
            }
        }
        // The item's own clip is left out: a print returned as two clips of two channel files each
        // counts 4 and reports 3 extra.
        item.extraClips = counted - 1;

        for (size_t e = 0; e < prov.events.size(); e++) {
            // Moves are looked up before unplacedEvents, so an event carried by both a placed and
            // an unplaced clip still gets its placements and is not listed as left out.
            auto m = moves.find((int32_t)e);
            if (m != moves.end()) {
                std::vector<ReconformPlacement> ps = ReconformGroupPlacements((int32_t)e, m->second, prov);
                for (ReconformPlacement& p : ps)
                    item.placements.push_back(std::move(p));
                continue;
            }
            const SyncEvent& ev = prov.events[e];
            // strnlen stops at the end of the array, so keywords that fill it without a closing
            // NUL are not read past.
            std::string words(ev.keywords, strnlen(ev.keywords, sizeof ev.keywords));
            while (!words.empty() && (words.back() == ' ' || words.back() == '\t' || words.back() == '\n' ||
                                      words.back() == '\r' || words.back() == '\v' || words.back() == '\f'))
                words.pop_back();
            if (words.empty())
                words = "event";
            char text[160];
            Num::CFormatTo(text, sizeof text, "%s @ %.3f s", words.c_str(), (double)ev.time);
            (unplacedEvents.count((int32_t)e) ? plan.notPlaced : plan.notRestored).push_back(text);
        }

        plan.placementCount += (int32_t)item.placements.size();
        plan.fromManifest++;
        if (prov.foundWithoutToken)
            plan.foundWithoutToken++;
        // prov refers into item, so everything read through it has to come before this move.
        plan.items.push_back(std::move(item));
    }
}
