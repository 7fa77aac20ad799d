// [SECTION] Scratch and plan
// [SECTION] Signal analysis (first 30 s, 2048-frame hops)
// [SECTION] Metadata reading and AnalyzeAudioFile
#include "library/AnalyzeAudioFile.h"

#include "dsp/Downmix.h"
#include "dsp/PitchDetect.h"
#include "library/ChannelInterpretation.h"
#include "library/UCS.h"
#include "library/UCSSynonyms.h"
#include "model/FileResolver.h"
#include "model/SoundFile.h"
#include "model/TextCodecs.h"
#include "platform/FloatOrder.h"
#include "platform/NumConv.h"

#include <kiss_fftr.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

//-----------------------------------------------------------------------------
// [SECTION] Scratch and plan
//-----------------------------------------------------------------------------

namespace {

// Half the transform size gives 1024 usable bins, each sampleRate / 2048 wide. At 48 kHz that is
// 23.4375 Hz, the width behind the bin examples further down.
constexpr int kBins = kAnalysisFft / 2; // bins 0..1023; the Nyquist bin is not used
constexpr int kEnvBlock = 64;
constexpr int64_t kMaxBlockSamples = 262144;
// Working buffers above this many floats are released after the call, so one
// very wide file does not pin megabytes in a scan worker for the rest of its run.
constexpr size_t kKeepFloats = (size_t)kMaxBlockSamples;

inline float Clamp01(double v)
{
    if (!(v >= 0.0)) return 0.0f; // NaN too
    if (v > 1.0) return 1.0f;
    return (float)v;
}

template <class T>
void ReleaseIfLarge(std::vector<T>& v)
{
    if (v.capacity() > kKeepFloats)
        std::vector<T>().swap(v);
}

} // namespace

// The plan is an owned raw pointer that the destructor frees, so an instance lives behind a
// unique_ptr or as a local and must not be copied. Contents survive from one file to the next;
// AnalyzeSignal resets what it accumulates into.
struct AnalysisBuffers {
    kiss_fftr_cfg plan = nullptr;
    std::vector<float> window;
    std::vector<float> block;      // interleaved frames of one read
    std::vector<float> fftIn;
    std::vector<kiss_fft_cpx> fftOut;
    std::vector<float> mag;        // mean magnitude of the current hop
    std::vector<float> q, prevQ;   // normalised spectra for flux
    std::vector<double> longTerm;  // sum of magnitudes per bin over full hops
    std::vector<float> envelope;   // RMS of each 64-sample block of the mono mix
    // RMS of each hop, including a short last one, so the list can be one longer than the number
    // of hops that were transformed.
    std::vector<float> hopLevels;
    // A copy of one hop of the mono mix, needed because mono is overwritten by the next hop while
    // the pitch is detected after the read loop.
    std::vector<float> pitchFrame;
    std::vector<float> mono;       // mono mix of the current hop
    std::vector<float> smooth;
    // One rise time in seconds per detected onset.
    std::vector<float> rises;
    std::vector<int> included;     // channels that take part

    ~AnalysisBuffers()
    {
        if (plan)
            kiss_fftr_free(plan);
    }

    // Can be called again at no cost: the plan and the window are built once. A failed allocation
    // leaves plan null, so the next call tries again.
    bool EnsurePlan()
    {
        if (!plan)
            plan = kiss_fftr_alloc(kAnalysisFft, 0, nullptr, nullptr);
        if (window.size() != (size_t)kAnalysisFft) {
            window.resize(kAnalysisFft);
            const double twoPi = 6.283185307179586;
            // Periodic Hann window: the divisor is the full 2048, not 2047. Sample 0 gets 0,
            // sample 512 gets 0.5 and sample 1024 gets 1.
            for (int i = 0; i < kAnalysisFft; i++)
                window[i] = (float)(0.5 * (1.0 - std::cos(twoPi * i / kAnalysisFft)));
        }
        return plan != nullptr;
    }

    // Covers the buffers that grow with the file's format: block with the channel count, envelope
    // and smooth with the sample rate. A block for 129 channels needs 2048 * 129 = 264192 floats,
    // which is above the limit, so it is released.
    void Trim()
    {
        ReleaseIfLarge(block);
        ReleaseIfLarge(envelope);
        ReleaseIfLarge(smooth);
    }
};

// Creates empty buffers; the FFT plan waits for the first EnsurePlan.
AnalysisScratch::AnalysisScratch() : buffers(new AnalysisBuffers) {}
// Defined here because the unique_ptr needs the complete AnalysisBuffers type to delete it, and
// the header only declares that type.
AnalysisScratch::~AnalysisScratch() = default;

