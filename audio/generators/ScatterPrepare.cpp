// Scatter slice preparation: the stretches of each source that a layer's
// hits play are read once, folded to mono at the mix rate, cut into slices
// and levelled per source; each hit gets its fade-in time and, with a
// project scale, a rate tuned onto it. Regions and per-slice values are
// shared through g_scatterCache, whose lock is never held while a file is
// read or a slice analysed.
#include "audio/cache/AudioMixerState.h"

#include "dsp/Lanczos16.h"
#include "dsp/PitchDetect.h"
#include "dsp/ScaleType.h"
#include "model/SoundFile.h"
#include "platform/FloatOrder.h"
#include "platform/NumConv.h"
#include "platform/NumText.h"

#include <algorithm>
#include <cmath>

namespace {

// Turns a layer's hits into the slices and adjusted hits that the mixer plays. ScatterPrepare
// gathers the longest length wanted per slice key, has ScatterSpans merge these into stretches of
// file and ScatterLoadRegions fetch them, then cuts and levels the slices. Fade-ins and tuning
// come last, because both analyse finished slices. Hits without a usable slice stay in the list,
// where the mixer finds no data for them and passes over them.
constexpr int64_t kReadChunk = 65536; // frames per read while folding to mono

// The loudest window of a slice (up to w frames) as RMS.
double LoudestLevel(const std::vector<float>& s, int w)
{
    // A slice shorter than the window is measured whole.
    const size_t m = std::min(s.size(), (size_t)w);
    if (m == 0)
        return 0.0;
    double sum = 0.0;
    for (size_t i = 0; i < m; i++)
        sum += (double)s[i] * (double)s[i];
    double best = sum;
    for (size_t i = m; i < s.size(); i++) {
        // Sliding the window adds the newest square and drops the oldest, so the cost does not
        // grow with w.
        sum += (double)s[i] * (double)s[i] - (double)s[i - m] * (double)s[i - m];
        best = std::max(best, sum);
    }
    return std::sqrt(std::max(best, 0.0) / (double)m);
}

// The slice's note as a MIDI number with fraction, -1 when none is found.
float SliceNote(const std::vector<float>& s, int rate)
{
    const int64_t n = (int64_t)s.size();
    // Passes over the attack, which blurs the pitch: 20 ms, 960 frames at 48000, or a quarter of a
    // slice too short for that. At least 512 frames must remain, and no more than 8192 are
    // analysed.
    const int64_t skip = std::min<int64_t>(rate / 50, n / 4);
    int64_t m = n - skip;
    if (m < 512)
        return -1.0f;
    m = std::min<int64_t>(m, 8192);
    float confidence = 0.0f;
    const float f0 = DetectPitchHybrid(s.data() + skip, (int)m, (float)rate, confidence);
    // The negated test also turns away a NaN pitch or confidence. Notes that pass lie between
    // about 15 and 124, so a negative result can only mean none was found.
    if (!(f0 > 20.0f && f0 < 10000.0f && confidence > 0.25f))
        return -1.0f;
    // 440 Hz gives 69 and 450 Hz about 69.39. The fraction is kept because the tuning has to
    // correct it too.
    const double k = 12.0 * std::log2((double)f0 / 440.0) + 69.0;
    const double r = std::round(k);
    return (float)(std::clamp(r, 0.0, 127.0) + (k - r));
}

// The cache key of a value measured on a slice. The sample count is part of it, since the same
// start cut to another length may measure differently. The format in what must take an int, a long
// long and a size_t in that order.
std::string SliceText(const std::string& path, const char* what, int rate, int64_t ms, size_t count)
{
    return path + Num::CFormat(what, rate, (long long)ms, count);
}

} // namespace

std::vector<AudioMixerState::ScatterSpan> AudioMixerState::ScatterSpans(std::vector<std::pair<double, double>> needs)
{
    // Plain comparison with NaN would break the ordering std::sort relies on, so NaN goes last
    // here and is dropped in the loop.
    std::sort(needs.begin(), needs.end(), [](const std::pair<double, double>& x, const std::pair<double, double>& y) {
        if (Num::LessNanLast(x.first, y.first))
            return true;
        if (Num::LessNanLast(y.first, x.first))
            return false;
        return Num::LessNanLast(x.second, y.second);
    });
    std::vector<ScatterSpan> spans;
    for (const auto& [start, len] : needs) {
        if (!std::isfinite(start) || !std::isfinite(len))
            continue;
        // Spans begin and end on whole seconds with a little room on both sides, so slightly
        // different needs lead to the same cached region. A need at 3.2 s of 0.5 s becomes second
        // 3 to 4.
        const double a = std::floor(std::max(start - 0.01, 0.0));
        const double b = std::ceil(start + len + 0.02);
        // Needs are sorted by start, so just the last span can be near enough to join. A gap of up
        // to 2 s is read through: after span 3 to 4, a need at 5.9 s of 0.5 s extends it to 3 to
        // 7. The max keeps a need lying inside the span from shortening it.
        if (!spans.empty() && a <= spans.back().start + spans.back().length + 2.0) {
            ScatterSpan& s = spans.back();
            s.length = std::max(b - s.start, s.length);
        } else {
            spans.push_back({a, b - a});
        }
    }
    return spans;
}

