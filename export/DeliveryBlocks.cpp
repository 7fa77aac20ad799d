// The WAV delivery rendered and written in blocks of kWavStreamBlock frames,
// so a film-length reel needs the memory of a few blocks, not of its length.
// A file whose level depends on the whole of it is rendered more than once:
// a first pass measures (the mix's loudness, the true peak after its limiter,
// a stem's or track's peak for the never-clip levelling) and the last pass
// renders again and hands the blocks to the streamed writers. Every block
// cursor, filter, reverb and limiter carries its state from one block to the
// next, so the files are the bytes of the whole-buffer render.
//
// [SECTION] the render of one file, block by block
// [SECTION] mixdown
// [SECTION] stems, reverb stem, tracks
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "dsp/DeconEQ.h"
#include "dsp/Downmix.h"
#include "dsp/LUFSMeter.h"
#include "dsp/ReverbParams.h"
#include "dsp/Spatial.h"
#include "dsp/TruePeak.h"
#include "export/BlockEnvelope.h"
#include "export/DeliveryFit.h"
#include "export/DeliveryWav.h"
#include "export/FillAhead.h"
#include "export/LayoutRender.h"
#include "export/MasterLimiter.h"
#include "export/OfflineRender.h"
#include "export/PeakLanes.h"
#include "export/ReverbAhead.h"
#include "export/ReverbStem.h"
#include "export/WavExportCall.h"
#include "model/ResultBlock.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>

// [SECTION] the render of one file, block by block

namespace {

constexpr int64_t kDbBlock = kWavStreamBlock;

struct DbLayer {
    size_t index = 0; // cache position
    float gain = 1.0f;
    float lfe = 0.0f;
    int64_t start = 0; // output frame of the block's frame 0
};

struct DbCursor {
    size_t layer = 0;
    BlockRenderCursor pair;
    LayoutBlockCursor bed;
    int64_t end = 0;
};

// The sum the whole render makes of some blocks, handed out block by block
// from frame 0 on: blocks are opened when the output reaches them and
// dropped once past, added in cache order as the whole render adds them.
struct DbRender {
    WavExportCall* call = nullptr;
    bool bed = false;       // layout cursors into target; else pair cursors
    int cursorChannels = 2; // pair cursors: a stereo pair, or a 5.1 / 7.1 bed
    int channels = 2;
    Downmix::TargetLayout target;
    bool withHalo = false;
    bool withReverb = false; // the mix's reverb: its stereo return, on a bed its eight lines
    std::vector<DbLayer> layers;

    std::vector<size_t> byStart;
    size_t nextToOpen = 0;
    std::vector<std::unique_ptr<DbCursor>> open;
    DiffuseBedStream diffuse;
    ReverbAhead reverb;
    bool reverbLive = false;
    std::vector<std::vector<float>> out, halo;
    std::vector<float*> outPtrs;

    // The blocks take(i) chooses, each at gainOf(i) (and lfeOf(i) into a bed's LFE).
    template <class Take, class Gain, class Lfe> void Choose(Take&& take, Gain&& gainOf, Lfe&& lfeOf)
    {
        const auto& blocks = call->mixer.blocks;
        for (size_t i = 0; i < blocks.size(); i++) {
            if (!take(i))
                continue;
            DbLayer l;
            l.index = i;
            l.gain = gainOf(i);
            l.lfe = lfeOf(i);
            l.start = BlockStartFrame((double)blocks[i].start, call->start, call->rate);
            layers.push_back(l);
        }
    }

    bool Begin(const char* what)
    {
        if (!call->AllocBuffers(out, channels, kDbBlock, what))
            return false;
        if (withHalo && !call->AllocBuffers(halo, 2, kDbBlock, what))
            return false;
        outPtrs.resize(out.size());
        for (size_t c = 0; c < out.size(); c++)
            outPtrs[c] = out[c].data();
        byStart.resize(layers.size());
        for (size_t k = 0; k < layers.size(); k++)
            byStart[k] = k;
        std::stable_sort(byStart.begin(), byStart.end(),
                         [&](size_t a, size_t b) { return layers[a].start < layers[b].start; });
        if (withHalo)
            diffuse.Begin(call->rate, target);
        const ReverbParams* rv = call->params.reverb;
        if (withReverb && rv && rv->enabled)
            reverbLive = reverb.Open(call->mixer, *rv, call->rate, call->duration, call->start, bed, kDbBlock);
        return true;
    }

