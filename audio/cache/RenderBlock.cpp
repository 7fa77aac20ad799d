// Rendering one result into one cached block: finding the source again,
// making the audio by the result's mode, pitch, varispeed, placement, gains,
// curves and EQ.
#include "audio/cache/AudioMixerState.h"

#include "audio/cache/EventEQ.h"
#include "audio/cache/DecodedAudioCache.h"
#include "audio/cache/KeyHash.h"
#include "audio/stream/PagedCache.h"
#include "dsp/DeconEQ.h"
#include "library/MultiMonoAssembly.h"
#include "model/Engine.h"
#include "model/FileResolver.h"
#include "platform/Files.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstring>
#include <functional>

namespace {

// Turns one ResultBlock into one playable CachedAudio, and writes what it learns on the way
// (paths, chunk map, pitch, silence) back into the result. CacheOneBlock runs a fixed sequence:
// find the source, load audio by mode, settle the pitch, resample, attach curves and EQ, then set
// the gain from the final samples. The smaller methods supply the keys, gain, placement and pitch
// that this sequence needs. A failed load does not stop it: silence takes the place of the audio,
// so the block still exists. The finished block goes to the caller's vector or into the shared
// lists under cacheMutex.
constexpr float kElevationDefault = 0.61086524f; // 35 degrees
// The limits are radians, like the result of atan2 that they clamp: about 17.5 and 80 degrees.
constexpr float kScatterElevationMin = 0.30543262f;
constexpr float kScatterElevationMax = 1.4f;

// A null events array makes any index invalid, so a caller may index events directly after a true
// result.
bool ValidEvent(int idx, int eventCount, const SyncEvent* events)
{
    return events && idx >= 0 && idx < eventCount;
}

void SilentSamples(CachedAudio& block, int rate, float duration)
{
    // At least one frame is made, so a zero duration still gives a block with audio: 0.5 s at
    // 48000 Hz gives 24000 frames, 0 s gives 1.
    const int n = std::max(1, Num::ToInt<int>((double)rate * (double)duration));
    block.left.assign((size_t)n, 0.0f);
    block.right.clear();
    block.stereo = false;
    block.frames = n;
}

// The current path serves as the hint and stays as it was when nothing is found, so a later read
// can still try it. The missing flag is only ever set here, never cleared; the caller has to reset
// it first.
void ResolveId(std::string& path, const std::string& id, bool* missing)
{
    if (id.empty())
        return;
    const std::string found = GetFileResolver().ResolveWithHint(id, path);
    if (found.empty()) {
        if (missing)
            *missing = true;
    } else if (found != path) {
        path = found;
    }
}

} // namespace

// Hashes the file id, or the path when there is no id, followed by the source offset, with 32-bit
// FNV-1a. Because the id wins, a moved file with an id keeps its key.
uint32_t AudioMixerState::SourceKey(const ResultBlock& r)
{
    uint32_t h = 2166136261u;
    const std::string& name = !r.fileId.empty() ? r.fileId : r.filepath;
    for (unsigned char c : name) {
        h ^= c;
        h *= 16777619u;
    }
    // The offset counts in whole milliseconds, so 1.2341 s and 1.2344 s of the same file both
    // become 1234 and share a key.
    const int32_t ms = (int32_t)std::llround(Num::Finite((double)r.sourceOffset) * 1000.0);
    const uint32_t u = (uint32_t)ms;
    // Bytes are taken by shifting, low byte first, which makes the key independent of the
    // machine's byte order.
    for (int i = 0; i < 4; i++) {
        h ^= (u >> (8 * i)) & 0xFFu;
        h *= 16777619u;
    }
    // Zero is replaced by 1, so the key is never 0.
    return h == 0 ? 1u : h;
}

// Covers the file, the region, the length, the direction and the pitch variation. The scale
// correction is not part of it, so retuning alone leaves the key unchanged.
uint64_t AudioMixerState::MadeKey(const ResultBlock& r)
{
    Fnv64 f;
    f.Bytes(r.filepath.data(), r.filepath.size());
    // The bar keeps path and id apart; without it "ab" with "c" would hash the same as "a" with
    // "bc".
    const uint8_t bar = '|';
    f.Bytes(&bar, 1);
    f.Bytes(r.fileId.data(), r.fileId.size());
    f.Float(r.sourceOffset);
    f.Float(r.sourceDuration);
    f.Float(r.duration);
    const uint8_t rev = r.reversed ? 1 : 0;
    f.Bytes(&rev, 1);
    f.Float(r.pitchVarShift);
    return f.h;
}

