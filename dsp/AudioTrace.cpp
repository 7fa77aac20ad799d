/*
 * Measures where a sound starts and ends in a mono buffer, where its main hit is, and how loud and
 * bright it is along the way. A first pass over overlapping FFT frames collects spectral flux,
 * brightness and level per frame. The level then sets the bounds and a smoothed envelope, the
 * envelope decides which brightness values can be trusted, and both are resampled to a fixed
 * number of contour points. The hit is picked last, from flux weighted by the envelope. Any early
 * return hands back the untouched, invalid result.
 */
#include "dsp/AudioTrace.h"

#include "platform/NumConv.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace AudioTrace {

namespace {

constexpr int kFft = 2048;
constexpr int kBins = kFft / 2;

// Owns the FFT plan so that every return from Analyze frees it. Copying is disabled because two
// owners would free it twice.
struct FftPlan {
    kiss_fftr_cfg cfg = nullptr;
    FftPlan() { cfg = kiss_fftr_alloc(kFft, 0, nullptr, nullptr); }
    ~FftPlan() { if (cfg) kiss_fftr_free(cfg); }
    FftPlan(const FftPlan&) = delete;
    FftPlan& operator=(const FftPlan&) = delete;
};

// The floor turns zero into -180 dB, so silent frames compare as very quiet instead of minus
// infinity.
float ToDb(float v) { return 20.0f * std::log10(std::max(v, 1e-9f)); }

} // namespace