int BitDepthOfFormat(int format)
{
    // The mask keeps the sample encoding and drops the container and byte-order bits of the format
    // word.
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8: return 8;
    case SF_FORMAT_PCM_16: return 16;
    case SF_FORMAT_PCM_24: return 24;
    case SF_FORMAT_PCM_32: return 32;
    case SF_FORMAT_PCM_U8: return 8;
    case SF_FORMAT_FLOAT: return 32;
    case SF_FORMAT_DOUBLE: return 64;
    default: return 16;
    }
}

//-----------------------------------------------------------------------------
// [SECTION] Signal analysis (first 30 s, 2048-frame hops)
//-----------------------------------------------------------------------------

namespace {

// Running totals for one file, carried from hop to hop. MixHop adds the time-domain part and
// SpectrumHop the spectral part; AnalyzeSignal turns them into the stored values once reading has
// ended.
struct SignalAccum {
    double peak = 0.0;
    int64_t peakIndex = 0;
    int64_t crossings = 0;
    double sumSq = 0.0;
    // Squares weighted by sample index. Divided by sumSq this gives the energy centre in samples.
    double sumTSq = 0.0;
    int64_t samples = 0;
    // Keeps the very first sample from counting as a crossing.
    bool havePrev = false;
    bool prevNonNeg = false;
    // The partly filled envelope block. A remainder under 64 samples at the end of the span is
    // never pushed.
    double envSum = 0.0;
    int envCount = 0;

