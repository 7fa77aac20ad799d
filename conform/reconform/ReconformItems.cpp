#include "conform/reconform/ReconformRun.h"

#include "conform/reconform/ReconformNames.h"
#include "documents/presets/LedgerStore.h"
#include "platform/Files.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

void ItemsHash(uint64_t& h, const void* data, size_t n)
{
    const unsigned char* b = (const unsigned char*)data;
    for (size_t i = 0; i < n; i++) {
        h ^= b[i];
        h *= 0x100000001b3ull;
    }
}

// The little-endian bytes of a 32-bit value, whatever the machine.
void ItemsHash32(uint64_t& h, uint32_t v)
{
    const unsigned char b[4] = {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16),
                                (unsigned char)(v >> 24)};
    ItemsHash(h, b, 4);
}

void ItemsHashFloat(uint64_t& h, float f)
{
    uint32_t v;
    std::memcpy(&v, &f, 4);
    ItemsHash32(h, v);
}

// How far into its print a clip's layer began (seconds after the print's
// t0), for a clip whose file's own manifest holds the events of its print
// and whose time stamp says which layer it is: a clip per layer delivers a
// print in pieces, and a piece's place inside its print is no move. 0 when
// the layer cannot be told.
double ItemsPieceOffset(const AafImportClip& clip, const ReconformProvenance& p, double sessionStart)
{
    int64_t reference = 0;
    int rate = 0;
    if (!p.fileManifest || clip.path.empty() || !ReconformTimeReference(clip.path, reference, rate) || rate <= 0)
        return 0.0;
    const double at = (double)reference / rate - sessionStart;
    for (const ResultBlock& r : p.results) {
        const double start = (double)r.startTime + (double)r.deconOffset;
        if (std::fabs(start - at) <= 0.001)
            return start - (double)p.t0;
    }
    return 0.0;
}

// Whether the clip's name or file name carries a print token: a clip of a
// print this program delivered.
bool ItemsNamesOwnPrint(const AafImportClip& clip)
{
    return !ExtractPrintTokenFromName(clip.clipName).empty() ||
           !ExtractPrintTokenFromName(Files::BaseName(clip.path)).empty();
}

} // namespace

uint64_t ReconformEventsSignature(const std::vector<SyncEvent>& events)
{
    uint64_t h = 0x14650fb0739d0383ull;
    ItemsHash32(h, (uint32_t)events.size());
    for (const SyncEvent& e : events) {
        ItemsHash32(h, (uint32_t)(int32_t)e.shape);
        ItemsHashFloat(h, e.time);
        ItemsHashFloat(h, e.duration);
        ItemsHashFloat(h, e.intensityScale);
        for (float v : e.intensity)
            ItemsHashFloat(h, v);
    }
    return h;
}

std::string ClipIdentityKey(const AafImportClip& clip, const ReconformProvenance& provenance)
{
    char key[160];
    if (!provenance.printId.empty())
        std::snprintf(key, sizeof key, "%s@%lld", provenance.printId.c_str(), (long long)clip.start);
    else if (!provenance.events.empty())
        std::snprintf(key, sizeof key, "sig%016llx@%lld",
                      (unsigned long long)ReconformEventsSignature(provenance.events), (long long)clip.start);
    else
        return {};
    return key;
}

void ReconformAddClipItems(ReconformRun& run)
{
    ReconformPlan& plan = run.plan;
    const std::vector<AafImportClip>& clips = run.session->clips;
    std::map<int64_t, size_t> itemOfGroup;
    std::map<std::string, size_t> itemOfKey;
    // Items by their events' signature and where their first event lands:
    // the pieces of one print, each a clip of its own, are one item.
    std::map<std::pair<uint64_t, int64_t>, size_t> itemOfPrint;
    for (size_t i = 0; i < clips.size(); i++) {
        if (run.used[i])
            continue;
        const AafImportClip& clip = clips[i];
        if (clip.group >= 0) {
            auto g = itemOfGroup.find(clip.group);
            if (g != itemOfGroup.end()) {
                if (g->second != SIZE_MAX)
                    plan.items[g->second].extraClips++;
                continue;
            }
        }
        const ReconformProvenance* p = ReconformProvenanceOf(run, clip);
        std::string key;
        if (p && (!p->printId.empty() || !p->events.empty()))
            key = ClipIdentityKey(clip, *p);
        if (!key.empty()) {
            auto k = itemOfKey.find(key);
            if (k != itemOfKey.end()) {
                plan.items[k->second].extraClips++;
                if (clip.group >= 0)
                    itemOfGroup[clip.group] = k->second;
                continue;
            }
        }

        const bool hostPiece = ReconformIsHostPiece(clip.clipName);
        // A clip of this program's print that nothing traces cannot be put
        // back where its events were: it is said, not brought in as audio.
        if (!hostPiece && (!p || (p->source >= 2 && p->events.empty())) && ItemsNamesOwnPrint(clip)) {
            plan.untracedPrints++;
            if (clip.group >= 0)
                itemOfGroup[clip.group] = SIZE_MAX;
            continue;
        }
        ReconformItem item;
        item.kind = 0;
        item.clip = clip;
        if (p)
            item.provenance = *p;
        else
            item.provenance.source = hostPiece ? 2 : 3;
        const double r = clip.rate > 0.0 ? clip.rate : 48000.0;
        item.start = (double)clip.start / r - plan.sessionStart;
        item.sourceOffset = (double)clip.sourceOffset / r;
        item.length = clip.length >= 1 ? (double)clip.length / r : 0.0;
        auto m = run.merges.find((int32_t)i);
        if (m != run.merges.end()) {
            item.start = m->second.start;
            item.sourceOffset = m->second.essenceOffset;
            item.length = m->second.length;
            item.fadeIn = m->second.fadeIn;
            item.fadeOut = m->second.fadeOut;
            item.absorbedPieces = m->second.pieces;
        }
        if (item.start < 0.0)
            item.start = 0.0;
        item.eventsOffset = item.start;
        std::pair<uint64_t, int64_t> print{0, 0};
        if (item.provenance.source == 0 && !item.provenance.events.empty()) {
            item.eventsOffset = std::max(0.0, item.start - ItemsPieceOffset(clip, item.provenance, plan.sessionStart));
            const double lands = item.eventsOffset + (double)item.provenance.events.front().time;
            print = {ReconformEventsSignature(item.provenance.events), std::llround(lands * 1000.0)};
            auto same = itemOfPrint.find(print);
            if (same != itemOfPrint.end()) {
                plan.items[same->second].extraClips++;
                if (!key.empty())
                    itemOfKey[key] = same->second;
                if (clip.group >= 0)
                    itemOfGroup[clip.group] = same->second;
                continue;
            }
        }

        if (hostPiece)
            plan.piecesKept++;
        if (item.provenance.foundWithoutToken)
            plan.foundWithoutToken++;
        switch (item.provenance.source) {
        case 0: plan.fromManifest++; break;
        case 1: plan.fromRecipe++; break;
        case 2: plan.unreadProvenance++; break;
        default: plan.noProvenance++; break;
        }
        const size_t index = plan.items.size();
        if (!key.empty())
            itemOfKey[key] = index;
        if (print.first != 0)
            itemOfPrint[print] = index;
        if (clip.group >= 0)
            itemOfGroup[clip.group] = index;
        plan.items.push_back(std::move(item));
    }
    if (plan.untracedPrints > 0)
        plan.warnings.push_back(std::to_string(plan.untracedPrints) +
                                " returned clip(s) of this program's prints cannot be traced here (no prints ledger "
                                "record, no manifest in their files) - not restored");
}
