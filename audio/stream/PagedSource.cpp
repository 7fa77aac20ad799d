/*
 * Turns a sound file into pages of mix-rate samples. Open reads the header once, fixes the channel
 * plan and length and sizes the page table; Decode then works from those fields and refuses to run
 * until an open has succeeded. A decode maps its page to a window of source frames, reads them
 * through a pooled file handle, mixes them to output channels in per-thread scratch and resamples
 * or copies them into the page. Decode leaves the page table alone and takes handleMutex just to
 * borrow or return a handle, so threads can decode different pages of one source together.
 */
#include "audio/stream/PagedSource.h"

#include "audio/stream/SourceFile.h"
#include "dsp/Lanczos16.h"
#include "library/ChannelInterpretation.h"
#include "platform/Files.h"
#include "platform/Seams.h"

#include <algorithm>
#include <cstdio>

namespace Paged {

namespace {

constexpr float kHalfPower = 0.70710677f;

// How a Mix source makes its output channels from a file frame.
enum Plan_ : int32_t { kNative = 0, kFold = 1, kBFormat = 2, kKnownMono = 3, kMean = 4 };

// Per decoding thread, kept for its life so a page decode allocates nothing
// after the first.
struct Scratch {
    // These vectors keep their capacity between decodes, so their contents are stale until
    // assigned again.
    std::vector<float> inter;
    std::vector<std::vector<float>> chIn;
    std::vector<float> fl, fr;
};
thread_local Scratch t_scratch;

// Open sizes outChannels from this choice and Decode mixes by it, so both must get the same
// answer. A stereo request can still end in one channel: six channels without a known layout fall
// through to kMean.
int32_t PlanOf(const Source& s)
{
    if (s.kind == Native)
        return kNative;
    const Downmix::Layout& lay = s.layout;
    const int ch = s.srcChannels;
    if (s.stereo && ch >= 2 && !lay.ambisonic && !lay.discrete && (ch == 2 || lay.known))
        return kFold;
    if (lay.ambisonic)
        return ch >= 2 ? kBFormat : kMean;
    if (ch >= 3 && lay.known)
        return kKnownMono;
    return kMean;
}

} // namespace

Source::~Source()
{
    for (Handle& h : handles)
        delete h.file;
}

std::string Source::KeySuffix(int32_t mixRate, bool stereo, Kind kind, int32_t fallbackOrder, int32_t interpretation,
                              int64_t capFrames)
{
    // A negative cap is written as 0, since Open treats both as no cap and they should share a
    // key. 48000, stereo, Mix, zero order, interpretation and cap give "|48000|1|0|f3|o0|i0|c0".
    char buf[160];
    std::snprintf(buf, sizeof buf, "|%d|%d|%d|f%d|o%d|i%d|c%lld", (int)mixRate, stereo ? 1 : 0, (int)kind, 3,
                  (int)fallbackOrder, (int)interpretation, (long long)std::max<int64_t>(capFrames, 0));
    return buf;
}

bool Source::Stamp(const std::string& path, uint64_t& size, int64_t& modTime)
{
    int64_t sz = 0, mt = 0;
    // On failure the outputs keep their previous values.
    if (!Files::StatFile(path, &sz, &mt))
        return false;
    size = (uint64_t)sz;
    modTime = mt;
    return true;
}

bool Source::Open()
{
    // Cleared first, so that a failed open leaves Decode refusing pages.
    opened = false;
    Stamp(path, fileSize, modTime);
    SourceFile f;
    if (!f.Open(path) || f.frames < 1 || f.rate < 1 || mixRate < 1 || f.channels < 1)
        return false;
    srcRate = f.rate;
    srcChannels = f.channels;
    // Resolved while the file is still open, because it reads through f.sf; the frame count is
    // likewise saved before Close.
    layout = Downmix::ResolveFile(f.sf, path, srcChannels, fallbackOrder, interpretation, nullptr);
    const int64_t fileFrames = f.frames;
    f.Close();

    // Widened before multiplying: at 384,000 Hz three hours are 4,147,200,000 frames, too many for
    // 32 bits.
    srcFrames = std::min<int64_t>(fileFrames, (int64_t)srcRate * kMaxSourceSeconds);
    if (capFrames > 0)
        srcFrames = std::min(srcFrames, capFrames);

    if (kind == Native) {
        // Native output needs one role per file channel, so an unlabelled, ambisonic or discrete
        // layout is refused instead of being mixed down.
        if (srcChannels < 3 || srcChannels > 12 || !layout.known || layout.ambisonic || layout.discrete ||
            (int)layout.roles.size() != srcChannels)
            return false;
        outChannels = srcChannels;
        roles = layout.roles;
    } else {
        // B-format gives two channels even when stereo was not requested.
        const int32_t p = PlanOf(*this);
        outChannels = (p == kFold || p == kBFormat) ? 2 : 1;
    }

    resample = srcRate != mixRate;
    if (resample) {
        plan = Lanczos16::PlanFor(srcRate, mixRate);
        // Rounded to the nearest frame: 100 source frames at 44,100 Hz become 108.84, so 109 at
        // 48,000 Hz. The ratio goes the other way, 0.91875 source frames per mix frame.
        frames = (int64_t)((double)srcFrames * (double)mixRate / (double)srcRate + 0.5);
        ratio = (double)srcRate / (double)mixRate;
    } else {
        frames = srcFrames;
        ratio = 1.0;
    }
    if (frames <= 0)
        return false;
    // Three hours at the highest rates still gives a table of a few
    // thousand pages.
    pageCount = (int32_t)((frames + kPageMask) >> kPageShift);
    // The count is rounded up to whole pages: 65,536 frames need one page, 65,537 need two.
    pages.assign((size_t)pageCount, nullptr);
    livePages.reset(new std::atomic<const Page*>[(size_t)pageCount]);
    for (int32_t i = 0; i < pageCount; i++)
        livePages[(size_t)i].store(nullptr, std::memory_order_relaxed);
    lastUse.assign((size_t)pageCount, 0);
    queued.assign((size_t)pageCount, 0);
    opened = true;
    return true;
}

void Source::OpenFake(int64_t frameCount, int channels, int rate)
{
    // Equal rates and the default resample flag mean no resampling plan is needed. A frame count
    // of zero leaves the source unopened.
    srcRate = mixRate = rate;
    srcChannels = outChannels = channels;
    srcFrames = frames = frameCount;
    pageCount = (int32_t)((frames + kPageMask) >> kPageShift);
    pages.assign((size_t)pageCount, nullptr);
    livePages.reset(new std::atomic<const Page*>[(size_t)pageCount]);
    for (int32_t i = 0; i < pageCount; i++)
        livePages[(size_t)i].store(nullptr, std::memory_order_relaxed);
    lastUse.assign((size_t)pageCount, 0);
    queued.assign((size_t)pageCount, 0);
    opened = frames > 0;
}

bool Source::Decode(int32_t page, Page& out)
{
    if (!opened || page < 0 || page >= pageCount)
        return false;
    if (fakeDecode)
        return fakeDecode(page, out);
    // Page bounds are in mix-rate frames, the window w0 to w1 in source frames. At 44,100 to
    // 48,000 Hz, page 1 starts at mix frame 65,536, near source frame 60,211.
    const int64_t first = (int64_t)page << kPageShift;
    const int64_t end = std::min<int64_t>(first + kPageFrames, frames);

    int64_t w0 = 0, w1 = 0;
    if (resample) {
        plan->SourceSpan(first, end, srcFrames, w0, w1);
    } else {
        w0 = first;
        w1 = std::min(end, srcFrames);
    }
    if (w1 <= w0)
        return false;
    const int64_t span = w1 - w0;

    // A pooled handle, or a fresh one. A handle that cannot seek back (the
    // FFmpeg path decodes forward only) gets one retry on a fresh handle.
    Scratch& sc = t_scratch;
    int64_t got = 0;
    // Only the first attempt looks in the pool, so a second pooled handle cannot fail the same
    // way. A popped handle belongs to this thread until it is given back or deleted.
    for (int attempt = 0; attempt < 2; attempt++) {
        SourceFile* h = nullptr;
        if (attempt == 0) {
            std::lock_guard<std::mutex> lock(handleMutex);
            if (!handles.empty()) {
                h = handles.back().file;
                handles.pop_back();
            }
        }
        const bool fresh = h == nullptr;
        if (fresh) {
            h = new SourceFile;
            // The channel count must still match the header Open read, because the interleaved
            // stride and the mixing below depend on it.
            if (!h->Open(path) || h->channels != srcChannels) {
                delete h;
                return false;
            }
        }
        // Zeroed on both attempts, so a short read leaves silence rather than samples of an
        // earlier decode.
        sc.inter.assign((size_t)span * (size_t)srcChannels, 0.0f);
        got = 0;
        if (h->Seek(w0))
            got = h->Read(sc.inter.data(), span);
        if (got >= 1) {
            GiveHandle(h);
            break;
        }
        delete h;
        if (fresh)
            return false;
    }
    if (got < 1)
        return false;

    // Split into output channels, each as long as the window; frames a
    // short read did not deliver stay silent.
    const int ch = srcChannels;
    const int oc = outChannels;
    // Grown but not shrunk, so a thread alternating between mono and stereo sources keeps its
    // buffers.
    if ((int)sc.chIn.size() < oc)
        sc.chIn.resize((size_t)oc);
    for (int c = 0; c < oc; c++)
        sc.chIn[(size_t)c].assign((size_t)span, 0.0f);
    const float* in = sc.inter.data();
    switch (PlanOf(*this)) {
    case kNative:
        for (int64_t i = 0; i < got; i++)
            for (int c = 0; c < ch; c++)
                sc.chIn[(size_t)c][(size_t)i] = in[i * ch + c];
        break;
    case kFold:
        Downmix::FoldToStereo(in, got, ch, layout, sc.fl, sc.fr);
        std::copy(sc.fl.begin(), sc.fl.begin() + got, sc.chIn[0].begin());
        std::copy(sc.fr.begin(), sc.fr.begin() + got, sc.chIn[1].begin());
        break;
    case kBFormat:
        for (int64_t i = 0; i < got; i++) {
            // Left and right come from the first two channels alone. With w = 0.5 and y = 0.5,
            // left is about 0.707 and right is 0.
            const float w = in[i * ch], y = in[i * ch + 1];
            sc.chIn[0][(size_t)i] = (w + y) * kHalfPower;
            sc.chIn[1][(size_t)i] = (w - y) * kHalfPower;
        }
        break;
    // Mono from a known layout goes through the stereo fold, so channel roles count. The
    // half-power sum makes equal sides of 0.5 about 0.707, where a plain mean would give 0.5.
    case kKnownMono:
        Downmix::FoldToStereo(in, got, ch, layout, sc.fl, sc.fr);
        for (int64_t i = 0; i < got; i++)
            sc.chIn[0][(size_t)i] = (sc.fl[(size_t)i] + sc.fr[(size_t)i]) * kHalfPower;
        break;
    default:
        if (ch == 1) {
            std::copy(in, in + got, sc.chIn[0].begin());
        } else {
            for (int64_t i = 0; i < got; i++) {
                float sum = 0.0f;
                for (int c = 0; c < ch; c++)
                    sum += in[i * ch + c];
                sc.chIn[0][(size_t)i] = sum / (float)ch;
            }
        }
        break;
    }

    // The last page gets full-size memory too, since channel c must begin at c * kPageFrames.
    // Stereo takes 131,072 floats, or 524,288 bytes.
    const size_t want = (size_t)oc * kPageFrames;
    if (out.data && out.floats == want) {
        std::fill(out.data, out.data + want, 0.0f);
    } else {
        // The pointer and size are cleared before allocating, so if that fails the Page destructor
        // does not free the old block again.
        PageMem::Free(out.data, out.floats * sizeof(float));
        out.data = nullptr;
        out.floats = 0;
        out.data = (float*)PageMem::Alloc(want * sizeof(float));
        if (!out.data)
            return false;
        out.floats = want;
    }
    out.channels = oc;
    // Counts the frames the page covers, not those read, so a short read does not shorten it.
    out.frames = (int32_t)(end - first);
    // Without resampling, source and mix lengths are equal, so the window holds exactly end -
    // first frames to copy.
    for (int c = 0; c < oc; c++) {
        float* dst = out.data + (size_t)c * kPageFrames;
        if (resample)
            plan->Run(sc.chIn[(size_t)c].data(), w0, srcFrames, first, end, dst);
        else
            std::copy(sc.chIn[(size_t)c].begin(), sc.chIn[(size_t)c].begin() + (end - first), dst);
    }
    return true;
}

// Takes ownership. A handle that finds three already pooled is deleted after the lock is released,
// so closing it does not hold up other decodes.
void Source::GiveHandle(SourceFile* handle)
{
    if (!handle)
        return;
    {
        std::lock_guard<std::mutex> lock(handleMutex);
        if (handles.size() < 3) {
            handles.push_back({handle, Seams::MonoSeconds()});
            return;
        }
    }
    delete handle;
}

void Source::CloseIdle(double seconds)
{
    std::vector<SourceFile*> closing;
    {
        std::lock_guard<std::mutex> lock(handleMutex);
        const double now = Seams::MonoSeconds();
        for (size_t i = 0; i < handles.size();) {
            if (now - handles[i].returned >= seconds) {
                closing.push_back(handles[i].file);
                // The last handle fills the gap, and i stays put so that the moved one is tested
                // too.
                handles[i] = handles.back();
                handles.pop_back();
            } else {
                i++;
            }
        }
    }
    // Closed outside the lock, so decodes can still borrow handles meanwhile.
    for (SourceFile* f : closing)
        delete f;
}

size_t Source::PooledHandles()
{
    std::lock_guard<std::mutex> lock(handleMutex);
    return handles.size();
}

} // namespace Paged
