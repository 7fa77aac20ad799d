/*
 * Writes a numbered series of alternative takes of the selected events, one WAV file per take. For
 * each take the main loop re-casts the selection in the shared engine under its lock, caches the
 * resulting blocks in a private mixer, builds the metadata, renders to memory, levels and writes
 * the file, then records the print. The engine's casting state is put back after each cast, while
 * the private mixer lives for the whole run and is refilled per take. The run reads its settings
 * from the UI once at the start and reports its results there at the end.
 */
#include "export/ExportVariations.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "documents/PrintLedger.h"
#include "documents/presets/EmbeddedManifest.h"
#include "dsp/Downmix.h"
#include "dsp/ReverbParams.h"
#include "dsp/ScaleType.h"
#include "dsp/Spatial.h"
#include "export/BwfPrintStamp.h"
#include "export/DeliveryWav.h"
#include "export/ExportBlockStream.h"
#include "export/LayoutRender.h"
#include "export/OfflineRender.h"
#include "export/ReverbStem.h"
#include "library/ChannelInterpretation.h"
#include "library/LibraryState.h"
#include "library/UCS.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "platform/Files.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>

namespace Variations {

// Digits needed for the highest take number, with a minimum of two so short runs still sort by
// name: 5 and 99 both give 2, 100 gives 3. The clamp to 1 keeps zero and negative counts out of
// the logarithm.
int NumberWidth(int n)
{
    int w = (int)std::floor(std::log10((double)std::max(n, 1)));
    if (w < 2)
        w = 1;
    return w + 1;
}

// Unsigned multiplication wraps modulo 2^32, and because the multiplier is odd, different take
// numbers give different salts. Only k = 0 gives salt 0, and takes are counted from 1.
uint32_t TakeSalt(int k) { return (uint32_t)k * 0x9E3779B1u; }

// Depends on nothing but the event's seed and the take number, so the manifest can be rebuilt for
// the same take with the same seeds.
uint32_t TakeScatterSeed(uint32_t seed, int k)
{
    uint32_t x = seed ^ ((uint32_t)k * 0xF1A299E9u);
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    // Forcing the lowest bit keeps the seed from ever being zero.
    return x | 1u;
}

// Builds the file name without folder, number or extension. In the UCS style the name comes from
// the take's tokens and category, and the typed name is only a fallback.
std::string BaseName(const VarTakeMeta& meta, const std::string& name, bool ucsStyle, bool reverb, bool loop)
{
    // The name is typed by the user: it must stay one name inside the folder.
    const std::string safeName = Files::SanitizePathComponent(name, 200);
    if (!ucsStyle)
        return safeName + (reverb ? "_reverb" : "") + (loop ? "_loop" : "");
    std::string tag;
    // Characters that cannot stand in a file name are dropped one by one. A zero byte goes too,
    // since strchr also finds the terminator of its search string.
    for (char c : UCS::variationTaggedFrom(meta.tokens, meta.tokens, meta.fileCatID, 4))
        if (!std::strchr("/\\:*?\"<>|", c))
            tag += c;
    if (tag.empty())
        tag = safeName;
    return tag + (reverb ? "_Reverb" : "") + (loop ? "_Loop" : "") + "_TW";
}

// Width 2 and take 7 give "folder/base_07.wav", with the token suffix placed between the number
// and the extension. An empty result means refusal, and the caller must check for it.
std::string TakePath(const std::string& folder, const std::string& base, int width, int k,
                     const std::string& tokenSuffix)
{
    // A cut path loses the take number and ".wav": every take would get the
    // same name and replace the one before. Such a take is refused instead.
    char buf[512];
    const int n = snprintf(buf, sizeof(buf), "%s/%s_%0*d%s.wav", folder.c_str(), base.c_str(), width, k,
                           tokenSuffix.c_str());
    // snprintf returns the length the full text would have had, so 512 or more means the path was
    // cut, and 511 bytes is the longest that fits.
    if (n < 0 || n >= (int)sizeof(buf))
        return std::string();
    return buf;
}

const char* LayoutName(int varChannels)
{
    switch (varChannels) {
    case 1: return "mono";
    case 4: return "AmbiX";
    case 6: return "5.1";
    case 8: return "7.1";
    case 12: return "7.1.4";
    default: return "stereo";
    }
}

// Any count outside the supported layouts falls back to 2, which agrees with LayoutName calling it
// "stereo". The two switches have to change together.
int FileChannels(int varChannels)
{
    switch (varChannels) {
    case 1: return 1;
    case 4: case 6: case 8: case 12: return varChannels;
    default: return 2;
    }
}

// Wraps each channel onto a loop of p samples, adding where they overlap, so whatever rings past
// the loop end sounds at its start. With p = 4 and offset = 1, samples 0 to 5 land on 3, 0, 1, 2,
// 3, 0. Each channel leaves with exactly p samples, padded with silence if it was shorter.
void FoldLoop(std::vector<std::vector<float>>& channels, int64_t p, int64_t offset)
{
    p = std::max<int64_t>(p, 1);
    for (std::vector<float>& x : channels) {
        std::vector<float> y((size_t)p, 0.0f);
        // Samples before the offset give a negative remainder in C++, so p is added before the
        // second modulo to keep the index within 0 to p - 1.
        for (int64_t i = 0; i < (int64_t)x.size(); i++)
            y[(size_t)(((i - offset) % p + p) % p)] += x[(size_t)i];
        x.swap(y);
    }
}

// Applies one gain to all channels, which keeps their balance. A take above the ceiling is always
// turned down, while a quieter one is raised only when normalizing: with ceiling 0.8, a peak of
// 1.6 gives gain 0.5, and a peak of 0.4 gives gain 2 only if normalize is set.
void LevelTake(std::vector<std::vector<float>>& channels, float ceiling, bool normalize)
{
    float peak = 0.0f;
    for (std::vector<float>& ch : channels)
        for (float& v : ch) {
            // NaN and infinity become silence first, as a single one would otherwise spoil the
            // peak or the gain for the whole take.
            if (!std::isfinite(v))
                v = 0.0f;
            peak = std::max(peak, std::fabs(v));
        }
    // A silent or nearly silent take is left alone, which avoids a division by zero and an
    // enormous boost of residue.
    if (!(peak > 1e-6f))
        return;
    const float g = ceiling / peak;
    if (g == 1.0f || !(g <= 1.0f || normalize))
        return;
    for (std::vector<float>& ch : channels)
        for (float& v : ch)
            v *= g;
}

// Shortens the take from the end while every channel is below 0.0003, about -70 dBFS, but never
// below the dry length. The scan takes its length from channel 0, so all channels must be equally
// long.
void TrimTail(std::vector<std::vector<float>>& channels, int64_t dry)
{
    if (channels.empty())
        return;
    int64_t n = (int64_t)channels[0].size();
    while (n > dry) {
        bool quiet = true;
        for (const std::vector<float>& ch : channels)
            if (std::fabs(ch[(size_t)n - 1]) >= 0.0003f) {
                quiet = false;
                break;
            }
        if (!quiet)
            break;
        n--;
    }
    for (std::vector<float>& ch : channels)
        ch.resize((size_t)n);
}

} // namespace Variations

