#pragma once
// A movie reduced to what picture matching needs: its exact frame rate and one
// 32 x 18 luma thumbnail per frame period of its timeline, placed by
// presentation time. Fingerprinting decodes every frame, so each finished
// fingerprint goes to the fingerprint cache (conform/FingerprintCache.h) and an
// unchanged movie is decoded once.
#include "picture/PictureConform.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

struct VideoFrameStreamInfo;

namespace PictureConform {

struct Fingerprint {
    Rational fps;              // 24/1 until set
    std::string startTimecode; // as FramesToTimecode writes it; empty when none
    std::string file;          // name part of the movie's path, UTF-8
    std::string stream;        // "engine codec WxH"
    int64_t fileSize = 0;
    int64_t fileTime = 0;      // last write, ns since 1970-01-01 UTC
    uint64_t contentId = 0;    // over the first 256 thumbnails at most
    std::vector<uint8_t> thumbs; // kThumbBytes per frame, in frame order
    std::vector<uint8_t> filled; // per frame: 1 when it repeats the frame before
    int32_t irregularFrames = 0; // duplicates dropped plus frames filled

    int32_t Frames() const { return (int32_t)filled.size(); }
    const uint8_t* Thumb(int32_t frame) const { return thumbs.data() + (size_t)frame * kThumbBytes; }
};

// Places decoded frames on the frame grid of one movie: Begin, then Add for
// every frame in decoding order, then move `fp` out.
struct FingerprintBuilder {
    Fingerprint fp;
    bool started = false;
    double startTime = 0.0;
    int64_t lastFrame = -1;
    int32_t duplicates = 0;
    int32_t filledCount = 0;

    void Begin(Rational fps);
    // False when the frame's timing can't be followed (a gap past 600 s of
    // picture, a time that is not a finite number in range, or a movie past
    // kMaxFingerprintFrames); nothing changes then.
    bool Add(double time, const uint8_t* thumb);
};

// Most frames a fingerprint may hold (as many as the cache accepts): a file's
// timing alone can't make the builder fill gigabytes.
inline constexpr int64_t kMaxFingerprintFrames = 50000000;
// Thumbnails the content id covers at most.
inline constexpr int32_t kContentIdThumbs = 256;

// The conform's 64-bit FNV-1a (its own start value) over bytes, from `hash`.
inline constexpr uint64_t kFnvStart = 0x14650fb0739d0383ull;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ull;
inline uint64_t Fnv1a(const void* data, size_t size, uint64_t hash = kFnvStart)
{
    const uint8_t* p = (const uint8_t*)data;
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ p[i]) * kFnvPrime;
    return hash;
}

// The content id of a fingerprint's thumbnails.
uint64_t ContentId(const Fingerprint& fp);

} // namespace PictureConform

namespace PictureFingerprint {

// The fingerprint of the movie at path (UTF-8), from the cache or by decoding
// every frame. False with `error` set, or with it empty when cancelled; `out`
// is then not to be used. cancel may be null and progress empty.
bool FingerprintVideo(const std::string& path, PictureConform::Fingerprint& out, const std::atomic<bool>* cancel,
                      const std::function<void(float)>& progress, std::string& error);

// The file-name part of a path, as UTF-8.
std::string FileName(const std::string& path);
// A path's characters as UTF-8 text; every path the conform shows or stores
// as text goes through it.
std::string U8(const std::filesystem::path& path);

// Tests: when set, reads movies in place of VideoReadEveryFrame.
using FingerprintReaderFn = bool (*)(const char* path, const std::function<bool(double, const uint8_t*)>& onFrame,
                                     const std::function<void(float)>& onProgress, VideoFrameStreamInfo& info);
extern std::atomic<FingerprintReaderFn> g_fingerprintReaderSeam;

} // namespace PictureFingerprint
