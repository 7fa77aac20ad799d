// What a rendered block would give (fine envelope, overview, loudness, peak,
// spectrum) for a streamed block that holds no samples: one sequential pass
// over its played audio through a read-ahead of its own. The pass leaves
// resume points, so a rebuild whose plan changed only late re-reads only the
// tail, and its results are kept in the analysis cache under a key naming
// the source, the plan and the frame counts.
#include "audio/cache/SampleMath.h"
#include "audio/cache/AnalysisCache.h"
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/DecodedAudioCache.h"
#include "audio/stream/PageHold.h"
#include "audio/stream/PagedCache.h"
#include "audio/stream/PassReader.h"
#include "dsp/DeconEQSpectrum.h"
#include "dsp/LUFSMeter.h"
#include "model/ResultBlock.h"
#include "platform/Seams.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Frames read at a time, which bounds the sample buffers whatever the length of the block.
constexpr int64_t kWindow = 65536;
constexpr int32_t kStep = CachedAudio::StreamResume::kResumeStep;
constexpr int kFine = CachedAudio::kFineFrames;
constexpr int kBuckets = CachedAudio::kOverviewBuckets;

// NaN fails the comparison too, so it gives 0 like an infinity; one such value in the filter state
// would spoil the output after it.
inline float Clean(float x) { return std::fabs(x) <= 3.0e38f ? x : 0.0f; }

// One channel of the K-weighting: the meter's two stages in the same order
// of operations, the shelf's output rounded to single precision before the
// high-pass.
struct KState {
    // z1 and z2 belong to the shelf, w1 and w2 to the high-pass. LoadState fills them by position,
    // so their order matters.
    double z1 = 0.0, z2 = 0.0, w1 = 0.0, w2 = 0.0;
};

struct KFilter {
    LUFSMeter::Biquad s{}, h{};

    // The high-pass numerator is written out as 1, -2, 1, so the b coefficients of h are not read.
    // The order of operations is part of the result and must not be rearranged.
    float Step(KState& st, float in) const
    {
        const double x = (double)Clean(in);
        const double y = s.b0 * x + st.z1;
        st.z1 = (s.b1 * x + st.z2) - s.a1 * y;
        st.z2 = s.b2 * x - s.a2 * y;
        const double x2 = (double)(float)y;
        const double y2 = x2 + st.w1;
        st.w1 = (st.w2 - 2.0 * x2) - h.a1 * y2;
        st.w2 = x2 - h.a2 * y2;
        return (float)y2;
    }
};

// The layout of a resume point's filters: left z1, z2, w1, w2, then the right channel's. LoadState
// must read it in the same order.
void SaveState(const KState& l, const KState& r, double* out)
{
    const double v[8] = {l.z1, l.z2, l.w1, l.w2, r.z1, r.z2, r.w1, r.w2};
    std::memcpy(out, v, sizeof v);
}

void LoadState(const double* in, KState& l, KState& r)
{
    l = {in[0], in[1], in[2], in[3]};
    r = {in[4], in[5], in[6], in[7]};
}

// Integrated loudness of the gating-block values (mean squares), gated as
// the meter gates.
float GatedLoudness(const std::vector<double>& values)
{
    double sum = 0.0;
    int64_t kept = 0;
    for (double z : values)
        if (z > LUFSMeter::kAbsoluteGate)
            sum += z, kept++;
    if (kept == 0)
        return LUFSMeter::kNoMeasurement;
    // The relative gate is a tenth of the mean power, 10 dB below it. Values 0.01, 0.01 and
    // 0.0001, once past the absolute gate, average 0.0067; the gate at 0.00067 drops the last, and
    // the mean of 0.01 reads -20.69.
    const double relative = sum / (double)kept / 10.0;
    sum = 0.0;
    kept = 0;
    for (double z : values)
        if (z > LUFSMeter::kAbsoluteGate && z > relative)
            sum += z, kept++;
    if (kept == 0)
        return LUFSMeter::kNoMeasurement;
    const double lufs = -0.691 + 10.0 * std::log10(sum / (double)kept);
    return std::isfinite(lufs) ? (float)lufs : LUFSMeter::kNoMeasurement;
}

// The reading of one pass: a pass reader and a hold on a page source, or
// the in-memory read.
struct PassSource {
    // Declared before hold, which is given a raw pointer to it, so hold is destroyed first.
    std::unique_ptr<Paged::PassReader> reader;
    AudioMixerState::PageHold hold;
    long long frames = 0;
    bool two = false;

