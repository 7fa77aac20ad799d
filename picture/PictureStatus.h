#pragma once
// The picture output engine's status as the windows read it: where the output
// runs, what the decoder has open, the engine's seven statistics and its last
// error. Any thread.
#include <cstdint>

// The statistics in PictureStatus::counters, in order. The two maxima are
// doubles kept as their bit patterns (PictureCounterValue reads them).
enum class PictureCounter : int32_t {
    FramesPresented = 0, // refreshes drawn and committed
    FramesLate,          // frames wanted while running that were not decoded in time
    DecoderSeeks,
    FramesDecoded,
    FramesQueued,        // frames put into the ring
    MaxUploadMs,         // longest frame upload (double)
    MaxRingWaitMs,       // longest wait for the ring lock (double)
    COUNT
};

struct PictureStatus {
    bool shown = false; // the output window is up and its refresh is followed
    uint64_t displayId = 0;
    char displayName[64] = {};
    int32_t width = 0, height = 0; // drawable size in pixels
    int32_t outputBits = 0;        // bits per colour channel the framebuffer really has
    double refreshHz = 0.0;
    bool decoderRunning = false; // a movie is open for the output
    char codecText[24] = {};
    char decoderText[32] = {};
    int32_t sourceWidth = 0, sourceHeight = 0;
    int32_t sourceBitDepth = 0;
    double sourceFps = 0.0;
    bool sourceHdr = false; // PQ or HLG transfer
    uint64_t counters[(int)PictureCounter::COUNT] = {};
    char error[160] = {}; // last error; emptied by a successful PE_Show
};

// A statistic as a number (the maxima decoded from their bits).
double PictureCounterValue(const PictureStatus& status, PictureCounter counter);

// Copies the status whole, with `shown` true only while the output really is
// up, and the statistics loaded at the call.
void PE_GetStatus(PictureStatus& out);
// Tests and screenshots: replaces the status and the statistics with these;
// `shown` is then reported as given until the next PE_Show or PE_Hide.
void PE_SetStatus(const PictureStatus& status);