float AudioMixerState::BlockGain(const ResultBlock& r, float peak)
{
    // Heavy layers are pulled back so they do not bury the rest; scatter
    // fields level themselves.
    float f = 1.0f;
    // The pull-back grows from nothing at weight 0.7 to its full 0.3 at 0.85: weight 0.775 gives
    // 0.85, and weight 0.85 or more gives 0.7.
    if (r.weight > 0.7f && r.procMode != ProcMode::Scatter)
        f = 1.0f - 0.3f * std::clamp((r.weight - 0.7f) / 0.15f, 0.0f, 1.0f);
    float g = f * r.layerGain * r.userVolume;
    // This can only lower the gain. A peak of 0.8 gives a factor of 0.625, which brings the peak
    // to 0.5 before the other factors; a quieter block is not raised.
    if (peak > 0.5f && r.procMode != ProcMode::Scatter)
        g *= 0.5f / peak;
    return g;
}

// A streamed block takes its stored peak because CacheOneBlock builds no overview for it; an
// in-memory block takes the largest value of its overview.
float AudioMixerState::BlockGainPeak(const CachedAudio& b)
{
    b.CheckOverviewMax();
    return b.streamed && b.stream ? b.peak : b.overviewMax;
}

// Sets direction, spread and elevation from the event's manual pan, or straight ahead at (0, 1)
// without one. A Scatter event then gets its own centre, elevation and halo on top; for other
// shapes the scatter centre and half sizes are left untouched.
void AudioMixerState::ResolveBlockPlacement(CachedAudio& b, const SyncEvent* ev)
{
    if (ev && ev->panManual) {
        // NaN needs its own test because std::clamp passes it through. Infinite x and z clamp to
        // an end of their range, while a non-finite y falls back to 1.
        const float x = std::isnan(ev->panX) ? -1.0f : std::clamp(ev->panX, -1.0f, 1.0f);
        const float y = std::isfinite(ev->panY) ? std::clamp(ev->panY, -1.0f, 1.0f) : 1.0f;
        const float z = std::isnan(ev->panZ) ? 0.0f : std::clamp(ev->panZ, 0.0f, 1.0f);
        // The spread runs from 0 to a quarter turn: z 0.5 gives 45 degrees.
        b.spread = z * std::numbers::pi_v<float> * 0.5f;
        b.panX = x;
        b.panY = y;
        // Straight ahead is 0 and x 1, y 0 gives minus 90 degrees. The centre has no direction,
        // and atan2 of two zeros depends on their signs, so it is fixed at 0.
        b.azimuth = (x != 0.0f || y != 0.0f) ? std::atan2(-x, y) : 0.0f;
        b.elevation = kElevationDefault;
    } else {
        b.panX = 0.0f;
        b.panY = 1.0f;
        b.azimuth = 0.0f;
        b.spread = 0.0f;
        b.elevation = kElevationDefault;
    }
    b.panManual = ev && ev->panManual;
    b.haloFactor = 0.0f;
    if (!ev || ev->shape != ShapeType::Scatter)
        return;
    float x = 0.0f, y = 1.0f;
    if (ev->panManual) {
        x = std::isnan(ev->panX) ? -1.0f : ev->panX;
        if (std::isfinite(ev->panY))
            y = ev->panY;
    }
    x = std::clamp(x, -1.0f, 1.0f);
    y = std::clamp(y, -1.0f, 1.0f);
    b.scatterCentreX = x;
    b.scatterCentreY = y;
    b.scatterHalfWidth = 1.0f;
    b.scatterHalfDepth = 1.0f;
    const float d = std::hypot(x, y);
    // Too near the centre the angle means nothing, so the azimuth set above stays.
    if (d > 0.0001f)
        b.azimuth = std::atan2(-x, y);
    // Treats the field as one unit above the listener's plane, so it climbs as the centre comes
    // nearer: distance 1 gives 45 degrees, and distance 0 is held at the upper limit. The floor of
    // 0.05 keeps the ratio finite.
    b.elevation = std::clamp(std::atan2(1.0f, std::max(d, 0.05f)), kScatterElevationMin, kScatterElevationMax);
    b.haloFactor = 1.0f;
}

