#pragma once
// Peak overviews of clip files for the timeline, computed on request (see
// CacheClipWaveform in model/RenderCacheServices.h) and kept per path.
#include <string>
#include <vector>

// 200 buckets per second, at least 64 and at most 16,000.
constexpr int kClipWaveformBucketsPerSecond = 200;
constexpr int kClipWaveformMinBuckets = 64;
constexpr int kClipWaveformMaxBuckets = 16000;

// The stored overview of a path (peak of |sample| over all channels per
// bucket, 0..1); false when none is stored.
bool GetClipWaveform(const std::string& path, std::vector<float>& peaks);
// Computes and stores the overview now on the calling thread; false when the
// file cannot be read.
bool ComputeClipWaveform(const std::string& path, std::vector<float>& peaks);