namespace {

// What one run copies from `ui` and the session before its first take.
struct VarRun {
    std::set<int32_t> selection;
    std::string folder;
    std::string name;
    // Holds the requested channel count, not the file's: FileChannels maps an unsupported value to
    // 2. The bit depth is only ever 16 or 24 once the run has filled it in.
    int count = 0, channels = 2, rate = 48000, bits = 24, width = 2;
    bool reverb = false, loop = false, ucsStyle = false, normalize = false, protectSilence = true;
    bool tokenInName = false;
    // Read only when normalize is set; otherwise the ceiling is fixed at -1 dB.
    int normalizeDb = -1;
    std::string version;
    // Copies of the selected events with times counted from the earliest one, shared by all takes.
    std::vector<SyncEvent> recipeEvents;
};

// Selection entries are plain indices, so each is tested here before it is used to subscript
// eng.events.
bool VarEventExists(int32_t i) { return i >= 0 && i < (int32_t)eng.events.size(); }

// The private mixer: the live mixer's limiter, loudness switch and bus gains,
// the layout's bus targets.
std::unique_ptr<AudioMixerState> VarPrivateMixer(int rate)
{
    auto pm = std::make_unique<AudioMixerState>();
    pm->sampleRate = rate;
    pm->limiterThreshold = mixer.limiterThreshold;
    pm->limiterAttack = mixer.limiterAttack.load();
    pm->limiterRelease = mixer.limiterRelease.load();
    pm->normalizeLUFS = mixer.normalizeLUFS;
    // The layout's bus count is clamped before it drives the loop, since it indexes fixed-size bus
    // arrays on both sides.
    const int buses = std::clamp(eng.trackLayout.busCount, 0, TrackLayout::kMaxBuses);
    for (int b = 0; b < buses; b++) {
        pm->busGain[b] = mixer.busGain[b];
        pm->busTargetLUFS[b] = eng.trackLayout.buses[b].targetLUFS;
        pm->busReverbSend[b] = mixer.busReverbSend[b];
    }
    return pm;
}

// Step 1 and 2 of a take: re-cast the selection with the take's salt under
// the session lock and hand back its blocks; the session's results are put
// back before the lock is released, so nothing else ever sees them.
LayerList VarCastTake(const VarRun& run, int k)
{
    // Held from the first save to the last restore. The mutex is recursive, so engine calls made
    // below may lock it again on this thread.
    std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
    LayerList saved = (const LayerList&)eng.results;
    const int32_t savedCount = eng.resultCount.load();
    const bool savedDeclutter = eng.declutter, savedHero = eng.heroClearance;
    // The casting memory (use counts, draw state, pass count) goes back too,
    // so every take draws from the session as it was: a run repeats exactly
    // with the seams pinned, and the next build casts as it would have.
    const auto savedUsage = eng.usageTable;
    const auto savedAvoid = eng.recastAvoid;
    const auto savedUnmatched = eng.unmatchedEvents;
    const uint32_t savedVariationSeed = eng.variationSeed, savedRenderCount = eng.renderCount;
    const bool savedWeightAny = eng.castWeightAny;
    for (int32_t i : run.selection) {
        if (!VarEventExists(i))
            continue;
        const ShapeType s = eng.events[(size_t)i].shape;
        // Clips and beds are not re-cast. Their blocks come into the take from the session's
        // current results.
        if (s == ShapeType::Clip || s == ShapeType::Bed)
            continue;
        eng.Render(sfxLib, i, -1.0f, -1.0f, false, true, Variations::TakeSalt(k));
    }
    if (run.protectSilence)
        eng.ProtectSilence();
    // Both switches are turned on whatever the session has set, so takes are spaced alike in any
    // session. They must be set before the two passes and are restored below.
    eng.declutter = true;
    eng.heroClearance = true;
    eng.HeroClearance();
    eng.DeconflictTimeline();
    LayerList take;
    // Unselected events stay in eng.results while the passes run and are filtered out only here.
    // This copy has to happen before the saved results are moved back over it.
    for (const ResultBlock& r : eng.results)
        if (run.selection.count(r.eventIdx))
            take.push_back(r);
    eng.results = std::move(saved);
    eng.resultCount.store(savedCount);
    eng.declutter = savedDeclutter;
    eng.heroClearance = savedHero;
    eng.usageTable = savedUsage;
    eng.recastAvoid = savedAvoid;
    eng.unmatchedEvents = savedUnmatched;
    eng.variationSeed = savedVariationSeed;
    eng.renderCount = savedRenderCount;
    eng.castWeightAny = savedWeightAny;
    return take;
}

// The shared test for whether a block counts towards the take's time span. The span in
// VarRenderTake and the start time in RunExportVariations both use it, so that they agree.
bool VarBlockPlays(const CachedAudio& b, const std::set<int32_t>& sel)
{
    return sel.count(b.eventIndex) && !b.muted && b.frames > 0;
}

// Copies the selected events as this take's manifest should show them; the session's own events
// are not changed. Only scatter events differ between takes, through their seed.
std::vector<SyncEvent> VarManifestEvents(const VarRun& run, int k)
{
    std::vector<SyncEvent> events;
    for (int32_t i : run.selection) {
        if (!VarEventExists(i))
            continue;
        SyncEvent ev = eng.events[(size_t)i];
        if (ev.shape == ShapeType::Scatter)
            ev.scatterSeed = Variations::TakeScatterSeed(ev.scatterSeed, k);
        events.push_back(ev);
    }
    return events;
}

// Renders the take (steps 14 to 21) into channels; false when there is
// nothing to write. loopFrames receives the take's length when it loops.
bool VarRenderTake(const VarRun& run, AudioMixerState& pm, const LayerList& takeBlocks,
                   double loopStart, double loopLength, bool loopValid, float ceiling,
                   std::vector<std::vector<float>>& out, int64_t& loopFrames)
{
    loopFrames = 0;
    double s0 = 0.0, s1 = 0.0;
    bool any = false;
    for (const CachedAudio& b : pm.blocks) {
        if (!VarBlockPlays(b, run.selection))
            continue;
        // The first playing block sets both ends and later ones only widen them, so the initial
        // zeros never count as a start time.
        s0 = any ? std::min(s0, (double)b.start) : b.start;
        s1 = any ? std::max(s1, (double)b.start + b.duration) : (double)b.start + b.duration;
        any = true;
    }
    if (!any || s0 >= s1)
        return false;
    // The span must cover the whole loop even where no block sounds. Because s0 can only move
    // earlier, the fold offset below cannot be negative.
    if (loopValid) {
        s0 = std::min(s0, loopStart);
        s1 = std::max(s1, loopStart + loopLength);
    }
    ReverbParams reverb;
    if (mixer.reverbUnit)
        reverb = mixer.reverbUnit->params.Load();
    const bool withReverb = run.reverb && reverb.enabled;
    // Extra seconds for the reverb to die away, growing with decay: a decay of 0.5 gives (4.85 +
    // 0.3) * 1.1 + 0.1 = 5.765 s.
    const double tail = withReverb ? (reverb.decay * 9.7 + 0.3) * 1.1 + 0.1 : 0.0;
    const int rate = pm.sampleRate.load();
    const double f = std::ceil((s1 - s0 + tail) * rate);
    // Written as a negated comparison so that NaN is refused too. Takes of an hour or more,
    // 172,800,000 frames at 48 kHz, are refused before any buffer is allocated.
    if (!(f >= 0.0) || f >= (double)rate * 3600.0)
        return false;
    const int64_t frames = (int64_t)f;
    const int64_t len = frames + 1;
    // Length without the reverb tail and the floor for TrimTail. Two seconds at 48 kHz give 96001,
    // the same as len when there is no tail.
    const int64_t dry = (int64_t)std::ceil((s1 - s0) * rate) + 1;
    auto busGainOf = [&](const CachedAudio& b) { return pm.busGain[std::clamp(b.bus, 0, 15)]; };

    const int fileChannels = Variations::FileChannels(run.channels);
    out.clear();
    if (fileChannels > 2) {
        const int target = run.channels == 4 ? Downmix::kTargetAmbiX
                                             : (run.channels == 6 ? Downmix::kTarget51
                                                                  : (run.channels == 8 ? Downmix::kTarget71
                                                                                       : Downmix::kTarget714));
        const Downmix::TargetLayout layout = Downmix::GetTarget(target);
        out.assign(layout.roles.size(), std::vector<float>((size_t)len, 0.0f));
        const float diffuse = Spatial::g_diffuse.load();
        std::vector<float> haloL, haloR;
        const bool halo = diffuse > 0.001f;
        if (halo) {
            haloL.assign((size_t)len, 0.0f);
            haloR.assign((size_t)len, 0.0f);
        }
        // Walks by index because the renderer is given each block's position in pm.blocks along
        // with the block.
        for (size_t i = 0; i < pm.blocks.size(); i++) {
            const CachedAudio& b = pm.blocks[i];
            if (!VarBlockPlays(b, run.selection))
                continue;
            AccumulateBlockToTarget(b, (int)i, pm, takeBlocks, layout, out, len, rate, busGainOf(b), s0,
                                    Downmix::g_fallbackOrder.load(), diffuse, 0.0f, halo ? &haloL : nullptr,
                                    halo ? &haloR : nullptr);
        }
        if (halo)
            AccumulateDiffuseBed(haloL.data(), haloR.data(), len, rate, layout, out);
        if (withReverb) {
            std::vector<float> wl, wr;
            std::vector<std::vector<float>> lines;
            if (RenderReverbStem(pm, reverb, rate, s1 - s0 + tail, s0, wl, wr, &lines)) {
                // The stem may be longer or shorter than the take, so the mix stops at whichever
                // ends first.
                const int64_t n = lines.empty() ? 0 : std::min((int64_t)lines[0].size(), frames);
                AccumulateReverbBed(lines, n, layout, out);
            }
        }
    } else {
        // Mono is also rendered as two channels here and averaged after levelling.
        out.assign(2, std::vector<float>((size_t)len, 0.0f));
        float* lr[2] = {out[0].data(), out[1].data()};
        for (size_t i = 0; i < pm.blocks.size(); i++) {
            const CachedAudio& b = pm.blocks[i];
            if (!run.selection.count(b.eventIndex))
                continue;
            RenderBlockToBufferN(b, (int)i, pm, lr, 2, len, rate, busGainOf(b), s0, 0.0f, 0, 0.0f, false, false,
                                 nullptr, nullptr, false);
        }
        if (withReverb) {
            std::vector<float> wl, wr;
            if (RenderReverbStem(pm, reverb, rate, s1 - s0 + tail, s0, wl, wr, nullptr)) {
                const int64_t n = std::min((int64_t)wl.size(), frames);
                for (int64_t i = 0; i < n; i++) {
                    out[0][(size_t)i] += wl[(size_t)i];
                    // The right side may be shorter than the left; missing samples count as
                    // silence.
                    out[1][(size_t)i] += i < (int64_t)wr.size() ? wr[(size_t)i] : 0.0f;
                }
            }
        }
    }
    if (loopValid) {
        const int64_t p = std::max<int64_t>(1, (int64_t)std::llround(loopLength * rate));
        // Distance from the first rendered sample to the loop start. With s0 = 0.8, loopStart =
        // 1.0 and 48 kHz it is 9600, so the 0.2 s before the loop wraps round to its end and
        // sample 0 of the file is the loop start.
        const int64_t offset = std::max<int64_t>(0, (int64_t)std::llround((loopStart - s0) * rate));
        Variations::FoldLoop(out, p, offset);
        loopFrames = p;
    }
    // Comes after the fold, because overlapping samples add up there and can raise the peak.
    Variations::LevelTake(out, ceiling, run.normalize);
    // Runs after levelling so the quiet threshold is measured at the final level. A loop is never
    // trimmed, as its length must stay exactly p.
    if (withReverb && !loopValid)
        Variations::TrimTail(out, dry);
    if (fileChannels == 1) {
        // An average is never larger than the louder of its two samples, so the ceiling still
        // holds.
        for (size_t i = 0; i < out[0].size(); i++)
            out[0][i] = (out[0][i] + out[1][i]) * 0.5f;
        out.resize(1);
    }
    // Catches samples that rounding in the gain may have pushed just past the ceiling.
    for (std::vector<float>& ch : out)
        for (float& v : ch)
            v = std::clamp(v, -ceiling, ceiling);
    return !out.empty() && !out[0].empty();
}

} // namespace