std::string AudioMixerState::ScatterRegionKey(const std::string& path, int rate, const ScatterSpan& span)
{
    // Printing without decimals loses nothing as long as the span comes from ScatterSpans;
    // fractional spans could collide on one key.
    return path + Num::CFormat("|%d|%.0f|%.0f", rate, span.start, span.length);
}

void AudioMixerState::ScatterResample(const std::vector<float>& in, int fromRate, int toRate, std::vector<float>& out)
{
    // Equal rates need no filtering, and a rate of zero or less cannot be converted, so both copy
    // the input.
    if (fromRate <= 0 || toRate <= 0 || fromRate == toRate) {
        out = in;
        return;
    }
    // The length scales with the rates: 1000 frames from 96000 to 48000 give 500. An input too
    // short for one output frame leaves out empty.
    const double count = (double)in.size() / ((double)fromRate / (double)toRate);
    const int64_t n = Num::ToInt<int64_t>(count);
    out.assign(n < 1 ? 0 : (size_t)n, 0.0f);
    if (n < 1)
        return;
    const Lanczos16::Plan* plan = Lanczos16::PlanFor(fromRate, toRate);
    plan->Run(in.data(), 0, (int64_t)in.size(), 0, n, out.data());
}

void AudioMixerState::ScatterLoadRegions(const std::string& path, int rate, const std::vector<ScatterSpan>& spans,
                                         std::vector<ScatterAudioCache::RegionPtr>& out)
{
    // The result runs parallel to spans, and an entry stays null when its span could not be read,
    // so callers must test each one. Failures are not cached and are tried again on the next call.
    out.assign(spans.size(), nullptr);
    std::vector<size_t> missing;
    for (size_t i = 0; i < spans.size(); i++) {
        out[i] = g_scatterCache.FindRegion(ScatterRegionKey(path, rate, spans[i]));
        if (!out[i])
            missing.push_back(i);
    }
    // With each span in the cache the file is not opened at all.
    if (missing.empty())
        return;

    SoundFileReader f(path);
    const int64_t frames = f.info.frames;
    const int R = f.info.samplerate, C = f.info.channels;
    if (!f.sf || frames <= 0 || R <= 0 || C <= 0)
        return;
    std::vector<float> buf;
    for (size_t i : missing) {
        const ScatterSpan& span = spans[i];
        // Span seconds become frames at the file's own rate and are cut at its end; a span wholly
        // past the end has count 0 and is skipped.
        const int64_t first = std::min(frames, Num::ToInt<int64_t>(span.start * R));
        const int64_t count = std::min(frames - first, Num::ToInt<int64_t>((double)R * span.length));
        if (count <= 0 || sf_seek(f.sf, first, SEEK_SET) != first)
            continue;
        // Folded to mono chunk by chunk, so a long span never holds all of
        // its channels at once. Non-finite samples count as silence.
        std::vector<float> mono;
        mono.reserve((size_t)count);
        // Channels are averaged, not summed, so the mono level cannot exceed that of the loudest
        // channel.
        const float inv = 1.0f / (float)C;
        int64_t left = count;
        while (left > 0) {
            const int64_t want = std::min(left, kReadChunk);
            buf.resize((size_t)(want * C));
            const int64_t got = sf_readf_float(f.sf, buf.data(), want);
            if (got <= 0)
                break;
            for (int64_t j = 0; j < got; j++) {
                float sum = 0.0f;
                for (int ch = 0; ch < C; ch++) {
                    const float v = buf[(size_t)(j * C + ch)];
                    sum += std::isfinite(v) ? v : 0.0f;
                }
                mono.push_back(sum * inv);
            }
            left -= got;
            // A short read ends the span, and what was read so far is still used.
            if (got < want)
                break;
        }
        if (mono.empty())
            continue;
        auto region = std::make_shared<ScatterAudioCache::Region>();
        // The start is taken from the frame really sought, so that slices are cut relative to the
        // true position.
        region->start = (double)first / R;
        region->rate = rate;
        ScatterResample(mono, R, rate, region->samples);
        out[i] = region;
        // The region is stored once it is complete, because from then on others may read it
        // through the cache.
        g_scatterCache.StoreRegion(ScatterRegionKey(path, rate, span), region);
    }
}