    PassSource(const CachedAudio& b)
    {
        frames = AudioMixerState::PlanSourceFrames(b);
        if (b.stream) {
            const int r = AudioMixerState::PassThreads();
            reader = std::make_unique<Paged::PassReader>(b.stream, r, 2 * r);
            hold = AudioMixerState::PageHold(b.stream, reader.get());
            two = b.stereo && b.stream->outChannels >= 2;
        } else if (b.memStream) {
            // The right side must reach over the whole source, or the block is read as mono.
            two = b.stereo && (long long)b.memStream->right.size() >= frames;
        }
    }
};

// Largest |sample| and mean square per kFine frames of [first, first + n),
// added into buckets starting at first / kFine (first a multiple of kFine),
// the last bucket ending at `total`.
struct FineAcc {
    // The vectors are not owned, and both must already have a bucket for the last frame of total.
    std::vector<float>* peak;
    std::vector<float>* ms;
    int64_t total;
    float bPeak = 0.0f;
    double bSum = 0.0;

    // Must be called with n rising by one from a bucket boundary, since a bucket is written when
    // its last frame arrives and the divisor counts from its start. If kFine were 4 and total 10,
    // writes would come at n 3, 7 and 9, the last dividing by 2.
    void Add(int64_t n, float v)
    {
        bPeak = std::max(bPeak, v);
        bSum += (double)v * (double)v;
        if ((n + 1) % kFine == 0 || n == total - 1) {
            const int64_t k = n / kFine;
            const int64_t a = k * kFine;
            (*peak)[(size_t)k] = bPeak;
            (*ms)[(size_t)k] = (float)(bSum / (double)(n + 1 - a));
            bPeak = 0.0f;
            bSum = 0.0;
        }
    }
};

} // namespace

// Read threads for one pass: two hardware threads are left free, the rest shared among the active
// builders, and the share held between 1 and 4. With 8 hardware threads and 2 builders it gives 3;
// with 16 and one builder, 4; below 4 hardware threads, 1.
int AudioMixerState::PassThreads()
{
    const unsigned hw = Seams::HardwareThreads();
    const int c = hw < 4 ? 1 : (int)hw - 2;
    const int builders = std::max(1, (int)Paged::BuildersActive.load(std::memory_order_relaxed));
    return std::min(4, std::max(1, c / builders));
}

// Moves the envelopes out of rec, so rec is not fit to be stored afterwards. The resume state is
// not rebuilt here.
void AudioMixerState::AnalysisFromRecord(CachedAudio& b, AnalysisCache::Analysis& rec)
{
    b.finePeak = std::move(rec.finePeak);
    b.fineMs = std::move(rec.fineMs);
    b.overviewPeak = std::move(rec.overviewPeak);
    b.overviewRms = std::move(rec.overviewRms);
    b.StampOverview();
    b.loudness = rec.loudness;
    b.peak = rec.peak;
    b.spectrum = SpectrumFromCache(rec);
}

void AudioMixerState::AnalysisToRecord(const CachedAudio& b, bool withResume, AnalysisCache::Analysis& rec)
{
    rec.finePeak = b.finePeak;
    rec.fineMs = b.fineMs;
    rec.overviewPeak = b.overviewPeak;
    rec.overviewRms = b.overviewRms;
    rec.loudness = b.loudness;
    rec.peak = b.peak;
    if (withResume && b.resume) {
        rec.measures = b.resume->blockValues;
        // The points are kept as raw bytes, so changing the layout of Point changes what a stored
        // record means.
        rec.extra.assign((const char*)b.resume->points.data(),
                         b.resume->points.size() * sizeof(CachedAudio::StreamResume::Point));
    }
    SpectrumToCache(b.spectrum.get(), rec);
}

