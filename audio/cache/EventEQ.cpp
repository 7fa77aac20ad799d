/*
 * Carries event EQ and declutter results from the session into the mixer's cached blocks, so they
 * change without a new render of the audio. SyncEventEQ turns each event's EQ into block settings
 * through EventEQSettings, then designs filters just for blocks whose settings differ.
 * SyncDeconToCache matches blocks to results by uid and copies start, role and gain curve. Both
 * write to blocks only under cacheMutex.
 */
#include "audio/cache/EventEQ.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "platform/FloatOrder.h"

#include <cmath>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

DeconEQ::Settings EventEQSettings(const SyncEvent::EventEQ& eq)
{
    DeconEQ::Settings s;
    if (eq.bypass)
        return s;
    s.lowCut = eq.lowCut > 0.0f ? eq.lowCut : 0.0f; // NaN fails the test too
    s.highCut = eq.highCut > 0.0f ? eq.highCut : 0.0f;
    if (eq.bell1.gain == 0.0f && eq.bell2.gain == 0.0f)
        return s;
    const SyncEvent::EventEQ::Bell* lo = &eq.bell1;
    const SyncEvent::EventEQ::Bell* hi = &eq.bell2;
    // Bells at 4000 and 200 Hz end up as 200, 4000, so entering the same two bells in the other
    // order gives the same bands and no new design. A bell with gain 0 is still kept when the
    // other has gain.
    if (Num::LessNanLast(hi->freq, lo->freq))
        std::swap(lo, hi);
    s.bandCount = 2;
    s.bands[0] = {lo->freq, lo->gain, lo->q};
    s.bands[1] = {hi->freq, hi->gain, hi->q};
    return s;
}

void AudioMixerState::SyncEventEQ(const SyncEvent* events, int count)
{
    // While deconEQOn is set, this leaves every block's EQ settings and target as they are.
    if (count <= 0 || !events || deconEQOn)
        return;
    eventEQ.resize((size_t)count);
    for (int i = 0; i < count; i++)
        eventEQ[(size_t)i] = EventEQSettings(events[i].eq);

    struct Note {
        size_t pos;
        int32_t uid;
        DeconEQ::Settings settings;
        DeconEQ::SvfSet set;
    };
    const DeconEQ::Settings flat;
    // Returns a reference into eventEQ or to flat, so neither may be resized or go away while it
    // is in use. Blocks without a valid event get flat, which clears an EQ they had before.
    auto wanted = [&](const CachedAudio& b) -> const DeconEQ::Settings& {
        return b.eventIndex >= 0 && b.eventIndex < count ? eventEQ[(size_t)b.eventIndex] : flat;
    };

    // Compare under the lock (build threads swap blocks in), design outside it.
    std::vector<Note> notes;
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        for (size_t i = 0; i < blocks.size(); i++) {
            const DeconEQ::Settings& s = wanted(blocks[i]);
            if (s != blocks[i].eqSettings)
                notes.push_back({i, blocks[i].uid, s, {}});
        }
    }
    if (notes.empty())
        return;
    const double rate = sampleRate > 0 ? (double)sampleRate : 48000.0;
    for (Note& n : notes)
        n.set = DeconEQ::DesignSvf(n.settings, rate);

    std::lock_guard<std::mutex> lock(cacheMutex);
    for (const Note& n : notes) {
        // The lock was released during the design, so the position may now be past the end or hold
        // another block; the uid check catches the second case. A block skipped here is compared
        // afresh at the next call.
        if (n.pos >= blocks.size())
            continue;
        CachedAudio& b = blocks[n.pos];
        if (b.uid != n.uid || b.eqSettings == n.settings)
            continue;
        // The filter states must exist before the new target is published under this lock.
        if (b.eqStates.size() < (size_t)CachedAudio::kEQChannels)
            b.eqStates.resize(CachedAudio::kEQChannels);
        b.eqSettings = n.settings;
        b.eqTarget = n.set;
        b.eqTargetGen++;
    }
    eqSyncCount++;
}

void SyncDeconToCache()
{
    std::unordered_map<int32_t, size_t> byUid;
    byUid.reserve(eng.results.size());
    // emplace keeps the first index when a uid repeats.
    for (size_t i = 0; i < eng.results.size(); i++)
        byUid.emplace(eng.results.View()[i].uid, i);
    const int eventCount = (int)eng.events.size();

    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    mixer.DropBlockIndexLocked(); // every start may move
    for (CachedAudio& b : mixer.blocks) {
        auto it = byUid.find(b.uid);
        // A block with no result in the session keeps its start, role and curve.
        if (it == byUid.end())
            continue;
        const ResultBlock& r = eng.results.View()[it->second];
        b.start = r.startTime + r.deconOffset;

        const SyncEvent* ev = r.eventIdx >= 0 && r.eventIdx < eventCount ? &eng.events.View()[(size_t)r.eventIdx] : nullptr;
        // The order decides: a hero event's support layer is still hero, and a support layer of a
        // Fill event is support, not bed. With an event index out of range, only support or normal
        // remain.
        if (ev && ev->hero)
            b.deconRole = kDeconRoleHero;
        else if (r.support)
            b.deconRole = kDeconRoleSupport;
        else if (ev && (ev->shape == ShapeType::Fill || ev->shape == ShapeType::Bed))
            b.deconRole = kDeconRoleBed;
        else
            b.deconRole = kDeconRoleNormal;

        b.hasDeconGain = r.hasDeconGain;
        // Without a curve the old values stay in the block, so hasDeconGain must be checked before
        // they are read.
        if (r.hasDeconGain)
            for (int k = 0; k < 32; k++)
                b.deconGainCurve[k] = r.deconGain[k];
    }
}