// Stores a measured pitch in the result and derives the total shift from it. An unusable
// measurement leaves the result wholly unchanged, including a pitchShift it already had.
void AudioMixerState::ApplyRegionPitch(ResultBlock& r, const SyncEvent* events, int eventCount, ScaleType scale,
                                       int root, float hz, float confidence)
{
    // The test is written as a negated range so that a NaN frequency or confidence is rejected
    // too.
    if (!(hz > 20.0f && hz < 10000.0f && confidence > 0.25f))
        return;
    r.regionPitchHz = hz;
    // A fractional MIDI note, where 440 Hz is 69. 450 Hz gives about 69.39, stored as note 69 and
    // 38.9 cents. Rounding to the nearest note keeps the cents within 50 either way.
    const double m = 12.0 * std::log2((double)hz / 440.0) + 69.0;
    const double n = std::round(m); // half away from zero
    r.regionPitchNote = std::clamp((int)n, 0, 127);
    r.regionPitchCents = (float)((m - n) * 100.0);
    r.regionPitchConfidence = confidence;
    if (ValidEvent(r.eventIdx, eventCount, events) && events[r.eventIdx].scaleTuneOverride == 2)
        scale = ScaleType::Off;
    // The note passed in already includes the pitch variation, so the correction applies to what
    // will be heard, and the total below is variation plus correction.
    r.scaleCorrection =
        ComputeScaleCorrection((float)r.regionPitchNote + r.regionPitchCents / 100.0f + r.pitchVarShift, scale, root);
    r.pitchShift = r.pitchVarShift + r.scaleCorrection;
}