bool AudioMixerState::ScatterSliceIsTransient(const std::vector<float>& slice, int rate)
{
    // Windows of 5 ms, 240 frames at 48000. Fewer than 12 of them, under 60 ms, leave too little
    // to judge and count as transient.
    const int w = std::max(16, rate / 200);
    const size_t d = slice.size() / (size_t)w;
    if (d < 12)
        return true;
    std::vector<double> rms(d);
    double best = -1.0;
    size_t peakAt = 0;
    for (size_t j = 0; j < d; j++) {
        double sum = 0.0;
        for (size_t i = j * (size_t)w; i < (j + 1) * (size_t)w; i++)
            sum += (double)slice[i] * (double)slice[i];
        rms[j] = std::sqrt(sum / w);
        // The strict comparison keeps the earliest of equal peaks.
        if (rms[j] > best) {
            best = rms[j];
            peakAt = j;
        }
    }
    if (best < 1e-6)
        return true;
    // The last two fifths of the windows: 8 of 20.
    const size_t tail = 2 * d / 5;
    double tailSum = 0.0;
    for (size_t j = d - tail; j < d; j++)
        tailSum += rms[j] * rms[j];
    const double tailRms = tail > 0 ? std::sqrt(tailSum / (double)tail) : 0.0;
    // A transient peaks within its first 25 ms and has died down to under 35 percent of that peak
    // in its tail. Failing either makes the slice soft.
    return (double)peakAt * w / rate < 0.025 && tailRms < 0.35 * best;
}