    double band[5] = {0, 0, 0, 0, 0};
    // Both leave out bin 0, whereas total includes it.
    double centroidFM = 0.0, centroidM = 0.0;
    double total = 0.0, high = 0.0;
    double fluxSum = 0.0;
    int fluxCount = 0;
    bool havePrevQ = false;
    double flatLogSum = 0.0, flatMagSum = 0.0;
    int flatCount = 0;
    // Hops of exactly 2048 frames. This is the divisor for longTerm, so shorter hops must not be
    // counted.
    int fullHops = 0;
    float maxHopLevel = 0.0f;
    bool pitchCaptured = false;
};

// Bin ranges are half-open, lo included and hi excluded. Each band's hi equals the next band's lo,
// so no bin is counted in two bands.
struct BandEdges {
    int lo[5];
    int hi[5];
    int high2k;
};

// Rounds down and caps at bin 1023. At 48 kHz, 150 Hz falls in bin 6 and 2000 Hz in bin 85. At 8
// kHz the 6000 and 16000 Hz edges both cap at 1023, which leaves the top band empty with zero
// energy.
inline int EdgeBin(double f, double binHz)
{
    const int k = Num::FloorToInt<int>(f / binHz);
    return k < kBins - 1 ? k : kBins - 1;
}

BandEdges MakeEdges(double binHz)
{
    static const double kEdges[6] = {20.0, 150.0, 750.0, 2000.0, 6000.0, 16000.0};
    BandEdges e;
    for (int b = 0; b < 5; b++) {
        e.lo[b] = EdgeBin(kEdges[b], binHz);
        e.hi[b] = EdgeBin(kEdges[b + 1], binHz);
    }
    e.high2k = EdgeBin(2000.0, binHz);
    return e;
}

// Mono mix of one hop plus the per-sample measures (peak, crossings, energy,
// the 64-sample envelope). Returns the hop's sum of squares.
double MixHop(const float* frames, int count, int channels, AnalysisBuffers& b, SignalAccum& acc)
{
    // The caller guarantees at least one included channel; the mix divides by this count.
    const int n = (int)b.included.size();
    const int* inc = b.included.data();
    const float inv = 1.0f / (float)n;
    b.mono.resize(count);
    float* mono = b.mono.data();
    for (int i = 0; i < count; i++) {
        const float* f = frames + (size_t)i * channels;
        float sum = 0.0f;
        for (int j = 0; j < n; j++)
            sum += f[inc[j]];
        mono[i] = sum * inv;
    }

    // Locals keep the hot loop in registers; the envelope is the only output.
    double peak = acc.peak, sumSq = acc.sumSq, sumTSq = acc.sumTSq, envSum = acc.envSum;
    int64_t peakIndex = acc.peakIndex, crossings = acc.crossings, t = acc.samples;
    bool prevNonNeg = acc.prevNonNeg, havePrev = acc.havePrev;
    int envCount = acc.envCount;
    double hopSq = 0.0;
    for (int i = 0; i < count; i++, t++) {
        const float s = mono[i];
        const float a = std::fabs(s);
        // The strict comparison keeps the earliest of several equal peaks, which is the one
        // peakPos reports.
        if (a > peak) {
            peak = a;
            peakIndex = t;
        }
        // Zero counts as positive, so 0.5, 0, -0.5 holds one crossing, not two.
        const bool nonNeg = s >= 0.0f;
        crossings += (havePrev && nonNeg != prevNonNeg) ? 1 : 0;
        prevNonNeg = nonNeg;
        havePrev = true;
        const double sq = (double)s * s;
        hopSq += sq;
        sumTSq += (double)t * sq;
        envSum += sq;
        // The block count carries over between calls. A full hop holds exactly 32 blocks, so
        // blocks and hops stay aligned.
        if (++envCount == kEnvBlock) {
            b.envelope.push_back((float)std::sqrt(std::max(envSum, 0.0) / kEnvBlock));
            envSum = 0.0;
            envCount = 0;
        }
    }
    sumSq += hopSq;
    acc.peak = peak;
    acc.peakIndex = peakIndex;
    acc.crossings = crossings;
    acc.sumSq = sumSq;
    acc.sumTSq = sumTSq;
    acc.envSum = envSum;
    acc.envCount = envCount;
    acc.prevNonNeg = prevNonNeg;
    acc.havePrev = havePrev;
    acc.samples = t;
    return hopSq;
}

// Spectral measures of one full hop.
void SpectrumHop(const float* frames, int channels, const BandEdges& edges, double binHz,
                 AnalysisBuffers& b, SignalAccum& acc)
{
    float* mag = b.mag.data();
    float* in = b.fftIn.data();
    const float* win = b.window.data();
    const kiss_fft_cpx* out = b.fftOut.data();
    std::fill(mag, mag + kBins, 0.0f);
    // Each channel is transformed by itself and the magnitudes are averaged. Transforming the mono
    // mix instead would let channels of opposite phase cancel and vanish from the spectrum.
    for (int c : b.included) {
        const float* x = frames + c;
        for (int i = 0; i < kAnalysisFft; i++)
            in[i] = x[(size_t)i * channels] * win[i];
        kiss_fftr(b.plan, in, b.fftOut.data());
        for (int k = 0; k < kBins; k++)
            mag[k] += std::sqrt(out[k].r * out[k].r + out[k].i * out[k].i);
    }
    const float inv = 1.0f / (float)b.included.size();
    double* longTerm = b.longTerm.data();
    double hopTotal = 0.0, centroidFM = 0.0, centroidM = 0.0, high = 0.0;
    for (int k = 0; k < kBins; k++) {
        const float m = mag[k] * inv;
        mag[k] = m;
        longTerm[k] += m;
        hopTotal += m;
        // Bin 0 is left out so that a DC offset does not drag the centroid down.
        if (k >= 1) {
            centroidFM += (double)k * binHz * m;
            centroidM += m;
        }
        if (k >= edges.high2k)
            high += m;
    }
    acc.centroidFM += centroidFM;
    acc.centroidM += centroidM;
    acc.high += high;
    acc.total += hopTotal;
    for (int band = 0; band < 5; band++)
        for (int k = edges.lo[band]; k < edges.hi[band]; k++)
            acc.band[band] += b.mag[k];

    // A silent hop is skipped and leaves prevQ alone, so the next audible hop is compared with the
    // last audible one before the gap.
    if (hopTotal > 1e-12) {
        // Scaling each spectrum to a sum of 1 makes flux measure a change of shape: the same sound
        // at half the level gives a flux of 0.
        const float invT = (float)(1.0 / hopTotal);
        for (int k = 0; k < kBins; k++)
            b.q[k] = b.mag[k] * invT;
        if (acc.havePrevQ) {
            double d2 = 0.0;
            for (int k = 0; k < kBins; k++) {
                const double d = (double)b.q[k] - b.prevQ[k];
                d2 += d * d;
            }
            acc.fluxSum += std::sqrt(d2);
            acc.fluxCount++;
        }
        // The swap makes this spectrum the previous one without copying. The stale values left in
        // q are overwritten in full before they are read again.
        b.q.swap(b.prevQ);
        acc.havePrevQ = true;
    }

    double logSum = 0.0, magSum = 0.0;
    int used = 0;
    for (int k = 1; k < kBins; k++) {
        const float m = b.mag[k];
        // Near-zero bins would send the logarithm towards minus infinity. They are left out of
        // both sums, so the two means cover the same bins.
        if (m > 1e-12f) {
            logSum += std::log(m); // float log: per-bin work stays in float
            magSum += m;
            used++;
        }
    }
    if (used > 0 && magSum > 0.0) {
        acc.flatLogSum += logSum / used;
        acc.flatMagSum += magSum / used;
        acc.flatCount++;
    }
}

// Median 10-90 % rise time of the onsets in the 64-sample envelope; false when
// the envelope is too short or silent (attackTime keeps its value).
bool AttackTime(AnalysisBuffers& b, float sampleRate, float& out)
{
    const std::vector<float>& env = b.envelope;
    const int n = (int)env.size();
    if (n < 5)
        return false;
    std::vector<float>& sm = b.smooth;
    sm.resize(n);
    float maxSm = 0.0f;
    for (int i = 0; i < n; i++) {
        // The five-block average shrinks at both ends and divides by the blocks really summed, so
        // the edges are not pulled towards zero.
        const int lo = std::max(0, i - 2), hi = std::min(n - 1, i + 2);
        float sum = 0.0f;
        for (int j = lo; j <= hi; j++)
            sum += env[j];
        sm[i] = sum / (float)(hi - lo + 1);
        if (sm[i] > maxSm)
            maxSm = sm[i];
    }
    if (!(maxSm > 1e-6f))
        return false;
    // Two thresholds keep ripples in a decay from counting as new onsets. With a maximum of 0.4,
    // an onset must exceed 0.06 and the next one is accepted only after the level has dropped
    // below 0.02.
    const float onTh = 0.15f * maxSm;
    const float rearmTh = 0.05f * maxSm;

    b.rises.clear();
    bool armed = true;
    for (int i = 1; i < n; i++) {
        if (armed && sm[i] > onTh && sm[i] > sm[i - 1]) {
            const int a = i - 1;
            int p = i;
            // Climbs to the top of the rise; the >= carries it across flat stretches to their last
            // block.
            while (p + 1 < n && sm[p + 1] >= sm[p])
                p++;
            if (sm[p] > sm[a] + 1e-6f) {
                const float rise = sm[p] - sm[a];
                // The levels come from the smoothed curve, but the crossings below are searched in
                // the raw envelope, because smoothing stretches a steep rise over several blocks.
                const float level10 = sm[a] + 0.1f * rise;
                const float level90 = sm[a] + 0.9f * rise;
                int i10 = a;
                // Searching back from the top finds the last block at or below the 10 % level, so
                // an earlier dip or bump does not lengthen the rise. Without a match the foot of
                // the rise is used.
                for (int j = p; j > a; j--)
                    if (env[j] <= level10) { i10 = j; break; }
                int i90 = p;
                if (p > i10) {
                    for (int j = p; j > i10; j--)
                        if (env[j] <= level90) { i90 = j + 1; break; }
                }
                if (i90 >= i10) {
                    double t10 = i10;
                    // Linear interpolation inside the block: with a 10 % level of 0.05 between
                    // envelope values 0.02 and 0.08, t10 moves on by 0.5. The difference test
                    // avoids dividing by zero.
                    if (i10 + 1 < n && env[i10 + 1] > env[i10] + 1e-9f)
                        t10 += Clamp01((double)(level10 - env[i10]) / (env[i10 + 1] - env[i10]));
                    double t90 = 0.0;
                    if (i90 > 0) {
                        t90 = i90 - 1;
                        // i90 can be p + 1, which equals n when the climb ends on the last block,
                        // so the index is checked before the read.
                        if (i90 < n && env[i90] > env[i90 - 1] + 1e-9f)
                            t90 += Clamp01((double)(level90 - env[i90 - 1]) / (env[i90] - env[i90 - 1]));
                    }
                    // Converts blocks to seconds: 4.5 blocks at 48 kHz are 4.5 * 64 / 48000 =
                    // 0.006 s. The two ends are interpolated separately and could cross, so a
                    // negative difference becomes 0.
                    b.rises.push_back((float)(std::max(0.0, t90 - t10) * kEnvBlock / sampleRate));
                }
            }
            // Resumes the scan at the top of this rise, so one climb cannot produce a second
            // onset.
            i = p;
            armed = false;
        }
        if (!armed && sm[i] < rearmTh)
            armed = true;
    }
    // An audible envelope without any onset is a valid result of 0, unlike the false returns
    // above.
    if (b.rises.empty()) {
        out = 0.0f;
        return true;
    }
    std::sort(b.rises.begin(), b.rises.end(), Num::LessNanLast<float>);
    // For an even count this takes the upper of the two middle values: index 2 of four.
    out = b.rises[b.rises.size() / 2];
    return true;
}

// Reads the first 30 s of an open file and fills the measured fields. False
// (fields untouched) when no full hop was read or the FFT plan is missing.
bool AnalyzeSignal(SNDFILE* sf, int64_t frames, int channels, int rate, const Downmix::Layout& layout,
                   AudioFileInfo& info, AnalysisBuffers& b)
{
    if (!b.EnsurePlan())
        return false;
    const float sampleRate = (float)rate;
    const double binHz = (double)rate / kAnalysisFft;
    // At 48 kHz the span is at most 1440000 frames, which is 703 full hops and a short one of 256
    // frames.
    const int64_t span = std::min<int64_t>(frames, (int64_t)std::floor(kAnalysisMaxSeconds * (double)rate));
    if (span <= 0)
        return false;

    b.included.clear();
    // Low-frequency effects channels are dropped only when the layout is known, since otherwise
    // the role of a channel is a guess.
    if (channels > 1 && layout.known) {
        for (int c = 0; c < channels; c++) {
            const bool isLfe = c < (int)layout.roles.size() && layout.roles[c] == Downmix::LFE;
            if (!isLfe)
                b.included.push_back(c);
        }
    }
    // Covers mono, unknown layouts and a layout of nothing but LFE, so the list is never empty
    // when MixHop divides by its size.
    if (b.included.empty())
        for (int c = 0; c < channels; c++)
            b.included.push_back(c);

    // Rounds down to whole hops so that no hop straddles two reads. Six channels give 43690
    // frames, cut to 21 hops or 43008 frames; very wide files still get one hop.
    int64_t blockFrames = (kMaxBlockSamples / channels) / kAnalysisFft * kAnalysisFft;
    if (blockFrames < kAnalysisFft)
        blockFrames = kAnalysisFft;
    b.block.resize((size_t)(blockFrames * channels));
    b.fftIn.resize(kAnalysisFft);
    // The real FFT writes 1025 values including Nyquist, one more than the bins used, so the extra
    // slot must stay.
    b.fftOut.resize(kBins + 1);
    b.mag.assign(kBins, 0.0f);
    b.q.assign(kBins, 0.0f);
    b.prevQ.assign(kBins, 0.0f);
    // A reused scratch still holds the previous file's values. This sum is added to, and the lists
    // below are appended to, so they must start out cleared.
    b.longTerm.assign(kBins, 0.0);
    b.envelope.clear();
    b.hopLevels.clear();
    b.pitchFrame.clear();

    const BandEdges edges = MakeEdges(binHz);
    SignalAccum acc;
    int64_t done = 0;
    bool ended = false;
    while (done < span && !ended) {
        const int64_t want = std::min<int64_t>(blockFrames, span - done);
        // Fill the block whole, so hops stay aligned to 2048 frames even when the
        // decoder hands out shorter pieces.
        int64_t got = 0;
        while (got < want) {
            const sf_count_t r = sf_readf_float(sf, b.block.data() + (size_t)(got * channels), want - got);
            // End of file and a read error are treated alike: the frames read so far are still
            // analysed.
            if (r <= 0) {
                ended = true;
                break;
            }
            got += r;
        }
        for (int64_t off = 0; off < got; off += kAnalysisFft) {
            const int len = (int)std::min<int64_t>(kAnalysisFft, got - off);
            const float* hop = b.block.data() + (size_t)(off * channels);
            const double hopSq = MixHop(hop, len, channels, b, acc);
            const float level = (float)std::sqrt(hopSq / len);
            b.hopLevels.push_back(level);
            if (level > acc.maxHopLevel)
                acc.maxHopLevel = level;
            // A short hop counts towards level, peak, crossings and envelope, but it cannot fill
            // the transform.
            if (len < kAnalysisFft)
                continue;
            SpectrumHop(hop, channels, edges, binHz, b, acc);
            // The current level is already in the list, so the second hop is the earliest
            // candidate and the start of the file is passed over. The hop must exceed half the
            // loudest level so far and 0.01, which is -40 dBFS.
            if (!acc.pitchCaptured && b.hopLevels.size() >= 2 && level > 0.5f * acc.maxHopLevel &&
                level > 0.01f) {
                b.pitchFrame.assign(b.mono.begin(), b.mono.begin() + kAnalysisFft);
                acc.pitchCaptured = true;
            }
            acc.fullHops++;
        }
        done += got;
    }
    if (acc.samples == 0 || acc.fullHops == 0)
        return false;

    const double L = (double)acc.samples;
    const double rms = std::sqrt(acc.sumSq / L);
    // Silence fails this test, and so does a NaN sum; both get the -100 mark that IsDigitalSilence
    // looks for. As an example, peak 0.5 and RMS 0.125 give a crest of 12.04 dB and a level of
    // -18.06 dB.
    if (rms * rms > 0.0) {
        // Infinite samples in a corrupt float file must not store NaN.
        info.crestDb = info.dynamicsDb = Num::Finitef((float)(20.0 * std::log10(acc.peak / rms)));
        info.rmsDb = Num::Finitef((float)(20.0 * std::log10(rms)));
    } else {
        info.crestDb = info.dynamicsDb = 0.0f;
        info.rmsDb = -100.0f;
    }
    info.peakPos = L > 0.0 ? (float)(acc.peakIndex / L) : 0.0f;
    // A 1 kHz sine at 48 kHz crosses zero 2000 times a second: 4 * 2000 / 48000 = 0.167. The value
    // reaches 1 once a quarter of the samples are crossings.
    info.zeroCross = Clamp01(4.0 * (double)acc.crossings / L);
    if (acc.sumSq > 0.0)
        info.timeCentroid = Clamp01(acc.sumTSq / acc.sumSq / L);

    double maxBand = 0.0;
    for (double v : acc.band)
        maxBand = std::max(maxBand, v);
    if (maxBand > 0.0)
        for (int i = 0; i < 5; i++)
            info.bandEnergy[i] = Clamp01(acc.band[i] / maxBand);
    const float* be = info.bandEnergy;
    const double beSum = (double)be[0] + be[1] + be[2] + be[3] + be[4];
    // Average of the band positions weighted by energy: equal energy in the two lowest bands alone
    // gives (0.1 + 0.3) / 2 = 0.2.
    if (beSum > 0.0)
        info.weight = (float)((0.1 * be[0] + 0.3 * be[1] + 0.5 * be[2] + 0.7 * be[3] + 0.9 * be[4]) / beSum);
    if (acc.centroidM > 0.0) {
        const double c = acc.centroidFM / acc.centroidM;
        // Maps 100 Hz to 0 and 8 kHz to 1 on a log scale; 1 kHz lands at 1 / 1.90309 = 0.525.
        info.centroid = Clamp01((std::log10(std::max(100.0, c)) - 2.0) / 1.90309);
    }
    info.highRatio = acc.total > 0.0 ? (float)(acc.high / acc.total) : 0.0f;
    if (acc.fluxCount > 0)
        info.flux = Clamp01(acc.fluxSum / acc.fluxCount / 1.41421354);
    if (acc.flatCount > 0) {
        const double meanLog = acc.flatLogSum / acc.flatCount;
        const double meanMag = acc.flatMagSum / acc.flatCount;
        // Geometric mean over arithmetic mean: equal magnitudes in all bins give 1, a few strong
        // peaks give a value near 0.
        if (meanMag > 1e-12)
            info.flatness = (float)std::min(1.0, std::exp(meanLog) / meanMag);
    }

    // Pitch of the first loud hop.
    float acceptedPitch = 0.0f;
    if (acc.pitchCaptured) {
        float conf = 0.0f;
        const float f = DetectPitchYIN(b.pitchFrame.data(), kAnalysisFft, sampleRate, conf);
        info.pitchConfidence = conf;
        if (f > 20.0f && f < 10000.0f && conf > 0.3f) {
            acceptedPitch = f;
            info.pitchHz = f;
            // 450 Hz gives 69.39, stored as note 69 and +38.9 cents. The accepted frequency range
            // yields notes 15 to 123, so the clamp does not separate the note from its cents.
            const double midi = 12.0 * std::log2((double)f / 440.0) + 69.0;
            const double note = std::round(midi);
            info.midiNote = Num::ClampToInt<int32_t>(note, 0, 127);
            info.pitchCents = (float)((midi - note) * 100.0);
        }
    }

    // Harmonic content of the long-term spectrum.
    {
        const double invHops = 1.0 / acc.fullHops;
        for (int k = 0; k < kBins; k++)
            b.longTerm[k] *= invHops;
        const std::vector<double>& S = b.longTerm;
        double total = 0.0;
        for (int k = 1; k < kBins; k++)
            total += S[k];
        if (total > 1e-12) {
            double f0 = acceptedPitch;
            // Without an accepted pitch the strongest bin from about 50 Hz upwards stands in for
            // the fundamental, so harmonicity is still measured, though with a resolution of one
            // bin.
            if (!(f0 > 0.0)) {
                const int start = std::min(kBins - 1, Num::FloorToInt<int>(50.0 / binHz));
                int best = start;
                double bestVal = 0.0;
                for (int k = start; k < kBins; k++)
                    if (S[k] > bestVal) {
                        bestVal = S[k];
                        best = k;
                    }
                f0 = best * binHz;
            }
            if (f0 > 1e-6) {
                double harmSum = 0.0, mistune = 0.0, peakSum = 0.0;
                for (int h = 1; h <= 8; h++) {
                    const double fh = h * f0;
                    const double cd = std::round(fh / binHz);
                    // Harmonics rise in frequency, so the first one past the top bin ends the
                    // loop.
                    if (cd < 1.0 || cd > kBins - 1)
                        break;
                    const int c = (int)cd;
                    // The search half-width is 3 % of the harmonic's frequency but at least two
                    // bins. At 48 kHz, 1 kHz gets 2 bins and 5 kHz gets 6.
                    int w = Num::RoundToInt<int>(0.03 * fh / binHz);
                    if (w < 3) w = 2;
                    const int lo = std::max(1, c - w), hi = std::min(kBins - 1, c + w);
                    if (lo > hi)
                        continue;
                    int p = c;
                    double peak = 0.0;
                    for (int k = lo; k <= hi; k++) {
                        harmSum += S[k];
                        if (S[k] > peak) {
                            peak = S[k];
                            p = k;
                        }
                    }
                    if (peak > 1e-12) {
                        double delta = 0.0;
                        if (p >= 1 && p <= kBins - 2) {
                            // Fits a parabola through the log magnitudes around the peak to place
                            // it between bins: logs of 1, 2 and 1.5 put it 1/6 bin higher. The
                            // floor of 1e-20 avoids log(0), and shifts of a whole bin or more are
                            // ignored.
                            const double a = std::log(std::max(1e-20, S[p - 1]));
                            const double bb = std::log(std::max(1e-20, S[p]));
                            const double cc = std::log(std::max(1e-20, S[p + 1]));
                            const double den = a - 2.0 * bb + cc;
                            if (std::fabs(den) > 1e-12) {
                                const double d = 0.5 * (a - cc) / den;
                                if (std::fabs(d) < 1.0)
                                    delta = d;
                            }
                        }
                        // Relative error weighted by peak height, so strong partials dominate: a
                        // peak at 1010 Hz where 1000 Hz is expected counts as 0.01.
                        mistune += std::fabs((p + delta) * binHz - fh) * peak / fh;
                        peakSum += peak;
                    }
                }
                info.harmonicity = Clamp01(harmSum / total);
                info.inharmonicity = (acceptedPitch > 0.0f && peakSum > 1e-12) ? Clamp01(mistune / peakSum) : 0.0f;
            }
        }
    }

    // Onset position: the first hop above 15 % of the loudest.
    if (b.hopLevels.size() >= 3) {
        // In a silent file the threshold is 0 and no level exceeds it, so the position stays 0.
        // Otherwise hop index 3 of 12 gives 0.25.
        const float th = 0.15f * acc.maxHopLevel;
        info.onsetPos = 0.0f;
        for (size_t i = 0; i < b.hopLevels.size(); i++)
            if (b.hopLevels[i] > th) {
                info.onsetPos = (float)((double)i / (double)b.hopLevels.size());
                break;
            }
    }

    float attack = 0.0f;
    if (AttackTime(b, sampleRate, attack))
        info.attackTime = attack;
    return true;
}

} // namespace