    // Output frames [o0, o0 + n) into out; n at most kDbBlock, o0 where the
    // previous block ended.
    void Render(int64_t o0, int64_t n)
    {
        for (std::vector<float>& c : out)
            std::fill(c.begin(), c.begin() + n, 0.0f);
        for (std::vector<float>& c : halo)
            std::fill(c.begin(), c.begin() + n, 0.0f);
        const int64_t o1 = o0 + n;
        const AudioMixerState& mixer = call->mixer;
        while (nextToOpen < byStart.size() && layers[byStart[nextToOpen]].start < o1) {
            const size_t li = byStart[nextToOpen++];
            const DbLayer& l = layers[li];
            const CachedAudio& b = mixer.blocks[l.index];
            auto c = std::make_unique<DbCursor>();
            c->layer = li;
            bool ok;
            if (bed) {
                ok = c->bed.Open(b, (int)l.index, mixer, call->results, target, call->frames, call->rate, l.gain,
                                 call->start, Downmix::kTargetStereo, call->params.spatialDiffuse, withHalo);
                c->end = c->bed.End();
            } else {
                ok = c->pair.Open(b, (int)l.index, mixer, cursorChannels, call->frames, call->rate, l.gain,
                                  call->start, l.lfe);
                c->end = c->pair.End();
            }
            if (!ok)
                continue;
            auto at = std::lower_bound(open.begin(), open.end(), li,
                                       [](const std::unique_ptr<DbCursor>& x, size_t v) { return x->layer < v; });
            open.insert(at, std::move(c));
        }
        for (size_t k = 0; k < open.size();) {
            DbCursor& c = *open[k];
            if (bed)
                c.bed.Add(outPtrs.data(), (int)outPtrs.size(), withHalo ? halo[0].data() : nullptr,
                          withHalo ? halo[1].data() : nullptr, o0, n);
            else
                c.pair.Add(outPtrs.data(), o0, n);
            if (c.end <= o1)
                open.erase(open.begin() + (std::ptrdiff_t)k);
            else
                k++;
        }
        if (withHalo)
            diffuse.Add(halo[0].data(), halo[1].data(), n, outPtrs.data(), (int)outPtrs.size());
        if (reverbLive && o0 < reverb.Frames()) {
            // The reverb's own pieces: whole blocks from frame 0 up to its
            // length, which may pass the file's by a frame.
            const ReverbAhead::Piece wet = reverb.Take(o0);
            const int64_t use = std::min(wet.count, n);
            if (!bed) {
                for (int64_t i = 0; i < use; i++) {
                    out[0][(size_t)i] += wet.left[(size_t)i];
                    out[1][(size_t)i] += wet.right[(size_t)i];
                }
            } else if (wet.lines) {
                AccumulateReverbBed(*wet.lines, use, target, out);
            }
            reverb.GiveBack();
        }
    }
};

// The stems, tracks and reverb stem take the mix's loudness gain.
void DbScaleToMixLoudness(const WavExportCall& call, float* const* planes, int channels, int64_t n)
{
    const float g = call.params.mixLoudnessGain;
    if (!std::isfinite(g) || std::fabs(g - 1.0f) < kLoudnessGainEpsilon)
        return;
    for (int c = 0; c < channels; c++)
        for (int64_t i = 0; i < n; i++)
            planes[c][i] *= g;
}

// The file's channels in the order the file carries them: by ascending mask
// bit for a bed target, as rendered otherwise.
std::vector<int> DbFileOrder(int targetIndex, int channels, bool bedTarget)
{
    std::vector<int> order;
    if (bedTarget)
        Downmix::FileChannelOrder(Downmix::TargetRef(targetIndex), order);
    if ((int)order.size() != channels) {
        order.resize((size_t)channels);
        for (int c = 0; c < channels; c++)
            order[(size_t)c] = c;
    }
    return order;
}

void DbCopyOut(const std::vector<float*>& from, const std::vector<int>& order, float* const* planes, int64_t n)
{
    for (size_t c = 0; c < order.size(); c++)
        std::copy_n(from[(size_t)order[c]], n, planes[c]);
}

// The true peak of a file as the never-clip levelling reads it (start
// mirrored; never below the sample peak), over every block of a render.
// The channels are read on export lanes while the next block renders.
template <class Block> float DbPeak(int channels, int64_t frames, Block&& block)
{
    PeakLanes tp;
    tp.Begin(channels, true, kDbBlock);
    for (int64_t o0 = 0; o0 < frames; o0 += kDbBlock) {
        const int64_t n = std::min(kDbBlock, frames - o0);
        const float* const* planes = block(o0, n);
        tp.Add(planes, n);
    }
    return tp.Finish();
}

} // namespace