void AudioMixerState::ScatterPrepare(const ResultBlock& result, int rate, ScaleType scale, int root,
                                     Scatter::SliceMap& slices, std::vector<ScatterHit>& hits)
{
    const size_t nSources = result.scatterSources().size();

    // 1. The longest length wanted of every (source, ms).
    std::map<std::pair<int32_t, int64_t>, double> needs;
    for (const ScatterHit& h : result.scatterHits()) {
        if (h.source >= nSources || !std::isfinite(h.sliceStart) || !std::isfinite(h.sliceLen))
            continue;
        // Hits sharing a key share one slice, so it must serve the longest: lengths 0.3 and 0.5 s
        // at the same start give one slice of 0.5 s.
        const auto key = Scatter::SliceKeyOf(h);
        auto [it, added] = needs.emplace(key, (double)h.sliceLen);
        if (!added)
            it->second = std::max(it->second, (double)h.sliceLen);
    }

    // 2.-3. Regions and slices, source by source.
    slices.clear();
    auto it = needs.begin();
    while (it != needs.end()) {
        const int32_t s = it->first.first;
        // The map sorts by source first, so all needs of one source lie between it and end and its
        // file is handled in one go.
        auto end = it;
        std::vector<std::pair<double, double>> pairs;
        for (; end != needs.end() && end->first.first == s; ++end)
            pairs.push_back({(double)end->first.second / 1000.0, end->second});
        const std::string& path = result.scatterSources()[(size_t)s].filepath;
        std::vector<ScatterAudioCache::RegionPtr> regions;
        ScatterLoadRegions(path, rate, ScatterSpans(pairs), regions);
        for (auto n = it; n != end; ++n) {
            const int64_t ms = n->first.second;
            const double len = n->second;
            for (const ScatterAudioCache::RegionPtr& r : regions) {
                if (!r)
                    continue;
                const int64_t count = (int64_t)r->samples.size();
                // The small tolerance accepts a start that rounding puts just before the region. A
                // start of 3.2 s in a region from 3 s gives q = 0.2, sample 9600 at 48000.
                const double q = (double)ms / 1000.0 - r->start;
                if (q < -1e-6 || q * rate >= (double)count)
                    continue;
                const int64_t a = std::max<int64_t>(Num::RoundToInt<int64_t>(q * rate), 0);
                const int64_t b = std::min(a + Num::CeilToInt<int64_t>((len + 0.002) * rate), count);
                // Copies the samples, since levelling changes them and the region is shared
                // through the cache. At least two are needed, the least MixSlice will play, and 2
                // ms extra are taken where the region has them.
                if (a + 1 < b)
                    slices[n->first].assign(r->samples.begin() + a, r->samples.begin() + b);
                break;
            }
        }

        // 4. One level for all slices of the source: the median of their
        // loudest windows brought toward 0.25.
        const int w = std::max(16, rate / 10);
        std::vector<double> levels;
        for (auto n = slices.lower_bound({s, INT64_MIN}); n != slices.end() && n->first.first == s; ++n)
            levels.push_back(LoudestLevel(n->second, w));
        if (!levels.empty()) {
            std::sort(levels.begin(), levels.end());
            // The median keeps one very loud or quiet slice from setting the level, and the shared
            // gain preserves the differences between slices. A median of 0.05 gives a gain of 5; a
            // near-silent source is left as it is.
            const double med = levels[levels.size() / 2];
            if (med >= 1e-6) {
                const float g = (float)std::clamp(0.25 / med, 0.0625, 16.0);
                for (auto n = slices.lower_bound({s, INT64_MIN}); n != slices.end() && n->first.first == s; ++n)
                    for (float& v : n->second)
                        v *= g;
            }
        }
        it = end;
    }

    // 5.-6. The prepared hits and their fade-in times.
    hits = result.scatterHits();
    std::map<std::pair<int32_t, int64_t>, bool> soft; // slice -> not transient
    // At zero or below each slice decides its own attack, at 1 all hits are hard and at 2 or above
    // all are soft, so the analysis is needed in the first case alone.
    if (result.scatterAttack() <= 0) {
        for (const auto& [key, s] : slices) {
            const std::string text = SliceText(result.scatterSources()[(size_t)key.first].filepath, "|atk|%d|%lld|%zu",
                                               rate, key.second, s.size());
            std::optional<float> v = g_scatterCache.FindPitch(text);
            if (!v) {
                // The verdict is kept as 0 or 1 in the pitch cache, where the atk mark in its key
                // sets it apart from a note.
                v = ScatterSliceIsTransient(s, rate) ? 0.0f : 1.0f;
                g_scatterCache.StorePitch(text, *v);
            }
            soft[key] = *v > 0.5f;
        }
    }
    for (ScatterHit& h : hits) {
        // The fade-in takes 40 percent of the played length, within 0.01 to 1 s: a slice of 1 s at
        // rate 2 lasts 0.5 s and gets 0.2 s. It uses the rate before tuning.
        const float softTime = (float)std::clamp((double)h.sliceLen / std::max((double)h.rate, 1.0) *
                                                     Scatter::MoveFactor(h) * 0.4,
                                                 0.01, 1.0);
        if (result.scatterAttack() >= 2) {
            h.attackTime = softTime;
        } else if (result.scatterAttack() == 1) {
            // Zero selects the hard envelope in the mixer, which still has its ramp of 1 ms.
            h.attackTime = 0.0f;
        } else {
            auto f = h.source < nSources ? soft.find(Scatter::SliceKeyOf(h)) : soft.end();
            h.attackTime = f != soft.end() && f->second ? softTime : 0.0f;
        }
    }

    // 7. Rates tuned so each slice's note lands on the scale.
    if (scale == ScaleType::Off)
        return;
    std::map<std::pair<int32_t, int64_t>, float> notes;
    for (const auto& [key, s] : slices) {
        const std::string text =
            SliceText(result.scatterSources()[(size_t)key.first].filepath, "|%d|%lld|%zu", rate, key.second, s.size());
        std::optional<float> p = g_scatterCache.FindPitch(text);
        if (!p) {
            // A result of -1 is stored as well, so a slice without a note is not analysed again.
            p = SliceNote(s, rate);
            g_scatterCache.StorePitch(text, *p);
        }
        notes[key] = *p;
    }
    for (ScatterHit& h : hits) {
        if (h.source >= nSources)
            continue;
        auto n = notes.find(Scatter::SliceKeyOf(h));
        if (n == notes.end() || n->second < 0.0f)
            continue;
        // The pitch heard is the slice's note shifted by the hit's rate, so the correction is
        // worked out for the sum. The floor of 0.01 keeps the logarithm finite.
        const float c =
            ComputeScaleCorrection(12.0f * std::log2(std::max(h.rate, 0.01f)) + n->second, scale, root);
        // The correction is in semitones: -0.4 multiplies the rate by about 0.977.
        h.rate = h.rate * std::exp2(c / 12.0f);
    }
}