void RunExportVariations()
{
    VarRun run;
    run.selection = ui.varSelection;
    run.folder = ui.varOutputFolder;
    run.name = ui.varName;
    run.count = ui.varCount;
    run.channels = ui.varChannels;
    run.rate = ui.varSampleRate;
    run.bits = ui.varBitDepth == 16 ? 16 : 24;
    run.reverb = ui.varReverb;
    run.loop = ui.varLoop;
    run.ucsStyle = ui.varNameStyle == 1;
    run.normalize = ui.varNormalize;
    run.normalizeDb = ui.varNormalizeDb;
    run.protectSilence = ui.protectSilence;
    // A confidential delivery keeps the print token out of the file name even when embedding is
    // switched on.
    run.tokenInName = ui.embedPrintToken && !ui.confidentialDelivery;
    run.version = ui.appVersion.empty() ? "1.0" : ui.appVersion;
    // Cleared before the checks below, so a run that returns early does not leave the results of
    // the previous one on show.
    ui.varFirstPath.clear();
    ui.varWrittenCount = 0;
    ui.varRefusal.clear();
    if (run.selection.empty() || run.folder.empty() || run.name.empty() || run.rate <= 0)
        return;
    run.width = Variations::NumberWidth(run.count);
    std::unique_ptr<AudioMixerState> pm = VarPrivateMixer(run.rate);

    float minTime = 0.0f;
    bool anyEvent = false;
    // Events at 12.5 s and 14.0 s are stored in the recipe as 0 and 1.5 s.
    for (int32_t i : run.selection)
        if (VarEventExists(i)) {
            minTime = anyEvent ? std::min(minTime, eng.events[(size_t)i].time) : eng.events[(size_t)i].time;
            anyEvent = true;
        }
    for (int32_t i : run.selection)
        if (VarEventExists(i)) {
            run.recipeEvents.push_back(eng.events[(size_t)i]);
            run.recipeEvents.back().time -= minTime;
        }
    const std::vector<int32_t> eventIndexList(run.selection.begin(), run.selection.end());

    std::string firstPath;
    int written = 0;
    // Cancel is tested only between takes. The take in progress is finished, and files already
    // written stay and are counted.
    for (int k = 1; k <= run.count && !ui.busyCancel.load(); k++) {
        LayerList takeBlocks = VarCastTake(run, k);

        // Cache the take in the private mixer, replacing the last take's blocks.
        {
            // Holds a gain for every event, not just the selected ones, because the cache looks
            // events up by their index in the full list.
            std::vector<float> gains;
            for (const SyncEvent& ev : eng.events)
                gains.push_back(ev.gain);
            TrackedVector<ResultBlock, LayerList> tracked(takeBlocks);
            for (int32_t i : run.selection)
                if (VarEventExists(i))
                    pm->UpdateCacheForEvent(i, tracked, run.rate, gains.empty() ? nullptr : gains.data(),
                                            (int)eng.events.size(), eng.events.View().data(),
                                            (ScaleType)eng.scaleType, eng.scaleRoot);
            // Read back from the wrapper so that the metadata, rendering and ledger all use the
            // list as caching left it.
            takeBlocks = (const LayerList&)tracked;
            pm->cacheReady = true;
        }

        VarTakeMeta meta = GatherVariationTakeMeta(takeBlocks, run.selection);
        if (run.reverb) {
            meta.description += ", Reverb";
            meta.keywords += meta.keywords.empty() ? "Reverb" : ", Reverb";
        }
        if (run.loop) {
            meta.description += ", Loop";
            meta.keywords += meta.keywords.empty() ? "Loop" : ", Loop";
        }
        std::string ixml =
            BuildVariationIXML(meta.description, meta.keywords, meta.catID, meta.category, meta.subCategory);
        const std::string recipe = BuildRecipeElement(run.recipeEvents);
        // The recipe goes just before the last closing tag to stay inside the document. If the tag
        // or the recipe is absent, the XML is left as it was.
        const size_t close = ixml.rfind("</BWFXML>");
        if (!recipe.empty() && close != std::string::npos)
            ixml.insert(close, "  " + recipe + "\n");

        double loopStart = -1.0, loopLength = 0.0;
        if (run.loop) {
            double a = 0.0, b = 0.0;
            bool any = false;
            for (int32_t i : run.selection) {
                if (!VarEventExists(i))
                    continue;
                const SyncEvent& ev = eng.events[(size_t)i];
                // An event sounds from its time less its sync offset: time 2.0, offset 0.5 and
                // duration 3.0 cover 1.5 to 4.5 s.
                const double s = (double)ev.time - ev.syncOffset;
                a = any ? std::min(a, s) : s;
                b = any ? std::max(b, s + ev.duration) : s + ev.duration;
                any = true;
            }
            if (any && b > a) {
                // A start before zero is moved to zero while the end stays put, so -0.2 to 3.8 s
                // becomes a loop of 3.8 s from 0.
                loopStart = std::max(a, 0.0);
                loopLength = b - loopStart;
            }
        }
        // Loops of 10 ms or less are not folded; such a take is rendered as an ordinary one.
        const bool loopValid = loopStart >= 0.0 && loopLength > 0.01;
        // Session time of the file's first sample: the loop start after folding, otherwise the
        // earliest playing block, which is also where VarRenderTake begins.
        double t0 = 0.0;
        if (loopValid) {
            t0 = loopStart;
        } else {
            bool any = false;
            for (const CachedAudio& b : pm->blocks)
                if (VarBlockPlays(b, run.selection)) {
                    t0 = any ? std::min(t0, (double)b.start) : (double)b.start;
                    any = true;
                }
        }
        ixml = InjectManifestIntoIXML(ixml, VarManifestEvents(run, k), takeBlocks, t0, std::string(),
                                      eventIndexList);

        const PrintIdentity identity = MintPrintIdentity();
        // Ends the whole run, not just this take. Earlier files remain and are still reported
        // after the loop.
        if (!identity.Valid()) {
            ui.varRefusal = std::string("Can't export variations - ") + kNoPrintIdentity;
            printf("[Export] variation: take %d refused - %s\n", k, kNoPrintIdentity);
            break;
        }
        const std::string suffix = run.tokenInName && identity.Valid() ? " " + identity.printToken : std::string();
        const std::string path =
            Variations::TakePath(run.folder, Variations::BaseName(meta, run.name, run.ucsStyle, run.reverb, run.loop),
                                 run.width, k, suffix);
        if (path.empty()) {
            ui.varRefusal = "Can't export variations - the take names would be longer than 511 bytes in " +
                            run.folder + "; choose a shorter name or a shorter folder";
            printf("[Export] variation: take %d refused - its path would not fit in 511 bytes\n", k);
            break;
        }
        // The stamp stays set until ClearBwfPrintStamp below, so any new exit between the two has
        // to clear it as well.
        SetBwfPrintStamp(identity, "variation", run.version.c_str(), run.rate, run.channels);
        const float level = run.normalize ? (float)run.normalizeDb : -1.0f;
        // Converts decibels to a linear peak: -1 dB gives about 0.891 and -6 dB about 0.501.
        const float ceiling = std::pow(10.0f, level / 20.0f);

        // The flag belongs to the thread and outlives this call, so its old value is kept and put
        // back after the write.
        const bool withEQ = RenderWithEQForThisThread();
        RenderWithEQForThisThread() = true;
        std::vector<std::vector<float>> take;
        int64_t loopFrames = 0;
        bool ok = VarRenderTake(run, *pm, takeBlocks, loopStart, loopLength, loopValid, ceiling, take, loopFrames);
        int64_t frames = ok ? (int64_t)take[0].size() : 0;
        if (ok) {
            const std::string description = CutTakeDescription(meta.description);
            const bool extensible = run.channels == 6 || run.channels == 8;
            // The masks carry one bit per channel: 63 has six bits set and 1599 has eight. Other
            // layouts are written with mask 0 and without the extensible header.
            const uint32_t mask = run.channels == 6 ? 63u : (run.channels == 8 ? 1599u : 0u);
            ok = WriteBWFTake(path, take, mask, extensible, run.rate, description.c_str(), ixml.c_str(), run.bits,
                              loopFrames);
        }
        // Swapping with an empty vector releases the samples at once, so they are not held while
        // the next take is cast.
        std::vector<std::vector<float>>().swap(take);
        RenderWithEQForThisThread() = withEQ;
        ClearBwfPrintStamp();

        // Only a file that was really written enters the ledger. A failed take does not stop the
        // run and its number is not reused: if take 3 fails, the files are 01, 02, 04.
        if (ok) {
            const std::vector<SyncEvent> manifestEvents = VarManifestEvents(run, k);
            const std::set<int> kept(run.selection.begin(), run.selection.end());
            RecordSinglePrint(identity, path, "variation", manifestEvents, takeBlocks, run.rate,
                              Variations::FileChannels(run.channels), run.bits, (double)frames / run.rate,
                              std::string(), (float)t0, kept, Variations::LayoutName(run.channels));
            if (firstPath.empty())
                firstPath = path;
            written++;
        }
        ui.busyProgress.store((float)k / (float)std::max(run.count, 1));
    }
    // Reached after a cancel or refusal too, so the takes finished by then are reported. The path
    // stays empty when none was written.
    ui.varFirstPath = firstPath;
    ui.varWrittenCount = written;
}
