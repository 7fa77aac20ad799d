/*
 * Measures cached blocks, turns loudness into a gain, and boils samples down to the peak and RMS
 * data that waveforms are drawn from. MeasureBlockLevel fills a block's loudness and peak, and
 * RelevelBlock derives levelGain from them and the block's bus target. The overview is built
 * either straight from samples or from the fine envelope, so BuildFineEnvelope has to run before
 * WaveformFromFineEnv. Both overview builders end in StampOverview, which keeps overviewMax in
 * step with overviewPeak; the session headroom in FinalizeBuildCache multiplies that maximum by
 * levelGain.
 */
#include "audio/cache/AudioMixerState.h"

#include "audio/cache/SampleMath.h"
#include "dsp/LUFSMeter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// |x|, with NaN and infinity counting as silence so no overview or level
// ever holds a non-finite value.
constexpr float kPeakCeiling = 0.891f; // about -1 dBFS
constexpr float kMaxBoostDb = 18.0f;
constexpr float kMaxCutDb = -30.0f;

// The same fold the gain rule always took over the overview, so a kept
// value gives the gain it gave.
float LargestOverviewPeak(const std::vector<float>& overview)
{
    float m = 0.0f;
    for (float v : overview)
        m = std::max(m, v);
    return m;
}

} // namespace

// The peak is linear and taken over both channels; a null right means mono.
void AudioMixerState::MeasureBlockLevel(const float* left, const float* right, int frames, int rate,
                                        float& loudness, float& peak)
{
    loudness = LUFSMeter::Measure(left, right, frames, rate);
    float p = 0.0f;
    for (int i = 0; i < frames; i++) {
        p = std::max(p, FiniteMag(left[i]));
        if (right)
            p = std::max(p, FiniteMag(right[i]));
    }
    peak = p;
}

// Rewrites levelGain on every call, so a block returns to 1 when normalization is off or it has no
// frames.
void AudioMixerState::RelevelBlock(CachedAudio& block, int rate, float* normGain) const
{
    float gain = 1.0f;
    const int n = block.frames;
    if (normalizeLUFS && n > 0) {
        // A loudness below -900 marks a block not yet measured. Measuring needs the samples, so an
        // evicted block relies on the loudness and peak stored before it gave them up.
        if (block.loudness < -900.0f && !block.evicted && block.left.size() >= (size_t)n &&
            (block.right.empty() || block.right.size() >= (size_t)n)) {
            const float* r = block.stereo && !block.right.empty() ? block.right.data() : nullptr;
            MeasureBlockLevel(block.left.data(), r, n, rate, block.loudness, block.peak);
        }
        // Near silence stays at gain 1 instead of being boosted towards the target.
        if (block.loudness > -90.0f) {
            const float target = busTargetLUFS[std::clamp(block.bus, 0, kMaxBuses - 1)];
            const float db = std::clamp(target - block.loudness, kMaxCutDb, kMaxBoostDb);
            gain = std::pow(10.0f, db / 20.0f);
            // The peak ceiling wins over the loudness target. With a target of -23 and a loudness
            // of -35, db is 12 and the gain about 3.98; a peak of 0.5 then limits it to 0.891 /
            // 0.5, about 1.78.
            if (block.peak > 0.0f && kPeakCeiling / block.peak < gain)
                gain = kPeakCeiling / block.peak;
            if (!std::isfinite(gain))
                gain = 1.0f;
        }
    }
    block.levelGain = gain;
    if (normGain)
        *normGain = gain;
}

bool g_checkOverviewMax = false;

// Call after every write to overviewPeak: it gives the waveform a new generation and refreshes the
// kept maximum.
void CachedAudio::StampOverview()
{
    waveformGen = ++NextWaveformGen;
    overviewMax = LargestOverviewPeak(overviewPeak);
}

bool CachedAudio::OverviewMaxCurrent() const { return LargestOverviewPeak(overviewPeak) == overviewMax; }

// Debug check, off unless g_checkOverviewMax is set; a stale maximum then ends the process.
void CachedAudio::CheckOverviewMax() const
{
    if (!g_checkOverviewMax || OverviewMaxCurrent())
        return;
    fprintf(stderr, "cache: block %d keeps the overview peak %g, its overview says %g (a writer did not stamp it)\n",
            (int)uid, (double)overviewMax, (double)LargestOverviewPeak(overviewPeak));
    abort();
}

