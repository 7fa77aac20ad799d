#pragma once
// The picture output's source reader: FFmpeg decoding the movie into planar
// YCbCr frames, and the record that describes the movie and each picture to
// the presenter. The reader belongs to the output's decoder thread alone.
#include "picture/FFDecode.h"
#include "picture/FrameRate.h"
#include "picture/MovieFile.h"

#include <cstdint>
#include <string>

extern "C" {
struct AVFrame;
struct AVPacket;
}

namespace pe {

// What the presenter needs to turn a decoded picture into the one on screen.
// A plain value, copied whole.
struct SourceFormat {
    int32_t layout = 0;      // 0 not known yet; 1 bi-planar (Y, CbCr); 2 planar (Y, Cb, Cr)
    int32_t lumaWidth = 0;   // plane 0 in samples, as decoded
    int32_t lumaHeight = 0;
    int32_t chromaWidth = 0; // chroma plane(s) in samples (pairs when bi-planar)
    int32_t chromaHeight = 0;
    int32_t cropX = 0;       // the visible picture within plane 0
    int32_t cropY = 0;
    int32_t cropWidth = 0;
    int32_t cropHeight = 0;
    int32_t bitDepth = 8;
    double sampleScale = 1.0; // sampled texture value (0..1) to full-scale code value (0..1)
    bool fullRange = false;
    int32_t matrix = 709;     // 601, 709 or 2020
    double pixelAspect = 1.0; // horizontal over vertical
    picture::FrameRate frameRate{24, 1};
    double duration = 0.0;    // seconds
    int64_t frameCount = 0;   // floor(duration x rate + 1e-6)
};

// FFmpeg's colour space to a matrix number; untagged (and FCC, 240M, ...)
// pictures fall back by height: 709 from 720 lines up, else 601.
int32_t MatrixFromAv(int space, int height);

// The FFmpeg reader. Destruction frees what Open made.
// The decoder fields (movie, frame — valid until the next Read —, packet,
// streamIndex) are the shared FFDecoder's, so frames come through the one
// decode loop every movie reader uses.
struct FfDecoder : FFDecoder {
    double timeBase = 0.0;    // seconds per tick of the stream
    bool halfRes = false;     // Draft without lowres: the caller halves full-size pictures
    int32_t lowres = 0;       // Draft by the decoder's own reduced resolution
    bool hdr = false;         // PQ or HLG transfer
    char codecName[24] = {};

    FfDecoder() = default;
    ~FfDecoder();
    FfDecoder(const FfDecoder&) = delete;
    FfDecoder& operator=(const FfDecoder&) = delete;

    // Opens the movie (only a regular file in a movie container) and its best
    // video stream's decoder, and describes it. False with the reason in error.
    bool Open(const std::string& path, SourceFormat& format, std::string& error, bool draft);
    // 1 a frame is in frame with its movie time in t (seconds from the
    // video's start), 0 end of stream, -1 decoding failed.
    int Read(double& t);
    // Describes a pixel format the output can show (planar YCbCr, three
    // planes); lumaWidth and lumaHeight must be set first. False with the
    // reason otherwise (layout and sizes may then have changed).
    static bool DescribePixels(int pixelFormat, SourceFormat& format, std::string& error);
};

// The decoder's thread count: two fewer than the machine has, at least 2.
int FfDecoderThreads();

} // namespace pe