// T is the full played length and A the part that is measured: the fine envelope covers T, while
// overview, loudness, peak and spectrum stop at A. A usable prior lets the pass begin at S rather
// than 0, with the state a full pass would have there; prior may be null.
void AudioMixerState::StreamAnalyze(CachedAudio& b, int frames, int rate, const CachedAudio::StreamPrior* prior)
{
    PassSource src(b);
    const bool two = src.two;
    const int64_t T = std::max<int64_t>(0, b.varispeed == 1.0 ? b.planFrames : b.playFrames);
    const int64_t A = std::clamp<int64_t>(frames, 0, T);
    b.finePeak.assign((size_t)((T + kFine - 1) / kFine), 0.0f);
    b.fineMs.assign(b.finePeak.size(), 0.0f);

    KFilter kf;
    // Without a valid rate or filter design the pass still gives envelopes and peak, but no
    // loudness and no resume state.
    const bool kOk = rate > 0 && LUFSMeter::DesignKWeighting((double)rate, kf.s, kf.h);
    // Gating blocks of 0.4 s starting every 0.1 s: 19200 and 4800 frames at 48000 Hz.
    const int64_t blockLen = std::max<int64_t>(1, (int64_t)(0.4 * rate));
    const int64_t hopLen = std::max<int64_t>(1, (int64_t)(0.1 * rate));
    KState kl, kr;
    // Weighted power of the last blockLen frames, indexed by n % blockLen, so at the end of a
    // gating block it holds exactly that block. Left empty when the audio is shorter than one
    // block; shortSum serves then.
    std::vector<double> ring(A >= blockLen ? (size_t)blockLen : 0, 0.0);
    double shortSum = 0.0;
    std::vector<double> values;
    std::vector<CachedAudio::StreamResume::Point> points;
    int64_t nextBlock = 0;
    float peakL = 0.0f, peakR = 0.0f;
    // Filter state from blockLen frames before the next resume point, waiting to be put into it.
    double noted[8] = {};

    std::vector<float> wl, wr, sl, sr;

    // Resume from the prior pass when its source, settings and envelopes
    // match and the plan is unchanged up to a point it left.
    int64_t S = 0;
    const CachedAudio::StreamResume* pr = prior && prior->resume ? prior->resume.get() : nullptr;
    if (pr && kOk && A >= blockLen && b.stream && b.varispeed == 1.0 && pr->path == b.stream->path &&
        pr->key == b.stream->key && pr->fileSize == b.stream->fileSize && pr->modTime == b.stream->modTime &&
        pr->rate == rate && pr->stereo == two) {
        const size_t want = (size_t)(((int64_t)pr->total + kFine - 1) / kFine);
        if (prior->finePeak.size() == want && prior->fineMs.size() == want) {
            int64_t changed = FirstChangedFrame(pr->chunks, pr->chunkStarts, b.chunks, b.chunkStarts);
            // Past these limits the prior has no measures, or its last bucket may have ended
            // early, so a point beyond them cannot be used.
            changed = std::min({changed, (int64_t)pr->analysed, A, (int64_t)pr->total, T});
            const CachedAudio::StreamResume::Point* at = nullptr;
            // Points lie in rising frame order, so the last match is the latest. One before
            // blockLen is passed over because the replay starts blockLen frames ahead of the
            // point.
            for (const CachedAudio::StreamResume::Point& p : pr->points)
                if (p.frame >= blockLen && p.frame <= changed && p.blocks >= 0 &&
                    (uint64_t)p.blocks <= pr->blockValues.size() && prior->finePeak.size() >= (size_t)(p.frame / kFine))
                    at = &p;
            if (at) {
                S = at->frame;
                // kStep must be a multiple of kFine, so that the copied buckets end exactly where
                // FineAcc starts.
                const size_t copy = (size_t)(S / kFine);
                std::copy(prior->finePeak.begin(), prior->finePeak.begin() + (ptrdiff_t)copy, b.finePeak.begin());
                std::copy(prior->fineMs.begin(), prior->fineMs.begin() + (ptrdiff_t)copy, b.fineMs.begin());
                // The gating blocks that ended before S; nextBlock is the start of the first one
                // still to be finished.
                values.assign(pr->blockValues.begin(), pr->blockValues.begin() + (ptrdiff_t)at->blocks);
                LoadState(at->filters, kl, kr);
                nextBlock = at->nextBlock;
                peakL = at->peakL;
                peakR = at->peakR;
                // Earlier points hold for this block as well, so the next rebuild can start from
                // them.
                for (const CachedAudio::StreamResume::Point& p : pr->points)
                    if (p.frame <= S)
                        points.push_back(p);
                // The filters ran from S - blockLen; their output refills the ring.
                ReplayWindow(b, src.hold, src.frames, two, S - blockLen, S, wl, wr);
                // The stored state is the one from before frame S - blockLen. At 48000 Hz and S
                // 960000, frames 940800 to 959999 are filtered again, which leaves the filters and
                // the ring as a full pass would have them at S.
                for (int64_t n = S - blockLen; n < S; n++) {
                    const size_t i = (size_t)(n - (S - blockLen));
                    const float ol = kf.Step(kl, wl[i]);
                    const float orr = two ? kf.Step(kr, wr[i]) : 0.0f;
                    ring[(size_t)(n % blockLen)] = (double)ol * (double)ol + (double)orr * (double)orr;
                }
            }
        }
    }

    // Spectrum: a resumed pass measures only what the prior spectrum lacks.
    DeconEQ::Measurer meas;
    bool measuring = false;
    std::shared_ptr<const DeconEQ::Spectrum> reuse;
    int64_t fed = 0;
    const int chans = two ? 2 : 1;
    if (A > 0 && DeconEQ::g_measureSpectra.load(std::memory_order_relaxed)) {
        measuring = meas.Begin(chans, A, rate, 0);
        if (measuring && S >= 1) {
            // S is above 0 only when a prior was given, so prior is not null here. If the hops
            // differ, the first Begin stands and the spectrum is measured from the start.
            if (prior->spectrum && prior->spectrum->hop == meas.hopSeconds) {
                const int64_t H = meas.hopFrames, N = meas.fftSize;
                // The spectrum frame to start measuring at, kept one short of what S would allow.
                // With a hop of 1024, an FFT of 4096 and S 960000 it is 934.
                const int64_t f = std::clamp<int64_t>((S + H - H / 2 - N / 2 - 1) / H - 1, 0, meas.frameCount);
                reuse = prior->spectrum;
                measuring = meas.Begin(chans, A, rate, (int)f);
                if (!measuring)
                    reuse.reset();
            }
        }
        if (measuring) {
            // Frames before S that the measurer still needs are read again here, so that what the
            // main loop feeds follows on without a gap.
            fed = std::max<int64_t>(0, meas.bufferEnd);
            const int64_t upTo = std::min(S, A);
            for (; fed < upTo;) {
                const int64_t e = std::min(fed + kWindow, upTo);
                PlayedWindow(b, src.hold, src.frames, two, fed, e, wl, wr, sl, sr);
                const float* ch[2] = {wl.data(), two ? wr.data() : nullptr};
                meas.Feed(ch, e - fed);
                fed = e;
            }
        }
    }

    // Overview buckets over the analysed frames (fresh pass only), bounded
    // as the in-memory overview bounds them.
    const bool fresh = S == 0;
    std::vector<float> ovPeak, ovRms;
    // Single precision, like the bounds below. If A were 10 and kBuckets 4, perBucket would be 2.5
    // and the buckets would hold frames 0-1, 2-4, 5-6 and 7-9.
    const float perBucket = (float)A / (float)kBuckets;
    int ob = 0;
    int64_t obA = 0, obB = 0;
    float obPeak = 0.0f, obSum = 0.0f;
    auto bounds = [&](int i) {
        obA = (int64_t)(perBucket * (float)i);
        obB = std::min<int64_t>(A, (int64_t)(perBucket * (float)(i + 1)));
    };
    auto flush = [&]() {
        // A bucket without frames, as happens when A is smaller than kBuckets, keeps its zeros and
        // avoids a division by zero.
        if (obB > obA) {
            ovPeak[(size_t)ob] = obPeak;
            ovRms[(size_t)ob] = std::sqrt(obSum / (float)(obB - obA));
        }
        obPeak = 0.0f;
        obSum = 0.0f;
    };
    if (fresh) {
        ovPeak.assign(kBuckets, 0.0f);
        ovRms.assign(kBuckets, 0.0f);
        bounds(0);
    }

    FineAcc fine{&b.finePeak, &b.fineMs, T};
    for (int64_t w0 = S; w0 < T; w0 += kWindow) {
        const int64_t w1 = std::min(w0 + kWindow, T);
        PlayedWindow(b, src.hold, src.frames, two, w0, w1, wl, wr, sl, sr);
        // fed can lie ahead of w0 after a resume, so the part already given is skipped; nothing
        // past A is fed.
        if (measuring && fed < A && fed < w1) {
            const int64_t from = std::max(fed, w0), to = std::min(w1, A);
            if (to > from) {
                const float* ch[2] = {wl.data() + (from - w0), two ? wr.data() + (from - w0) : nullptr};
                meas.Feed(ch, to - from);
                fed = to;
            }
        }
        for (int64_t n = w0; n < w1; n++) {
            const size_t i = (size_t)(n - w0);
            const float l = wl[i], r = two ? wr[i] : 0.0f;
            const float ml = FiniteMag(l), mr = FiniteMag(r);
            const float v = std::max(ml, mr);
            fine.Add(n, v);
            // Frames from A on count for the fine envelope alone.
            if (n >= A)
                continue;
            if (fresh) {
                // A loop, since empty buckets are stepped over; the last bucket takes whatever
                // rounding left at the end.
                while (n >= obB && ob < kBuckets - 1) {
                    flush();
                    ob++;
                    bounds(ob);
                }
                obPeak = std::max(obPeak, v);
                obSum += v * v;
            }
            peakL = std::max(peakL, ml);
            peakR = std::max(peakR, mr);
            if (!kOk)
                continue;
            if (A >= blockLen) {
                // Saved before frame n is filtered, as the replay begins with that same frame.
                // noted has room for one state, so kStep must be longer than blockLen.
                if ((n + blockLen) % kStep == 0)
                    SaveState(kl, kr, noted);
                // The test on S makes sure noted was taken in this pass. The point is made before
                // frame n enters the filters and the ring; the peaks already include it, which
                // changes nothing, because a resumed pass takes the maximum over it again.
                if (n > 0 && n % kStep == 0 && n - blockLen >= S) {
                    CachedAudio::StreamResume::Point p;
                    p.frame = (int32_t)n;
                    std::memcpy(p.filters, noted, sizeof noted);
                    p.blocks = (int64_t)values.size();
                    p.nextBlock = nextBlock;
                    p.peakL = peakL;
                    p.peakR = peakR;
                    points.push_back(p);
                }
            }
            const float ol = kf.Step(kl, l);
            const float orr = two ? kf.Step(kr, r) : 0.0f;
            const double sq = (double)ol * (double)ol + (double)orr * (double)orr;
            if (A < blockLen) {
                shortSum += sq;
                continue;
            }
            ring[(size_t)(n % blockLen)] = sq;
            // At 48000 Hz the first block ends at n 19199 and the second at 23999. The ring is
            // summed afresh in index order, which depends on n alone, so no rounding error builds
            // up and a resumed pass adds in the same order as a full one.
            while (n == nextBlock + blockLen - 1) {
                double sum = 0.0;
                for (double z : ring)
                    sum += z;
                values.push_back(sum / (double)blockLen);
                nextBlock += hopLen;
            }
        }
    }
    // The last bucket has no following frame to close it.
    if (fresh)
        flush();

    // Overview.
    if (fresh) {
        b.overviewPeak = std::move(ovPeak);
        b.overviewRms = std::move(ovRms);
        b.StampOverview();
    } else {
        // A resumed pass did not read the overview's frames before S, so the overview comes from
        // the fine envelope, whose head was copied.
        b.WaveformFromFineEnv((int)A);
    }

    // Level.
    if (kOk && A > 0 && A < blockLen)
        values.push_back(shortSum / (double)A);
    b.loudness = A < 1 || !kOk ? LUFSMeter::kNoMeasurement : GatedLoudness(values);
    b.peak = std::max(peakL, peakR);

    // Spectrum.
    b.spectrum.reset();
    if (measuring) {
        // Running out of memory here costs the block its spectrum and leaves its other results in
        // place.
        try {
            auto s = std::make_shared<DeconEQ::Spectrum>();
            if (meas.Finish(*s, reuse.get()))
                b.spectrum = std::move(s);
        } catch (const std::bad_alloc&) {
        }
    }

    // Resume state for the next rebuild.
    if (kOk && A >= blockLen && b.stream && b.varispeed == 1.0) {
        auto res = std::make_shared<CachedAudio::StreamResume>();
        res->path = b.stream->path;
        res->key = b.stream->key;
        res->fileSize = b.stream->fileSize;
        res->modTime = b.stream->modTime;
        res->rate = rate;
        res->stereo = two;
        res->chunks = b.chunks;
        res->chunkStarts = b.chunkStarts;
        res->total = (int32_t)T;
        res->analysed = (int32_t)A;
        res->blockValues = std::move(values);
        res->points = std::move(points);
        b.resume = std::move(res);
    } else {
        b.resume.reset();
    }
}

