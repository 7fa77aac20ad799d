#pragma once
// The conform's frame-rate, thumbnail and timecode helpers. They belong to the
// conform, but the picture's frame reader calls them too, and picture/ may not
// include conform/: so they live here, pure and callable from any thread.
#include <atomic>
#include <cstdint>
#include <string>

namespace PictureConform {

// An exact frame rate: num / den frames per second.
struct Rational {
    int64_t num = 24;
    int64_t den = 1;
};

inline constexpr int kThumbWidth = 32;
inline constexpr int kThumbHeight = 18;
inline constexpr int kThumbBytes = kThumbWidth * kThumbHeight; // 576

// The exact rational of a nominal rate (24, 23.976..., 25, ... 119.88...) when
// fps lies within 0.005 of it, else round(fps x 1000) / 1000. Never fails.
Rational RationalFromFps(double fps);

// The 32 x 18 area-average thumbnail (rows of 32 bytes, top row first) of an
// 8-bit single-plane picture whose rows start bytesPerRow apart. A picture
// without pixels (size 0 or less, null, rows shorter than the width) gives
// 576 zero bytes. With videoRange each pixel is first taken from video-range
// luma (16..235) to full range, rounded, as swscale expands it. The bytes are
// those of a pass over one row at a time, whatever the build's lanes.
void ThumbFromPixels(const uint8_t* pixels, int width, int height, int bytesPerRow, uint8_t* out,
                     bool videoRange = false);
// The thumbnail's lanes AVX2-wide (32 pixels moved, 8 rows summed at once)
// rather than SSE2: set at start where the processor has AVX2; tests set it
// either way, and the bytes are the same.
extern std::atomic<bool> g_thumbWideLanes;
// The full-range value of each video-range luma byte, as videoRange reads it.
const uint8_t* VideoToFullRangeTable();

// "HH:MM:SS:FF" of a frame count at a whole rate, hours not wrapped; with
// dropFrame ";" before the frames, and at 30 or 60 fps the count is numbered
// in drop frame. Empty when fps <= 0 or frames < 0.
std::string FramesToTimecode(int64_t frames, int fps, bool dropFrame);

} // namespace PictureConform
