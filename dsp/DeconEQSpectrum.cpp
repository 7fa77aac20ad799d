/*
 * Turns multichannel audio into rows of band levels in dB, one row per hop, with one tonality
 * value per band, and packs such results into 16-bit hundredths and back. Begin sizes the grid and
 * builds the window and band tables, Feed appends samples and analyses frames whose windows are
 * complete, and Finish pads what is left with zeros and hands the result over, after which Begin
 * is needed again. The frames share a sliding sample buffer per channel, so a long recording can
 * be measured in pieces. MeasureChannels runs the whole sequence on audio already in memory.
 */
#include "dsp/DeconEQSpectrum.h"

#include "platform/NumConv.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace DeconEQ {

std::atomic<bool> g_measureSpectra{false};

namespace {

constexpr int kMinRate = 8000;
constexpr int kMaxRate = 768000;
constexpr int kMaxChannels = 64;
constexpr int64_t kMaxFrameCount = 4000000;
constexpr int64_t kFeedPiece = 65536;

} // namespace

Measurer::~Measurer()
{
    if (fft)
        kiss_fftr_free(fft);
}

// Swapping with empty vectors gives the memory back, which clear() would not. Levels are left
// alone, so Finish can move them out first and Begin has to empty them itself.
void Measurer::Release()
{
    std::vector<std::vector<float>>().swap(channelBuffers);
    std::vector<float>().swap(fftInput);
    std::vector<std::complex<float>>().swap(fftOutput);
    std::vector<double>().swap(power);
    std::vector<float>().swap(window);
    if (fft) {
        kiss_fftr_free(fft);
        fft = nullptr;
    }
    valid = false;
}

bool Measurer::Begin(int channelCount, int64_t frames, int sampleRate, int resume)
{
    Release();
    std::vector<float>().swap(levels);
    if (sampleRate < kMinRate || sampleRate > kMaxRate || channelCount < 1 || channelCount > kMaxChannels
        || frames <= 0)
        return false;

    const double seconds = (double)frames / sampleRate;
    // Longer audio gets a coarser hop to limit the rows. At 48000 Hz, 30 s gives a hop of 4800
    // samples, a window of 8192 (the first power of two from 1024 up that reaches 8160) and 300
    // frames.
    const float hop = seconds <= 60.0 ? 0.1f : (seconds <= 600.0 ? 0.25f : 1.0f);
    int32_t hf = (int32_t)std::lroundf((float)sampleRate * hop);
    if (hf < 2)
        hf = 1;
    int32_t n = 1024;
    const int32_t minSize = (int32_t)std::floor(0.17 * sampleRate);
    while (n < minSize)
        n *= 2;
    const int64_t count = (frames + hf - 1) / hf;
    if (count < 1 || count > kMaxFrameCount)
        return false;

    channels = channelCount;
    rate = sampleRate;
    hopSeconds = hop;
    hopFrames = hf;
    fftSize = n;
    bins = n / 2;
    frameCount = (int32_t)count;
    totalFrames = frames;
    // Analysis starts at the resume frame; rows before it stay at kNoLevel until Finish copies
    // them from the previous spectrum.
    resumeFrames = nextFrame = std::clamp(resume, 0, frameCount);
    std::fill(std::begin(tonalSum), std::end(tonalSum), 0.0);
    std::fill(std::begin(powerSum), std::end(powerSum), 0.0);

    try {
        levels.assign((size_t)frameCount * kBandCount, kNoLevel);
        window.resize(fftSize);
        double sumSq = 0.0;
        for (int i = 0; i < fftSize; ++i) {
            window[i] = (float)(0.5 - 0.5 * std::cos(2.0 * M_PI * i / fftSize));
            sumSq += (double)window[i] * window[i];
        }
        // Undoes the window's energy loss and doubles for the missing negative frequencies, so the
        // bin powers add up to the signal's mean square.
        powerScale = 2.0 / (sumSq * fftSize);

        const double df = (double)rate / fftSize;
        for (int b = 0; b < kBandCount; ++b) {
            bandBins[b].clear();
            const double fc = ExactCentre(b);
            // Band edges lie a twentieth of a decade either side of the centre: 1000 Hz spans
            // about 891 to 1122 Hz. A band starting at or above half the sample rate gets no bins
            // and reads kNoLevel.
            const double lo = fc * std::pow(10.0, -1.0 / 20.0);
            const double hi = std::min(rate / 2.0, fc * std::pow(10.0, 1.0 / 20.0));
            if (lo >= hi)
                continue;
            const int k0 = std::max(1, (int)std::floor(lo / df));
            const int k1 = std::min((int)std::ceil(hi / df) + 1, bins);
            for (int k = k0; k <= k1; ++k) {
                // A bin counts by the fraction of its width inside the band, so a bin across an
                // edge is split between neighbours instead of counted twice.
                const double overlap = std::min(hi, (k + 0.5) * df) - std::max(lo, (k - 0.5) * df);
                if (overlap > 0.0)
                    bandBins[b].push_back({k, (float)(overlap / df)});
            }
        }

        fft = kiss_fftr_alloc(fftSize, 0, nullptr, nullptr);
        if (!fft) {
            Release();
            return false;
        }
        // Each channel buffer covers samples bufferStart up to, not including, bufferEnd. A window
        // starting at -4096 begins with 4096 zeros and bufferEnd 0; when it starts above 0 on a
        // resume, the first sample fed must be the one at bufferStart.
        bufferStart = WindowStart(resumeFrames);
        channelBuffers.assign(channels, std::vector<float>((size_t)std::max<int64_t>(0, -bufferStart), 0.0f));
        bufferEnd = std::max<int64_t>(0, bufferStart);
        fftInput.resize(fftSize);
        fftOutput.resize(bins + 1);
        power.resize(bins + 1);
    } catch (const std::bad_alloc&) {
        Release();
        std::vector<float>().swap(levels);
        return false;
    }
    valid = true;
    return true;
}

