#pragma once
// The picture output's decoder thread, pass by pass: it keeps the frame ring
// (picture/PictureOutputRing.h) filled ahead of the time the presenter wants
// while playing, and around the playhead while stopped. DecoderMain
// (picture/PictureOutputEngine.h) is DecoderOpen, DecoderPass until stopped
// with the sleeps it asks for, and DecoderClose; tests drive the passes
// themselves with their own clock.
//
// Every upload runs on the calling thread's current GL context, which must be
// one of the output's pair (the decoder's own, normally).
#include "picture/PictureOutputRing.h"
#include "picture/PictureOutputSource.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pe {

// What the decoder thread keeps from pass to pass. Times are movie seconds;
// -1 is none.
struct DecoderRun {
    std::unique_ptr<FfDecoder> reader;
    SourceFormat opened;        // as the reader described the movie
    bool halfRes = false;       // pictures halved in software (Draft without lowres)

    double fd = 0.0;            // frame duration (infinite without a rate)
    double forwardLimit = 0.0;  // decode through a gap up to this; seek beyond
    double lead = 0.3;          // while playing, the ring reaches this far past the target
    double stoppedBehind = 1.5; // while stopped, pictures this far behind are still kept

    double lastTarget = -1.0;
    bool steppedBack = false;
    bool keep = false;          // a backfill runs
    double rangeStart = -1.0, rangeEnd = -1.0;
    double lastDecoded = -1.0;
    double seekAnchor = -1.0;   // the last seek's target while decoding catches up to it
    double firstAfterSeek = -1.0;
    double lastSeekTime = -1.0; // host seconds
    double backfillStart = -1.0, backfillEnd = -1.0;
    bool justSeeked = false;
    bool ended = false;
    double seekMargin = 0.0;    // seconds every seek starts before its time; grows when a seek lands late

    std::vector<uint8_t> half[3]; // the halved planes, kept from picture to picture

    // Host seconds; null reads the monotonic clock (tests give their own).
    double (*clock)(void* user) = nullptr;
    void* clockUser = nullptr;

    double Now() const;
};

// Opens the movie for the output at a quality (1 Draft, else Native) and
// publishes what it is in the status. False when no reader opens it: the
// error is set and nothing else is published.
bool DecoderOpen(DecoderRun& run, const std::string& path, int32_t quality);
// One pass of the loop: decodes at most one picture, or starts a seek or a
// backfill, or does nothing. Returns the milliseconds to sleep before the
// next pass (0 for none; 2 is the idle sleep of a ring that has enough).
int DecoderPass(DecoderRun& run);
// Marks the decoder stopped and frees what the run holds. The ring stays.
void DecoderClose(DecoderRun& run);

// The idle sleep DecoderPass returns when the ring holds what is wanted.
inline constexpr int kDecoderIdleMs = 2;
// The sleep while there is nothing to decode (no target, or past the end).
inline constexpr int kDecoderNothingMs = 4;

// Makes or refills a frame from three planar image planes (row strides in
// bytes) of the format's sizes, on the current context, and fences the
// upload. `reuse` is refilled when nobody else holds it and its textures
// have the sizes and sample size wanted. Null when a texture could not be made.
std::shared_ptr<Frame> UploadPlanar(std::shared_ptr<Frame> reuse, const SourceFormat& format,
                                    const uint8_t* const planes[3], const int32_t strides[3]);

// Halves a plane of srcWidth x srcHeight samples (1 or 2 bytes each): output
// sample (k, l) is the rounded-down mean of source rows 2k, 2k + 1 and columns
// 2l, 2l + 1, clamped to the last row and column. dst holds dstWidth x
// dstHeight samples, rows packed.
void HalvePlane(const uint8_t* src, int32_t srcStride, int32_t srcWidth, int32_t srcHeight, int32_t bytesPerSample,
                uint8_t* dst, int32_t dstWidth, int32_t dstHeight);

} // namespace pe
