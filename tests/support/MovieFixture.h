#pragma once
// Small test movies made by the `ffmpeg` tool from lavfi sources at test time,
// cached in the build folder (nothing is committed). Each is at most 320 x 180
// and a few seconds, except the two size cases (4K and 720p, two frames each).
#include <cstdint>
#include <string>

namespace MovieFixture {

enum class Kind : int32_t {
    FrameIndex24 = 0, // lossless (FFV1, MKV), luma 16 + 4n on frame n, 64 x 36, 48 frames
    FrameIndex25,     // the same at 25 fps
    Sync,             // MOV, 24 fps, 3 s: one white frame and a 1 kHz beep from exactly 1.000 s
    H264Gop12,        // MP4, keyframe every 12 frames, B-frames
    H264Gop250,       // MP4, keyframe every 250 frames
    ProRes422HQ,      // MOV, 10-bit 4:2:2
    DNxHD,            // MOV, DNxHR LB (FFmpeg's dnxhd codec)
    Hevc10,           // MP4, HEVC Main 10
    Mjpeg,            // AVI
    Timecode24,       // MOV with a timecode track at 24 fps
    Timecode2997DF,   // MOV with a drop-frame timecode at 29.97
    TimecodeMxf,      // MXF with a timecode
    MpegTs,           // streams starting at about 1.48 s, with sound; H.264 keyframe every 12 frames
    Mp4NoEditList,    // B-frames and no edit list: video starts at 0.083 s
    Sar43,            // H.264 with a 4:3 sample aspect ratio
    PngMov,           // PNG frames in MOV
    Nv12Nut,          // raw NV12 in NUT
    AudioOnly,        // MOV with only a sine
    RandomBytes,      // 64 KiB of random bytes named .mov
    Uhd,              // 3840 x 2160 H.264, two frames
    Hd720,            // 1280 x 720 H.264, two frames
    Webm,             // VP9 in WebM
    // FFV1, 320 x 180, 30 fps, 20 s: a panning texture with three-frame white
    // flashes from 3.0, 7.5 and 12.0 s and a hard cut to another texture and
    // colour at 15.0 s (the picture trace's end-to-end movie).
    TraceFlashes,
    // Benchmarks only: one second of 1920 x 1080, 24 fps.
    Bench1080H264,
    Bench1080ProRes,
    Bench1080DNxHD,
    // Ten minutes of 1920 x 1080 H.264 at 24 fps (the picture trace bench).
    Bench1080H264TenMinutes,
    COUNT
};

// The movie's path, made on first use; empty when the ffmpeg tool is missing
// or could not make it (tests skip then).
std::string Path(Kind kind);
// A movie made once from the given ffmpeg arguments (inputs, filters and
// codec, between the common head and the output) under `file` in Folder():
// for the larger movies a single test or bench needs. Empty on failure.
std::string Custom(const std::string& file, const std::string& args);
// A short name for test output.
const char* Name(Kind kind);
// The folder the movies are made in.
std::string Folder();

} // namespace MovieFixture