void CachedAudio::BuildWaveformOverview()
{
    overviewPeak.assign(kOverviewBuckets, 0.0f);
    overviewRms.assign(kOverviewBuckets, 0.0f);
    const int n = frames;
    if (n <= 0 || left.size() < (size_t)n) {
        // Stamped even when empty, so the zeroed overview replaces the earlier maximum and
        // generation.
        StampOverview();
        return;
    }
    const bool two = stereo && !right.empty();
    const size_t rightEnd = two ? std::min(right.size(), (size_t)n) : 0;
    const float perBucket = (float)n / (float)kOverviewBuckets;
    for (int i = 0; i < kOverviewBuckets; i++) {
        const int a = (int)(perBucket * (float)i);
        const int b = std::min(n, (int)(perBucket * (float)(i + 1)));
        // With fewer frames than buckets some buckets hold no frame; they stay zero, and the
        // division by b - a is never by zero.
        if (a >= b)
            continue;
        float peak = 0.0f, sum = 0.0f;
        for (int f = a; f < b; f++) {
            float v = FiniteMag(left[(size_t)f]);
            if ((size_t)f < rightEnd)
                v = std::max(v, FiniteMag(right[(size_t)f]));
            peak = std::max(peak, v);
            sum += v * v;
        }
        overviewPeak[(size_t)i] = peak;
        overviewRms[(size_t)i] = std::sqrt(sum / (float)(b - a));
    }
    StampOverview();
}

void CachedAudio::BuildFineEnvelope()
{
    const bool two = stereo && !right.empty();
    size_t held = two ? std::min(left.size(), right.size()) : left.size();
    // A streamed block's plan length counts only as far as samples are held.
    if (streamed)
        held = std::min(held, (size_t)std::max(planFrames, 0));
    // Rounded up, so a partial last bucket is kept and no samples give no buckets.
    const size_t buckets = (held + kFineFrames - 1) / kFineFrames;
    finePeak.assign(buckets, 0.0f);
    fineMs.assign(buckets, 0.0f);
    for (size_t i = 0; i < buckets; i++) {
        const size_t a = i * kFineFrames;
        const size_t b = std::min(a + kFineFrames, held);
        float peak = 0.0f;
        double sum = 0.0;
        for (size_t f = a; f < b; f++) {
            float v = FiniteMag(left[f]);
            if (two)
                v = std::max(v, FiniteMag(right[f]));
            peak = std::max(peak, v);
            sum += (double)v * (double)v;
        }
        finePeak[i] = peak;
        // Kept as a mean square, without the root, because WaveformFromFineEnv averages these
        // values before taking it.
        fineMs[i] = (float)(sum / (double)(b - a));
    }
}

void CachedAudio::WaveformFromFineEnv(int framesToShow)
{
    overviewPeak.assign(kOverviewBuckets, 0.0f);
    overviewRms.assign(kOverviewBuckets, 0.0f);
    const int f = std::max(1, framesToShow);
    const float perBucket = (float)f / (float)kOverviewBuckets;
    const int n = (int)std::min(finePeak.size(), fineMs.size());
    for (int i = 0; i < kOverviewBuckets; i++) {
        const int j = (int)((float)i * perBucket);
        const int first = j / kFineFrames;
        // Reaches at least one frame past j, so a bucket narrower than a frame still reads the
        // fine bucket it falls in.
        const int end = std::max(j + 1, std::min(f, (int)((float)(i + 1) * perBucket)));
        const int last = std::min(n, (end + kFineFrames - 1) / kFineFrames);
        // Past the end of the envelope the overview stays zero.
        if (first >= last)
            continue;
        float peak = 0.0f;
        double ms = 0.0;
        for (int k = first; k < last; k++) {
            peak = std::max(peak, finePeak[(size_t)k]);
            ms += (double)fineMs[(size_t)k];
        }
        overviewPeak[(size_t)i] = peak;
        overviewRms[(size_t)i] = (float)std::sqrt(ms / (double)(last - first));
    }
    StampOverview();
}