//-----------------------------------------------------------------------------
// [SECTION] Metadata reading and AnalyzeAudioFile
//-----------------------------------------------------------------------------

namespace {

std::string SfString(SNDFILE* sf, int which)
{
    const char* s = sf_get_string(sf, which);
    return s ? std::string(s) : std::string();
}

void ReadEmbeddedText(SNDFILE* sf, AudioFileInfo& info)
{
    SF_BROADCAST_INFO bext;
    memset(&bext, 0, sizeof(bext));
    // A bext description may fill its field without a terminator, hence the bounded length. It is
    // assigned rather than merged, so this step must precede the merges.
    if (sf_command(sf, SFC_GET_BROADCAST_INFO, &bext, sizeof(bext)) == SF_TRUE)
        info.description.assign(bext.description, strnlen(bext.description, sizeof(bext.description)));

    const std::string title = SfString(sf, SF_STR_TITLE);
    MergeText(info.description, SfString(sf, SF_STR_COMMENT));
    // The title serves as the description only when bext and comment gave none. This is decided
    // before the iXML texts are merged, so those are appended after it.
    if (info.description.empty() && !title.empty())
        info.description = title;
    MergeText(info.keywords, title);
    MergeText(info.keywords, SfString(sf, SF_STR_ARTIST));
    MergeText(info.keywords, SfString(sf, SF_STR_ALBUM));
    MergeText(info.keywords, SfString(sf, SF_STR_GENRE));

    const std::string ixml = ReadIXMLChunk(sf);
    if (!ixml.empty()) {
        MergeText(info.description, XmlTagValue(ixml, "Description"));
        MergeText(info.description, XmlTagValue(ixml, "Notes"));
        MergeText(info.keywords, XmlTagValue(ixml, "Keywords"));
        MergeText(info.keywords, XmlTagValue(ixml, "Category"));
        MergeText(info.keywords, XmlTagValue(ixml, "SubCategory"));
        MergeText(info.keywords, XmlTagValue(ixml, "CatID"));
    }
}

} // namespace