Result Analyze(const float* mono, int64_t count, float sampleRate)
{
    Result r;
    // The negated comparison also rejects a NaN rate.
    if (!mono || count < kMinSamples || !(sampleRate > 0.0f) || !std::isfinite(sampleRate))
        return r;
    const double fs = sampleRate;
    const int64_t N = count;
    // About 5.3 ms, 256 samples at 48000, and not below 16 at low rates.
    const int64_t H = std::max<int64_t>(std::lround(0.005333 * fs), 16);
    // n is the index of the last frame, not the count. 5000 samples at a hop of 256 give n = 11
    // and 12 frames. Input shorter than one FFT gets a single frame, padded with zeros below.
    const int64_t n = N < kFft ? 0 : (N - kFft) / H;
    const int64_t frames = n + 1;

    FftPlan plan;
    if (!plan.cfg)
        return r;

    std::vector<float> window(kFft);
    for (int i = 0; i < kFft; i++)
        window[i] = (float)(0.5 - 0.5 * std::cos(2.0 * M_PI * i / (kFft - 1)));

    // Band edges in bins; a band whose lower edge is not below its upper is empty.
    static const float kEdges[5][2] = {{20, 150}, {150, 750}, {750, 2000}, {2000, 6000}, {6000, 16000}};
    static const float kWeights[5] = {0.1f, 0.3f, 0.5f, 0.7f, 0.9f};
    const double binWidth = fs / kFft;
    int lo[5], hi[5];
    for (int b = 0; b < 5; b++) {
        // At low rates the upper bands fall off the spectrum. At 8000 Hz the top band starts at
        // bin 1536, both its edges are held to 1023, and the loops skip it.
        lo[b] = Num::ClampToInt<int>(kEdges[b][0] / binWidth, 0, kBins - 1);
        hi[b] = Num::ClampToInt<int>(kEdges[b][1] / binWidth, 0, kBins - 1);
    }

    std::vector<float> frameIn(kFft);
    std::vector<kiss_fft_cpx> spec(kBins + 1);
    std::vector<float> mag(kBins), prevMag(kBins, 0.0f);
    std::vector<float> flux((size_t)frames), bright((size_t)frames), level((size_t)frames);

    for (int64_t f = 0; f < frames; f++) {
        const int64_t off = f * H;
        for (int i = 0; i < kFft; i++) {
            const int64_t s = off + i;
            frameIn[i] = s < N ? mono[s] * window[i] : 0.0f;
        }
        kiss_fftr(plan.cfg, frameIn.data(), spec.data());
        double fl = 0.0;
        for (int k = 0; k < kBins; k++) {
            mag[k] = std::sqrt(spec[k].r * spec[k].r + spec[k].i * spec[k].i);
            // Only rises count, so decays don't register as hits. prevMag starts at zero, which
            // makes a sound already present in the first frame count as a full onset.
            fl += std::max(mag[k] - prevMag[k], 0.0f);
        }
        flux[f] = (float)fl;
        // After the swap prevMag holds the current spectrum, which is why the band sums below read
        // it and not mag.
        prevMag.swap(mag);

        double wsum = 0.0, sum = 0.0;
        for (int b = 0; b < 5; b++) {
            if (lo[b] >= hi[b])
                continue;
            double bandSum = 0.0;
            for (int k = lo[b]; k < hi[b]; k++)
                bandSum += prevMag[k];
            wsum += kWeights[b] * bandSum;
            sum += bandSum;
        }
        // Mean of the band weights by magnitude: a spectrum within 750 to 2000 Hz gives 0.5. -1
        // marks a frame without any content, to be filled in later.
        bright[f] = sum > 0.0 ? (float)(wsum / sum) : -1.0f;

        // Level is taken from one hop either side of the centre, not the whole FFT window, so it
        // follows onsets more closely.
        const int64_t centre = off + kFft / 2;
        const int64_t a = std::max<int64_t>(centre - H, 0);
        const int64_t e = std::min<int64_t>(centre + H, N);
        double sq = 0.0;
        for (int64_t s = a; s < e; s++)
            sq += (double)mono[s] * mono[s];
        level[f] = e > a ? (float)std::sqrt(sq / (double)(e - a)) : 0.0f;
    }

    auto centreTime = [&](int64_t f) { return (double)(f * H + kFft / 2) / fs; };

    float P = 0.0f;
    for (float v : level)
        P = std::max(P, v);
    if (!(P > 1e-7f))
        return r;
    const float pDb = ToDb(P);

    int64_t b = n, e = n;
    // The end uses a threshold 5 dB lower than the start, so a decaying tail is kept longer. The
    // loudest frame passes both tests, so each search finds a frame.
    for (int64_t f = 0; f < frames; f++)
        if (ToDb(level[f]) >= pDb - 45.0f) { b = f; break; }
    for (int64_t f = n; f >= b; f--)
        if (ToDb(level[f]) >= pDb - 50.0f) { e = f; break; }
    e = std::max(e, b);

    const double hopS = (double)H / fs;
    // Margins of a hop plus 10 ms before and a hop plus 50 ms after, clipped to the region. At
    // 48000 a first loud centre at 0.5 s gives a start near 0.485.
    const double start = std::max(centreTime(b) - hopS - 0.01, 0.0);
    const double end = std::min(centreTime(e) + hopS + 0.05, (double)N / fs);
    const double length = end - start;
    if (!(length >= 0.02))
        return r;

    // Level follower: 5 ms attack, 80 ms release, normalised to 40 dB below the peak.
    std::vector<float> envN((size_t)frames);
    {
        const double ga = 1.0 - std::exp(-hopS / 0.005);
        const double gr = 1.0 - std::exp(-hopS / 0.08);
        double env = 0.0;
        for (int64_t f = 0; f < frames; f++) {
            env += (level[f] - env) * (level[f] > env ? ga : gr);
            // 20 dB below the peak maps to 0.5, and 40 dB or more to 0.
            const float v = (ToDb((float)env) - (pDb - 40.0f)) / 40.0f;
            envN[f] = std::clamp(v, 0.0f, 1.0f);
        }
    }

    // Brightness of unvoiced frames follows their voiced neighbours.
    std::vector<int64_t> voiced;
    for (int64_t f = 0; f < frames; f++)
        if (envN[f] >= 0.25f && bright[f] >= 0.0f)
            voiced.push_back(f);
    if (voiced.empty()) {
        for (float& v : bright)
            v = std::max(v, 0.0f);
    } else {
        size_t next = 0;
        for (int64_t f = 0; f < frames; f++) {
            while (next < voiced.size() && voiced[next] < f)
                next++;
            if (next < voiced.size() && voiced[next] == f)
                continue;
            // Before the first voiced frame and after the last, the nearest value is held; between
            // two it is interpolated. With voiced frames 10 and 14, frame 11 takes a quarter of
            // the step. Voiced frames are never written here, so working in place is fine.
            if (next == 0) {
                bright[f] = bright[voiced.front()];
            } else if (next >= voiced.size()) {
                bright[f] = bright[voiced.back()];
            } else {
                const int64_t f0 = voiced[next - 1], f1 = voiced[next];
                const float t = (float)(f - f0) / (float)(f1 - f0);
                bright[f] = bright[f0] + (bright[f1] - bright[f0]) * t;
            }
        }
        const int64_t w = std::max<int64_t>(std::lround(0.03 / hopS), 1);
        std::vector<float> smooth((size_t)frames);
        for (int64_t f = 0; f < frames; f++) {
            double ws = 0.0, s = 0.0;
            for (int64_t g = std::max<int64_t>(f - w, 0); g <= std::min<int64_t>(f + w, n); g++) {
                // Weighting by squared level lets loud frames dominate the average. The small
                // constant keeps ws above zero in silence.
                const double wt = (double)level[g] * level[g] + 1e-6;
                ws += wt;
                s += wt * bright[g];
            }
            smooth[f] = (float)(s / ws);
        }
        bright.swap(smooth);
    }

    // Contour points; frame centres are increasing, so walk them once.
    const double step = length / kContourPoints;
    int64_t f = 0;
    for (int k = 0; k < kContourPoints; k++) {
        const double t0 = start + k * step, t1 = start + (k + 1) * step;
        while (f < frames && centreTime(f) < t0)
            f++;
        double ws = 0.0, s = 0.0;
        float lv = 0.0f;
        bool any = false;
        for (int64_t g = f; g < frames && centreTime(g) < t1; g++) {
            const double wt = (double)level[g] * level[g] + 1e-6;
            ws += wt;
            s += wt * bright[g];
            lv = std::max(lv, envN[g]);
            any = true;
        }
        if (any) {
            r.brightness[k] = std::clamp((float)(s / ws), 0.0f, 1.0f);
            r.level[k] = lv;
        } else {
            // A point can be shorter than a hop and hold no frame centre: a 1 s sound has 3.9 ms
            // points against 5.3 ms hops. It takes the nearest frame instead.
            const double mid = (t0 + t1) * 0.5;
            const int64_t g = std::clamp<int64_t>(std::llround((mid * fs - kFft / 2) / (double)H), 0, n);
            r.brightness[k] = std::clamp(bright[g], 0.0f, 1.0f);
            r.level[k] = envN[g];
        }
    }

    int64_t best = b;
    float bestV = -1.0f;
    for (int64_t g = b; g <= e; g++) {
        // The envelope factor keeps a quiet rustle from beating the main hit. The strict
        // comparison keeps the earliest of equal frames.
        const float v = flux[g] * envN[g];
        if (v > bestV) { bestV = v; best = g; }
    }
    r.start = (float)start;
    r.length = (float)length;
    r.peak = std::clamp((float)(centreTime(best) - start), 0.0f, r.length);
    r.valid = true;
    return r;
}

} // namespace AudioTrace