// [SECTION] mixdown

bool WavMixdownBlocked(WavExportCall& call, const std::string& path, const char* name, float& given)
{
    const WavExportParams& p = call.params;
    const bool stereo = p.layoutIndex == Downmix::kTargetStereo;
    const Downmix::TargetLayout& target = Downmix::TargetRef(p.layoutIndex);
    const int channels = stereo ? 2 : (int)target.roles.size();
    const int64_t F = call.frames;
    auto setUp = [&](DbRender& r) {
        r.call = &call;
        r.bed = !stereo;
        r.channels = channels;
        r.target = target;
        r.withHalo = !stereo && p.spatialDiffuse > 0.001f;
        r.withReverb = true;
        r.Choose([](size_t) { return true; },
                 [&](size_t i) { return call.BusGain(call.mixer.blocks[i].bus) * call.masterGain; },
                 [](size_t) { return 0.0f; });
    };

    // 1: the loudness over the whole mix; an AmbiX mix by its stereo decode.
    float g = 1.0f;
    if (p.normalizeLoudness) {
        DbRender r;
        setUp(r);
        if (!r.Begin("mixdown"))
            return false;
        const bool ambi = !stereo && target.ambisonic && channels >= 4;
        const int64_t loudFrames = stereo || ambi ? std::min<int64_t>(F, INT_MAX) : F;
        std::vector<float> weights((size_t)channels, 1.0f);
        if (!stereo && !ambi)
            for (int c = 0; c < channels; c++)
                weights[(size_t)c] = LUFSMeter::ChannelWeight(target.roles[(size_t)c]);
        std::vector<float> decodeMatrix;
        std::vector<std::vector<float>> decoded;
        if (ambi) {
            Spatial::DecodeFOA(Downmix::GetTarget(0), decodeMatrix);
            decoded.assign(2, std::vector<float>((size_t)kDbBlock, 0.0f));
        }
        LUFSMeter::Stream meter;
        const bool measuring = meter.Begin(weights.data(), ambi ? 2 : channels, loudFrames, call.rate);
        for (int64_t o0 = 0; measuring && o0 < loudFrames; o0 += kDbBlock) {
            const int64_t n = std::min(kDbBlock, loudFrames - o0);
            r.Render(o0, n);
            if (ambi) {
                for (int64_t i = 0; i < n; i++) {
                    float l = 0.0f, rr = 0.0f;
                    for (int k = 0; k < 4; k++) {
                        l += decodeMatrix[(size_t)k] * r.out[(size_t)k][(size_t)i];
                        rr += decodeMatrix[(size_t)4 + k] * r.out[(size_t)k][(size_t)i];
                    }
                    decoded[0][(size_t)i] = l;
                    decoded[1][(size_t)i] = rr;
                }
                const float* pair[2] = {decoded[0].data(), decoded[1].data()};
                meter.Add(pair, n);
            } else {
                meter.Add(r.outPtrs.data(), n);
            }
        }
        g = LoudnessGainFor(measuring ? meter.Result() : LUFSMeter::kNoMeasurement, p.loudnessTarget);
        if (std::fabs(g - 1.0f) < kLoudnessGainEpsilon)
            g = 1.0f;
    }
    given = g;

    // The mix after the loudness gain and the limiter, block by block.
    auto level = [&](DbRender& r, MasterLimiterState& limiter, int64_t o0, int64_t n) {
        r.Render(o0, n);
        if (g != 1.0f)
            for (std::vector<float>& c : r.out)
                for (int64_t i = 0; i < n; i++)
                    c[(size_t)i] *= g;
        LimitChannels(limiter, r.outPtrs.data(), channels, n);
    };

    // 2: the file as it is without a ceiling, the true peak after the
    // limiter read on the way; a peak that asks for the ceiling after all
    // has the file written again under it.
    const std::vector<int> order = DbFileOrder(p.layoutIndex, channels, !stereo);
    auto write = [&](const WavBlockFill& fill) {
        if (stereo)
            return WriteBWFStereoStreamed(path, F, 0.0f, fill, call.rate, call.timeRef, name, call.fileIXML);
        return WriteBWFMultiStreamed(path, channels, F, 0.0f, fill, target.channelMask, call.rate, call.timeRef,
                                     name, target.ambisonic, target.stampChannelMask, call.fileIXML);
    };
    float ceiling = 1.0f;
    {
        DbRender r;
        setUp(r);
        if (!r.Begin("mixdown"))
            return false;
        MasterLimiterState limiter = MasterLimiterFor(call.mixer.limiterThreshold, call.rate);
        PeakLanes tp;
        tp.Begin(channels, true, kDbBlock);
        const WavBlockFill fill = [&](int64_t first, int64_t count, float* const* planes) {
            level(r, limiter, first, count);
            tp.Add(r.outPtrs.data(), count);
            DbCopyOut(r.outPtrs, order, planes, count);
            return true;
        };
        FillAhead ahead;
        ahead.Start(channels, F, kDbBlock, fill);
        if (!write(ahead.Reader()))
            return false;
        ceiling = TruePeakCeilingGain(tp.Finish());
        if (ceiling == 1.0f)
            return true;
    }

    // 3: the file again, under the ceiling.
    DbRender r;
    setUp(r);
    if (!r.Begin("mixdown"))
        return false;
    MasterLimiterState limiter = MasterLimiterFor(call.mixer.limiterThreshold, call.rate);
    const WavBlockFill fill = [&](int64_t first, int64_t count, float* const* planes) {
        level(r, limiter, first, count);
        for (std::vector<float>& c : r.out)
            for (int64_t i = 0; i < count; i++)
                c[(size_t)i] *= ceiling;
        DbCopyOut(r.outPtrs, order, planes, count);
        return true;
    };
    FillAhead ahead;
    ahead.Start(channels, F, kDbBlock, fill);
    return write(ahead.Reader());
}

