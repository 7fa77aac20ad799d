// Source regions at native width, fill rebuilds and the sinc varispeed.
#include "export/SourceRegion.h"

#include "audio/cache/CachedAudio.h"
#include "dsp/Lanczos16.h"
#include "dsp/XfGains.h"
#include "library/ChannelInterpretation.h"
#include "model/ResultBlock.h"
#include "model/SoundFile.h"
#include "platform/ForkJoin.h"
#include "platform/Seams.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// The whole file at the render rate: the fill readers' read.
constexpr float kRegionWholeLength = 999999.0f;

int RegionInterpretation(const std::string& path)
{
    std::lock_guard<std::mutex> lock(Downmix::g_interpretMtx);
    auto it = Downmix::g_interpretByPath.find(path);
    return it == Downmix::g_interpretByPath.end() ? 0 : it->second;
}

// Opens path, resolves its layout under the user's interpretation and closes
// it. False when the file does not open; layout is filled either way.
bool RegionResolveLayout(const std::string& path, int order, Downmix::Layout& layout)
{
    SF_INFO info{};
    SNDFILE* f = OpenSoundFile(path, info);
    const int interp = RegionInterpretation(path);
    layout = Downmix::ResolveFile(f, path, f ? info.channels : 0, order, interp, nullptr);
    if (!f)
        return false;
    sf_close(f);
    return true;
}

// Roles from the count alone when the read gave another channel count.
void RegionRelayout(const std::string& path, int channels, int order, Downmix::Layout& layout)
{
    if ((int)layout.roles.size() == channels)
        return;
    layout = Downmix::Resolve(nullptr, channels, order, RegionInterpretation(path));
}

int64_t RegionWholeOrFrames(float seconds, int64_t fileRate, int64_t fileFrames)
{
    if (!(seconds > 0.0f))
        return 0;
    if (seconds >= kRegionWholeFile)
        return fileFrames;
    const double v = std::floor((double)fileRate * (double)seconds);
    return v >= (double)fileFrames ? fileFrames : (int64_t)v;
}

} // namespace

namespace {

// What a region read will take from an open file: its frame counts at the
// file rate and the seek. Shared by the interleaved read and the per-channel
// one so both cut the same frames.
struct RegionSpan {
    int64_t seekTo = 0; // first frame read
    int64_t head = 0, body = 0, total = 0;
};

bool RegionPlanSpan(SNDFILE* f, const SF_INFO& info, const std::string& path, float start, float length, float head,
                    float tail, int rate, AAFRegion& region, RegionSpan& span)
{
    if (rate <= 0 || info.frames <= 0 || info.samplerate <= 0 || info.channels <= 0)
        return false;
    region.channels = info.channels;
    region.fileRate = info.samplerate;
    region.layout = Downmix::Layout{};
    if (info.channels > 2)
        region.layout = Downmix::ResolveFile(f, path, info.channels, Downmix::g_fallbackOrder.load(),
                                             RegionInterpretation(path), nullptr);
    region.plan = info.samplerate != rate ? Lanczos16::PlanFor(info.samplerate, rate) : nullptr;

    const int64_t N = info.frames;
    const double R = (double)info.samplerate;
    // A start outside the file (or not a number) reads from frame 0.
    const double sd = (double)((float)R * start);
    int64_t s = 0;
    if (sd >= 0.0 && sd < (double)N)
        s = (int64_t)sd;
    const double want = (double)((float)R * std::max(length, 0.0f));
    const int64_t body = std::max<int64_t>(0, std::min(N - s, want >= (double)N ? N : (int64_t)want));
    int64_t h = std::min(RegionWholeOrFrames(head, info.samplerate, N), s);
    if (region.plan && region.plan->step >= 2)
        h -= h % region.plan->step;
    const int64_t t = std::max<int64_t>(0, std::min(RegionWholeOrFrames(tail, info.samplerate, N), N - s - body));
    span.head = h;
    span.body = body;
    span.total = h + body + t;
    span.seekTo = s - h;
    // The interleaved buffer is indexed in size_t; refuse what cannot fit.
    if (span.total <= 0 || span.total > std::numeric_limits<int64_t>::max() / info.channels)
        return false;
    return span.seekTo <= 0 || sf_seek(f, span.seekTo, SEEK_SET) >= 0;
}

// Head and body recomputed from the frames actually read.
void RegionSettle(AAFRegion& region, const RegionSpan& span, int64_t got)
{
    region.frames = got;
    region.head = std::min<int64_t>(got, span.head);
    region.body = std::max<int64_t>(0, std::min<int64_t>(got - region.head, span.body));
}

} // namespace