void Measurer::Feed(const float* const* samples, int64_t n)
{
    if (!valid || !samples || n <= 0)
        return;
    for (int c = 0; c < channels; ++c)
        channelBuffers[c].insert(channelBuffers[c].end(), samples[c], samples[c] + n);
    bufferEnd += n;
    Drain(false);
}

void Measurer::DropBefore(int64_t sample)
{
    const int64_t have = bufferEnd - bufferStart;
    // Dropping is capped at what is buffered. When the hop exceeds the window, the gap may not
    // have arrived yet, and later calls drop the rest.
    const int64_t drop = std::min(sample - bufferStart, have);
    if (drop <= 0)
        return;
    for (auto& buf : channelBuffers)
        buf.erase(buf.begin(), buf.begin() + drop);
    bufferStart += drop;
}

void Measurer::Drain(bool final)
{
    if (!valid)
        return;
    while (nextFrame < frameCount) {
        const int64_t s = WindowStart(nextFrame);
        DropBefore(s);
        if (bufferEnd < s + fftSize) {
            if (!final)
                break;
            // Only the final drain completes a window with silence; before that the frame waits
            // for more audio.
            for (auto& buf : channelBuffers)
                buf.resize((size_t)(s + fftSize - bufferStart), 0.0f);
            bufferEnd = s + fftSize;
        }
        Compute(nextFrame, s);
        ++nextFrame;
    }
    if (nextFrame < frameCount)
        DropBefore(WindowStart(nextFrame));
}

void Measurer::Compute(int frame, int64_t s)
{
    if (!valid || frame < 0 || frame >= frameCount)
        return;
    std::fill(power.begin(), power.end(), 0.0);
    for (int c = 0; c < channels; ++c) {
        const std::vector<float>& buf = channelBuffers[c];
        const int64_t have = (int64_t)buf.size();
        for (int n = 0; n < fftSize; ++n) {
            const int64_t idx = s + n;
            const int64_t at = idx - bufferStart;
            float v = 0.0f;
            if (at >= 0 && at < have && idx < totalFrames) {
                v = buf[(size_t)at];
                // One NaN or infinity would spread through the transform into every bin of the
                // frame.
                if (!std::isfinite(v))
                    v = 0.0f;
            }
            fftInput[n] = v * window[n];
        }
        kiss_fftr(fft, fftInput.data(), reinterpret_cast<kiss_fft_cpx*>(fftOutput.data()));
        for (int k = 0; k <= bins; ++k) {
            const double re = fftOutput[k].real(), im = fftOutput[k].imag();
            // Powers are summed over channels, so opposite phases don't cancel and two identical
            // channels read 3 dB above one.
            power[k] += (re * re + im * im) * powerScale;
        }
    }

    float* row = &levels[(size_t)frame * kBandCount];
    for (int b = 0; b < kBandCount; ++b) {
        const std::vector<BandBin>& bb = bandBins[b];
        if (bb.empty()) {
            row[b] = kNoLevel;
            continue;
        }
        double sum = 0.0;
        for (const BandBin& x : bb)
            sum += power[x.bin] * x.weight;
        // Sums at or below 1e-20, which is -200 dB, count as no level; this also keeps zero out of
        // the logarithm.
        row[b] = sum > 1e-20 ? (float)(10.0 * std::log10(sum)) : kNoLevel;

        // Spectral flatness over the bins that lie mostly inside the band.
        int count = 0;
        double logSum = 0.0, linSum = 0.0;
        for (const BandBin& x : bb) {
            if (x.weight <= 0.5f)
                continue;
            const double p = power[x.bin] + 1e-30;
            logSum += std::log(p);
            linSum += p;
            ++count;
        }
        // Flatness means little over a few bins (with one it is always 1), so bands with fewer
        // than four add nothing here.
        if (count > 3 && linSum > 1e-20) {
            const double flatness = std::exp(logSum / count) / (linSum / count);
            // Geometric over arithmetic mean, mapped from 0 dB (noise-like, 0) to -60 dB (tonal,
            // 1); a ratio of 0.001 is -30 dB and gives 0.5. Weighting by band power lets loud
            // frames decide the average.
            const double tonal = std::clamp(10.0 * std::log10(flatness) / -60.0, 0.0, 1.0);
            tonalSum[b] += tonal * sum;
            powerSum[b] += sum;
        }
    }
}