// [SECTION] stems, reverb stem, tracks

bool WavStemBlocked(WavExportCall& call, const std::vector<int>& stemOf, int bus, const std::string& path,
                    const char* name)
{
    const WavExportParams& p = call.params;
    const bool multi = p.layoutIndex != Downmix::kTargetStereo;
    const Downmix::TargetLayout& target = Downmix::TargetRef(p.layoutIndex);
    const int channels = multi ? (int)target.roles.size() : 2;
    const int64_t F = call.frames;
    auto setUp = [&](DbRender& r) {
        r.call = &call;
        r.bed = multi;
        r.channels = channels;
        r.target = target;
        r.withHalo = multi && p.spatialDiffuse > 0.001f;
        r.Choose([&](size_t i) { return stemOf[i] == bus; },
                 [&](size_t i) { return call.BusGain(call.mixer.blocks[i].bus) * call.masterGain; },
                 [](size_t) { return 0.0f; });
    };
    auto render = [&](DbRender& r, int64_t o0, int64_t n) {
        r.Render(o0, n);
        DbScaleToMixLoudness(call, r.outPtrs.data(), channels, n);
        return r.outPtrs.data();
    };
    const std::vector<int> order = DbFileOrder(p.layoutIndex, channels, multi);
    auto write = [&](float peak, const WavBlockFill& fill) {
        if (!multi)
            return WriteBWFStereoStreamed(path, F, peak, fill, call.rate, call.timeRef, name, call.fileIXML);
        return WriteBWFMultiStreamed(path, channels, F, peak, fill, target.channelMask, call.rate, call.timeRef,
                                     name, target.ambisonic, target.stampChannelMask, call.fileIXML);
    };

    // The file at the gain a peak within full scale gets, its peak read on
    // the way; a peak above full scale has it written again at its own gain.
    float peak = 0.0f;
    {
        DbRender r;
        setUp(r);
        if (!r.Begin("stem"))
            return false;
        PeakLanes tp;
        tp.Begin(channels, true, kDbBlock);
        const WavBlockFill fill = [&](int64_t first, int64_t count, float* const* planes) {
            render(r, first, count);
            tp.Add(r.outPtrs.data(), count);
            DbCopyOut(r.outPtrs, order, planes, count);
            return true;
        };
        FillAhead ahead;
        ahead.Start(channels, F, kDbBlock, fill);
        if (!write(0.0f, ahead.Reader()))
            return false;
        peak = tp.Finish();
        if (!(peak > 1.0f))
            return true;
    }

    DbRender r;
    setUp(r);
    if (!r.Begin("stem"))
        return false;
    const WavBlockFill fill = [&](int64_t first, int64_t count, float* const* planes) {
        render(r, first, count);
        DbCopyOut(r.outPtrs, order, planes, count);
        return true;
    };
    FillAhead ahead;
    ahead.Start(channels, F, kDbBlock, fill);
    return write(peak, ahead.Reader());
}