bool AAFReadRegionRaw(const std::string& path, float start, float length, float head, float tail, int rate,
                      AAFRegion& region)
{
    SF_INFO info{};
    SNDFILE* f = OpenSoundFile(path, info);
    if (!f)
        return false;
    RegionSpan span;
    if (!RegionPlanSpan(f, info, path, start, length, head, tail, rate, region, span)) {
        sf_close(f);
        return false;
    }
    try {
        region.samples.assign((size_t)(span.total * info.channels), 0.0f);
    } catch (...) {
        sf_close(f);
        return false;
    }
    const sf_count_t got = sf_readf_float(f, region.samples.data(), span.total);
    sf_close(f);
    if (got < 1) {
        region.samples.clear();
        return false;
    }
    if (got < span.total)
        region.samples.resize((size_t)(got * info.channels));
    RegionSettle(region, span, got);
    return true;
}

void AAFResampleTo(const std::vector<float>& input, const AAFRegion& region, std::vector<float>& output)
{
    const int64_t n = (int64_t)input.size();
    int64_t needed = 0;
    if (region.plan) {
        const int64_t p = region.plan->step, q = region.plan->phases;
        const int64_t len = std::max<int64_t>(0, n * q / p);
        output.assign((size_t)len, 0.0f);
        // Run gives At's samples (within 1e-6, exactly near the ends) a run at a time.
        if (len > 0)
            region.plan->Run(input.data(), 0, n, 0, len, output.data());
        needed = region.head * q / p + region.body * q / p + 1;
    } else {
        output = input;
        needed = region.head + region.body;
    }
    if ((int64_t)output.size() < needed)
        output.resize((size_t)needed, 0.0f);
}

bool ReadMultichannelRegion(const std::string& path, float start, float length, float head, float tail, int rate,
                            std::vector<std::vector<float>>& out, int& headFrames, int& channels)
{
    // The same frames AAFReadRegionRaw takes, read in blocks and split into
    // channels on the way, so a long source is never held twice (interleaved
    // beside planar); each channel is converted and its file-rate copy freed
    // before the next.
    SF_INFO info{};
    SNDFILE* f = OpenSoundFile(path, info);
    if (!f)
        return false;
    AAFRegion region;
    RegionSpan span;
    if (!RegionPlanSpan(f, info, path, start, length, head, tail, rate, region, span)) {
        sf_close(f);
        return false;
    }
    const int C = info.channels;
    std::vector<std::vector<float>> planar((size_t)C);
    int64_t got = 0;
    try {
        for (std::vector<float>& ch : planar)
            ch.reserve((size_t)span.total);
        constexpr int64_t kBlock = 65536;
        std::vector<float> block((size_t)(kBlock * C));
        while (got < span.total) {
            const sf_count_t want = (sf_count_t)std::min(kBlock, span.total - got);
            const sf_count_t n = sf_readf_float(f, block.data(), want);
            if (n <= 0)
                break;
            for (int c = 0; c < C; c++) {
                std::vector<float>& ch = planar[(size_t)c];
                for (sf_count_t i = 0; i < n; i++)
                    ch.push_back(block[(size_t)(i * C + c)]);
            }
            got += n;
            if (n < want)
                break;
        }
    } catch (...) {
        sf_close(f);
        return false;
    }
    sf_close(f);
    if (got < 1)
        return false;
    RegionSettle(region, span, got);
    std::vector<std::vector<float>> result((size_t)C);
    try {
        for (int c = 0; c < C; c++) {
            if (region.plan) {
                AAFResampleTo(planar[(size_t)c], region, result[(size_t)c]);
                std::vector<float>().swap(planar[(size_t)c]);
            } else {
                // AAFResampleTo without a plan is a copy padded to head + body.
                result[(size_t)c] = std::move(planar[(size_t)c]);
                if ((int64_t)result[(size_t)c].size() < region.head + region.body)
                    result[(size_t)c].resize((size_t)(region.head + region.body), 0.0f);
            }
        }
    } catch (...) {
        return false;
    }
    channels = C;
    out = std::move(result);
    headFrames = (int)(region.plan ? region.head * region.plan->phases / region.plan->step : region.head);
    return !out.empty() && !out[0].empty();
}

bool ReadRegionNative(const ResultBlock& result, int rate, int order, std::vector<std::vector<float>>& out,
                      Downmix::Layout& layout)
{
    if (!RegionResolveLayout(result.filepath, order, layout))
        return false;
    const bool fourAmbi = layout.ambisonic && layout.roles.size() == 4;
    if (!layout.known && !fourAmbi)
        return false;
    int headFrames = 0, channels = 0;
    std::vector<std::vector<float>> read;
    if (!ReadMultichannelRegion(result.filepath, result.sourceOffset, result.sourceDuration, 0.0f, 0.0f, rate, read,
                                headFrames, channels) ||
        channels <= 0)
        return false;
    if (!(fourAmbi && channels == 4))
        RegionRelayout(result.filepath, channels, order, layout);
    out = std::move(read);
    return true;
}