// Category words of a UCS CatID at the start of the name ("AIRBlow-Gentle"), except
// for designed sounds, whose category says nothing about the source. Casting
// finds the synonyms in the keywords again (UCS::synonymsIn) by the same row
// and text.
void AddUcsFromName(AudioFileInfo& info)
{
    // No matching row leaves the keywords as they are.
    const UCSEntry* row = UCS::rowOfName(info.name);
    if (!row)
        return;
    MergeText(info.keywords, row->category);
    MergeText(info.keywords, row->subCategory);
    MergeText(info.keywords, UCS::synonymText(*row));
}

bool AnalyzeAudioFile(const std::string& path, AudioFileInfo& info, AnalysisScratch* scratch)
{
    SoundFileReader file(path);
    if (!file.sf)
        return false;
    const SF_INFO& sfi = file.info;
    // Checked before the first write to info, and it protects the later divisions by sample rate
    // and channel count.
    if (sfi.frames <= 0 || sfi.samplerate <= 0 || sfi.channels <= 0)
        return false;

    info.path = path;
    info.name = std::filesystem::path(path).stem().string();
    info.sampleRate = (float)sfi.samplerate;
    info.channels = sfi.channels;
    info.bitDepth = BitDepthOfFormat(sfi.format);
    // Length of the whole file, not of the analysed span.
    info.duration = (float)((double)sfi.frames / (double)sfi.samplerate);
    info.mtime = FileMTimeEpoch(path);

    // The record takes the reading playback makes (channel map, then iXML
    // tracks), so a first-order export labelled only by its track FUNCTIONs
    // is ambisonic here too, not the quad its channel count suggests. The
    // class stays -1 only when neither the map nor the tracks said anything.
    std::vector<std::string> trackNames;
    const Downmix::Layout layout = Downmix::ResolveFile(
        file.sf, path, sfi.channels, Downmix::g_fallbackOrder.load(std::memory_order_relaxed), 0, &trackNames);
    const bool fromFile = layout.labelled || !trackNames.empty();
    info.layoutClass = fromFile ? (int32_t)Downmix::ClassOfLayout(layout, sfi.channels) : -1;

    uint64_t hash = 0, size = 0;
    // On failure the hash, size and id keep what the record held, and the analysis goes on.
    if (ComputeFileFingerprint(path, hash, size)) {
        info.contentHash = hash;
        info.fileSize = size;
        info.fileId = GetFileResolver().AcquireWithFingerprint(path, hash, size).id;
    }

    ReadEmbeddedText(file.sf, info);
    AddUcsFromName(info);

    // A scratch whose plan cannot be made falls back to a plan of this call's own.
    if (scratch && scratch->buffers && scratch->buffers->EnsurePlan()) {
        const bool ok = AnalyzeSignal(file.sf, sfi.frames, sfi.channels, sfi.samplerate, layout, info, *scratch->buffers);
        // Runs after a failed analysis too, so a wide file that is too short still gives its
        // memory back.
        scratch->buffers->Trim();
        return ok;
    }
    AnalysisBuffers local;
    return AnalyzeSignal(file.sf, sfi.frames, sfi.channels, sfi.samplerate, layout, info, local);
}