// Stores b's analysis under the key of the plan that the result's own fill chunks describe, when
// that differs from the plan b was built with. The measures are copied from b, and the envelope's
// tail is rendered from the other plan.
void AudioMixerState::StoreReopenAnalysis(const ResultBlock& result, int rate, const CachedAudio& b)
{
    if (!b.streamed || !b.stream || result.fillChunks.empty() || rate <= 0)
        return;
    const float dur = std::max(result.duration, 0.05f);
    int64_t net = 0;
    for (const ResultBlock::FillChunkInfo& c : result.fillChunks)
        net += (int64_t)c.l - c.x;
    // The chunks' net length, held between the duration and 15 s more. For a duration of 10 s, a
    // net length of 4 s gives 10, 12 s gives 12 and 30 s gives 25.
    const double secs = std::clamp((double)net / (double)rate, (double)dur, 15.0 + (double)dur);
    const int32_t h = FramesOfSeconds(rate, secs);
    const int32_t target = FramesOfSeconds(rate, dur);
    const int32_t analysed = std::min(h, target);
    // b's measures cover a fixed number of frames; if the other plan would analyse a different
    // number, they cannot be taken over.
    if (h <= 0 || analysed != std::min(b.planFrames, target))
        return;
    std::vector<CachedAudio::FillChunk> map;
    for (const ResultBlock::FillChunkInfo& c : result.fillChunks)
        map.push_back({c.s, c.l, c.x});
    auto same = [](const CachedAudio::FillChunk& x, const CachedAudio::FillChunk& y) {
        return x.s == y.s && x.l == y.l && x.x == y.x;
    };
    // The plan is the one b already has, so there is no second record to write.
    if (h == b.planFrames && map.size() == b.chunks.size() && std::equal(map.begin(), map.end(), b.chunks.begin(), same))
        return;

    const bool two = b.stream->outChannels >= 2;
    AnalysisCache::Key key;
    if (!AnalysisCache::MakeKey(result.filepath, b.stream->fileSize, b.stream->modTime, rate, two, b.fillLoop, h,
                                analysed, map, key, 1.0))
        return;

    AnalysisCache::Analysis rec;
    // Resume points go along when they were made over the same analysed length.
    AnalysisToRecord(b, b.resume && b.resume->analysed == analysed, rec);
    const size_t buckets = (size_t)(((int64_t)h + kFine - 1) / kFine);
    rec.finePeak.assign(buckets, 0.0f);
    rec.fineMs.assign(buckets, 0.0f);
    // Whole buckets inside the analysed part are copied. If kFine were 4 and analysed 10, that
    // would be two, and rendering would start at frame 8.
    const size_t E = std::min({b.finePeak.size(), b.fineMs.size(), (size_t)(analysed / kFine), buckets});
    std::copy(b.finePeak.begin(), b.finePeak.begin() + (ptrdiff_t)E, rec.finePeak.begin());
    std::copy(b.fineMs.begin(), b.fineMs.begin() + (ptrdiff_t)E, rec.fineMs.begin());
    if ((int64_t)E * kFine < h) {
        // The buckets the shorter plan ends differently: rendered from the map.
        CachedAudio trial;
        // A temporary block that borrows b's stream but carries the other chunks and length;
        // VIndex is called once these are set.
        trial.stereo = b.stereo;
        trial.stream = b.stream;
        trial.streamed = true;
        trial.chunks = map;
        trial.planFrames = h;
        trial.VIndex();
        PageHold hold(b.stream, nullptr);
        std::vector<float> wl, wr;
        // Writes straight into rec, starting on a bucket boundary as FineAcc needs.
        FineAcc fine{&rec.finePeak, &rec.fineMs, h};
        for (int64_t w0 = (int64_t)E * kFine; w0 < h; w0 += kWindow) {
            const int64_t w1 = std::min<int64_t>(w0 + kWindow, h);
            ReplayWindow(trial, hold, b.stream->frames, two && b.stereo, w0, w1, wl, wr);
            for (int64_t n = w0; n < w1; n++) {
                const size_t i = (size_t)(n - w0);
                float v = FiniteMag(wl[i]);
                if (!wr.empty())
                    v = std::max(v, FiniteMag(wr[i]));
                fine.Add(n, v);
            }
        }
    }
    AnalysisCache::Store(key, rec);
}