namespace {

// The reverb stem after the mix's loudness gain, block by block.
struct DbReverbRender {
    WavExportCall* call = nullptr;
    ReverbAhead stream;
    std::vector<std::vector<float>> lr;
    float* planes[2] = {};

    bool Begin()
    {
        if (!stream.Open(call->mixer, *call->params.reverb, call->rate, call->duration, call->start, false,
                         kDbBlock))
            return false;
        lr.assign(2, std::vector<float>((size_t)kDbBlock, 0.0f));
        planes[0] = lr[0].data();
        planes[1] = lr[1].data();
        return true;
    }
    float* const* Render(int64_t o0, int64_t n)
    {
        const ReverbAhead::Piece wet = stream.Take(o0);
        const int64_t m = std::min(wet.count, n);
        std::copy_n(wet.left, m, planes[0]);
        std::copy_n(wet.right, m, planes[1]);
        stream.GiveBack();
        DbScaleToMixLoudness(*call, planes, 2, n);
        return planes;
    }
};

} // namespace

bool WavReverbStemPlan(WavExportCall& call, int64_t& frames)
{
    ReverbStemStream stream;
    if (!stream.Open(call.mixer, *call.params.reverb, call.rate, call.duration, call.start, false))
        return false;
    frames = stream.frames;
    return stream.MaySound();
}

bool WavReverbStemBlocked(WavExportCall& call, const std::string& path, const char* name, int64_t frames,
                          bool& heard)
{
    heard = false;
    // Returns the peak read (when asked) or -1 when the file failed.
    auto write = [&](float peak, bool measure) {
        DbReverbRender r;
        r.call = &call;
        if (!r.Begin() || r.stream.Frames() != frames)
            return -1.0f;
        PeakLanes tp;
        tp.Begin(2, true, kDbBlock);
        const WavBlockFill fill = [&](int64_t first, int64_t count, float* const* planes) {
            float* const* from = r.Render(first, count);
            if (measure)
                tp.Add(from, count);
            std::copy_n(from[0], count, planes[0]);
            std::copy_n(from[1], count, planes[1]);
            return true;
        };
        if (!WriteBWFStereoStreamed(path, frames, peak, fill, call.rate, call.timeRef, name, call.fileIXML))
            return -1.0f;
        heard = r.stream.Heard();
        return tp.Finish();
    };
    // Written at the gain a peak within full scale gets, the peak read on
    // the way; written again at its own gain when it is above full scale.
    const float peak = write(0.0f, true);
    if (peak < 0.0f)
        return false;
    if (!heard || !(peak > 1.0f))
        return true;
    return write(peak, false) >= 0.0f;
}

