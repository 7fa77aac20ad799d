#pragma once
// Small analyses of a source file that casting runs to place a layer in it:
// where its transient or loudest moment lies, how long its fades should be,
// its energy over time, and its channel count. They read audio with
// libsndfile and tolerate unreadable files: positions fall back to 0, fades to
// fixed lengths, lists to empty (never cached, so a later call retries).
#include <string>
#include <unordered_map>
#include <vector>

// Seconds from start to the first block (2 ms, at least 32 frames) whose RMS
// over all channels reaches a fifth of the loudest block of the stretch; 0 when
// the stretch is silent or unreadable. Stretches under two blocks use
// FindLoudestPoint.
float FindTransientOnset(const std::string& path, float start, float length);

// Seconds from start to the first frame with the largest sum of absolute
// samples over its channels, within at most 300 s; 0 when nothing can be read.
float FindLoudestPoint(const std::string& path, float start, float length);

// A fade-in suited to the attack at the start of a stretch of span seconds
// (looks at most 2 s): short for a sharp attack, longer for a slow rise.
// 0.005 for a span of 10 ms or less, 0.02 when nothing can be read.
float AnalyzeOnset(const std::string& path, float start, float span);

// A fade-out suited to the tail of a stretch after its peak (seconds from
// start): short when the stretch dies away, longer when it is still sounding.
// 0.05 when nothing can be read, 0.01 for a tail under 20 ms.
float AnalyzeDecay(const std::string& path, float start, float length, float peak);

// RMS envelope of the first 300 s at 20 values per second, from each frame's
// mean absolute sample. Cached per path; empty (and not cached) when the file
// cannot be read or holds no frames.
std::vector<float> ComputeFileEnergy(const std::string& path);

// count values (16 in every caller) across [start, start + length) of an
// envelope covering span seconds: the mean of the envelope values under each
// slice (at least one), normalised to the largest when that exceeds 1e-8.
// Zeros when span <= 0 or the envelope is empty.
void ExtractProfile(const std::vector<float>& envelope, float span, float start, float length, float* out,
                    int count);

// The file's channel count, cached per path; 0 for an empty path or a file
// that cannot be opened (not cached, so a file that comes back is counted).
int SourceChannelCount(const std::string& path);

// Path -> energy envelope; guarded by g_detectCacheMtx (casting/AudioEvents.h)
// and emptied with the region cache by ClearAnalysisCaches.
extern std::unordered_map<std::string, std::vector<float>> g_energyCache;

// FindLoudestPoint over a whole detected region, remembered per path and
// region: a long region (an ambience is often one region of minutes) would
// otherwise be read again for every layer cast from it. Guarded by
// g_detectCacheMtx and emptied with the region cache, whose regions it
// belongs to.
float RegionLoudestPoint(const std::string& path, float start, float length);
extern std::unordered_map<std::string, float> g_regionPeakCache;
