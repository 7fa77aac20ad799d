/*
 * Reads regions of sound files into float channels at a wanted rate, for the mixer. A read opens
 * the file, resolves its channel layout, turns seconds into a frame range, decodes, then folds or
 * splits the channels and resamples. The shared readers look in a cache first and store a finished
 * entry that the cache and its callers hold together; ReadResampled copies out of such an entry,
 * and ReadSourceMono averages that copy. ClearCache empties the block cache together with the
 * decoded ones.
 */
#include "audio/generators/AlloyOutputCache.h"
#include "audio/generators/ScatterAudioCache.h"
#include "audio/cache/AudioMixerState.h"
#include "audio/stream/RestoreWorker.h"

#include "audio/cache/DecodedAudioCache.h"
#include "audio/stream/SourceFile.h"
#include "dsp/Lanczos16.h"
#include "library/ChannelInterpretation.h"
#include "platform/NumConv.h"

#include <cstdio>
#include <new>

namespace {

// The square root of 0.5: summing two channels with it keeps the power of uncorrelated signals.
constexpr float kHalfPower = 0.70710677f;

// trunc(seconds * rate) as a frame number, NaN and negatives giving 0.
int64_t SecondsToFrames(double seconds, int rate)
{
    return Num::ToInt<int64_t>(seconds * (double)rate);
}

// One channel resampled to outFrames at the target rate.
void ResampleTo(std::vector<float>& ch, int fileRate, int rate, int64_t outFrames)
{
    // Input and output are both held until the swap, so a long channel needs room for the two at
    // once.
    const Lanczos16::Plan* plan = Lanczos16::PlanFor(fileRate, rate);
    std::vector<float> out((size_t)outFrames);
    plan->Run(ch.data(), 0, (int64_t)ch.size(), 0, outFrames, out.data());
    ch.swap(out);
}

// The frames a region read takes: [first, first + count) of the file. A start
// not inside the file reads from its beginning.
void RegionFrames(const SourceFile& f, float start, float length, int64_t& first, int64_t& count)
{
    // With a 10 s file at 48000 Hz, start 2 and length 3 give first 96000 and count 144000; length
    // 20 is cut to the 384000 frames left. A zero length gives count 0, which the callers refuse.
    first = SecondsToFrames((double)start, f.rate);
    if (first < 1 || first >= f.frames)
        first = 0;
    count = std::min(f.frames - first, SecondsToFrames((double)length, f.rate));
}

// Reads count interleaved frames from first; false when none could be read.
bool ReadInterleaved(SourceFile& f, int64_t first, int64_t count, std::vector<float>& buf, int64_t& got)
{
    // On success the file is closed, which clears f.rate and f.channels. got may fall short of
    // count; the rest of buf then stays zero.
    got = 0;
    if (first > 0 && !f.Seek(first))
        return false;
    buf.assign((size_t)count * (size_t)f.channels, 0.0f);
    got = f.Read(buf.data(), count);
    f.Close();
    return got > 0;
}

} // namespace