bool WavTrackBlocked(WavExportCall& call, int track, int fileChannels, int targetIndex, const std::string& path,
                     const char* name)
{
    const auto& blocks = call.mixer.blocks;
    const auto& results = call.results;
    // Mono and stereo tracks render a stereo pair; a mono track is its fold.
    const int renderChannels = fileChannels <= 2 ? 2 : fileChannels;
    const int64_t F = call.frames;
    if (fileChannels == 1 && F > 0x7FFFFFFF)
        return false;
    auto resultOf = [&](size_t i) -> const ResultBlock* {
        const int ri = blocks[i].resultIndex;
        return ri >= 0 && ri < (int)results.size() ? &results[(size_t)ri] : nullptr;
    };
    auto setUp = [&](DbRender& r) {
        r.call = &call;
        r.cursorChannels = renderChannels;
        r.channels = renderChannels;
        r.Choose(
            [&](size_t i) {
                const ResultBlock* res = resultOf(i);
                return res && res->track == track && res->fitRole != 3;
            },
            [&](size_t i) { return call.BusGain(blocks[i].bus); },
            [&](size_t i) { return renderChannels > 2 && IsSubLayer(*resultOf(i)) ? 0.31622779f : 0.0f; });
    };
    DeconEQ::StreamFilter eq;
    auto render = [&](DbRender& r, int64_t o0, int64_t n) {
        r.Render(o0, n);
        DbScaleToMixLoudness(call, r.outPtrs.data(), renderChannels, n);
        if (fileChannels == 1) {
            float* mono = r.outPtrs[0];
            const float* right = r.outPtrs[1];
            for (int64_t j = 0; j < n; j++)
                mono[j] = (mono[j] + right[j]) * 0.70710677f;
            // The clip EQ the mono writer gives what it writes.
            if (eq.active)
                eq.Process(mono, n);
        }
        return r.outPtrs.data();
    };
    const int measured = fileChannels == 1 ? 1 : renderChannels;

    float peak = 0.0f;
    {
        DbRender measure;
        setUp(measure);
        if (!measure.Begin("track"))
            return false;
        if (fileChannels == 1 && g_exportClipEQ.Active())
            eq.Begin(g_exportClipEQ, (double)call.rate);
        peak = DbPeak(measured, F, [&](int64_t o0, int64_t n) { return render(measure, o0, n); });
    }

    DbRender r;
    setUp(r);
    if (!r.Begin("track"))
        return false;
    eq = DeconEQ::StreamFilter();
    if (fileChannels == 1 && g_exportClipEQ.Active())
        eq.Begin(g_exportClipEQ, (double)call.rate);
    const std::vector<int> order = DbFileOrder(targetIndex, measured, fileChannels > 2);
    const WavBlockFill fill = [&](int64_t first, int64_t count, float* const* planes) {
        render(r, first, count);
        DbCopyOut(r.outPtrs, order, planes, count);
        return true;
    };
    if (fileChannels > 2) {
        const Downmix::TargetLayout& target = Downmix::TargetRef(targetIndex);
        return WriteBWFMultiStreamed(path, fileChannels, F, peak, fill, target.channelMask, call.rate, call.timeRef,
                                     name, target.ambisonic, target.stampChannelMask, call.fileIXML);
    }
    if (fileChannels == 2)
        return WriteBWFStereoStreamed(path, F, peak, fill, call.rate, call.timeRef, name, call.fileIXML);
    return WriteBWFMonoStreamed(path, F, peak, fill, call.rate, call.timeRef, name, call.fileIXML);
}