void ApplyFillChunkNative(const FillNativeWindows::Placement& chunk, const float* src, int64_t srcFrames, float* out,
                          int64_t outBase, int64_t outCount)
{
    // Only the chunk frames whose output lies in [outBase, outBase + outCount).
    const int64_t jFirst = std::max<int64_t>(0, outBase - chunk.outStart);
    const int64_t jEnd = std::min<int64_t>(chunk.length, outBase + outCount - chunk.outStart);
    const float xf = (float)chunk.crossfade;
    for (int64_t j = jFirst; j < jEnd; j++) {
        const int64_t sf = (int64_t)chunk.srcStart + j;
        if (sf < 0 || sf >= srcFrames)
            continue;
        float& o = out[chunk.outStart + j - outBase];
        if (j < chunk.crossfade) {
            float gin = 0.0f, gout = 0.0f;
            XfGains((float)j / xf, gin, gout);
            o = src[sf] * gin + o * gout;
        } else {
            o = src[sf];
        }
    }
}

namespace {

// Placements of a block's chunk list (up to its chunk count): chunk c at
// P_c - X_c, P_c the net length of the chunks before it.
void FillPlacements(const CachedAudio& block, std::vector<FillNativeWindows::Placement>& out)
{
    out.clear();
    const size_t n = std::min<size_t>((size_t)std::max(block.chunkCount, 0), block.fillChunks.size());
    int64_t P = 0;
    for (size_t c = 0; c < n; c++) {
        const CachedAudio::FillChunk& k = block.fillChunks[c];
        FillNativeWindows::Placement p;
        p.outStart = (int)(P - k.x);
        p.srcStart = k.s;
        p.length = k.l;
        p.crossfade = k.x;
        out.push_back(p);
        P += (int64_t)k.l - k.x;
    }
}

// Output frames of a fill: the rate times the result's duration, truncated.
int64_t FillOutputFrames(const ResultBlock& result, int rate)
{
    const double n = (double)rate * (double)result.duration;
    return n >= 1.0 && n < 2147483647.0 ? (int64_t)n : 0;
}

// The whole source for a fill. Chunk source frames count from the result's
// sourceOffset, as the fill walk stored them.
bool FillReadSources(const ResultBlock& result, int rate, std::vector<std::vector<float>>& sources, int& channels)
{
    int headFrames = 0;
    channels = 0;
    return ReadMultichannelRegion(result.filepath, result.sourceOffset, kRegionWholeLength, 0.0f, 0.0f, rate, sources,
                                  headFrames, channels) &&
           channels > 0 && !sources.empty();
}

} // namespace

bool ReconstructFillNative(const ResultBlock& result, const CachedAudio& block, int rate, int order,
                           std::vector<std::vector<float>>& out, Downmix::Layout& layout)
{
    if (!RegionResolveLayout(result.filepath, order, layout) || !layout.known)
        return false;
    std::vector<std::vector<float>> sources;
    int channels = 0;
    if (!FillReadSources(result, rate, sources, channels))
        return false;
    // A pitched fill is varispeeded after the rebuild: it is rebuilt over the
    // source length the pitch consumes (its chunk list covers that much), or
    // the sped-up audio would end early and leave the block's tail silent.
    int64_t n = FillOutputFrames(result, rate);
    if (std::fabs(result.pitchShift) > 0.01f && n >= 1) {
        const double pitched = (double)n * std::exp2((double)result.pitchShift / 12.0);
        n = pitched >= 1.0 && pitched < 2147483647.0 ? (int64_t)pitched : 0;
    }
    if (n < 1)
        return false;
    std::vector<FillNativeWindows::Placement> chunks;
    FillPlacements(block, chunks);
    out.assign(sources.size(), std::vector<float>((size_t)n, 0.0f));
    for (size_t c = 0; c < sources.size(); c++)
        for (const FillNativeWindows::Placement& p : chunks)
            ApplyFillChunkNative(p, sources[c].data(), (int64_t)sources[c].size(), out[c].data(), 0, n);
    RegionRelayout(result.filepath, channels, order, layout);
    return true;
}

bool FillNativeWindows::Open(const ResultBlock& result, const CachedAudio& block, int rate, int order,
                             Downmix::Layout& layout)
{
    active = false;
    if (!RegionResolveLayout(result.filepath, order, layout) || !layout.known)
        return false;
    int count = 0;
    if (!FillReadSources(result, rate, sources, count))
        return false;
    sourceFrames = (int)std::min<size_t>(sources[0].size(), (size_t)std::numeric_limits<int>::max());
    totalFrames = (int)FillOutputFrames(result, rate);
    if (totalFrames <= 0)
        return false;
    channels = count;
    FillPlacements(block, chunks);
    RegionRelayout(result.filepath, channels, order, layout);
    active = true;
    return true;
}