namespace {

// Decodes a region into e (left, right, stereo, rate, frames, truncated):
// folded or averaged as ReadResampled describes and resampled to rate. False
// when the file cannot be read or gives no frames.
bool DecodeResampled(const std::string& path, float start, float length, int32_t rate, bool stereo, RawAudioEntry& e)
{
    std::vector<float>& left = e.left;
    std::vector<float>& right = e.right;
    SourceFile f;
    if (!f.Open(path) || f.frames < 1 || f.rate < 1)
        return false;
    // Kept in e because f.Close() below clears f.rate.
    e.rate = f.rate;
    const int ch = f.channels;
    const Downmix::Layout layout = Downmix::ResolvePath(f.sf, path, ch);
    // Two sides are kept when the layout is known or the file has just two channels. A file of
    // unknown layout with more channels is averaged to mono, even when stereo was asked for.
    const bool fold = stereo && ch >= 2 && !layout.ambisonic && !layout.discrete && (ch == 2 || layout.known);

    int64_t first = 0, count = 0;
    RegionFrames(f, start, length, first, count);
    const int64_t limit = (int64_t)f.rate * (int64_t)kSourceReadLimitSeconds;
    if (count > limit) {
        fprintf(stderr, "[Mixer] WARNING: source read truncated at %.0f min: %s\n", kSourceReadLimitSeconds / 60.0,
                path.c_str());
        count = limit;
        e.truncated = true;
    }
    if (count < 1)
        return false;

    try {
        // Decoded and folded a block at a time into the final channels, so
        // a long read (fills read ten minutes) never holds an interleaved
        // copy of itself. Every frame folds on its own, so the blocks change
        // nothing in the result.
        constexpr int64_t kBlock = 65536;
        if (first > 0 && !f.Seek(first))
            return false;
        // An ambisonic file with two or more channels gives a pair even when stereo was not asked
        // for.
        const bool two = fold || (layout.ambisonic && ch >= 2);
        // Reserved in full, so the inserts below do not regrow a long channel and hold it twice.
        left.reserve((size_t)count);
        if (two)
            right.reserve((size_t)count);
        std::vector<float> buf, l, r;
        int64_t got = 0;
        while (got < count) {
            const int64_t want = std::min(kBlock, count - got);
            buf.resize((size_t)(want * ch));
            const int64_t n = f.Read(buf.data(), want);
            // The header length can be an estimate, so the loop may end early and keep what was
            // decoded.
            if (n <= 0)
                break;
            if (fold) {
                Downmix::FoldToStereo(buf.data(), n, ch, layout, l, r);
                left.insert(left.end(), l.begin(), l.begin() + n);
                right.insert(right.end(), r.begin(), r.begin() + n);
            } else if (layout.ambisonic && ch >= 2) {
                // W and Y make a mid-side pair.
                for (int64_t i = 0; i < n; i++) {
                    const float w = buf[(size_t)(i * ch)], y = buf[(size_t)(i * ch + 1)];
                    left.push_back((w + y) * kHalfPower);
                    right.push_back((w - y) * kHalfPower);
                }
            } else if (layout.ambisonic) {
                left.insert(left.end(), buf.begin(), buf.begin() + n);
            } else if (!layout.known || ch < 3) {
                for (int64_t i = 0; i < n; i++) {
                    float sum = 0.0f;
                    for (int c = 0; c < ch; c++)
                        sum += buf[(size_t)(i * ch + c)];
                    left.push_back(sum / (float)ch);
                }
            } else {
                // Mono from a known layout of three or more channels: folded to stereo by its
                // roles, then the two sides summed at half power.
                Downmix::FoldToStereo(buf.data(), n, ch, layout, l, r);
                for (int64_t i = 0; i < n; i++)
                    left.push_back((l[(size_t)i] + r[(size_t)i]) * kHalfPower);
            }
            got += n;
        }
        f.Close();
        if (got < 1)
            return false;
        e.stereo = two;

        if (e.rate != rate && rate > 0) {
            // Counted from the frames really read and rounded to nearest: 1000 frames from 44100
            // to 48000 Hz give 1088. A rate of 0 or less keeps the file's own.
            const int64_t outFrames = Num::ToInt<int64_t>((double)got * (double)rate / (double)e.rate + 0.5);
            if (outFrames < 1) {
                left.clear();
                right.clear();
                return false;
            }
            ResampleTo(left, e.rate, rate, outFrames);
            if (e.stereo)
                ResampleTo(right, e.rate, rate, outFrames);
            e.rate = rate;
        }
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "[Mixer] Not enough memory to read %s\n", path.c_str());
        left.clear();
        right.clear();
        return false;
    }
    e.frames = Num::ToInt<int32_t>((double)left.size());
    return !left.empty();
}

} // namespace

bool AudioMixerState::ReadResampled(const std::string& path, float start, float length, int32_t rate, bool stereo,
                                    std::vector<float>& left, std::vector<float>& right, int32_t& outRate,
                                    bool& outStereo, bool* truncated)
{
    if (truncated)
        *truncated = false;
    std::shared_ptr<const RawAudioEntry> e = ReadResampledShared(path, start, length, rate, stereo);
    if (!e) {
        left.clear();
        right.clear();
        outStereo = false;
        return false;
    }
    // Copied, because the entry is shared and must stay unchanged for its other holders.
    left = e->left;
    right = e->right;
    outStereo = e->stereo;
    outRate = e->rate;
    if (truncated)
        *truncated = e->truncated;
    return true;
}

std::shared_ptr<const RawAudioEntry> AudioMixerState::ReadResampledShared(const std::string& path, float start,
                                                                        float length, int32_t rate, bool stereo)
{
    const std::string key = RawAudioCache::MakeKey(path, start, length, rate, stereo);
    if (std::shared_ptr<const RawAudioEntry> hit = g_audioCache.Find(key))
        return hit->left.empty() ? nullptr : hit;
    auto e = std::make_shared<RawAudioEntry>();
    // A failure is not stored, so the next call tries the file again.
    if (!DecodeResampled(path, start, length, rate, stereo, *e))
        return nullptr;
    // The cache and the caller share the one decoded copy.
    g_audioCache.Store(key, e);
    return e;
}

