/*
 * Turns one recipe into a short WAV on a background thread. Start hands a copy to Render, which
 * casts it as a single event in a private Engine, has a private AudioMixerState cache the
 * resulting blocks, and sums them into one buffer. MixBlock asks the fade and envelope helpers for
 * a gain at each sample. The buffer then passes through Normalise, TrimTail, Quantise and WriteWav
 * in that order. Shared with the rest of the program are the sound library, held only during the
 * cast, the g_previewBaking flag and the worker thread.
 */
#include "documents/presets/RecipePreview.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "documents/EventPreset.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "platform/NumConv.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

Worker g_previewBakeThread{"recipe preview"};

namespace RecipePreview {

void (*g_castHook)(const SyncEvent& event) = nullptr;

namespace {

// Linear interpolation at position p of a curve of n points, the index
// held to 0..n-2.
float PreviewCurveAt(const float* c, int n, double p)
{
    // One point is a constant curve, and an empty curve is unity gain.
    if (n < 2)
        return n == 1 ? c[0] : 1.0f;
    // Stopping at n - 2 keeps c[i + 1] inside the curve. With 256 points, p = 255 gives i = 254
    // and f = 1, which is exactly the last point.
    const int i = Num::ClampToInt<int>(std::trunc(p), 0, n - 2);
    const double f = p - (double)i;
    return (float)((double)c[i] + ((double)c[i + 1] - (double)c[i]) * f);
}

// std::clamp would pass a NaN through, hence the test first.
float PreviewClamp01(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

// The S curve both fades use: a of 0..1 to its gain.
float PreviewFadeShape(float a)
{
    // Halfway, a = 0.5 gives e = 0.25, s of about 0.839 and a gain of about 0.70, so two mirrored
    // fades cross at roughly constant power.
    const float e = a * (1.0f - a);
    const float s = (1.4196f * e + 1.0f) * e + a;
    return s * s;
}

float PreviewFadeLength(float request, float minF, float maxF)
{
    return std::isnan(request) || request < minF ? minF : std::min(request, maxF);
}

} // namespace

void BlockFades(float u, float v, float L, float& fadeIn, float& fadeOut)
{
    // fmax keeps the floor when L is not a number.
    const float minF = std::fmax(0.03f * L, 0.015f);
    // In very short blocks the floor wins over the 45 % limit, and the scaling below then shortens
    // both fades. For L = 0.02 both start at 0.015; their sum 0.03 exceeds 0.018, so k = 0.6 and
    // each ends at 0.009.
    const float maxF = std::fmax(minF, 0.45f * L);
    fadeIn = PreviewFadeLength(u, minF, maxF);
    fadeOut = PreviewFadeLength(v, minF, maxF);
    const float sum = fadeIn + fadeOut;
    if (sum > 0.9f * L) {
        const float k = 0.9f * L / sum;
        fadeIn *= k;
        fadeOut *= k;
    }
}

float FadeInGain(float t, float fadeIn)
{
    // The negated test also catches a zero or NaN fade length, so the division below never sees a
    // zero fade at t = 0.
    if (!(t < fadeIn))
        return 1.0f;
    return PreviewFadeShape(t / fadeIn);
}

float FadeOutGain(float t, float L, float fadeOut, bool shapedOut)
{
    if (!(L - t < fadeOut))
        return 1.0f;
    const float a = (L - t) / fadeOut;
    // The unshaped fade falls much faster: halfway through it the gain is 0.0625, against about
    // 0.70 for the S curve.
    return shapedOut ? PreviewFadeShape(a) : a * a * a * a;
}

float BlockEnvelopeAt(const CachedAudio& b, float t, float L)
{
    float env = 1.0f;
    if (b.automation && b.automationCount >= 2 && L > 0.0f) {
        const int n = b.automationCount;
        float v = PreviewClamp01(PreviewCurveAt(b.automation, n, (double)t / L * (n - 1)));
        v = PreviewClamp01(v * b.automationScale);
        // Automation moves the gain only between 0.3 and 1, so a curve at zero does not silence
        // the block. A scaled value of 0.5 gives 0.65.
        env = 0.7f * v + 0.3f;
    } else if (L > 0.0f && b.hasIntensity) {
        env = PreviewCurveAt(b.intensityCurve, 256, (double)t / L * 255.0);
    }
    if (L > 0.0f && b.hasFillGain) {
        const float span = b.fillGainSpan > 0.0f ? b.fillGainSpan : L;
        // Past the span the last point holds. With a span of 2 s in a 3 s block, t = 1 reads index
        // 63.5, and from 2 s on it reads 127.
        env *= PreviewCurveAt(b.fillGainCurve, 128, std::min(1.0, (double)t / span) * 127.0);
    }
    return env;
}

void MixBlock(const CachedAudio& b, float fadeIn, float fadeOut, std::vector<float>& out)
{
    if (b.muted)
        return;
    const int64_t n = (int64_t)out.size();
    const double s = b.start, L = b.duration;
    const int64_t a = std::clamp(Num::ToInt<int64_t>(s * kRate), (int64_t)0, n);
    // Bounding the end by a and n lets a block run past the buffer: the excess is dropped, and a
    // block starting beyond it adds nothing.
    const int64_t end = std::clamp(Num::ToInt<int64_t>((s + L) * kRate), a, n);
    const float g = b.gain * b.levelGain * b.eventGain;
    // A block may claim more frames than a channel holds: read no further
    // than the shorter.
    const int64_t frames = std::min<int64_t>(b.frames, (int64_t)b.left.size());
    const bool stereo = b.stereo && !b.right.empty();
    for (int64_t k = 0; a + k < end; k++) {
        const double t = (double)k / kRate;
        const double x = t * kRate;
        const int64_t j = Num::ToInt<int64_t>(x);
        // A block whose duration outlasts its audio is silent for the remainder.
        if (j < 0 || j >= frames)
            continue;
        // The position advances one source frame per output sample; interpolating absorbs the
        // rounding of dividing and multiplying by kRate.
        const float f = (float)(x - (double)j);
        const float l = b.left[(size_t)j] * (1.0f - f) + b.left[(size_t)std::min(j + 1, frames - 1)] * f;
        float sample = l;
        // Where the right channel is shorter than the left, the rest of the block uses the left
        // alone at full level.
        if (stereo && (int64_t)b.right.size() > j) {
            const int64_t last = (int64_t)b.right.size() - 1;
            const float r = b.right[(size_t)j] * (1.0f - f) + b.right[(size_t)std::min(j + 1, last)] * f;
            sample = (l + r) * 0.5f;
        }
        const float tf = (float)t;
        // Overlapping blocks sum without a limit here; Normalise brings the total back into range
        // afterwards.
        out[(size_t)(a + k)] += FadeInGain(tf, fadeIn) * g * FadeOutGain(tf, (float)L, fadeOut, b.xfadeOut) *
                                BlockEnvelopeAt(b, tf, (float)L) * sample;
    }
}

void Normalise(std::vector<float>& samples)
{
    float peak = 0.0f;
    for (float x : samples)
        peak = std::max(peak, std::fabs(x)); // a NaN sample is passed over
    // This also keeps a silent buffer from dividing by zero.
    if (!(peak > kNormaliseAbove))
        return;
    const float k = kPeak / peak;
    for (float& x : samples)
        x *= k;
}

void TrimTail(std::vector<float>& samples)
{
    size_t keep = samples.size();
    // Written negated so that a NaN counts as silence. An entirely silent buffer becomes empty,
    // and the ramp below then does nothing.
    while (keep > 0 && !(std::fabs(samples[keep - 1]) >= kSilence))
        keep--;
    if (keep == samples.size())
        return;
    samples.resize(keep);
    const size_t m = std::min(keep, (size_t)kTailRamp);
    // With m = 480 the last kept sample is scaled by 1/480, and the one 479 places earlier by 1.
    for (size_t k = 0; k < m; k++)
        samples[keep - 1 - k] *= (float)(k + 1) / (float)m;
}

std::vector<int16_t> Quantise(std::vector<float>& samples)
{
    uint64_t hash = 0xcbf29ce484222325ull;
    for (float& x : samples) {
        // Clamping comes before hashing, so the seed depends on exactly the values that get
        // quantised.
        x = std::isfinite(x) ? std::clamp(x, -1.0f, 1.0f) : 0.0f;
        uint32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        hash = (hash ^ bits) * 0x100000001b3ull;
    }
    std::vector<int16_t> out(samples.size(), 0);
    uint64_t state = hash;
    for (size_t i = 0; i < samples.size(); i++) {
        const float x = samples[i];
        // Skipped zeros do not advance the generator either, so digital silence carries no dither
        // noise.
        if (x == 0.0f)
            continue;
        state += 0x9e3779b97f4a7c15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z = z ^ (z >> 31);
        // The difference of the two 32-bit halves lies strictly between -1 and 1 and peaks at 0,
        // which gives the triangular shape.
        const double dither = (double)(uint32_t)z * 0x1p-32 - (double)(uint32_t)(z >> 32) * 0x1p-32;
        // For x = 0.5 the scaled value is 16383.5; adding 0.5 and the dither before the floor
        // gives 16383 or 16384.
        const double q = std::floor((double)x * 32767.0 + dither + 0.5);
        // Full scale plus a dither of 0.5 or more reaches 32768, which would not fit in 16 bits.
        out[i] = (int16_t)std::clamp(q, -32768.0, 32767.0);
    }
    return out;
}

bool WriteWav(const std::string& path, const std::vector<int16_t>& samples)
{
    // The folder is the user's: a planted link at the temporary name must
    // not redirect the write.
    const std::string tmp = path + ".tmp";
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    SF_INFO info = {};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // SF_TRUE gives the descriptor to libsndfile, so sf_close below closes it too.
    SNDFILE* sf = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!sf) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    const sf_count_t n = (sf_count_t)samples.size();
    // An empty buffer is a success and leaves a WAV without samples.
    const bool written = n == 0 || sf_writef_short(sf, samples.data(), n) == n;
    // Closing finishes the header and must come before the rename, so a failed close counts as a
    // failed write.
    const bool closed = sf_close(sf) == 0;
    if (!written || !closed || std::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

namespace {

// The recipe as the one event of the private session.
SyncEvent PreviewEvent(const EventPreset& r, float d)
{
    SyncEvent e;
    // The recipe's offset becomes the event's time, while the event's own offset stays zero.
    e.time = r.syncOffset;
    e.duration = d;
    e.syncOffset = 0.0f;
    CopyText(e.presetName, r.name);
    CopyText(e.keywords, r.keywords);
    e.shape = r.shape;
    e.intensityMode = r.intensityMode;
    e.spread = r.spread;
    e.weightCenter = r.weightCenter;
    e.intensityScale = r.intensityScale;
    e.weightOffset = r.weightOffset;
    e.weightAny = r.weightAny;
    e.alloyMorph = r.alloyMorph;
    e.pitchVariation = r.pitchVariation;
    e.reverbSend = r.reverbSend;
    e.gain = r.gain;
    e.fillLayers = r.fillLayers;
    e.scatterDensity = r.scatterDensity;
    e.scatterThrow = r.scatterThrow;
    e.scatterBounce = r.scatterBounce;
    e.scatterFloat = r.scatterFloat;
    e.scatterSwarmFloat = r.scatterSwarmFloat;
    e.scatterWidth = r.scatterWidth;
    e.scatterLength = r.scatterLength;
    e.scatterVoice = r.scatterVoice;
    e.scatterSounds = r.scatterSounds;
    e.scatterRhythm = r.scatterRhythm;
    e.scatterLife = r.scatterLife;
    e.scatterSpeed = r.scatterSpeed;
    e.scatterAttack = r.scatterAttack;
    e.groupOverride = r.groupOverride;
    e.fmtOverride = r.fmtOverride;
    CopyText(e.libFilter, r.libFilter);
    e.weight = r.weight;
    e.intensity = r.intensity;
    // The clip's trim, fades, rate and direction are carried over only along with a pinned file;
    // otherwise the event keeps its defaults.
    if (r.shape == ShapeType::Clip && r.pinnedFile[0]) {
        CopyText(e.pinnedFile, r.pinnedFile);
        e.pinned = true;
        e.clipSourceOffset = r.clipSourceOffset;
        e.clipSourceDuration = r.clipSourceDuration;
        e.clipFadeIn = r.clipFadeIn;
        e.clipFadeOut = r.clipFadeOut;
        e.clipPitchRate = r.clipPitchRate;
        e.clipReverse = r.clipReverse;
    }
    return e;
}

// Holds the sound library from the scanning check to the end of the cast,
// so no scan starts or lands while the cast reads the records.
struct PreviewLibraryHold {
    bool held = sfxLib.HoldForCasting();
    ~PreviewLibraryHold()
    {
        // Released only if it was granted. Copying is deleted below because a copy would release
        // the same hold twice.
        if (held)
            sfxLib.ReleaseCasting();
    }
    PreviewLibraryHold() = default;
    PreviewLibraryHold(const PreviewLibraryHold&) = delete;
    PreviewLibraryHold& operator=(const PreviewLibraryHold&) = delete;
};

bool PreviewRenderBody(const EventPreset& recipe)
{
    // On the heap so that it can be dropped right after the cast, while every early return still
    // releases it.
    auto hold = std::make_unique<PreviewLibraryHold>();
    if (!hold->held)
        return false;
    const std::string path = GetRecipePreviewPath(recipe);
    if (path.empty())
        return false;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    const float d = std::isnan(recipe.duration) ? 0.3f : std::clamp(recipe.duration, 0.3f, 30.0f);

    auto engine = std::make_unique<Engine>();
    engine->totalDuration = d + 2.0f;
    engine->events.push_back(PreviewEvent(recipe, d));
    if (g_castHook)
        g_castHook(engine->events.View()[0]);
    engine->Render(sfxLib, 0, -1.0f, -1.0f, false, false, 0);
    hold.reset();
    LayerList results(engine->results.View().begin(), engine->results.View().end());
    if (results.empty())
        return false;
    float earliest = results[0].startTime;
    for (const ResultBlock& r : results)
        earliest = std::min(earliest, r.startTime);
    // The earliest block moves to 0, so the preview has no leading silence: starts of 0.2 and 0.5
    // become 0 and 0.3.
    for (ResultBlock& r : results)
        r.startTime -= earliest;

    auto mixer = std::make_unique<AudioMixerState>();
    mixer->normalizeLUFS = true;
    mixer->BeginBuildCache(kRate, (int)results.size());
    const float gains[1] = {recipe.gain};
    const SyncEvent event = engine->events.View()[0];
    mixer->CacheBlocks(results, kRate, gains, 1, &event, ScaleType::Off, 0, nullptr, nullptr);
    mixer->FinalizeBuildCache(true);
    if (mixer->blocks.empty())
        return false;

    double latest = 0.0;
    for (const CachedAudio& b : mixer->blocks)
        latest = std::max(latest, (double)b.start + (double)b.duration);
    // The render ends with the last block, but at most one second past the event: a 0.3 s recipe
    // gives no more than about 62400 samples.
    const int64_t n = Num::ToInt<int64_t>(std::min((double)d + 1.0, latest) * kRate);
    if (n < 1)
        return false;
    std::vector<float> mix((size_t)n, 0.0f);
    for (size_t i = 0; i < mixer->blocks.size(); i++) {
        const CachedAudio& b = mixer->blocks[i];
        // The fade lists run parallel to the blocks; a block without an entry gets these default
        // requests.
        const float u = i < mixer->blockFadeIn.size() ? mixer->blockFadeIn[i] : 0.04f;
        const float v = i < mixer->blockFadeOut.size() ? mixer->blockFadeOut[i] : 0.05f;
        float fi, fo;
        BlockFades(u, v, b.duration, fi, fo);
        MixBlock(b, fi, fo, mix);
    }
    // Normalising comes first because TrimTail's silence threshold is applied to the final level.
    // Quantise comes last, as its dither seed must reflect the finished buffer.
    Normalise(mix);
    TrimTail(mix);
    return WriteWav(path, Quantise(mix));
}

} // namespace

bool Render(const EventPreset& recipe)
{
    // The catch-all below lets every outcome reach the line that clears this flag.
    g_previewBaking = true;
    bool ok = false;
    try {
        ok = PreviewRenderBody(recipe);
    } catch (...) {
        // A casting or cache failure ends the preview silently.
        ok = false;
    }
    g_previewBaking = false;
    return ok;
}

void Start(const EventPreset& recipe)
{
    // A finished render also has to be joined before the worker is reused. If one is still
    // running, the caller blocks here until it ends.
    if (g_previewBakeThread.Joinable())
        g_previewBakeThread.Join();
    // The thread's own copy: the caller's recipe may change or go meanwhile.
    auto copy = std::make_shared<const EventPreset>(recipe);
    // The lambda shares ownership of the copy, keeping it alive for the whole render. The result
    // is dropped, so a failure is not reported to the caller.
    g_previewBakeThread.Start([copy]() { Render(*copy); });
}

} // namespace RecipePreview
