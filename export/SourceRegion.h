#pragma once
// Going back to a block's source file for deliveries: regions with head and
// tail handles at the file's own channel count, converted to the render rate;
// a block's region or loop fill rebuilt at native width with the file's
// channel roles; and the windowed-sinc varispeed that pitched read-backs use.
// Every reader returns false rather than throwing, closes its file before it
// returns and runs on the calling job's thread.
#include "dsp/Downmix.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Lanczos16 {
struct Plan;
}
struct CachedAudio;
struct ResultBlock;

// A region of a sound file as read, with its handles, at the file's rate.
struct AAFRegion {
    std::vector<float> samples; // interleaved frames
    int channels = 0;
    int fileRate = 0;
    int64_t frames = 0; // frames actually read
    int64_t head = 0;   // head-handle frames at the start of samples
    int64_t body = 0;   // region frames after the head; the tail handle follows
    Downmix::Layout layout; // resolved only for files of more than two channels
    // File rate to render rate, null when equal: step source frames make
    // phases output frames.
    const Lanczos16::Plan* plan = nullptr;
};

// Handles of this many seconds or more reach the file's ends.
constexpr float kRegionWholeFile = 100000.0f;

// Reads [start, start + length) seconds of path with head and tail seconds of
// handle around it and plans its conversion to rate. A start outside the file
// reads from frame 0; with a plan the head is a whole number of its steps.
bool AAFReadRegionRaw(const std::string& path, float start, float length, float head, float tail, int rate,
                      AAFRegion& region);
// The frames AAFReadRegionRaw takes, read a block at a time instead of
// whole: region holds what it plans (everything but samples), frames
// [first, first + count) come interleaved on request, in any order.
struct AAFRegionReader {
    AAFRegion region;
    void* file = nullptr; // the open SNDFILE
    int64_t seekTo = 0;   // file frame of region frame 0
    int64_t total = 0;    // region frames planned
    AAFRegionReader() = default;
    ~AAFRegionReader();
    AAFRegionReader(const AAFRegionReader&) = delete;
    AAFRegionReader& operator=(const AAFRegionReader&) = delete;
    bool Open(const std::string& path, float start, float length, float head, float tail, int rate);
    // False on a read that comes back short.
    bool Read(int64_t first, int64_t count, float* interleaved);
};

// One de-interleaved channel of region at the render rate; padded with zeros
// (never shortened) to cover head and body.
void AAFResampleTo(const std::vector<float>& input, const AAFRegion& region, std::vector<float>& output);
// A region as one vector per channel at rate. headFrames receives the head's
// length at rate, channels the file's channel count. The outputs are left as
// they were when the read fails.
bool ReadMultichannelRegion(const std::string& path, float start, float length, float head, float tail, int rate,
                            std::vector<std::vector<float>>& out, int& headFrames, int& channels);

// The block's source region at native width: only files whose roles are known,
// or 4-channel ambisonic files. layout is filled whenever the file opens.
bool ReadRegionNative(const ResultBlock& result, int rate, int order, std::vector<std::vector<float>>& out,
                      Downmix::Layout& layout);
// A loop-fill block rebuilt whole at native width from its chunk list.
bool ReconstructFillNative(const ResultBlock& result, const CachedAudio& block, int rate, int order,
                           std::vector<std::vector<float>>& out, Downmix::Layout& layout);

// A loop fill rebuilt window by window, so only the source is held.
struct FillNativeWindows {
    struct Placement {
        int outStart = 0; // output frame of the chunk's frame 0 (negative for a first crossfade)
        int srcStart = 0;
        int length = 0;
        int crossfade = 0;
    };
    bool active = false;
    int channels = 0;
    int totalFrames = 0;
    int sourceFrames = 0;
    std::vector<std::vector<float>> sources; // the whole source at the render rate
    std::vector<Placement> chunks;

    bool Open(const ResultBlock& result, const CachedAudio& block, int rate, int order, Downmix::Layout& layout);
    // Zeroes out[0, length) and fills it with output frames [start, start +
    // length) of one channel; nothing beyond zeroing for a channel not read.
    void Window(int channel, int64_t start, int length, float* out) const;
};

// The chunk rule both fill readers share: chunk frames [jFirst, jEnd) of a
// chunk placed at outStart, mixed or written into out, whose frame 0 is
// output frame outBase and which holds outCount frames.
void ApplyFillChunkNative(const FillNativeWindows::Placement& chunk, const float* src, int64_t srcFrames, float* out,
                          int64_t outBase, int64_t outCount);

// Resamples buffer in place by speed ratio (above 1 faster and higher) with a
// 16-tap windowed sinc; a ratio not above 0 or within 1e-9 of 1 leaves it
// unchanged. Long outputs are computed on up to 8 threads with the same bits.
void SincVarispeed(std::vector<float>& buffer, double ratio);
// The same a part at a time, for a signal not held whole: the output length
// of n input frames; the input frames [from, to) that outputs [begin, end)
// read; and those outputs, out[0] being output begin, computed from in,
// which holds input frames [from, ...). Bit for bit SincVarispeed's samples.
int64_t SincVarispeedFrames(int64_t n, double ratio);
void SincVarispeedInputSpan(int64_t n, double ratio, int64_t begin, int64_t end, int64_t& from, int64_t& to);
void SincVarispeedPart(const float* in, int64_t from, int64_t n, double ratio, int64_t begin, int64_t end, float* out);

namespace SincVarispeedTable {
constexpr int kPhases = 1024;
constexpr int kTaps = 16;
// (kPhases + 1) x kTaps weights, built once on first use.
const float* Get();
} // namespace SincVarispeedTable