// Gives 3 to 12 channels unfolded when their layout is known with one role per channel. A
// four-channel ambisonic file passes too if the caller gives bFormat; roles then stay empty and
// *bFormat is set. Mono and stereo files return false.
bool AudioMixerState::ReadNative(const std::string& path, float start, float length, int32_t rate,
                                 std::vector<std::vector<float>>& channels, std::vector<Downmix::Role>& roles,
                                 bool* bFormat, bool* labelled)
{
    if (bFormat)
        *bFormat = false;
    if (labelled)
        *labelled = false;
    channels.clear();
    roles.clear();
    SourceFile f;
    if (!f.Open(path) || f.frames < 1 || f.rate < 1)
        return false;
    const int ch = f.channels;
    const Downmix::Layout layout = Downmix::ResolvePath(f.sf, path, ch);
    const bool isB = bFormat && layout.ambisonic && ch == 4;
    const bool isLayout = layout.known && !layout.ambisonic && (int)layout.roles.size() == ch;
    if (ch < 3 || ch > 12 || layout.discrete || !(isB || isLayout))
        return false;

    int64_t first = 0, count = 0;
    RegionFrames(f, start, length, first, count);
    // The same limit as in DecodeResampled, but without a warning or a truncated mark.
    count = std::min(count, (int64_t)f.rate * (int64_t)kSourceReadLimitSeconds);
    if (count < 1)
        return false;
    // Copied now, because ReadInterleaved closes the file and clears f.rate.
    const int fileRate = f.rate;
    try {
        std::vector<float> buf;
        int64_t got = 0;
        if (!ReadInterleaved(f, first, count, buf, got))
            return false;
        channels.assign((size_t)ch, std::vector<float>((size_t)got));
        for (int64_t i = 0; i < got; i++)
            for (int c = 0; c < ch; c++)
                channels[(size_t)c][(size_t)i] = buf[(size_t)(i * ch + c)];
        // The interleaved copy is freed before resampling, to lower the peak memory.
        buf = std::vector<float>();
        const int64_t outFrames = Num::ToInt<int64_t>((double)got * (double)rate / (double)fileRate + 0.5);
        if (fileRate != rate && rate > 0 && outFrames > 0)
            for (std::vector<float>& c : channels)
                ResampleTo(c, fileRate, rate, outFrames);
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "[Mixer] Not enough memory to read %s\n", path.c_str());
        channels.clear();
        return false;
    }
    if (isB)
        *bFormat = true;
    else
        roles = layout.roles;
    if (labelled)
        *labelled = layout.labelled;
    return true;
}

std::shared_ptr<const NativeAudioEntry> AudioMixerState::ReadNativeShared(const std::string& path, float length,
                                                                        int32_t rate)
{
    const std::string key = NativeAudioCache::MakeKey(path, length, rate);
    if (std::shared_ptr<const NativeAudioEntry> hit = g_nativeCache.Find(key))
        return hit;
    auto e = std::make_shared<NativeAudioEntry>();
    // bFormat is null here, so ambisonic files are refused and the entry needs no mark for them.
    if (!ReadNative(path, 0.0f, length, rate, e->channels, e->roles, nullptr) || e->channels.empty() ||
        e->channels[0].empty())
        return nullptr;
    e->frames = Num::ToInt<int32_t>((double)e->channels[0].size());
    g_nativeCache.Store(key, e);
    return e;
}

bool AudioMixerState::ReadSourceMono(const std::string& path, float start, float length, int32_t rate,
                                     std::vector<float>& out)
{
    std::vector<float> left, right;
    int32_t outRate = 0;
    bool outStereo = false;
    // Read as stereo and then averaged, so the mono follows the stereo fold. For an ambisonic pair
    // with W 0.5 and Y 0.2 the sides are 0.495 and 0.212, and their mean 0.354 is W at half power.
    // The vectors are copies, so averaging in place leaves the cache alone.
    if (!ReadResampled(path, start, length, rate, true, left, right, outRate, outStereo, nullptr) || left.empty())
        return false;
    if (outStereo && right.size() == left.size())
        for (size_t i = 0; i < left.size(); i++)
            left[i] = (left[i] + right[i]) * 0.5f;
    out = std::move(left);
    return true;
}

void AudioMixerState::ClearCache()
{
    playing.store(false);
    cacheReady = false;
    buildProgress.store(0);
    std::vector<CachedAudio> old;
    // Declared outside the lock's scope, so the monitor too is destroyed after cacheMutex is
    // released.
    DeliveryMonitorAudio monitor;
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        blockCount = 0;
        monitor = TakeDeliveryMonitorLocked();
        // The blocks leave under the lock and are freed after it.
        old.swap(blocks);
        DropBlockIndexLocked();
        blockFadeIn.clear();
        blockFadeOut.clear();
        // A reader that holds an entry keeps it through its shared_ptr; just the cache's reference
        // goes.
        g_audioCache.Clear();
        g_nativeCache.Clear();
    }
    g_alloyCache.Clear();
    g_scatterCache.Clear();
    // Must stay outside the locked scope above, since the worker's mutex guards its queues and may
    // not be taken under cacheMutex.
    if (restoreWorker)
        restoreWorker->Clear();
}