bool Measurer::Finish(Spectrum& out, const Spectrum* previous)
{
    // Cleared before previous is read, so the two must be different objects.
    out = Spectrum();
    if (!valid)
        return false;
    Drain(true);
    if (resumeFrames > 0) {
        // Old rows fit only the same hop. Audio that grew from 50 s to 70 s moves from 0.1 to 0.25
        // s, so the resume fails.
        if (!previous || previous->hop != hopSeconds) {
            Release();
            return false;
        }
        const int64_t have = std::min<int64_t>(previous->frames, (int64_t)previous->levels.size() / kBandCount);
        const int64_t copy = std::min<int64_t>(resumeFrames, std::max<int64_t>(0, have));
        std::memcpy(levels.data(), previous->levels.data(), (size_t)copy * kBandCount * sizeof(float));
    }
    out.hop = hopSeconds;
    out.frames = frameCount;
    out.levels = std::move(levels);
    for (float& v : out.levels)
        if (!std::isfinite(v))
            v = kNoLevel;
    for (int b = 0; b < kBandCount; ++b) {
        // Covers only the frames analysed in this run; a band without usable frames keeps its
        // previous tonality, or 0.5 on a fresh run.
        if (powerSum[b] > 0.0)
            out.tonality[b] = (float)(tonalSum[b] / powerSum[b]);
        else
            out.tonality[b] = (resumeFrames > 0 && previous) ? previous->tonality[b] : 0.5f;
    }
    Release();
    return true;
}

bool MeasureChannels(const float* const* samples, int channels, int64_t n, int rate, Spectrum& out)
{
    // The channel limit is checked here too because it bounds the fixed pointer array below.
    if (!samples || channels < 1 || channels > kMaxChannels) {
        out = Spectrum();
        return false;
    }
    Measurer m;
    if (!m.Begin(channels, n, rate, 0)) {
        out = Spectrum();
        return false;
    }
    const float* piece[kMaxChannels];
    // Feeding in pieces lets Drain discard used audio, instead of copying the whole recording into
    // the buffers.
    for (int64_t at = 0; at < n; at += kFeedPiece) {
        const int64_t len = std::min(kFeedPiece, n - at);
        for (int c = 0; c < channels; ++c)
            piece[c] = samples[c] + at;
        m.Feed(piece, len);
    }
    return m.Finish(out, nullptr);
}

int16_t CompactValue(float v)
{
    if (!std::isfinite(v))
        v = kNoLevel;
    // The clamp keeps the result within 32000 either way, inside int16_t; -23.456 becomes -2346.
    return (int16_t)std::lroundf(std::clamp(v, -320.0f, 320.0f) * 100.0f);
}

void SpectrumToCompact(const Spectrum* spectrum, SpectrumCompact& out)
{
    out.hop = 0.0f;
    out.levels.clear();
    out.tonality.clear();
    // An unusable spectrum leaves the output empty with hop 0, which SpectrumFromCompact rejects.
    if (!spectrum || spectrum->frames <= 0
        || spectrum->levels.size() != (size_t)spectrum->frames * kBandCount)
        return;
    out.hop = spectrum->hop;
    out.levels.resize(spectrum->levels.size());
    for (size_t i = 0; i < spectrum->levels.size(); ++i)
        out.levels[i] = CompactValue(spectrum->levels[i]);
    out.tonality.resize(kBandCount);
    for (int b = 0; b < kBandCount; ++b)
        out.tonality[b] = CompactValue(spectrum->tonality[b]);
}

std::shared_ptr<Spectrum> SpectrumFromCompact(float hop, const int16_t* levels, size_t levelCount,
                                              const int16_t* tonality, size_t tonalityCount)
{
    // Written as a negated comparison so that a NaN hop is refused as well.
    if (!(hop > 0.0f) || !std::isfinite(hop) || !levels || levelCount == 0 || levelCount % kBandCount != 0
        || !tonality || tonalityCount != kBandCount)
        return nullptr;
    const size_t frames = levelCount / kBandCount;
    if (frames > (size_t)kMaxFrameCount)
        return nullptr;
    std::shared_ptr<Spectrum> s;
    try {
        s = std::make_shared<Spectrum>();
        s->levels.resize(levelCount);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    s->hop = hop;
    s->frames = (int32_t)frames;
    for (size_t i = 0; i < levelCount; ++i)
        s->levels[i] = levels[i] * 0.01f;
    for (int b = 0; b < kBandCount; ++b)
        s->tonality[b] = tonality[b] * 0.01f;
    return s;
}

} // namespace DeconEQ