// The result is both input and output: later builds start from the paths, chunk map and pitch left
// in it. The order of the steps matters, since many of them read fields that an earlier one
// changed.
void AudioMixerState::CacheOneBlock(ResultBlock& r, int resultIndex, int rate, const float* eventGains,
                                    int eventCount, const SyncEvent* events, ScaleType scaleType, int scaleRoot,
                                    std::vector<CachedAudio>* out)
{
    // 1. Gate. A sketch placeholder has no file and plays silence like a
    // silent result.
    const bool silent = r.silent || r.sketch;
    if (r.filepath.empty() && !silent)
        return;
    // A bad event index is not an error; the block is then built as a Spot without the event's
    // settings.
    const bool hasEvent = ValidEvent(r.eventIdx, eventCount, events);
    const SyncEvent* ev = hasEvent ? &events[r.eventIdx] : nullptr;
    const ShapeType shape = ev ? ev->shape : ShapeType::Spot;

    // 2. Clips play at their own pitch variation, never tuned to the scale.
    const bool isClip = ev && shape == ShapeType::Clip;
    if (isClip) {
        r.pitchShift = r.pitchVarShift;
        r.scaleCorrection = 0.0f;
    }

    // What the build may derive again from the audio. A layer whose audio
    // cannot be read keeps what the document stored, so opening a project
    // with its sources offline and saving it again changes nothing.
    struct Derived {
        float normGain, pitchShift, scaleCorrection;
        bool hasAlloyW, alloyIntLead;
        float alloyW[32];
        std::vector<ResultBlock::FillChunkInfo> fillChunks;
    };
    static_assert(std::size(Derived{}.alloyW) == (size_t)decltype(r.alloyW)::Size(), "the alloy curve is copied whole");
    // Taken after the clip rule above, so a clip that cannot be read still ends with its own
    // variation as its pitch.
    Derived stored{r.normGain, r.pitchShift, r.scaleCorrection, r.hasAlloyW, r.alloyIntLead, {}, r.fillChunks};
    std::copy(std::begin(r.alloyW), std::end(r.alloyW), stored.alloyW);

    // 3-4. Find the files again.
    r.sourceMissing = false;
    // Alloy and scatter parts pass null below, so a part that is not found does not mark the whole
    // result as missing.
    ResolveId(r.filepath, r.fileId, &r.sourceMissing);
    // Parts never written hold no ids to resolve.
    if (r.procMode == ProcMode::Alloy && r.alloySources.Stored()) {
        ResultBlock::AlloySources& parts = r.alloySources.Edit();
        for (ResultBlock::AlloySource* a : {&parts.mid, &parts.high, &parts.env})
            ResolveId(a->filepath, a->fileId, nullptr);
    } else if (r.procMode == ProcMode::Scatter && r.scatterParts.Stored()) {
        for (ScatterSource& s : r.scatterParts.Edit().sources)
            ResolveId(s.filepath, s.fileId, nullptr);
    }

    // 5. A member of a multichannel set plays the assembled file.
    const bool regionRead = r.procMode == ProcMode::Plain || r.procMode == ProcMode::Fill ||
                            r.procMode == ProcMode::TransientAligned;
    if (!silent && !isClip && regionRead && ev &&
        shape != ShapeType::Scatter && shape != ShapeType::Bed) {
        const std::vector<MultiMonoAssembly::Member> set = MultiMonoAssembly::SetOf(r.filepath);
        if (set.size() > 1) {
            std::string path, error;
            // A failed assembly, by exception or by an empty path, is not fatal: the result goes
            // on with its own single file.
            try {
                path = MultiMonoAssembly::FileForSet(set, error);
            } catch (...) {
                path.clear();
            }
            if (!path.empty()) {
                r.filepath = path;
                // Path, id and name change together, so the next build resolves the id to the
                // assembled file and not back to the member.
                r.fileId = GetFileResolver().Acquire(path).id;
                r.name = Files::StemName(path);
                // An event override of 0 or 1 wins; any other value becomes 1, which makes the
                // reads below ask for stereo.
                r.fmt = (ev->fmtOverride == 0 || ev->fmtOverride == 1) ? ev->fmtOverride : 1;
                r.sourceMissing = false;
            }
        }
    }

    // 6. A new block from the result.
    CachedAudio b;
    // The start includes the masking offset while nominalStart keeps the time without it.
    b.start = r.startTime + r.deconOffset;
    b.nominalStart = r.startTime;
    b.audioSyncOffset = r.audioSyncOffset;
    b.syncTransient = r.syncTransient;
    b.xfadeOut = r.xfadeOut;
    b.duration = r.duration;
    b.eventIndex = r.eventIdx;
    b.uid = r.uid;
    b.weight = std::isnan(r.weight) ? 0.0f : std::clamp(r.weight, 0.0f, 1.0f);
    for (int k = 0; k < 5; k++)
        b.bandEnergy[k] = r.bands[k];
    // Has to follow the file steps, which may have changed the id or the path that it hashes.
    b.sourceKey = SourceKey(r);

    // 7. Placement.
    ResolveBlockPlacement(b, ev);

    // 8. Gain: set with the peak limit once the audio exists (step 23).
    b.bus = r.group;
    b.track = r.track;
    b.muted = r.muted;
    // Gains are indexed by event, not by result.
    if (eventGains && hasEvent)
        b.eventGain = eventGains[r.eventIdx];
    if (ev) {
        b.reverbSend = ev->reverbSend;
        if (ev->muted)
            b.muted = true;
    }

    // 9. Audio by mode.
    const bool wantStereo = r.fmt != 0;
    // A loader that fails clears this, and the failure path after the modes then fills in silence.
    bool ok = true;
    bool replayed = false; // played from a stored map or plan: its pitch is the map's
    bool pitchedByPlan = false; // a streamed plan already plays at the pitch
    if (silent) {
        SilentSamples(b, rate, r.duration);
    } else if (r.procMode == ProcMode::Plain || r.procMode == ProcMode::TransientAligned) {
        int32_t gotRate = 0;
        bool gotStereo = false, truncated = false;
        ok = ReadResampled(r.filepath, r.sourceOffset, r.sourceDuration, rate, wantStereo, b.left, b.right, gotRate,
                           gotStereo, &truncated);
        b.sourceTruncated = truncated;
        b.stereo = ok && gotStereo;
        b.frames = (int32_t)b.left.size();
        // An empty read counts as a failure for Plain only; an empty TransientAligned read keeps
        // the loader's answer.
        if (r.procMode == ProcMode::Plain && b.frames == 0)
            ok = false;
    } else if (r.procMode == ProcMode::Alloy) {
        // The curve goes into the result first because LoadAudioAlloy is handed the result and not
        // the event.
        if (ev)
            Engine::FillAlloyCurve(*ev, r);
        ok = LoadAudioAlloy(r, rate, wantStereo, b, -1);
    } else if (r.procMode == ProcMode::Scatter) {
        // The block records the scale that was really used, after the event's override has been
        // applied.
        const ScaleType s = ev && ev->scaleTuneOverride == 2 ? ScaleType::Off : scaleType;
        b.scatterScale = (int32_t)s;
        b.scatterRoot = scaleRoot;
        ok = LoadAudioScatter(r, rate, wantStereo, b, s, scaleRoot);
    } else if (r.procMode == ProcMode::Fill) {
        // A Bed within 0.01 semitones of its own pitch takes this path; a pitched Bed goes through
        // the ratio code below.
        if (ev && shape == ShapeType::Bed && std::fabs(r.pitchShift) <= 0.01f) {
            // With a scale the walk over pages must end in a source the
            // streamed pitch detection can read: one or two file channels.
            const bool scaled = scaleType != ScaleType::Off;
            bool mayWalkPaged = !scaled;
            if (scaled && liveBlocks && pagedStreaming && !r.reversed && r.sourceOffset == 0.0f) {
                std::shared_ptr<Paged::Source> probe =
                    Paged::Cache::Get().Acquire(r.filepath, rate, wantStereo, Paged::Mix, 0);
                mayWalkPaged = probe && probe->opened && probe->srcChannels >= 1 && probe->srcChannels <= 2;
            }
            bool planPlayed = false, walkedPaged = false;
            std::shared_ptr<const CachedAudio::StreamPrior> prior;
            // The shared pointer is copied out of the map, so the prior stays alive for the whole
            // call. Without an entry the layer gets null.
            if (auto it = streamPriors.find(r.uid); it != streamPriors.end())
                prior = it->second;
            // A reversed layer is played from its samples: a plan plays forward.
            const bool streamAllowed = liveBlocks && pagedStreaming && !r.reversed;
            ok = MakeBedLayer(r, rate, b, *ev, streamAllowed, mayWalkPaged, prior.get(), planPlayed, walkedPaged);
            replayed = planPlayed;
            // The 129 frames asked for here are the same minimum that the in-memory pitch step
            // uses.
            if (ok && scaled && mayWalkPaged && walkedPaged && b.frames > 128 && b.streamed && b.stream &&
                b.varispeed == 1.0) {
                bool tuned = false;
                TuneStreamedBedLayer(r, rate, b, events, eventCount, scaleType, scaleRoot, tuned);
                pitchedByPlan = tuned;
            }
        } else {
            // Playing higher uses up more source: +12 semitones is ratio 2, so a 4 s block needs 8
            // s. Within 0.01 semitones the ratio is exactly 1.0, which the equality tests below
            // rely on.
            const double ratio = std::fabs(r.pitchShift) > 0.01f ? std::exp2((double)r.pitchShift / 12.0) : 1.0;
            const float needSeconds = (float)(ratio * (double)r.duration);
            const double needFrames = (double)needSeconds * (double)rate;
            const int64_t needWhole = (int64_t)needFrames;
            int64_t total = 0;
            // Each chunk counts its length less its x: lengths 48000 and 48000 with x 0 and 4800
            // total 91200 frames.
            for (const ResultBlock::FillChunkInfo& c : r.fillChunks)
                total += (int64_t)c.l - c.x;
            // A stored map is reused when it is within 0.05 s of the need, 2400 frames at 48000
            // Hz. A changed duration or pitch beyond that asks for a new walk.
            const bool mapMatches = !r.fillChunks.empty() && std::fabs((double)total - needFrames) <= 0.05 * rate;
            const bool fromStart = !r.reversed && r.sourceOffset == 0.0f;
            // Exclusive with streamPitched, since one needs ratio 1 and the other does not. Paged
            // streaming is not required here because the in-memory plan further down uses this
            // flag too.
            const bool streamFill = ev && shape == ShapeType::Fill && liveBlocks && ratio == 1.0 && fromStart;
            const bool streamPitched = liveBlocks && pagedStreaming && ratio != 1.0 && ev &&
                                       (shape == ShapeType::Bed || shape == ShapeType::Fill) && fromStart;
            // A walk over pages becomes the result's map when it covers
            // exactly the frames needed and make() builds a plan from it.
            auto walkPaged = [&](float seconds, int64_t frames, const std::function<bool()>& make) {
                return WalkPagedMap(r, Paged::Cache::Get().Acquire(r.filepath, rate, wantStereo, Paged::Mix, 0),
                                    rate, seconds, frames, make);
            };
            bool streamedPlan = false;
            if (streamFill && pagedStreaming) {
                auto plain = [&] { return MakeBedLayerStreamed(r, rate, b, needSeconds, needWhole, nullptr); };
                // A plain plan needs the exact frame count. A map that is merely close gets no
                // plan here and is replayed in memory below, and an unmatched one under a scale
                // goes to StreamFillTuned.
                if (mapMatches && total == needWhole)
                    streamedPlan = plain();
                else if (!mapMatches && scaleType == ScaleType::Off)
                    streamedPlan = walkPaged(needSeconds, needWhole, plain);
            }
            if (!streamedPlan && streamPitched) {
                auto pitchedPlan = [&] { return MakePitchedStreamed(r, rate, b, needSeconds, ratio); };
                if (mapMatches)
                    streamedPlan = pitchedPlan();
                else if (scaleType == ScaleType::Off)
                    streamedPlan = walkPaged(needSeconds, needWhole, pitchedPlan);
                // Stops the varispeed step from applying the same ratio a second time.
                pitchedByPlan = streamedPlan;
            }
            // Under a scale a fresh walk is measured and tuned from the pages
            // too, so the fill need never be held in memory.
            if (!streamedPlan && (streamFill || streamPitched) && pagedStreaming && scaleType != ScaleType::Off &&
                !mapMatches && needWhole >= 129 && !isClip) {
                bool tunedPitch = false;
                streamedPlan = StreamFillTuned(r, rate, b, events, eventCount, scaleType, scaleRoot, needSeconds,
                                               needWhole, streamFill, tunedPitch);
                pitchedByPlan = tunedPitch;
            }
            // There are three outcomes: a streamed plan, a replay of the stored map, or a fresh
            // fill. Only the fresh fill leaves replayed false, so that its pitch gets measured in
            // step 12.
            if (streamedPlan) {
                replayed = true;
            } else if (mapMatches) {
                ok = ReplayFillFromChunkMap(r, rate, b, nullptr, nullptr, false, needSeconds);
                replayed = ok;
            } else {
                ok = LoadAudioFill(r.filepath, r.sourceOffset, needSeconds, rate, wantStereo, b, r.groupTrack,
                                   r.fillLoop);
                if (ok && !b.fillChunks.empty()) {
                    // The new map goes into the result so that the next build can repeat the same
                    // pieces. A load without chunks leaves the older map in place.
                    r.fillChunks.clear();
                    for (const CachedAudio::FillChunk& c : b.fillChunks)
                        r.fillChunks.push_back({c.s, c.l, c.x});
                }
            }
            // Planned in memory, with one shared read of the source so the
            // block may go live later.
            if (!streamedPlan && ok && !b.fillChunks.empty() && streamFill) {
                b.chunks = b.fillChunks;
                b.planned = true;
                b.fillLoop = r.fillLoop;
                int64_t reach = 0;
                for (const CachedAudio::FillChunk& c : b.fillChunks)
                    reach = std::max<int64_t>(reach, (int64_t)c.s + c.l);
                // A replayed map may read far into the source, so its furthest chunk end decides:
                // start 96000 plus length 48000 at 48000 Hz gives 3 s. A fresh walk uses the
                // seconds it was asked for.
                const double span = replayed ? (double)reach / (double)rate : (double)needSeconds;
                const float len = FillReadSeconds(std::max(span, 0.0));
                // Reading from 0 agrees with the chunk positions because streamFill requires a
                // source offset of 0.
                b.memStream = ReadResampledShared(r.filepath, 0.0f, len, rate, wantStereo);
                b.memStreamSeconds = b.memStream ? len : 0.0f;
            }
        }
    }

    // Failure path: silence of the result's length, listed once per build.
    if (!ok) {
        if (!r.filepath.empty()) {
            // The list holds bare file names, so equal names from different folders appear once.
            // It is shared between builds, hence the lock.
            const std::string name = Files::BaseName(r.filepath);
            std::lock_guard<std::mutex> lock(missingMutex);
            if (missingSources.size() < kMaxMissingListed &&
                std::find(missingSources.begin(), missingSources.end(), name) == missingSources.end())
                missingSources.push_back(name);
            r.sourceMissing = true;
        }
        // The local silent was fixed at the gate and stays false here, which is why the loudness
        // step tests ok as well.
        r.silent = true;
        r.pitchShift = stored.pitchShift;
        r.scaleCorrection = stored.scaleCorrection;
        r.hasAlloyW = stored.hasAlloyW;
        r.alloyIntLead = stored.alloyIntLead;
        std::copy(std::begin(stored.alloyW), std::end(stored.alloyW), r.alloyW.begin());
        r.fillChunks = std::move(stored.fillChunks);
        b.right.clear();
        SilentSamples(b, rate, r.duration);
        b.fillChunks.clear();
        b.chunkCount = 0;
        replayed = false;
    }

    // 10-11.
    b.resultIndex = resultIndex;
    // Done before the pitch is measured and the peak taken. The native channels turn round too, so
    // they stay in step with the mix.
    if (r.reversed) {
        std::reverse(b.left.begin(), b.left.end());
        std::reverse(b.right.begin(), b.right.end());
        for (std::vector<float>& ch : b.nativeChannels)
            std::reverse(ch.begin(), ch.end());
    }

    // 12. Region pitch of in-memory blocks.
    const bool twoChannels = b.stereo && !b.right.empty();
    // A replayed map keeps the pitch it was cut for; measuring again could change the shift and so
    // the length needed. The size tests protect the indexing below and also turn away blocks that
    // hold no samples.
    if ((int32_t)scaleType != 0 && !isClip && !replayed && b.frames >= 129 && r.procMode != ProcMode::Scatter &&
        b.left.size() >= (size_t)b.frames && (!twoChannels || b.right.size() >= (size_t)b.frames)) {
        float hz = 0.0f, conf = 0.0f;
        FindRegionPitch(
            b.frames, rate,
            [&b, twoChannels](int start, int count, float* o) {
                for (int i = 0; i < count; i++) {
                    const size_t k = (size_t)(start + i);
                    // Stereo is measured as the average of both channels: 0.4 and 0.2 give 0.3.
                    o[i] = twoChannels ? 0.5f * (b.left[k] + b.right[k]) : b.left[k];
                }
            },
            hz, conf);
        ApplyRegionPitch(r, events, eventCount, scaleType, scaleRoot, hz, conf);
    }

    // Worked out only now, because the measurement above may have changed pitchShift.
    const bool pitched = std::fabs(r.pitchShift) > 0.01f;
    const double ratio = std::exp2((double)r.pitchShift / 12.0);

    // 13. A pitched fill is walked again for the source length the pitch needs.
    if (r.procMode == ProcMode::Fill && pitched && !r.filepath.empty() && b.frames > 0 && !pitchedByPlan &&
        !silent) {
        // A 4 s result at +12 semitones and 48000 Hz wants 384000 frames. A fill loaded with
        // 192000, before its pitch was known, is too short and is walked again.
        const double want = ratio * (double)r.duration * (double)rate;
        if (std::fabs((double)b.frames - want) > 0.05 * rate) {
            // Loading into a scratch block keeps the present audio if the second walk fails.
            CachedAudio scratch;
            if (LoadAudioFill(r.filepath, r.sourceOffset, (float)(ratio * r.duration), rate, wantStereo, scratch,
                              r.groupTrack, r.fillLoop) &&
                !scratch.fillChunks.empty()) {
                b.left = std::move(scratch.left);
                b.right = std::move(scratch.right);
                b.stereo = scratch.stereo;
                b.frames = scratch.frames;
                b.fillChunks = std::move(scratch.fillChunks);
                b.chunkCount = scratch.chunkCount;
                b.spliceAt = std::move(scratch.spliceAt);
                b.spliceWidth = std::move(scratch.spliceWidth);
                b.spliceCount = scratch.spliceCount;
                // The stored map has to describe the new audio, so that its total matches the
                // longer need when the next build reads the stored pitch.
                r.fillChunks.clear();
                for (const CachedAudio::FillChunk& c : b.fillChunks)
                    r.fillChunks.push_back({c.s, c.l, c.x});
            }
        }
    }

    // 14. A pitched clip is measured before varispeed changes its length.
    if (normalizeLUFS && events && pitched && b.frames > 64 && isClip && !b.evicted &&
        b.left.size() >= (size_t)b.frames && (b.right.empty() || b.right.size() >= (size_t)b.frames))
        MeasureBlockLevel(b.left.data(), b.stereo && !b.right.empty() ? b.right.data() : nullptr, b.frames, rate,
                          b.loudness, b.peak);

    // 15-16. Varispeed. The plan before it is kept for going live at the ratio.
    bool resampled = false;
    int32_t keptFrames = 0;
    std::vector<CachedAudio::FillChunk> keptPlan;
    if (pitched && b.frames > 64 && !pitchedByPlan) {
        // Resampling undoes the extra length: 384000 frames at ratio 2 become 192000, rounded to
        // the nearest frame.
        const int n = Num::ToInt<int>((double)b.frames / ratio + 0.5);
        if (n >= 1) {
            if (!(b.stereo && !b.right.empty() && b.right.size() != b.left.size())) {
                keptFrames = b.frames;
                // Copied before the plan is cleared below. Channels of unequal length skip this,
                // which leaves the kept plan empty and its frame count 0.
                keptPlan = b.planned && !b.chunks.empty() ? b.chunks : b.fillChunks;
            }
            resampled = true;
            VarispeedLanczos(b, ratio, n);
            b.frames = n;
            b.duration = std::min(r.duration, (float)n / (float)rate);
        }
    }
    // The plan counts frames at the original speed, so it no longer fits the resampled audio.
    if (b.planned && pitched) {
        b.planned = false;
        b.chunks.clear();
    }

    // 17.
    b.madeKey = MadeKey(r);
    // Holds the variation alone, without the scale correction: +12 semitones gives 2. The clamp
    // allows two octaves either way.
    b.varRate = std::isfinite(r.pitchVarShift) ? std::clamp(std::exp2(r.pitchVarShift / 12.0f), 0.25f, 4.0f) : 1.0f;

    // 18. Curves.
    if (r.hasIntGain) {
        std::copy(std::begin(r.intGain), std::end(r.intGain), b.intensityCurve);
        b.hasIntensity = true;
    }
    if (r.hasFillGain) {
        std::copy(std::begin(r.fillGain), std::end(r.fillGain), b.fillGainCurve);
        b.hasFillGain = true;
        // The fill curve stretches over the event's whole length, which may differ from the
        // block's own.
        b.fillGainSpan = ev ? ev->duration : r.duration;
    }

    // 19. Role for the masking-reduction EQ.
    if (!ev)
        b.deconRole = r.support ? kDeconRoleSupport : kDeconRoleNormal;
    else if (ev->hero)
        b.deconRole = kDeconRoleHero;
    else if (r.support)
        b.deconRole = kDeconRoleSupport;
    else if (shape == ShapeType::Bed || shape == ShapeType::Fill)
        b.deconRole = kDeconRoleBed;
    else
        b.deconRole = kDeconRoleNormal;

    // 20. The event's EQ, designed now so the render starts with it.
    if (events && !deconEQOn && ev && !ev->eq.bypass) {
        const DeconEQ::Settings s = EventEQSettings(ev->eq);
        // An EQ with no cuts and no bands is skipped, so the block gets no filter states.
        if (s.lowCut > 0.0f || s.highCut > 0.0f || s.bandCount > 0) {
            b.eqSettings = s;
            b.eqTarget = DeconEQ::DesignSvf(s, (double)rate);
            b.eqTargetGen++;
            b.eqStates.assign(CachedAudio::kEQChannels, DeconEQ::SvfState{});
        }
    }

    // 21-22.
    if (r.hasDeconGain) {
        std::copy(std::begin(r.deconGain), std::end(r.deconGain), b.deconGainCurve);
        b.hasDeconGain = true;
    }
    if (r.procMode == ProcMode::Fill && ev && (shape == ShapeType::Bed || shape == ShapeType::Fill)) {
        // The block borrows the event's own array and does not copy it, so the event must stay in
        // place for as long as the pointer is used.
        b.automation = ev->intensity.data();
        b.automationCount = kCurvePoints;
        b.automationScale = ev->intensityScale;
        b.automationFullRange = shape == ShapeType::Bed;
    }

    // 23. Gain with the peak limit, from a fresh overview.
    if (!(b.streamed && b.stream))
        b.BuildWaveformOverview();
    // Comes after the resampling, so the peak limit applies to the samples that will be played.
    b.gain = b.baseGain = BlockGain(r, BlockGainPeak(b));

    // 24. Loudness level.
    // Silence measures nothing: the stored level stays.
    RelevelBlock(b, rate, ok && !silent ? &r.normGain : nullptr);

    // 25. An in-memory block rendered from a plan may go live; otherwise it
    // keeps no whole-source read.
    if (!(b.streamed && b.stream)) {
        LoadNativeForBlock(b, r, rate);
        MeasureEQ(b, rate);
        // A resampled block can go live only through the plan kept from before the resampling, so
        // it takes a separate route from the blocks left at their own speed.
        if (liveBlocks && resampled) {
            if (pagedStreaming && r.procMode == ProcMode::Fill && ev &&
                (shape == ShapeType::Bed || shape == ShapeType::Fill))
                GoLivePitched(b, r, rate, keptFrames, ratio, keptPlan);
            // The shared source read is released unless the block did go live.
            if (!b.streamed)
                b.memStream.reset();
        } else if (liveBlocks) {
            GoLive(b, r, rate, pagedStreaming);
        } else {
            b.memStream.reset();
        }
    }

    // 26. Deliver.
    if (out) {
        // The vector belongs to the caller, so no lock is taken, and the fade lists are left
        // alone.
        out->push_back(std::move(b));
        return;
    }
    // The lock is taken only for delivery, not for the long render. The two fade lists and blocks
    // share one index, so all three must grow together under it.
    std::lock_guard<std::mutex> lock(cacheMutex);
    blockFadeIn.push_back(r.fadeIn);
    blockFadeOut.push_back(r.fadeOut);
    blocks.push_back(std::move(b));
    blockCount = (int32_t)blocks.size();
}