void FillNativeWindows::Window(int channel, int64_t start, int length, float* out) const
{
    if (length <= 0)
        return;
    std::fill(out, out + length, 0.0f);
    if (channel < 0 || channel >= (int)sources.size())
        return;
    const int64_t E = std::min<int64_t>(totalFrames, start + length);
    if (start >= E || chunks.empty())
        return;
    // First chunk whose output end lies after start; chunk output ends grow
    // with the chunk index because every chunk's net length is positive.
    size_t lo = 0, hi = chunks.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if ((int64_t)chunks[mid].outStart + chunks[mid].length > start)
            hi = mid;
        else
            lo = mid + 1;
    }
    const size_t first = lo > 0 ? lo - 1 : 0;
    const std::vector<float>& src = sources[(size_t)channel];
    for (size_t c = first; c < chunks.size() && chunks[c].outStart < E; c++)
        ApplyFillChunkNative(chunks[c], src.data(), (int64_t)src.size(), out, start, E - start);
}

// [SECTION] varispeed

namespace SincVarispeedTable {

const float* Get()
{
    static const std::vector<float> s_table = [] {
        std::vector<float> t((size_t)(kPhases + 1) * kTaps);
        auto sinc = [](double u) { return std::fabs(u) < 1e-9 ? 1.0 : std::sin(M_PI * u) / (M_PI * u); };
        for (int i = 0; i <= kPhases; i++) {
            const double f = (double)i / kPhases;
            for (int k = 0; k < kTaps; k++) {
                const double x = (double)(k - 7) - f;
                t[(size_t)i * kTaps + k] = std::fabs(x) < 1e-9 ? 1.0f : (float)(sinc(x) * sinc(x / 8.0));
            }
        }
        return t;
    }();
    return s_table.data();
}

} // namespace SincVarispeedTable

namespace {

void SincVarispeedRange(const float* in, int64_t n, double ratio, int64_t begin, int64_t end, float* out)
{
    const float* table = SincVarispeedTable::Get();
    constexpr int T = SincVarispeedTable::kTaps;
    float w[T];
    for (int64_t i = begin; i < end; i++) {
        const double x = (double)i * ratio;
        const int64_t j = (int64_t)x;
        const double f = x - (double)j;
        const double v = f * SincVarispeedTable::kPhases;
        const int d = std::min((int)v, SincVarispeedTable::kPhases - 1);
        const float t = (float)(v - d);
        const float* r0 = table + (size_t)d * T;
        const float* r1 = r0 + T;
        for (int k = 0; k < T; k++)
            w[k] = r0[k] + (r1[k] - r0[k]) * t;
        double sum = 0.0, wsum = 0.0;
        const int64_t base = j - 7;
        if (base >= 0 && j + 9 <= n) {
            const float* s = in + base;
            for (int k = 0; k < T; k++) {
                sum += (double)w[k] * s[k];
                wsum += w[k];
            }
        } else {
            for (int k = 0; k < T; k++) {
                const int64_t q = base + k;
                if (q < 0 || q >= n)
                    continue;
                sum += (double)w[k] * in[q];
                wsum += w[k];
            }
        }
        out[i] = wsum > 1e-12 ? (float)(sum / wsum) : 0.0f;
    }
}

} // namespace

void SincVarispeed(std::vector<float>& buffer, double ratio)
{
    if (!(ratio > 0.0) || std::fabs(ratio - 1.0) < 1e-9 || !std::isfinite(ratio))
        return;
    const int64_t n = (int64_t)buffer.size();
    const double md = (double)n / ratio + 0.5;
    const int64_t m = md < 9.0e15 ? (int64_t)md : 0;
    if (m < 1) {
        buffer.clear();
        return;
    }
    SincVarispeedTable::Get();
    std::vector<float> out((size_t)m);
    const unsigned hw = Seams::HardwareThreads();
    if (hw >= 2 && m > 262143) {
        const int64_t T = std::min<int64_t>(hw, 8);
        const int64_t per = (m + T - 1) / T;
        ForkJoin((size_t)T, [&](size_t k) {
            const int64_t a = (int64_t)k * per;
            const int64_t b = std::min(m, a + per);
            if (a < b)
                SincVarispeedRange(buffer.data(), n, ratio, a, b, out.data());
        });
    } else {
        SincVarispeedRange(buffer.data(), n, ratio, 0, m, out.data());
    }
    buffer.swap(out);
}
