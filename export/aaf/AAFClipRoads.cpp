// Roads 6 to 8 of the clip loop. Whatever a road reads from the source it
// varispeeds itself; the cached render already carries its varispeed. Level,
// fades and automation never touch the essence: they travel as clip gain.
#include "export/aaf/AAFClipRoads.h"

#include "audio/cache/CachedAudio.h"
#include "export/ExportBlockStream.h"
#include "export/ExportJob.h"
#include "export/SourceRegion.h"
#include "export/aaf/CompHandles.h"
#include "model/ResultBlock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// The part of a path after its last '/' or '\'.
static std::string RoadFileName(const std::string& path)
{
    // Either separator counts, whichever comes last: "/takes/a.wav" has it at index 6 and gives
    // "a.wav". A path with no separator is returned whole.
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Works in place, so the vector's size may change and callers must take the frame count after this
// call. A ratio of exactly 1.0 leaves the samples bit for bit as they were read.
static void RoadVarispeed(std::vector<float>& channel, double ratio)
{
    if (ratio != 1.0)
        SincVarispeed(channel, ratio);
}

// Writes a stereo pair; a left file whose right could not be written is
// taken back at once, so no half pair is ever delivered.
static bool RoadWritePair(AAFExportRun& run, AAFClipWork& clip, bool native, const std::vector<float>& left,
                          const std::vector<float>& right, int64_t head, const char* description, bool sourceTime,
                          std::string names[2], std::string paths[2])
{
    // Names and paths are filled for both sides before the first write, because the callers use
    // them for the clip rows once the pair has succeeded.
    static const char* const kSides[2] = {".L.wav", ".R.wav"};
    for (int s = 0; s < 2; s++) {
        names[s] = AAFClipFileName(clip, native, kSides[s]);
        paths[s] = AAFClipFilePath(run, names[s]);
    }
    // When the left write fails the right is not tried, and the caller adds no rows for either
    // side.
    if (!AAFWriteClipEssence(run, clip, paths[0], left.data(), (int64_t)left.size(), head, description, sourceTime))
        return false;
    if (!AAFWriteClipEssence(run, clip, paths[1], right.data(), (int64_t)right.size(), head, description,
                             sourceTime)) {
        AAFDiscardClipEssence(run, clip, paths[0]);
        return false;
    }
    return true;
}

// [SECTION] long reads a block at a time

int64_t g_aafStreamedEssenceFrames = int64_t(1) << 22;

namespace {

// One channel of a long source read, varispeeded as RoadVarispeed would
// the whole channel: the frames the file will hold, a block at a time.
struct RoadStream {
    // Its frames, head and body count source frames, before any varispeed.
    AAFRegionChannel channel;
    double ratio = 1.0;
    // Scratch for the source frames behind one block. It is kept between calls to save
    // allocations, so one stream must not serve two calls at the same time.
    std::vector<float> input;

    // Frames and Produce both decide by this test, so the length announced to the writer and the
    // samples delivered agree. A zero, negative or non-finite ratio, or one within 1e-9 of 1,
    // passes the source through unchanged.
    bool Varied() const
    {
        return ratio != 1.0 && ratio > 0.0 && std::isfinite(ratio) && !(std::fabs(ratio - 1.0) < 1e-9);
    }
    // Length in output frames, known before a single sample is read; the streamed writer is given
    // it up front.
    int64_t Frames() const { return Varied() ? SincVarispeedFrames(channel.frames, ratio) : channel.frames; }
    bool Produce(int64_t first, int64_t count, float* out)
    {
        // Without varispeed, output frames and source frames are the same positions, so the read
        // goes straight into the caller's buffer.
        if (!Varied())
            return channel.Read(first, count, out);
        // The wanted output range is first turned into the range of source frames it depends on,
        // [from, to), and that alone is read. Memory therefore follows the block size and not the
        // length of the source.
        int64_t from = 0, to = 0;
        SincVarispeedInputSpan(channel.frames, ratio, first, first + count, from, to);
        input.resize((size_t)(to - from));
        if (!channel.Read(from, to - from, input.data()))
            return false;
        // The input buffer starts at source frame from, not at 0. Passing from and the full
        // channel length keeps positions absolute, so that neighbouring blocks join as parts of
        // one conversion.
        SincVarispeedPart(input.data(), from, channel.frames, ratio, first, first + count, out);
        return true;
    }
};

} // namespace

// Opens the clip's read of one side a block at a time when it is long
// enough to be worth it and needs no conversion; false leaves the road to
// its whole read.
static bool RoadOpenStream(const AAFExportRun& run, const AAFClipWork& clip, RoadStream& s, float start,
                           float length, float handle, AAFRegionChannel::Side side, bool reversed)
{
    const ResultBlock& r = *clip.block;
    // The threshold is compared with source frames before varispeed, handles included. Its default
    // of 1 << 22 is 4194304 frames, about 87 seconds at 48000 Hz. The floor of 1 keeps an empty
    // channel out even if the threshold is set to zero or less.
    if (!s.channel.Open(r.filepath, start, length, handle, handle, run.sampleRate, side, reversed) ||
        s.channel.frames < std::max<int64_t>(g_aafStreamedEssenceFrames, 1))
        return false;
    s.ratio = clip.ratio;
    return true;
}

// The callback holds s by reference, so the stream has to stay alive and unmoved until the writer
// is done with it.
static bool RoadWriteStream(AAFExportRun& run, AAFClipWork& clip, const std::string& path, RoadStream& s,
                            int64_t head, const char* description, bool sourceTime)
{
    return AAFWriteClipEssenceStreamed(run, clip, path, s.Frames(), head, description, sourceTime,
                                       [&s](int64_t first, int64_t count, float* out) {
                                           return s.Produce(first, count, out);
                                       });
}

// A stereo pair a block at a time; a left file whose right could not be
// written is taken back at once.
static bool RoadWriteStreamPair(AAFExportRun& run, AAFClipWork& clip, bool native, RoadStream& left,
                                RoadStream& right, int64_t head, bool sourceTime, std::string names[2],
                                std::string paths[2])
{
    static const char* const kSides[2] = {".L.wav", ".R.wav"};
    for (int s = 0; s < 2; s++) {
        names[s] = AAFClipFileName(clip, native, kSides[s]);
        paths[s] = AAFClipFilePath(run, names[s]);
    }
    // The left file is written in full before the right is begun. Each side has its own opened
    // channel, so the two reads share no position or buffer.
    if (!RoadWriteStream(run, clip, paths[0], left, head, nullptr, sourceTime))
        return false;
    if (!RoadWriteStream(run, clip, paths[1], right, head, nullptr, sourceTime)) {
        AAFDiscardClipEssence(run, clip, paths[0]);
        return false;
    }
    return true;
}

// Road 6 over a long source: the whole source, a block at a time. -1 when
// the source is not for this (short, or to be converted); else whether the
// clip is done.
static int RoadFillVirtualStreamed(AAFExportRun& run, AAFClipWork& clip)
{
    using Side = AAFRegionChannel::Side;
    RoadStream left, right;
    // The read starts at 0 and has no handles, so a position in the file is a position in the
    // source, apart from varispeed. The chunk rows depend on that.
    if (!RoadOpenStream(run, clip, left, 0.0f, kAAFWholeSourceSeconds, 0.0f,
                        clip.wantsStereo ? Side::Left : Side::Mono, false))
        return -1;
    // The factor between source and file positions, the inverse of the ratio: a ratio of 2 gives
    // 0.5, so source frame 48000 sits at frame 24000 of the written file.
    const double scale = clip.ratio != 1.0 ? 1.0 / clip.ratio : 1.0;
    if (clip.wantsStereo) {
        // A source that folds to one channel ships it on both sides.
        const Side other = left.channel.stereo ? Side::Right : Side::Left;
        // Leaving here is harmless for the whole read that follows: no file has been written and
        // the clip's gain has not been touched.
        if (!RoadOpenStream(run, clip, right, 0.0f, kAAFWholeSourceSeconds, 0.0f, other, false))
            return -1;
        if (!left.channel.stereo && clip.renderMono)
            clip.gainFactor = kAAFMonoPairGain;
        std::string names[2], paths[2];
        // Rows come after both files exist, so a failed pair leaves no row pointing at missing
        // essence.
        if (RoadWriteStreamPair(run, clip, true, left, right, 0, true, names, paths)) {
            AAFAddChunkRows(run, clip, paths[0], names[0], left.Frames(), AAFDefaultTarget(clip, 0, false), scale);
            AAFAddChunkRows(run, clip, paths[1], names[1], right.Frames(), AAFDefaultTarget(clip, 1, false), scale);
            return 1;
        }
    } else {
        const std::string name = AAFClipFileName(clip, true, clip.monoSuffix + ".wav");
        const std::string path = AAFClipFilePath(run, name);
        if (RoadWriteStream(run, clip, path, left, 0, nullptr, true)) {
            AAFAddChunkRows(run, clip, path, name, left.Frames(), AAFDefaultTarget(clip, 0, true), scale);
            return 1;
        }
    }
    // The clip goes on to another road after a failed write. Roads set the mono pair gain but do
    // not clear it, so a value left here would wrongly scale a true stereo render.
    clip.gainFactor = 1.0f;
    return 0;
}

// Road 7 over a long region (long handles): -1 when the region is not for
// this; else the clip is done.
static int RoadSourceHandlesStreamed(AAFExportRun& run, AAFClipWork& clip, float handle)
{
    using Side = AAFRegionChannel::Side;
    const ResultBlock& r = *clip.block;
    RoadStream left, right;
    if (!RoadOpenStream(run, clip, left, r.sourceOffset, r.sourceDuration, handle,
                        clip.wantsStereo ? Side::Left : Side::Mono, r.reversed))
        return -1;
    // The head the channel reports is used rather than the requested handle, since a region near
    // the start of its source has less material in front of it.
    int64_t headFrames = left.channel.head;
    // The handle that followed the region now leads.
    if (r.reversed)
        headFrames = std::max<int64_t>(left.channel.frames - left.channel.body - left.channel.head, 0);
    if (clip.wantsStereo) {
        const Side other = left.channel.stereo ? Side::Right : Side::Left;
        // Both sides are opened before anything is written or the gain is set, so -1 still hands
        // an unchanged clip to the whole read.
        if (!RoadOpenStream(run, clip, right, r.sourceOffset, r.sourceDuration, handle, other, r.reversed))
            return -1;
        if (!left.channel.stereo && clip.renderMono)
            clip.gainFactor = kAAFMonoPairGain;
        // Scaled after the reversal has been settled in source frames, because the writer and the
        // row both need the head in frames of the varispeeded file.
        headFrames = AAFScaledHead(headFrames, clip.ratio);
        std::string names[2], paths[2];
        if (RoadWriteStreamPair(run, clip, false, left, right, headFrames, false, names, paths)) {
            AAFAddClipRow(run, clip, paths[0], names[0], left.Frames(), headFrames, AAFDefaultTarget(clip, 0, false));
            AAFAddClipRow(run, clip, paths[1], names[1], right.Frames(), headFrames,
                          AAFDefaultTarget(clip, 1, false));
        }
        // Reached after a failed write as well: the clip then has no rows, and the caller does not
        // go on to the whole read.
        return 1;
    }
    headFrames = AAFScaledHead(headFrames, clip.ratio);
    const std::string name = AAFClipFileName(clip, false, clip.monoSuffix + ".wav");
    const std::string path = AAFClipFilePath(run, name);
    if (RoadWriteStream(run, clip, path, left, headFrames, nullptr, false))
        AAFAddClipRow(run, clip, path, name, left.Frames(), headFrames, AAFDefaultTarget(clip, 0, true));
    return 1;
}

// [SECTION] road 6: fill virtual

bool AAFRoadFillVirtual(AAFExportRun& run, AAFClipWork& clip)
{
    const ResultBlock& r = *clip.block;
    // Without chunks there is nothing to lay out over the source, so such a clip is left to
    // another road, as are blocks in other modes.
    if (!run.fillVirtual || r.procMode != ProcMode::Fill || clip.audio->fillChunks.empty())
        return false;
    const int streamed = RoadFillVirtualStreamed(run, clip);
    // Three outcomes: 1 is done, 0 is a failed write that is not retried with the whole read, and
    // -1 falls through to the code below.
    if (streamed >= 0)
        return streamed == 1;
    std::vector<float> left, right;
    int head = 0;
    bool isStereo = false;
    const bool ok = clip.wantsStereo ? ReadStereoRegion(r.filepath, 0.0f, kAAFWholeSourceSeconds, 0.0f, 0.0f,
                                                        run.sampleRate, left, right, head, isStereo)
                                     : ReadMonoRegion(r.filepath, 0.0f, kAAFWholeSourceSeconds, 0.0f, 0.0f,
                                                      run.sampleRate, left, head);
    if (!ok || left.empty())
        return false;
    // The copy is made before varispeed, so both sides go through the same conversion and end up
    // with equal lengths.
    if (clip.wantsStereo && (!isStereo || right.empty())) {
        right = left;
        if (clip.renderMono)
            clip.gainFactor = kAAFMonoPairGain;
    }
    RoadVarispeed(left, clip.ratio);
    if (clip.wantsStereo)
        RoadVarispeed(right, clip.ratio);
    const double scale = clip.ratio != 1.0 ? 1.0 / clip.ratio : 1.0;

    if (clip.wantsStereo) {
        std::string names[2], paths[2];
        // A source file on disk is the whole source at its own time, hence a head of 0 and the
        // source time flag, unlike the handle and render roads.
        if (RoadWritePair(run, clip, true, left, right, 0, nullptr, true, names, paths)) {
            AAFAddChunkRows(run, clip, paths[0], names[0], (int64_t)left.size(), AAFDefaultTarget(clip, 0, false),
                            scale);
            AAFAddChunkRows(run, clip, paths[1], names[1], (int64_t)right.size(), AAFDefaultTarget(clip, 1, false),
                            scale);
            return true;
        }
    } else {
        const std::string name = AAFClipFileName(clip, true, clip.monoSuffix + ".wav");
        const std::string path = AAFClipFilePath(run, name);
        if (AAFWriteClipEssence(run, clip, path, left.data(), (int64_t)left.size(), 0, nullptr, true)) {
            AAFAddChunkRows(run, clip, path, name, (int64_t)left.size(), AAFDefaultTarget(clip, 0, true), scale);
            return true;
        }
    }
    // Undoes the mono pair gain that may have been set above, before another road takes the clip.
    clip.gainFactor = 1.0f;
    return false;
}

// [SECTION] road 7: the source re-read with handles

bool AAFRoadSourceHandles(AAFExportRun& run, AAFClipWork& clip)
{
    const ResultBlock& r = *clip.block;
    // These modes cannot be rebuilt from one stretch of one source, so they ship the cached
    // render. Blocks with fitRole 2 still get handles there, through BuildCompHandles.
    if (!run.handles || r.procMode == ProcMode::Fill || r.procMode == ProcMode::Alloy ||
        r.procMode == ProcMode::Scatter || r.fitRole == 2)
        return false;
    // A negative handle length asks for everything the source has on both sides of the region.
    const float handle = run.handleLength < 0.0f ? kAAFWholeSourceSeconds : run.handleLength;
    if (RoadSourceHandlesStreamed(run, clip, handle) >= 0)
        return true;
    std::vector<float> left, right;
    int head = 0, body = 0;
    bool isStereo = false;
    // The body length is asked for besides the head because a reversed region needs it to work out
    // its tail handle.
    const bool ok = clip.wantsStereo ? ReadStereoRegion(r.filepath, r.sourceOffset, r.sourceDuration, handle, handle,
                                                        run.sampleRate, left, right, head, isStereo, &body)
                                     : ReadMonoRegion(r.filepath, r.sourceOffset, r.sourceDuration, handle, handle,
                                                      run.sampleRate, left, head, &body);
    // This is the one failure that hands the clip on to the cached render. It is counted and
    // printed because the clip then loses its handles.
    if (!ok || left.empty()) {
        g_exportCacheFallbackClips.fetch_add(1);
        printf("[Export] AAF: source '%s' could not be re-read for handles - clip %d ships its cached render (no "
               "handles)\n",
               RoadFileName(r.filepath).c_str(), clip.index);
        return false;
    }
    int64_t headFrames = head;
    // The whole read comes back in source order, so it is turned round here; the streamed read was
    // opened already reversed. An empty right channel passes through unharmed.
    if (r.reversed) {
        std::reverse(left.begin(), left.end());
        std::reverse(right.begin(), right.end());
        // The handle that followed the region now leads.
        headFrames = std::max<int64_t>((int64_t)left.size() - body - head, 0);
    }
    if (clip.wantsStereo) {
        if (!isStereo || right.empty()) {
            right = left;
            if (clip.renderMono)
                clip.gainFactor = kAAFMonoPairGain;
        }
        // Order matters: reverse and find the leading handle in source frames, then varispeed,
        // then scale the head to match the converted samples.
        RoadVarispeed(left, clip.ratio);
        RoadVarispeed(right, clip.ratio);
        headFrames = AAFScaledHead(headFrames, clip.ratio);
        std::string names[2], paths[2];
        if (RoadWritePair(run, clip, false, left, right, headFrames, nullptr, false, names, paths)) {
            AAFAddClipRow(run, clip, paths[0], names[0], (int64_t)left.size(), headFrames,
                          AAFDefaultTarget(clip, 0, false));
            AAFAddClipRow(run, clip, paths[1], names[1], (int64_t)right.size(), headFrames,
                          AAFDefaultTarget(clip, 1, false));
        }
        // True even when the pair could not be written: the clip then has no rows and the cached
        // render is not tried.
        return true;
    }
    RoadVarispeed(left, clip.ratio);
    headFrames = AAFScaledHead(headFrames, clip.ratio);
    const std::string name = AAFClipFileName(clip, false, clip.monoSuffix + ".wav");
    const std::string path = AAFClipFilePath(run, name);
    if (AAFWriteClipEssence(run, clip, path, left.data(), (int64_t)left.size(), headFrames, nullptr))
        AAFAddClipRow(run, clip, path, name, (int64_t)left.size(), headFrames, AAFDefaultTarget(clip, 0, true));
    return true;
}

// [SECTION] road 8: the cached render

// The render's channels, frames long each. A streamed block is produced from
// its pages; a channel holding fewer frames than the render claims is padded
// with silence (and said so) rather than read past its end.
static void RoadRenderedChannels(const AAFClipWork& clip, int rate, std::vector<float>& left,
                                 std::vector<float>& right, int64_t& rightHeld)
{
    const CachedAudio& a = *clip.audio;
    // The length the clip was planned with. Both branches return left at exactly this size, and
    // right too when the render holds stereo.
    const size_t n = (size_t)clip.frames;
    left.clear();
    right.clear();
    rightHeld = 0;
    if (a.streamed) {
        ExportBlockStream s(a, rate, false);
        // Zeroed at full length first, so frames the stream does not reach are already silence
        // when the loop stops early.
        left.assign(n, 0.0f);
        if (clip.holdsStereo)
            right.assign(n, 0.0f);
        for (int64_t f = 0; f < (int64_t)n;) {
            // Window makes the frames from f onward available through s.left and s.right and
            // returns how many there are; zero or less ends the copy.
            const int got = s.Window(f);
            if (got <= 0)
                break;
            // Keeps the last window inside the buffer: with n at 1000, f at 900 and 256 frames on
            // offer, 100 are taken.
            const int take = (int)std::min<int64_t>(got, (int64_t)n - f);
            std::copy_n(s.left, take, left.data() + f);
            if (s.right && clip.holdsStereo) {
                std::copy_n(s.right, take, right.data() + f);
                // Marks how far real right samples reach, so that the caller can tell them from
                // padding.
                rightHeld = f + take;
            }
            f += take;
        }
        if (s.frames < (int64_t)n)
            printf("[Export] AAF: clip %d renders %lld of its %lld frames - the rest ships as silence\n", clip.index,
                   (long long)s.frames, (long long)n);
        return;
    }
    // Clamped to what the vector holds, since an iterator past its end would be undefined
    // behaviour.
    left.assign(a.left.begin(), a.left.begin() + (ptrdiff_t)std::min(n, a.left.size()));
    rightHeld = (int64_t)std::min(n, a.right.size());
    if (clip.holdsStereo)
        right.assign(a.right.begin(), a.right.begin() + (ptrdiff_t)rightHeld);
    // Has to be tested before the resizes below, which hide the shortage.
    if (left.size() < n || (clip.holdsStereo && right.size() < n))
        printf("[Export] AAF: clip %d holds fewer samples than its %lld frames - padded with silence\n", clip.index,
               (long long)n);
    left.resize(n, 0.0f);
    if (clip.holdsStereo)
        right.resize(n, 0.0f);
}

// A handle with one channel serves both sides, because the index is clamped to the last channel.
// No frames, no channels or a channel shorter than claimed gives null, so a pointer returned here
// covers all the frames asked for.
static const float* RoadHandleChannel(const std::vector<std::vector<float>>& handle, size_t channel, int32_t frames)
{
    if (frames <= 0 || handle.empty())
        return nullptr;
    const std::vector<float>& ch = handle[std::min(channel, handle.size() - 1)];
    return ch.size() >= (size_t)frames ? ch.data() : nullptr;
}

// The last resort of the roads in this file, which is why it returns nothing: a failed write
// simply adds no row. The render is joined with its handles and written without varispeed.
void AAFRoadCachedRender(AAFExportRun& run, AAFClipWork& clip)
{
    const ResultBlock& r = *clip.block;
    // Points into the block's own name without copying it, so the block must stay unchanged until
    // the essence is written.
    const char* description =
        (r.procMode == ProcMode::Alloy || r.procMode == ProcMode::Scatter) ? r.name.c_str() : nullptr;
    CompHandles handles;
    // Handles here come from the comp's neighbouring material and need the mixer and the block
    // list. In every other case the default handles are used.
    if (run.handles && r.fitRole == 2 && run.mixer && run.blocks)
        handles = BuildCompHandles(*run.blocks, clip.index, *clip.audio, *run.mixer, run.sampleRate,
                                   run.handleLength, 0.0f, &run.rendered.firstCacheWithAudio);
    // Negative counts become 0, because h and t are added into the file length and h is also the
    // clip's start within the file.
    const int64_t h = std::max<int32_t>(handles.headFrames, 0);
    const int64_t t = std::max<int32_t>(handles.tailFrames, 0);

    std::vector<float> left, right;
    int64_t rightHeld = 0;
    RoadRenderedChannels(clip, run.sampleRate, left, right, rightHeld);
    const int64_t b = clip.frames;

    if (clip.wantsStereo) {
        // A reference, so a one-channel render is not copied just to fill the right side.
        const std::vector<float>& rightSource = clip.holdsStereo ? right : left;
        if (!clip.holdsStereo && clip.renderMono)
            clip.gainFactor = kAAFMonoPairGain;
        // The file is head, body and tail in a row: 100, 1000 and 50 frames make 1150, with the
        // clip starting at frame 100.
        const std::vector<float> l =
            AAFJoinHandles(RoadHandleChannel(handles.head, 0, handles.headFrames), h, left.data(), b,
                           RoadHandleChannel(handles.tail, 0, handles.tailFrames), t);
        const std::vector<float> rr =
            AAFJoinHandles(RoadHandleChannel(handles.head, 1, handles.headFrames), h, rightSource.data(), b,
                           RoadHandleChannel(handles.tail, 1, handles.tailFrames), t);
        std::string names[2], paths[2];
        if (RoadWritePair(run, clip, false, l, rr, h, description, false, names, paths)) {
            AAFAddClipRow(run, clip, paths[0], names[0], h + b + t, h, AAFDefaultTarget(clip, 0, false));
            AAFAddClipRow(run, clip, paths[1], names[1], h + b + t, h, AAFDefaultTarget(clip, 1, false));
        }
        return;
    }
    // The sides are averaged only when the right holds real samples for the full length. Against
    // silent padding, a left sample of 0.8 would drop to 0.4 partway through the clip, so left
    // ships alone instead.
    if (clip.holdsStereo && rightHeld >= b)
        for (int64_t f = 0; f < b; f++)
            left[(size_t)f] = (left[(size_t)f] + right[(size_t)f]) * 0.5f;
    const std::vector<float> m = AAFJoinHandles(RoadHandleChannel(handles.head, 0, handles.headFrames), h,
                                                left.data(), b, RoadHandleChannel(handles.tail, 0, handles.tailFrames), t);
    const std::string name = AAFClipFileName(clip, false, clip.monoSuffix + ".wav");
    const std::string path = AAFClipFilePath(run, name);
    if (AAFWriteClipEssence(run, clip, path, m.data(), (int64_t)m.size(), h, description))
        AAFAddClipRow(run, clip, path, name, h + b + t, h, AAFDefaultTarget(clip, 0, true));
}
